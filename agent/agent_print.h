// runwarden-agent: what is known of a run (RunFacts), what its report
// means for the caller (Verdict, judge), and the report printed as a
// summary (agent_print.cpp) or a JSON object (agent_print_json.cpp), with
// the durations, sizes and times in them.
#ifndef RUNWARDEN_AGENT_PRINT_H
#define RUNWARDEN_AGENT_PRINT_H

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_common.h"

namespace runwarden::agent_tool {

// Why the agent cancelled the job.
struct CancelCause {
    enum class Kind { none, timeout, signal, output_closed } kind = Kind::none;
    int signal = 0;
};

int cancel_status(const CancelCause &cause);

// What the agent knows about a run beyond the exit property file; empty
// fields are unknown (always so for `report`).
struct RunFacts {
    std::vector<std::string> command;
    std::optional<std::string> user, group, cwd, stdin_file, launcher;
    bool allow_root = false;
    bool cwd_given = false;  // --cwd, not the agent's own directory
    // Files named for the job's output and error (combined ones in both).
    std::vector<std::string> output_targets, error_targets;
    std::optional<std::pair<int, int>> ports;
    std::string timeout_text;
    CancelCause cause;
    std::optional<std::string> agent_error;  // the agent had to step in
    std::optional<double> elapsed_s;         // by the agent's own clock
    std::optional<std::string> start_time, end_time;
    std::optional<long> job_pid;
    std::string trace;                                        // the monitor's trace, when read
    std::optional<std::string> cgroup;                        // the job's cgroup (--cgroup)
    std::vector<std::pair<std::string, std::string>> labels;  // --label, in order
    // Whose run it was: the job's user and group as they resolve here, the
    // host, the agent's pid and the run's own identifier (no secret: the
    // job identifier of the control socket is another).
    std::optional<std::string> user_name, group_name, host, run_id;
    std::optional<long> uid, gid, agent_pid;
    // The agent's live copies: the port the monitor sends each to, and
    // where the agent shows it ("the agent's standard output").
    std::vector<std::pair<int, std::string>> live_ports;
    // What the agent received on each of those ports, by the same index
    // (filled at the end): the peer's own count, which the monitor can only
    // estimate from its send queue.
    std::vector<unsigned long long> live_received;
    // The agent's own standard output or error, where writing the live copy
    // failed or was cut short: what it received and wrote, and why.
    struct OwnOutputLoss {
        std::string what;
        unsigned long long received = 0, written = 0;
        int error = 0;  // errno of the failed write, 0 when cut short
    };
    std::vector<OwnOutputLoss> own_output_losses;
    bool allow_output_loss = false;
};

// What a report means for the caller.
struct Verdict {
    // exited signaled canceled unknown monitor-error no-report invalid-report running
    std::string outcome;
    int status = status_failure;
    std::string headline;
    std::vector<std::string> details;
    std::optional<int> exit_code, signal;
    bool oom_killed = false;   // a SIGKILL the report says was the kernel's for memory
    bool output_lost = false;  // some destination, or the agent's own output, missed bytes
    // All that was lost is what the agent's standard output could not take
    // after its reader closed it, and the job got its SIGPIPE for it: as
    // under a shell, the exit status (141) tells it.
    bool lost_to_closed_reader = false;
};

// A live copy the monitor left with bytes queued, of which the agent itself
// received all its stream carried: the queue drained after the close, and
// nothing of it is lost.
bool live_copy_received_all(const DestinationReport &d, const RunFacts &facts);

// `running`: the monitor answers pings, so a missing report is no failure.
Verdict judge(const ExitReport &report, const RunFacts &facts, bool running);

struct PrintContext {
    std::string exit_file;
    std::optional<std::string> run_dir;  // kept run directory, when there is one
    bool run_dir_removed = false;
    const RunFacts *facts = nullptr;
};

// The JSON object, one line; print_json writes it on standard output.
std::string json_report(const Verdict &v, const ExitReport &report, const PrintContext &context);
// A JSON string literal of the text (invalid UTF-8 replaced).
std::string json_quote(const std::string &text);
void print_json(const Verdict &v, const ExitReport &report, const PrintContext &context);
// The summary on standard error: the headline, its details, and where the
// run directory or the exit file is.
void print_human(const Verdict &v, const PrintContext &context);

// "2h03m04s", "41s", or "1.52s" below a minute with `fraction`.
std::string human_duration(double total, bool fraction);
// Kibibytes as "512 KiB", "3.4 MiB", "1.4 GiB".
std::string human_size(long long kib);
// Wall-clock time as ISO 8601 in UTC with milliseconds.
std::string iso_time(std::chrono::system_clock::time_point t);

}  // namespace runwarden::agent_tool

#endif
