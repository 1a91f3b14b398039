// runwarden-agent: what every one of its files shares: the client
// library's names, the clock, the program's name, its exit statuses, its
// timing defaults and its two kinds of failure.
#ifndef RUNWARDEN_AGENT_COMMON_H
#define RUNWARDEN_AGENT_COMMON_H

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <runwarden/agent.h>

namespace runwarden::agent_tool {

using namespace runwarden::agent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char *program = "runwarden-agent";

// Exit statuses of run and report besides the job's own.
constexpr int status_output_lost = 123;     // the job succeeded, but some of its output was lost
constexpr int status_timeout = 124;         // cancelled on --timeout
constexpr int status_failure = 125;         // the agent's or the monitor's own failure
constexpr int status_cannot_execute = 126;  // the command was found but cannot be run
constexpr int status_not_found = 127;       // the command was not found
constexpr int status_cancelled_elsewhere = 137;
// Exit statuses of ping, cancel and status.
constexpr int status_control_failed = 1;
constexpr int status_usage = 2;

constexpr milliseconds control_timeout(5000);
// The grace a cancel gives the job before it is killed, and the longest
// grace or lease the monitor takes (one day), in seconds.
constexpr int default_kill_after_s = 10;
constexpr int longest_option_s = 86400;
// How often the agent tells the monitor it is there; the default lease is
// three of these.
constexpr milliseconds keep_alive_interval(5000);
constexpr int default_lease_s = 15;
// How long the monitor relays after the job's own process has ended (a
// descendant holding the output), unless --cgroup ends the descendants.
constexpr int default_drain_limit_s = 10;
// How long the monitor waits for a writer of an input FIFO.
constexpr int fifo_open_wait_s = 10;
// An exit property file larger than this is no report.
constexpr std::size_t max_report_size = 64 * 1024;

// A bad option or operand: one line on standard error.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the agent itself: one line, exit status 125.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errno_text(int error);

}  // namespace runwarden::agent_tool

#endif
