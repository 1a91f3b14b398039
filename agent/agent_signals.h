// runwarden-agent: what a signal to the agent means: which cancel the
// job, which are forwarded to it and when, and how the agent ends by one
// (agent_signals.cpp).
#ifndef RUNWARDEN_AGENT_SIGNALS_H
#define RUNWARDEN_AGENT_SIGNALS_H

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "agent_common.h"

namespace runwarden::agent_tool {

std::string signal_name(int number);  // "SIGTERM", or "signal 40"

// How long a signal waits for the guard's copy before it is acted on: a
// batch system signals the processes of a job one after another, within
// milliseconds.
inline constexpr milliseconds forward_settle{100};

// Every signal whose default action ends the process and that can be
// caught: each cancels the job unless it is forwarded.
std::vector<int> cancel_signal_numbers();
// Forwarded to the job as they are without --forward-signal: SIGUSR1, SIGUSR2.
std::vector<int> default_forwarded_signals();
// A --forward-signal value: a name with or without SIG (USR1, SIGRTMIN+2) or
// a number, of a signal that would otherwise cancel. UsageError otherwise.
int parse_forward_signal(const std::string &text);

// Forwarded signals held for a moment before they are passed on. One that
// reached the guard too (in a session of its own) was sent to every process
// of the job: a batch system's signal to the job's cgroup or additional
// group, or its user's kill -1. The job has that copy already; it gets one
// from the agent only for each copy the agent received beyond those.
class ForwardBursts {
public:
    void received(int number, Clock::time_point now);
    void seen_by_guard(int number, Clock::time_point now);
    std::optional<Clock::time_point> next_due() const;
    // The signals to pass on now, each as often as it is to arrive.
    std::vector<int> due(Clock::time_point now);

private:
    struct Burst {
        int number;
        int received, seen;
        Clock::time_point due;
    };
    Burst &burst(int number, Clock::time_point now);
    std::vector<Burst> bursts_;
};

// True when the process `pid` is stopped by a signal (state T in its stat
// file); a batch system suspends a job so, with SIGSTOP to its process group.
bool process_stopped(pid_t pid);

// Ends the agent by signal `number` (default action restored and unblocked,
// no core dump of the agent's own). Returns `fallback_status` when that
// signal does not end a process (its default is to stop or to be ignored).
int end_by_signal(int number, int fallback_status);

}  // namespace runwarden::agent_tool

#endif
