// runwarden-agent: the terminals of a --pty run. The job's pseudo-terminal
// takes the modes of the agent's own terminal, as a login session's would;
// the agent's terminal is put in raw mode for the run, so that every byte
// typed (Ctrl-C, Ctrl-Z and Ctrl-\ included) reaches the job's terminal,
// which turns them into signals for the job's foreground program.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "agent_terminal.h"
#include "agent_common.h"

namespace runwarden::agent_tool {

namespace {

// tcsetattr from a background process raises SIGTTOU; with it blocked the
// call goes through, which is what giving back our own change needs.
bool set_modes_even_in_background(int fd, const termios &modes)
{
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &saved);
    int rc;
    do {
        rc = ::tcsetattr(fd, TCSADRAIN, &modes);
    } while (rc != 0 && errno == EINTR);
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    return rc == 0;
}

bool in_foreground(int fd)
{
    return ::tcgetpgrp(fd) == ::getpgrp();
}

}  // namespace

JobTerminal open_job_terminal()
{
    JobTerminal t;
    t.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || ::grantpt(t.master) != 0 || ::unlockpt(t.master) != 0)
        throw RunError("--pty: cannot allocate a pseudo-terminal: " + errno_text(errno));
    char name[128];
    if (::ptsname_r(t.master, name, sizeof name) != 0)
        throw RunError("--pty: cannot name the pseudo-terminal: " + errno_text(errno));
    t.name = name;
    t.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.slave < 0)
        throw RunError("--pty: cannot open " + t.name + ": " + errno_text(errno));
    // The modes of the terminal the person types on; a new terminal's own
    // (canonical, echoing, with signals) when there is none.
    termios modes{};
    for (int fd : {0, 1, 2})
        if (::tcgetattr(fd, &modes) == 0) {
            if (::tcsetattr(t.slave, TCSANOW, &modes) != 0)
                throw RunError("--pty: " + t.name + ": " + errno_text(errno));
            break;
        }
    ::fcntl(t.master, F_SETFL, O_NONBLOCK);
    return t;
}

std::string terminal_refuses(int slave, const std::string &stream)
{
    termios modes{};
    if (::tcgetattr(slave, &modes) != 0)
        return "cannot read the modes of the job's terminal: " + errno_text(errno);
    bool canonical = (modes.c_lflag & ICANON) != 0;
    std::size_t line = 0;
    for (unsigned char c : stream) {
        if (c == '\n') {
            line = 0;
            continue;
        }
        if (canonical && ++line >= 4095)
            return "an argument or option value is longer than a terminal line (4094 bytes)";
        // Bytes the terminal would edit, translate or turn into a signal.
        bool special = c == '\r' || c == 0x7f || ((modes.c_iflag & ISTRIP) && c >= 0x80);
        for (cc_t cc : modes.c_cc)
            special = special || (cc != _POSIX_VDISABLE && c == cc && c < 0x20);
        if (special)
            return "an argument or option value holds a control character the terminal would act on";
    }
    return "";
}

std::size_t echoed_lines(int slave, const std::string &stream)
{
    termios modes{};
    if (::tcgetattr(slave, &modes) != 0)
        return 0;
    bool echoes = (modes.c_lflag & ECHO) || ((modes.c_lflag & ECHONL) && (modes.c_lflag & ICANON));
    return echoes ? static_cast<std::size_t>(std::count(stream.begin(), stream.end(), '\n')) : 0;
}

void RawTerminal::enter(int terminal)
{
    if (active_ || !::isatty(terminal) || !in_foreground(terminal))
        return;
    termios modes{};
    if (::tcgetattr(terminal, &modes) != 0)
        return;
    if (!saved_) {
        saved_.emplace(modes);
        fd_ = terminal;
    }
    termios raw = *saved_;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(terminal, TCSADRAIN, &raw) == 0;
}

void RawTerminal::leave()
{
    if (!active_)
        return;
    set_modes_even_in_background(fd_, *saved_);
    active_ = false;
}

void RawTerminal::resume()
{
    if (fd_ >= 0)
        enter(fd_);
}

}  // namespace runwarden::agent_tool
