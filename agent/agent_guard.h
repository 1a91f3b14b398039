// runwarden-agent: the guard, a process of the agent's that ends the job
// when the agent is killed (agent_guard.cpp).
#ifndef RUNWARDEN_AGENT_GUARD_H
#define RUNWARDEN_AGENT_GUARD_H

#include <sys/types.h>

#include <string>

namespace runwarden::agent_tool {

// A small process of the agent's in a session of its own. It holds the
// read end of a pipe that only the agent writes; when that pipe ends
// without "done", the agent has been killed (SIGKILL, or an outer cancel
// that killed its process group) and the guard cancels the job in its
// place, so that no job outlives its agent, unless the monitor or the job
// ends within moments too (the whole job killed from outside). While the
// agent is stopped (Ctrl-Z, or SIGSTOP from outside, which the guard sees
// in its state) the guard keeps the monitor's lease for it, and stops the
// job with an agent stopped from outside. Each cancel or forwardable signal
// it receives it tells the agent through a second pipe.
class Guard {
public:
    Guard() = default;
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    ~Guard() { stop(); }

    void start(pid_t monitor, const std::string &job_id, const std::string &dir, bool remove_dir);
    // "control PORT ADDRESS", "job PID", "cgroup PATH", "grace SECONDS",
    // "interval MS" (of the keep-alives), "hold" and "release" (the lease),
    // "tty RDEV PATH" and "modes HEX" (the agent's terminal and the modes
    // to give back), "raw" and "cooked" (whether it is in raw mode now),
    // "history DIR", "run START_MS RUNID" and "record JSON" (what goes into
    // the run history when the agent is killed).
    void tell(const std::string &line);
    // The run is over: the guard ends without doing anything.
    void stop();
    // Readable when the guard has received signals: one byte, the signal's
    // number, for each. -1 without a guard.
    int report_fd() const { return report_fd_; }
    void close_report();

private:
    [[noreturn]] static void serve(int fd, int report);
    int fd_ = -1, report_fd_ = -1;
    pid_t pid_ = -1;
};

}  // namespace runwarden::agent_tool

#endif
