// runwarden-agent: the guard, a process of the agent's own that cancels the
// job when the agent is killed and keeps the lease while it is stopped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <runwarden/agent_internal.h>

#include "agent_guard.h"
#include "agent_cgroup.h"
#include "agent_common.h"
#include "agent_files.h"
#include "agent_history.h"
#include "agent_signals.h"

namespace runwarden::agent_tool {

namespace {

// How long after the agent's end the guard looks whether the monitor or the
// job is ending too: a batch system's kill of every process of the job
// (its cgroup, its additional group) takes them one after another, within
// milliseconds.
constexpr int sweep_settle_ms = 300;

// A descriptor that becomes readable when the process `pid` ends; -1 when
// the kernel has none (the settle check is then left out).
int open_pidfd(pid_t pid)
{
    return pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
}

// True when a process behind one of the pidfds ends within the settle time.
bool others_end_too(const std::vector<int> &pidfds)
{
    std::vector<pollfd> p;
    for (int fd : pidfds)
        if (fd >= 0)
            p.push_back({fd, POLLIN, 0});
    if (p.empty())
        return false;
    auto deadline = Clock::now() + milliseconds(sweep_settle_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        int ready = ::poll(p.data(), p.size(), static_cast<int>(std::max(0LL, static_cast<long long>(left))));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// Each signal read from the signalfd, as one byte into the agent's pipe
// (dropped when the agent does not read it).
void tell_signals(int signals, int report)
{
    signalfd_siginfo info[16];
    ssize_t n = ::read(signals, info, sizeof info);
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
        char byte = static_cast<char>(info[i].ssi_signo);
        (void)!::write(report, &byte, 1);
    }
}

// Out of reach of the terminal and of the agent's process group, and
// holding none of the agent's descriptors but the two it serves, which it
// moves to *keep and *keep_report; *signals reads the signals it tells.
void detach_from_agent(int fd, int report, int *keep, int *keep_report, int *signals)
{
    ::setsid();
    // The signals that cancel or are forwarded are read, not ignored: each
    // one is told to the agent, for which it shows a signal sent to every
    // process of the job (the guard is in no process group of the agent's).
    // Every other one is ignored; one disposition set per signal.
    sigset_t told;
    sigemptyset(&told);
    for (int sig : cancel_signal_numbers())
        sigaddset(&told, sig);
    ::sigprocmask(SIG_SETMASK, &told, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::signal(sig, sig == SIGCHLD || sigismember(&told, sig) == 1 ? SIG_DFL : SIG_IGN);
    int null = ::open("/dev/null", O_RDWR);
    for (int target = 0; target <= 2 && null >= 0; ++target)
        ::dup2(null, target);
    if (null > 2)
        ::close(null);
    *keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    *keep_report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    int kept = *keep, kept_report = *keep_report;
    // One call per gap where the kernel has close_range, not one per number.
    unsigned low = static_cast<unsigned>(std::min(kept, kept_report));
    unsigned high = static_cast<unsigned>(std::max(kept, kept_report));
    auto close_between = [](unsigned from, unsigned to) { return from > to || ::close_range(from, to, 0) == 0; };
    if (std::min(kept, kept_report) < 3 || !close_between(3, low - 1) || !close_between(low + 1, high - 1) ||
        !close_between(high + 1, ~0U))
        for (int other = 3; other < 1024; ++other)
            if (other != kept && other != kept_report)
                ::close(other);
    *signals = ::signalfd(-1, &told, SFD_CLOEXEC | SFD_NONBLOCK);
}

// What the guard knows of the run, from the agent's lines.
struct GuardRun {
    std::string text, id, dir, address, cgroup, tty_path, control_file, history, run_id, record;
    long long start_ms = 0;
    dev_t tty_rdev = 0;
    termios tty_modes{};
    bool tty_known = false, tty_raw = false;
    pid_t monitor = -1, job = -1;
    int monitor_pidfd = -1, job_pidfd = -1;
    int port = 0, grace = 0;
    milliseconds interval = keep_alive_interval;
    bool held = false;
    // The agent stopped from outside (SIGSTOP, which it cannot see): the job
    // is stopped with it and the lease kept until the agent runs again.
    bool stopped_with_agent = false;
    std::optional<ControlConnection> lease;
    Clock::time_point next_keep_alive;

    // The monitor's control socket, reached only while it is the monitor's:
    // the job may have killed its monitor and another user taken the port.
    // Before the notification, the control file the monitor wrote tells it.
    std::optional<ControlConnection> reach_monitor()
    {
        // The monitor writes the file in one call: one caught in the middle
        // of it is whole a moment later.
        std::optional<ControlFile> file;
        for (int i = 0; i < 100 && !control_file.empty() && !file; ++i) {
            file = read_control_file(control_file);
            if (!file && monitor > 0 && ::kill(monitor, 0) == 0)
                ::usleep(20000);
            else
                break;
        }
        // Without it, the notification's port, held to the same check.
        if (!file && port > 0 && monitor > 0)
            file = ControlFile{port, address, monitor, 0};
        if (!file)
            return std::nullopt;
        return reattach(*file, id, control_timeout);
    }

    void take_line(const std::string &line)
    {
        if (line == "done")
            ::_exit(0);
        if (line.rfind("monitor ", 0) == 0) {
            monitor = static_cast<pid_t>(std::atol(line.c_str() + 8));
            monitor_pidfd = open_pidfd(monitor);
        } else if (line.rfind("id ", 0) == 0)
            id = line.substr(3);
        else if (line.rfind("dir ", 0) == 0)
            dir = line.substr(4);
        else if (line.rfind("job ", 0) == 0) {
            job = static_cast<pid_t>(std::atol(line.c_str() + 4));
            job_pidfd = open_pidfd(job);
        } else if (line.rfind("control-file ", 0) == 0)
            control_file = line.substr(13);
        else if (line.rfind("cgroup ", 0) == 0)
            cgroup = line.substr(7);
        else if (line.rfind("grace ", 0) == 0)
            grace = std::atoi(line.c_str() + 6);
        else if (line.rfind("interval ", 0) == 0)
            interval = milliseconds(std::max(1L, std::atol(line.c_str() + 9)));
        else if (line.rfind("tty ", 0) == 0) {
            char *rest = nullptr;
            tty_rdev = static_cast<dev_t>(std::strtoull(line.c_str() + 4, &rest, 10));
            tty_path = rest && *rest == ' ' ? std::string(rest + 1) : "";
        } else if (line.rfind("modes ", 0) == 0 && line.size() == 6 + 2 * sizeof tty_modes) {
            auto *bytes = reinterpret_cast<unsigned char *>(&tty_modes);
            for (std::size_t i = 0; i < sizeof tty_modes; ++i)
                bytes[i] = static_cast<unsigned char>(std::stoul(line.substr(6 + 2 * i, 2), nullptr, 16));
            tty_known = true;
        } else if (line == "raw" || line == "cooked") {
            tty_raw = line == "raw";
        } else if (line == "hold") {
            held = true;
            next_keep_alive = Clock::now();
        } else if (line == "release") {
            held = false;
            lease.reset();
        } else if (line.rfind("history ", 0) == 0) {
            history = line.substr(8);
        } else if (line.rfind("run ", 0) == 0) {
            char *rest = nullptr;
            start_ms = std::strtoll(line.c_str() + 4, &rest, 10);
            run_id = rest && *rest == ' ' ? std::string(rest + 1) : "";
        } else if (line.rfind("record ", 0) == 0) {
            record = line.substr(7) + "\n";
        } else if (line.rfind("control ", 0) == 0) {
            std::size_t space = line.find(' ', 8);
            port = std::atoi(line.c_str() + 8);
            address = space == std::string::npos ? "" : line.substr(space + 1);
        }
    }

    // Serves the agent until its end of the pipe closes: takes its lines,
    // tells the signals read, keeps the lease while held or while the agent
    // is stopped from outside (and stops the job with it).
    void serve_agent(pid_t agent, int keep, int keep_report, int signals)
    {
        char chunk[512];
        for (;;) {
            // Looked at often enough to take over the lease before it runs out.
            int wait_ms = static_cast<int>(std::min(interval, milliseconds(1000)).count());
            if (held) {
                auto left = std::chrono::duration_cast<milliseconds>(next_keep_alive - Clock::now()).count();
                wait_ms = std::min(wait_ms, static_cast<int>(std::max(0LL, static_cast<long long>(left))));
            }
            pollfd p[2] = {{keep, POLLIN, 0}, {signals, POLLIN, 0}};
            int ready = ::poll(p, signals >= 0 ? 2 : 1, wait_ms);
            if (ready > 0 && p[1].revents)
                tell_signals(signals, keep_report);
            if (ready > 0 && p[0].revents) {
                ssize_t n = ::read(keep, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                text.append(chunk, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = text.find('\n')) != std::string::npos;) {
                    std::string line = text.substr(0, nl);
                    text.erase(0, nl + 1);
                    take_line(line);
                }
            }
            bool stopped = port > 0 && process_stopped(agent);
            if (stopped && !stopped_with_agent) {
                stopped_with_agent = true;
                if (job > 0)
                    ::killpg(job, SIGSTOP);
                if (!held)
                    next_keep_alive = Clock::now();
            } else if (!stopped && stopped_with_agent) {
                // The agent's SIGCONT continues the job; so does the guard, in
                // case its SIGSTOP came after that.
                stopped_with_agent = false;
                if (job > 0)
                    ::killpg(job, SIGCONT);
                if (!held)
                    lease.reset();
            }
            if ((held || stopped_with_agent) && port > 0 && Clock::now() >= next_keep_alive) {
                if (!lease) {
                    lease = reach_monitor();
                } else if (!lease->keep_alive()) {
                    lease.reset();
                }
                next_keep_alive = Clock::now() + interval;
            }
        }
        lease.reset();
    }

    // The agent is gone: first its terminal gets its modes back, if the
    // agent left it raw (the same device, opened by its name).
    void restore_terminal() const
    {
        if (tty_raw && tty_known && !tty_path.empty()) {
            int t = ::open(tty_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            struct stat st;
            if (t >= 0 && ::fstat(t, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == tty_rdev)
                ::tcsetattr(t, TCSANOW, &tty_modes);
            if (t >= 0)
                ::close(t);
        }
    }

    // Without its agent the run ends: cancelled or killed, its cgroup and
    // run directory removed, and recorded in the history.
    void end_run()
    {
        // A cancel keeps the report; without the control
        // socket, the job (its cgroup, its process group) and then the monitor
        // are killed. So they are when the monitor or the job ends right after
        // the agent: the whole job is being killed from outside, and a graceful
        // cancel would only start a clean-up that the kill cuts short.
        bool cancelled = false;
        bool swept = others_end_too({monitor_pidfd, job_pidfd});
        if (!id.empty() && !swept) {
            std::optional<ControlConnection> c = reach_monitor();
            cancelled = c && c->cancel();
            // The job is gone by its grace's end + 2 s, also when its monitor,
            // stopped by the job, does not carry the cancel out: then the guard
            // kills the job and lets the monitor go on to write the report.
            if (cancelled && !c->wait_closed(seconds(grace + 1))) {
                if (cgroup.empty() || !signal_cgroup_kill(cgroup))
                    if (job > 0)
                        ::killpg(job, SIGKILL);
                if (monitor > 0)
                    ::kill(monitor, SIGCONT);
                c->wait_closed(seconds(30));
            }
        }
        if (!cancelled) {
            // A contained job ends with its cgroup; the monitor's keeper, which
            // removes the cgroup, is never signalled.
            if (!cgroup.empty()) {
                std::string left;
                kill_cgroup(cgroup, &left);
            }
            if (job > 0)
                ::killpg(job, SIGKILL);
            if (monitor > 0 && job <= 0 && cgroup.empty())
                for (pid_t p : descendant_processes(monitor)) {
                    pid_t group = ::getpgid(p);
                    if (group > 0 && group != monitor)
                        ::killpg(group, SIGKILL);
                    ::kill(p, SIGKILL);
                }
            if (monitor > 0 && job <= 0)
                ::kill(monitor, SIGKILL);
        }
        if (!dir.empty() || !cgroup.empty()) {
            for (int i = 0; i < 200 && monitor > 0 && ::kill(monitor, 0) == 0; ++i)
                ::usleep(50000);
        }
        // A cgroup the monitor could not remove goes with what is left in it.
        if (!cgroup.empty()) {
            std::string left;
            kill_cgroup(cgroup, &left);
        }
        if (!dir.empty())
            remove_run_dir(dir);
        // The run goes into the history as one that ended without its agent.
        if (!history.empty() && !run_id.empty() && !record.empty()) {
            try {
                History h;
                h.open(history);
                std::string ignored;
                h.record(run_id, std::chrono::system_clock::time_point(milliseconds(start_ms)), record, &ignored);
            } catch (const std::exception &) {
            }
        }
    }
};

}  // namespace

void Guard::start(pid_t monitor, const std::string &job_id, const std::string &dir, bool remove_dir)
{
    int life[2], report[2];
    if (::pipe2(life, O_CLOEXEC) != 0)
        return;
    if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(life[0]);
        ::close(life[1]);
        return;
    }
    sigset_t all, saved;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(life[1]);
        ::close(report[0]);
        serve(life[0], report[1]);
    }
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    ::close(life[0]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(life[1]);
        ::close(report[0]);
        return;
    }
    pid_ = pid;
    fd_ = life[1];
    report_fd_ = report[0];
    tell("monitor " + std::to_string(monitor));
    tell("id " + job_id);
    if (remove_dir)
        tell("dir " + dir);
}

void Guard::close_report()
{
    if (report_fd_ >= 0)
        ::close(report_fd_);
    report_fd_ = -1;
}

// serve() splits what it reads at newlines, so `line` must not contain one. A failed write is
// ignored.
void Guard::tell(const std::string &line)
{
    if (fd_ < 0)
        return;
    std::string text = line + "\n";
    (void)!::write(fd_, text.data(), text.size());
}

void Guard::stop()
{
    if (fd_ < 0)
        return;
    tell("done");
    ::close(fd_);
    fd_ = -1;
    close_report();
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void Guard::serve(int fd, int report)
{
    pid_t agent = ::getppid();
    int keep = -1, keep_report = -1, signals = -1;
    detach_from_agent(fd, report, &keep, &keep_report, &signals);
    GuardRun run;
    run.serve_agent(agent, keep, keep_report, signals);
    run.restore_terminal();
    run.end_run();
    ::_exit(0);
}

}  // namespace runwarden::agent_tool
