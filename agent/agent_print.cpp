// runwarden-agent: what a report means, and the summary on standard error
// (the JSON object is agent_print_json.cpp's).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "agent_print.h"
#include "agent_options.h"
#include "agent_signals.h"

namespace runwarden::agent_tool {

bool live_copy_received_all(const DestinationReport &d, const RunFacts &facts)
{
    if (d.kind != "fd" || d.state != "undelivered" || !d.stream_bytes)
        return false;
    for (std::size_t i = 0; i < facts.live_ports.size() && i < facts.live_received.size(); ++i)
        if (d.target == std::to_string(facts.live_ports[i].first))
            return facts.live_received[i] >= static_cast<unsigned long long>(*d.stream_bytes);
    return false;
}

int cancel_status(const CancelCause &cause)
{
    switch (cause.kind) {
    case CancelCause::Kind::timeout:
        return status_timeout;
    case CancelCause::Kind::signal:
        return 128 + cause.signal;
    case CancelCause::Kind::output_closed:
        return 128 + SIGPIPE;
    case CancelCause::Kind::none:
        break;
    }
    return status_cancelled_elsewhere;
}

// Formats seconds with only the units that are needed. `fraction` says that the input is finer
// than whole seconds: below a minute it then shows two decimals, above that it rounds. Without it
// the value is cut to whole seconds.
std::string human_duration(double total, bool fraction)
{
    char text[64];
    if (total < 60 && fraction) {
        std::snprintf(text, sizeof text, "%.2fs", total);
        return text;
    }
    // Adding 0.5 before the cast rounds to the nearest second: 90.6 becomes 91 and prints as
    // "1m31s". Figures that are whole already pass through unchanged.
    long long s = static_cast<long long>(total + (fraction ? 0.5 : 0.0));
    // Each unit is the remainder left by the next larger one, so 90061 seconds split into 1 day, 1
    // hour, 1 minute and 1 second and print as "1d01h01m01s". The units after the first are padded
    // to two digits.
    long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, r = s % 60;
    if (d > 0)
        std::snprintf(text, sizeof text, "%lldd%02lldh%02lldm%02llds", d, h, m, r);
    else if (h > 0)
        std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", h, m, r);
    else if (m > 0)
        std::snprintf(text, sizeof text, "%lldm%02llds", m, r);
    else
        std::snprintf(text, sizeof text, "%llds", r);
    return text;
}

// The input is in KiB, not bytes. Values below 1024 stay exact; larger ones get one decimal, so
// 1536 becomes "1.5 MiB".
std::string human_size(long long kib)
{
    char text[64];
    const char *units[] = {"MiB", "GiB", "TiB"};
    if (kib < 1024) {
        std::snprintf(text, sizeof text, "%lld KiB", kib);
        return text;
    }
    // This first division already brings the value to MiB, which is why the unit table starts
    // there and index 0 needs no further step.
    double value = static_cast<double>(kib) / 1024;
    int unit = 0;
    // The bound on `unit` keeps the index inside the three-entry table; a value of 1024 TiB or
    // more simply stays in TiB.
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Formats a time point in UTC with milliseconds, in the form 2024-01-31T08:05:09.042Z.
std::string iso_time(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    // One count of milliseconds feeds both parts: the quotient by 1000 goes through gmtime_r, the
    // remainder becomes the three digits after the point. Both therefore describe the same
    // instant.
    long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    char text[64];
    // tm counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
    return text;
}

namespace {

std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

// Unlike signal_name, this keeps the number and adds the system's description, as in "signal 9
// (Killed)". The parentheses are left out when there is no description to put in them.
std::string signal_text(int number)
{
    const char *description = number > 0 && number < NSIG ? ::strsignal(number) : nullptr;
    return "signal " + std::to_string(number) + (description ? std::string(" (") + description + ")" : std::string());
}

// The file named for a failing redirection: the only candidate, or the one
// the trace names last; all of them when neither tells.
std::string failing_target(const std::vector<std::string> &candidates, const std::string &trace)
{
    // A single candidate needs no evidence from the trace, so this works with an empty trace too.
    if (candidates.size() == 1)
        return candidates[0];
    std::string found;
    std::size_t best = std::string::npos;
    for (const std::string &c : candidates) {
        // rfind finds the last mention of each candidate; the one whose last mention lies furthest
        // into the trace wins, since the monitor's latest redirection message is the one closest
        // to the failure.
        std::size_t at = trace.rfind("redirection to " + c);
        if (at != std::string::npos && (best == std::string::npos || at > best)) {
            best = at;
            found = c;
        }
    }
    if (!found.empty())
        return found;
    // Nothing in the trace decided it, so the candidates are listed, as in "one of a.log, b.log".
    // An empty list gives "(unknown)", which keeps the sentence built around it readable.
    std::string all;
    for (const std::string &c : candidates)
        all += (all.empty() ? "" : ", ") + c;
    return all.empty() ? "(unknown)" : "one of " + all;
}

// The job's identity as the caller asked for it, for messages.
std::string job_user(const RunFacts &facts)
{
    // A user the caller named is repeated as given, without a look in the user database, so a name
    // that does not exist there can still be reported. Otherwise the job runs as the agent's
    // effective user, shown as "uid 1000" where that has no entry.
    if (facts.user)
        return *facts.user;
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

// The message of the monitor's last trace line that begins with one of
// `starts`, without its date and source position; empty when there is none.
std::string traced_message(const std::string &trace, std::initializer_list<const char *> starts)
{
    // Overwritten by each later match, so what remains after the loop is the last matching line,
    // not the first.
    std::string found;
    for (std::size_t at = 0; at < trace.size();) {
        std::size_t end = trace.find('\n', at);
        // The last line may lack its newline, for example when the monitor was stopped while
        // writing; it is then taken up to the end of the trace.
        if (end == std::string::npos)
            end = trace.size();
        std::string line = trace.substr(at, end - at);
        // The first ", : " in a line ends the date and source position, and the message begins 4
        // characters after it. Lines without that separator are skipped, and `starts` must match
        // right at the beginning of the message, not somewhere inside it.
        std::size_t message = line.find(", : ");
        for (const char *start : starts)
            if (message != std::string::npos && line.compare(message + 4, std::strlen(start), start) == 0)
                found = line.substr(message + 4);
        at = end + 1;
    }
    return found;
}

// What the parts of explain_failure share: the monitor's error and its reason.
struct Failure {
    std::string name;                   // the monitor's error name
    std::optional<std::string> reason;  // the reason's text
    std::optional<int> reason_number;   // its errno
    std::string because;                // ": " and the reason's text, or empty
    std::string command;                // the command, for messages
};

// The cgroup could not be made: it is made before anything is started, so
// its failure is no launcher's. The trace says which step failed.
void explain_cgroup_creation(Verdict *v, const Failure &f, const RunFacts &facts)
{
    std::size_t at = facts.trace.find("cannot create cgroup ");
    std::string line = facts.trace.substr(at, facts.trace.find('\n', at) - at);
    std::size_t colon = line.find(": ", std::string("cannot create cgroup ").size() + facts.cgroup->size());
    std::size_t errno_at = line.rfind(" (errno ");
    std::string step = colon != std::string::npos && errno_at != std::string::npos && errno_at > colon
                           ? line.substr(colon + 2, errno_at - colon - 2)
                           : std::string();
    v->headline = "cannot create the job's cgroup " + *facts.cgroup + (step.empty() ? "" : ": " + step) + f.because;
    if (f.reason_number == EACCES || f.reason_number == EPERM || f.reason_number == EROFS)
        v->details.push_back("the agent may not create cgroups under " +
                             facts.cgroup->substr(0, facts.cgroup->rfind('/')) +
                             " (a delegated cgroup, or --cgroup self where the agent's own one is, allows it)");
}

// Failures to start the job: its cgroup, the command, the launcher. False
// when the failure is none of those.
bool explain_start_failure(Verdict *v, const Failure &f, const RunFacts &facts)
{
    const std::string &name = f.name;
    // The job's cgroup's limits and its entry are told in the monitor's
    // words; a cgroup that cannot be made is told below.
    std::string limit_line = traced_message(facts.trace, {"-L ", "cannot set the limits of cgroup "});
    std::string cgroup_line = traced_message(facts.trace, {"cannot place the job's process into cgroup "});
    if (!limit_line.empty() && (name == "ZOR_MON_BAD_ARGS" || name == "ZOR_MON_CREATE_PROCESS_ERR")) {
        v->headline = "cannot set the limits of the job's cgroup: " + limit_line;
    } else if (!cgroup_line.empty() && name == "ZOR_MON_CREATE_PROCESS_ERR") {
        v->headline = "the job's cgroup: " + cgroup_line;
    } else if (name == "ZOR_MON_CMD_NOT_FOUND") {
        v->status = status_not_found;
        v->headline = "cannot run " + f.command + ": command not found";
    } else if (name == "ZOR_MON_CMD_PERM_DENIED" || name == "ZOR_MON_CMD_ERROR") {
        v->status = status_cannot_execute;
        v->headline = "cannot run " + f.command + (f.reason ? f.because : std::string(": permission denied"));
        if (facts.trace.find(" is a directory, not an executable file") != std::string::npos)
            v->details.push_back("it is a directory");
        else if (facts.user && name == "ZOR_MON_CMD_PERM_DENIED")
            v->details.push_back("user " + *facts.user + " may not execute it");
    } else if (name == "ZOR_MON_CREATE_PROCESS_ERR" && f.reason_number == E2BIG) {
        v->status = status_cannot_execute;
        v->headline = "cannot run " + f.command + f.because;
    } else if (name == "ZOR_MON_CREATE_PROCESS_ERR" && facts.cgroup &&
               facts.trace.find("cannot create cgroup ") != std::string::npos) {
        explain_cgroup_creation(v, f, facts);
    } else if (name == "ZOR_MON_CREATE_PROCESS_ERR") {
        v->headline = "cannot execute the launcher " + facts.launcher.value_or("") + f.because;
        // The monitor executes it after switching to the job's identity.
        if (f.reason_number == EACCES)
            v->details.push_back("the launcher runs as the job user (" + job_user(facts) +
                                 "): that user must be able to execute it and to search every directory above it");
    } else {
        return false;
    }
    return true;
}

// Failures to set up what the job starts with: its working directory, its
// input and its outputs. False when the failure is none of those.
bool explain_setup_failure(Verdict *v, const Failure &f, const RunFacts &facts)
{
    const std::string &name = f.name;
    if (name == "ZOR_MON_CWD_ERR") {
        v->headline = facts.cwd ? "cannot enter the job's working directory " + *facts.cwd + f.because
                                : "cannot enter the job's working directory" + f.because;
        if (facts.cwd && !facts.cwd_given)
            v->details.push_back("that is the agent's own working directory; --cwd names another");
    } else if (name == "ZOR_MON_STDIN_OPEN_ERR") {
        v->headline = "cannot open the job's input " + facts.stdin_file.value_or("") + f.because;
        // The monitor does not wait for a FIFO's writer without end.
        if (f.reason_number == ENXIO)
            v->details.push_back("it is a FIFO that no process opened for writing within " +
                                 std::to_string(fifo_open_wait_s) + " s");
    } else if (name == "ZOR_MON_STDOUT_OPEN_ERR" || name == "ZOR_MON_STDERR_OPEN_ERR") {
        bool out = name == "ZOR_MON_STDOUT_OPEN_ERR";
        v->headline = "cannot open " + failing_target(out ? facts.output_targets : facts.error_targets, facts.trace) +
                      (out ? " for the job's output" : " for the job's error") + f.because;
        if (f.reason_number == ENXIO)
            v->details.push_back("it is a FIFO that no process has open for reading");
    } else {
        return false;
    }
    return true;
}

// Failures of the job's identity. False when the failure is none of those.
bool explain_identity_failure(Verdict *v, const Failure &f, const RunFacts &facts)
{
    const std::string &name = f.name;
    if (name == "ZOR_MON_INVALID_USER_NAME") {
        v->headline = facts.user ? "no user named " + quoted(*facts.user)
                                 : "the agent's own user (uid " + std::to_string(::geteuid()) +
                                       ") has no entry in the user database";
    } else if (name == "ZOR_MON_INVALID_GROUP_NAME") {
        std::string group = facts.group.value_or("");
        v->headline = !facts.group ? "user " + job_user(facts) + " has no entry: --group must name its group"
                      : ::getgrnam(group.c_str()) ? "user " + job_user(facts) + " is not a member of group " + group
                                                  : "no group named " + quoted(group);
    } else if (name == "ZOR_MON_ROOT_NOT_ALLOWED") {
        v->headline = "refused to run the job as the superuser (user " + job_user(facts) +
                      (facts.group ? ", group " + *facts.group : std::string()) + ")";
        if (::geteuid() == 0)
            v->details.push_back("--allow-root permits that");
    } else if (name == "ZOR_MON_SETUID_ERROR" || name == "ZOR_MON_SETGID_ERROR") {
        bool uid = name == "ZOR_MON_SETUID_ERROR";
        v->headline = std::string("cannot switch to the job's ") +
                      (uid ? "user " + job_user(facts) : "group " + facts.group.value_or("")) + f.because;
        if (::geteuid() != 0)
            v->details.push_back("only the superuser can run a job as another user or group");
    } else {
        return false;
    }
    return true;
}

// Explains a monitor failure in the caller's terms: what could not be
// done to what, and the exit status that goes with it.
void explain_failure(Verdict *v, const ExitReport &report, const RunFacts &facts)
{
    Failure f;
    f.name = report.mon_error_name().value_or("");
    f.reason = report.reason_description();
    f.reason_number = report.reason();
    f.because = f.reason ? ": " + *f.reason : std::string();
    f.command = facts.command.empty() ? std::string("the command") : quoted(facts.command[0]);
    v->status = status_failure;
    if (explain_start_failure(v, f, facts) || explain_setup_failure(v, f, facts) ||
        explain_identity_failure(v, f, facts))
        return;
    if (f.name == "ZOR_MON_SOCK_BIND_ERR") {
        std::string range =
            facts.ports ? " in ports " + std::to_string(facts.ports->first) + "-" + std::to_string(facts.ports->second)
                        : std::string();
        v->headline = "no control socket could be bound" + range + f.because;
    } else if (f.name == "ZOR_MON_FORK_ERROR") {
        v->headline = "cannot create the job's process" + f.because;
    } else {
        v->headline = "monitor failure " + (f.name.empty() ? std::string("(unnamed)") : f.name) + f.because;
    }
}

}  // namespace

namespace {

// Bytes as "512 MiB" when whole, else "1.5 GiB" (a limit reads as given).
std::string limit_size(long long bytes)
{
    // Unlike human_size, this starts from bytes, so limits must not be passed in KiB without
    // multiplying by 1024 first.
    const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    double value = static_cast<double>(bytes);
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    // A value equal to its own integer part is printed without decimals: 536870912 divides down to
    // exactly 512 and reads "512 MiB", while 1610612736 ends at 1.5 and reads "1.5 GiB".
    if (value == static_cast<double>(static_cast<long long>(value)))
        std::snprintf(text, sizeof text, "%lld %s", static_cast<long long>(value), units[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string times(long long n)
{
    return n == 1 ? "once" : std::to_string(n) + " times";
}

// What the job ran into in its cgroup's limits, when it ran into any.
void limits_line(const ExitReport &report, Verdict *v)
{
    std::string line;
    auto add = [&line](const std::string &item) { line += (line.empty() ? "" : ", ") + item; };
    std::optional<long long> oom = report.number("JOB_OOM_KILLS");
    // When the headline already says that the job was killed for memory, repeating it here would
    // be noise. The caller must therefore have set `oom_killed` before this runs.
    if (oom && *oom > 0 && !v->oom_killed)
        add("the kernel killed " + std::to_string(*oom) + " process" + (*oom == 1 ? "" : "es") +
            " of the job for memory");
    if (std::optional<long long> n = report.number("JOB_MEM_MAX_HITS"); n && *n > 0)
        add("memory.max reached " + times(*n));
    if (std::optional<long long> n = report.number("JOB_MEM_HIGH_HITS"); n && *n > 0)
        add("memory.high exceeded " + times(*n));
    if (std::optional<long long> n = report.number("JOB_PIDS_MAX_HITS"); n && *n > 0)
        add("pids.max refused a fork " + times(*n));
    // The report counts this in milliseconds, human_duration takes seconds.
    if (std::optional<long long> ms = report.number("JOB_CPU_THROTTLED_TIME"); ms && *ms > 0)
        add("throttled by cpu.max for " + human_duration(static_cast<double>(*ms) / 1000, true));
    if (!line.empty())
        v->details.push_back("limits: " + line);
}

// Why a report's JOB_RUN and JOB_STATUS give no outcome, with the value
// shown (at most 40 bytes, control bytes as '?').
std::string unknown_outcome(const std::optional<std::string> &run, const std::optional<std::string> &status)
{
    auto shown = [](const std::string &value) {
        std::string out = value.substr(0, 40);
        for (char &c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        return value.size() > 40 ? out + "..." : out;
    };
    if (!run)
        return "it has no JOB_RUN line";
    if (*run != "true" && *run != "false")
        return "JOB_RUN=" + shown(*run) + " is neither true nor false";
    if (!status)
        return "JOB_RUN=true without a JOB_STATUS";
    return "JOB_STATUS=" + shown(*status) + " is not ok, canceled or unknown";
}

}  // namespace

namespace {

std::string stream_words(const std::string &stream)
{
    if (stream == "output")
        return "standard output";
    if (stream == "error")
        return "standard error";
    if (stream == "combined")
        return "standard output and error";
    return stream;
}

// What a destination is called: a live copy by where the agent shows it.
std::string destination_words(const DestinationReport &d, const RunFacts &facts)
{
    // The agent's own output and error, passed to the monitor by number.
    if (d.kind == "fd") {
        for (const auto &[number, where] : facts.live_ports)
            if (d.target == std::to_string(number))
                return where + " (" + stream_words(d.stream) + ")";
        return "descriptor " + d.target + " (" + stream_words(d.stream) + ")";
    }
    return d.target + " (" + stream_words(d.stream) + (d.kind == "csock" ? ", socket)" : ")");
}

std::string why_lost(const DestinationReport &d, const ExitReport &report)
{
    std::string why;
    if (d.state == "given_up")
        why = "given up after repeated failed writes: " + errno_text(d.error) + " (errno " + std::to_string(d.error) +
              ")";
    else if (d.state == "stalled")
        why = "stalled: it took no byte within the stall limit while output waited for it";
    else if (report.get("JOB_RELAY_CUT") == std::optional<std::string>("drain_limit"))
        why = "the drain limit stopped the reading of the job's output, which a process of the job still held open";
    else if (report.get("JOB_RELAY_CUT") == std::optional<std::string>("cancel"))
        why = "the relay was cut after the cancelled job ended";
    else
        why = "not everything reached it by the end of the run";
    if (d.queued && *d.queued > 0)
        why += "; " + std::to_string(*d.queued) +
               (d.kind == "csock" ? " bytes were still queued, unacknowledged by the peer, when it was closed"
                                  : " bytes were left unread in it when it was closed");
    return why;
}

// One line per destination that missed bytes of its stream, and per live
// copy the agent could not write out whole.
void judge_output(const ExitReport &report, const RunFacts &facts, Verdict *v)
{
    std::vector<std::string> lines;
    bool elsewhere = false;
    for (const DestinationReport &d : report.destinations()) {
        if (!d.lost() || live_copy_received_all(d, facts))
            continue;
        v->output_lost = true;
        elsewhere = true;
        std::string of = d.stream_bytes ? " of " + std::to_string(*d.stream_bytes) : std::string();
        lines.push_back("output lost: " + destination_words(d, facts) + ": " + std::to_string(d.bytes) + of +
                        " bytes delivered; " + why_lost(d, report));
    }
    for (const RunFacts::OwnOutputLoss &loss : facts.own_output_losses) {
        v->output_lost = true;
        elsewhere = elsewhere || loss.error != EPIPE;
        std::string why = loss.error == EPIPE ? "its reader closed it (errno " + std::to_string(EPIPE) + ")"
                          : loss.error != 0   ? "writing failed: " + errno_text(loss.error) + " (errno " +
                                                  std::to_string(loss.error) + ")"
                                            : "cut short after the monitor ended";
        lines.push_back("output lost: " + loss.what + ": " + std::to_string(loss.written) + " of " +
                        std::to_string(loss.received) + (loss.error == 0 ? "+" : "") + " bytes written; " + why);
    }
    v->lost_to_closed_reader = v->output_lost && !elsewhere && facts.cause.kind == CancelCause::Kind::output_closed;
    if (!v->output_lost && report.get("JOB_RELAY_CUT") == std::optional<std::string>("drain_limit"))
        lines.push_back("the drain limit stopped the reading of the job's output, which a process of the job still "
                        "held open (the trace names it)");
    // What was lost comes before the statistics.
    v->details.insert(v->details.begin(), lines.begin(), lines.end());
}

}  // namespace

namespace {

// The run's figures: elapsed, cpu and peak memory, then its limits.
void add_statistics(const ExitReport &report, const RunFacts &facts, Verdict *v)
{
    std::string line;
    auto add = [&line](const std::string &item) { line += (line.empty() ? "" : ", ") + item; };
    std::optional<long long> elapsed = report.number("JOB_ELAPSED_TIME");
    if (facts.elapsed_s)
        add("elapsed " + human_duration(*facts.elapsed_s, true) +
            (elapsed ? " (report: " + human_duration(static_cast<double>(*elapsed), false) + ")" : ""));
    else if (elapsed)
        add("elapsed " + human_duration(static_cast<double>(*elapsed), false));
    if (std::optional<long long> cpu = report.number("JOB_CPU_USAGE"))
        add("cpu " + human_duration(static_cast<double>(*cpu) / 1000, true));
    if (std::optional<long long> memory = report.number("JOB_MEM_USAGE"))
        add("peak memory " + human_size(*memory));
    if (!line.empty())
        v->details.push_back(line);
    limits_line(report, v);
}

// "reason: TEXT (errno N)", when the report gives a reason.
std::optional<std::string> reason_line(const ExitReport &report)
{
    std::optional<int> reason = report.reason();
    std::optional<std::string> reason_text = report.reason_description();
    if (!reason && !reason_text)
        return std::nullopt;
    return "reason: " + reason_text.value_or("(no text)") + (reason ? " (errno " + std::to_string(*reason) + ")" : "");
}

// No report (yet): running, or why the monitor left none.
void judge_no_report(const RunFacts &facts, bool running, Verdict *v)
{
    if (running) {
        v->outcome = "running";
        v->headline = "no report yet: the job is still running";
        return;
    }
    v->outcome = "no-report";
    v->headline = "the monitor ended without a report";
    // Its trace tells a report it could not write from a killed monitor.
    if (std::optional<runwarden::agent::MonitorExit> e = runwarden::agent::monitor_exit_from_trace(facts.trace))
        v->headline += ": it could not write it (exit status " + std::to_string(e->status) + ": " + e->reason + ")";
    else if (!facts.trace.empty())
        v->headline += ": it was killed (its trace has no exit line)";
}

// The job ran, but the monitor failed on the way: what it relayed may be
// incomplete, so this is no success whatever the job's end.
void judge_failure_while_running(const ExitReport &report, Verdict *v)
{
    v->outcome = "monitor-error";
    v->status = status_failure;
    v->headline = "the monitor failed while the job ran";
    std::optional<int> code = report.exit_code(), sig = report.signal();
    if (report.status() == std::optional<std::string>("canceled")) {
        v->details.push_back("the job was cancelled");
    } else if (report.get("JOB_ABEND") == std::optional<std::string>("true") && sig) {
        v->signal = sig;
        v->details.push_back("the job was ended by " + signal_text(*sig));
    } else if (code) {
        v->exit_code = code;
        v->details.push_back("the job exited with code " + std::to_string(*code));
    } else {
        v->details.push_back("the job's exit status is unknown");
    }
    if (std::optional<std::string> line = reason_line(report))
        v->details.push_back(*line);
}

// JOB_STATUS=ok: the job exited or was ended by a signal.
void judge_ended(const ExitReport &report, const RunFacts &facts, Verdict *v)
{
    std::optional<std::string> abend = report.get("JOB_ABEND");
    std::optional<int> code = report.exit_code(), sig = report.signal();
    if (abend == std::optional<std::string>("false") && code && *code >= 0 && *code <= 255) {
        v->outcome = "exited";
        v->status = *code;
        v->exit_code = code;
        v->headline = "job exited with code " + std::to_string(*code);
    } else if (abend == std::optional<std::string>("true") && sig && *sig > 0 && *sig < 128) {
        v->outcome = "signaled";
        v->status = 128 + *sig;
        v->signal = sig;
        v->headline = "job was ended by " + signal_text(*sig);
        if (report.get("JOB_OOM_KILLED") == std::optional<std::string>("true")) {
            v->oom_killed = true;
            std::optional<long long> limit = report.number("JOB_MEM_LIMIT");
            std::optional<long long> peak = report.number("JOB_MEM_USAGE");
            v->headline = "job was killed by the kernel: out of memory" +
                          (limit ? " at the " + limit_size(*limit) + " limit" : std::string()) +
                          (peak ? ", peak " + limit_size(*peak * 1024) : std::string());
        }
        if (facts.cause.kind == CancelCause::Kind::output_closed)
            v->details.push_back("standard output was closed by its reader: the job was sent SIGPIPE");
    } else {
        v->outcome = "invalid-report";
        v->headline = "the report is incomplete (JOB_STATUS=ok without a valid exit code or signal)";
    }
}

void judge_cancelled(const RunFacts &facts, Verdict *v)
{
    v->outcome = "canceled";
    v->status = cancel_status(facts.cause);
    switch (facts.cause.kind) {
    case CancelCause::Kind::timeout:
        v->headline = "job cancelled: the " + duration_text(facts.timeout_text) + " timeout expired";
        break;
    case CancelCause::Kind::signal:
        v->headline = "job cancelled on " + signal_name(facts.cause.signal);
        break;
    case CancelCause::Kind::output_closed:
        v->headline = "job cancelled: standard output was closed by its reader";
        break;
    case CancelCause::Kind::none:
        v->headline = "job was cancelled";
        break;
    }
}

// JOB_RUN=false: the monitor failed before the job.
void judge_not_run(const ExitReport &report, const RunFacts &facts, Verdict *v)
{
    v->outcome = "monitor-error";
    explain_failure(v, report, facts);
    std::optional<std::string> reason_text = report.reason_description();
    std::optional<std::string> line = reason_line(report);
    if (line && (!reason_text || v->headline.find(*reason_text) == std::string::npos))
        v->details.insert(v->details.begin(), *line);
}

// Lost output, and the exit status, in the headline.
void complete_headline(const ExitReport &report, const RunFacts &facts, Verdict *v)
{
    // A job that succeeded but whose output was lost did not do what was
    // asked of it; a job that failed keeps its own status.
    if (v->output_lost && v->outcome == "exited" && v->status == 0 && !facts.allow_output_loss) {
        v->status = status_output_lost;
        v->headline += ", but some of its output was lost (exit status " + std::to_string(v->status) + ")";
    } else if (v->output_lost && v->outcome == "exited" && v->status == 0) {
        v->headline += ", but some of its output was lost (allowed by --allow-output-loss)";
    }
    if (v->outcome == "monitor-error" && v->headline.find(report.mon_error_name().value_or("")) == std::string::npos)
        v->headline += " (" + report.mon_error_name().value_or("") + ", exit status " + std::to_string(v->status) + ")";
    else if (v->outcome != "exited")
        v->headline += " (exit status " + std::to_string(v->status) + ")";
}

}  // namespace

Verdict judge(const ExitReport &report, const RunFacts &facts, bool running)
{
    Verdict v;
    std::optional<std::string> run = report.get("JOB_RUN");
    std::optional<std::string> status = report.status();
    bool ran = run == std::optional<std::string>("true");
    if (!report.readable || report.size == 0 || report.reservation_only) {
        judge_no_report(facts, running, &v);
    } else if (report.invalid) {
        v.outcome = "invalid-report";
        v.headline = "the exit file holds no valid report: " + *report.invalid;
    } else if (ran && report.has("JOB_MON_ERROR")) {
        judge_failure_while_running(report, &v);
        add_statistics(report, facts, &v);
    } else if (ran && status == std::optional<std::string>("ok")) {
        judge_ended(report, facts, &v);
        add_statistics(report, facts, &v);
    } else if (ran && status == std::optional<std::string>("canceled")) {
        judge_cancelled(facts, &v);
        add_statistics(report, facts, &v);
    } else if (ran && status == std::optional<std::string>("unknown")) {
        v.outcome = "unknown";
        v.headline = "the job ran, but the monitor could not collect its exit status";
    } else if (run == std::optional<std::string>("false")) {
        judge_not_run(report, facts, &v);
    } else {
        v.outcome = "invalid-report";
        v.headline = "the exit file holds no valid report: " + unknown_outcome(run, status);
    }
    judge_output(report, facts, &v);
    complete_headline(report, facts, &v);
    return v;
}

// Writes to standard error, leaving standard output to the job or the JSON. The agent's own error
// comes first, then the headline, the indented details and where to look further.
void print_human(const Verdict &v, const PrintContext &context)
{
    if (context.facts && context.facts->agent_error)
        std::fprintf(stderr, "%s: %s\n", program, context.facts->agent_error->c_str());
    std::fprintf(stderr, "%s: %s\n", program, v.headline.c_str());
    for (const std::string &line : v.details)
        std::fprintf(stderr, "  %s\n", line.c_str());
    // The run directory is preferred as it holds the trace as well as the exit file. Once it has
    // been removed, neither path is printed.
    if (context.run_dir)
        std::fprintf(stderr, "  run directory: %s (exit, trace)\n", context.run_dir->c_str());
    else if (!context.run_dir_removed)
        std::fprintf(stderr, "  exit file: %s\n", context.exit_file.c_str());
    std::fflush(stderr);
}

}  // namespace runwarden::agent_tool
