// runwarden-agent: --pty: the job's pseudo-terminal, and the agent's own
// terminal in raw mode while the run lasts (agent_terminal.cpp).
#ifndef RUNWARDEN_AGENT_TERMINAL_H
#define RUNWARDEN_AGENT_TERMINAL_H

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>

namespace runwarden::agent_tool {

// The job's pseudo-terminal: both sides, close-on-exec, the master
// non-blocking. The slave side has the modes of the agent's own terminal
// (the first of descriptors 0, 1, 2 that is one), else a new terminal's.
// RunError when it cannot.
struct JobTerminal {
    int master = -1, slave = -1;
    std::string name;
};
JobTerminal open_job_terminal();
// The command stream reaches the monitor through the job's terminal, in
// the job's modes: empty when they pass it unchanged, else why not.
std::string terminal_refuses(int slave, const std::string &stream);
// How many lines of the stream the terminal echoes back: what the live
// copy skips before the job's own output.
std::size_t echoed_lines(int slave, const std::string &stream);

// The agent's own terminal in raw mode while a --pty run lasts. enter()
// changes it only while the agent is in its foreground; leave() gives back
// the saved modes from anywhere (also in the background); resume() enters
// again after a stop, once in the foreground.
class RawTerminal {
public:
    RawTerminal() = default;
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    ~RawTerminal() { leave(); }
    void enter(int terminal);
    void leave();
    void resume();
    bool active() const { return active_; }
    // The modes to give back, once the terminal has been entered.
    const std::optional<struct termios> &saved_modes() const { return saved_; }

private:
    int fd_ = -1;
    bool active_ = false;
    std::optional<struct termios> saved_;
};

}  // namespace runwarden::agent_tool

#endif
