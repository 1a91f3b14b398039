// runwarden-agent run: the signals the agent receives while the job runs:
// a pipe the handler writes, and what each signal does: a cancel, one
// passed on to the job, Ctrl-Z and its continuation, a new window size.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "agent_run.h"
#include "agent_common.h"
#include "agent_signals.h"

namespace runwarden::agent_tool {

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number, siginfo_t *info, void *)
{
    int saved = errno;
    // The kernel raises SIGPIPE for our own write into a closed pipe with
    // our own pid as the sender; that write fails with EPIPE and is
    // handled where it was made. Any other SIGPIPE was sent to end us.
    // The same for SIGXFSZ: our write beyond the file-size limit fails with
    // EFBIG and counts as lost output.
    if ((number == SIGPIPE || number == SIGXFSZ) && info && info->si_code == SI_USER && info->si_pid == ::getpid()) {
        errno = saved;
        return;
    }
    char byte = static_cast<char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool is_cancel_signal(int number)
{
    static const std::vector<int> all = cancel_signal_numbers();
    return std::find(all.begin(), all.end(), number) != all.end();
}

int install_signal_handlers()
{
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw RunError("cannot create a pipe: " + errno_text(errno));
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    // A signal the agent was started with ignored (nohup, a shell's
    // background job) stays ignored: whoever started it asked for that.
    std::vector<int> handled = cancel_signal_numbers();
    handled.push_back(SIGTSTP);
    for (int number : handled) {
        struct sigaction old {};
        if (::sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &sa, nullptr);
    }
    for (int number : {SIGCHLD, SIGCONT, SIGWINCH})
        ::sigaction(number, &sa, nullptr);
    // Reading a terminal from the background fails instead of stopping us.
    ::signal(SIGTTIN, SIG_IGN);
    return signal_pipe[0];
}

void Run::read_signals()
{
    char bytes[64];
    ssize_t n = ::read(signal_fd_, bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i)
        on_signal_byte(static_cast<unsigned char>(bytes[i]));
}

// The signals the guard received too: copies the job has had already.
void Run::read_guard_report()
{
    char bytes[64];
    ssize_t n = ::read(guard_.report_fd(), bytes, sizeof bytes);
    if (n == 0)
        guard_.close_report();  // the guard is gone
    for (ssize_t i = 0; i < n; ++i) {
        int number = static_cast<unsigned char>(bytes[i]);
        if (is_forwarded(number))
            forward_bursts_.seen_by_guard(number, Clock::now());
        else if (number == SIGTERM)
            guard_saw_term_ = true;
    }
}

void Run::on_signal_byte(int number)
{
    if (number == SIGTSTP)
        suspend();
    else if (number == SIGCONT) {
        raw_.resume();
        guard_.tell(raw_.active() ? "raw" : "cooked");
        if (job_pid_)
            ::killpg(*job_pid_, SIGCONT);
    } else if (number == SIGWINCH && pty_master_ >= 0)
        copy_window_size();
    else if (is_forwarded(number) && guard_.report_fd() >= 0)
        forward_bursts_.received(number, Clock::now());
    else if (is_forwarded(number))
        forward_signal(number);
    else if (is_cancel_signal(number))
        request_cancel({CancelCause::Kind::signal, number});
}

// Ctrl-Z: the job stops with the agent, and both go on together. The
// guard keeps the lease meanwhile: a stopped agent sends no keep-alive.
void Run::suspend()
{
    guard_.tell("hold");
    if (job_pid_)
        ::killpg(*job_pid_, SIGSTOP);
    raw_.leave();
    guard_.tell("cooked");
    ::raise(SIGSTOP);
    raw_.resume();
    guard_.tell(raw_.active() ? "raw" : "cooked");
    guard_.tell("release");
    next_keep_alive_ = Clock::now();
}

// The guard gives the agent's terminal its modes back should the agent be
// killed while the terminal is raw.
void Run::tell_guard_terminal()
{
    const std::optional<termios> &modes = raw_.saved_modes();
    struct stat st;
    char name[256];
    if (!modes || ::fstat(0, &st) != 0 || ::ttyname_r(0, name, sizeof name) != 0)
        return;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&*modes);
    for (std::size_t i = 0; i < sizeof *modes; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    guard_.tell("tty " + std::to_string(st.st_rdev) + " " + name);
    guard_.tell("modes " + hex);
    guard_.tell(raw_.active() ? "raw" : "cooked");
}

// Passed on through the monitor, which signals the job's process group (or
// its cgroup).
void Run::forward_signal(int number)
{
    if (!control_ && note_)
        connect_control();
    if (control_ && control_->signal_job(number))
        return;
    if (control_)
        control_.reset();
    // Before the job has started, or while the connection is being made, it
    // waits for the connection.
    if (pending_ || (!note_ && !note_failed_)) {
        pending_forward_.push_back(number);
        return;
    }
    say("cannot pass " + signal_name(number) + " on to the job: the monitor's control socket is not reachable");
}

void Run::send_pending_forward()
{
    std::vector<int> pending;
    pending.swap(pending_forward_);
    for (int number : pending)
        forward_signal(number);
}

}  // namespace runwarden::agent_tool
