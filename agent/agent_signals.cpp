// runwarden-agent: what a signal sent to the agent means (a cancel, or a
// signal forwarded to the job as it is) and the agent's own end by the
// signal that ended the job.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent_signals.h"

namespace runwarden::agent_tool {

namespace {

bool parse_decimal(const std::string &text, int *value)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::atoi(text.c_str());
    return true;
}

}  // namespace

std::string signal_name(int number)
{
    const char *abbrev = number > 0 && number < NSIG ? ::sigabbrev_np(number) : nullptr;
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(number);
}

std::vector<int> cancel_signal_numbers()
{
    std::vector<int> s{SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE,  SIGALRM,
                       SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt)
        s.push_back(rt);
    return s;
}

std::vector<int> default_forwarded_signals()
{
    return {SIGUSR1, SIGUSR2};
}

int parse_forward_signal(const std::string &text)
{
    std::string name = text;
    if (name.compare(0, 3, "SIG") == 0)
        name = name.substr(3);
    int number = 0;
    if (!parse_decimal(name, &number)) {
        number = 0;
        if (name.compare(0, 6, "RTMIN+") == 0 && parse_decimal(name.substr(6), &number))
            number += SIGRTMIN;
        else if (name.compare(0, 6, "RTMAX-") == 0 && parse_decimal(name.substr(6), &number))
            number = SIGRTMAX - number;
        else if (name == "RTMIN")
            number = SIGRTMIN;
        else if (name == "RTMAX")
            number = SIGRTMAX;
        else
            for (int n = 1; n < NSIG && number == 0; ++n) {
                const char *abbrev = ::sigabbrev_np(n);
                if (abbrev && name == abbrev)
                    number = n;
            }
    }
    if (number <= 0 || number >= NSIG)
        throw UsageError("--forward-signal: '" + text + "' is not a signal name or number");
    std::vector<int> allowed = cancel_signal_numbers();
    if (std::find(allowed.begin(), allowed.end(), number) == allowed.end())
        throw UsageError("--forward-signal: " + signal_name(number) +
                         " cannot be forwarded (only signals that would cancel the job: TERM, INT, HUP, QUIT, "
                         "ALRM, USR1, USR2, real-time signals and the like)");
    return number;
}

ForwardBursts::Burst &ForwardBursts::burst(int number, Clock::time_point now)
{
    for (Burst &b : bursts_)
        if (b.number == number)
            return b;
    bursts_.push_back({number, 0, 0, now + forward_settle});
    return bursts_.back();
}

void ForwardBursts::received(int number, Clock::time_point now)
{
    ++burst(number, now).received;
}

void ForwardBursts::seen_by_guard(int number, Clock::time_point now)
{
    ++burst(number, now).seen;
}

std::optional<Clock::time_point> ForwardBursts::next_due() const
{
    std::optional<Clock::time_point> next;
    for (const Burst &b : bursts_)
        if (!next || b.due < *next)
            next = b.due;
    return next;
}

std::vector<int> ForwardBursts::due(Clock::time_point now)
{
    std::vector<int> out;
    for (auto b = bursts_.begin(); b != bursts_.end();) {
        if (b->due > now) {
            ++b;
            continue;
        }
        for (int i = b->seen; i < b->received; ++i)
            out.push_back(b->number);
        b = bursts_.erase(b);
    }
    return out;
}

// True when the process `pid` is stopped by a signal (state T in its stat
// file); a batch system suspends a job so, with SIGSTOP to its process group.
bool process_stopped(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = 0;
    const char *end = std::strrchr(text, ')');
    return end && end[1] == ' ' && end[2] == 'T';
}

int end_by_signal(int number, int fallback_status)
{
    // A job's core dump is the job's; the agent's own would only hide it.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(number, &sa, nullptr) == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, number);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), number);
    }
    // A signal whose default is to stop or to be ignored does not end us:
    // the status then tells it as a shell would.
    return fallback_status;
}

}  // namespace runwarden::agent_tool
