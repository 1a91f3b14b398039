// runwarden-agent: the subcommands that look at a run from outside:
// report, status, ping and cancel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent_commands.h"
#include "agent_files.h"
#include "agent_options.h"
#include "agent_print.h"
#include "agent_signals.h"

namespace runwarden::agent_tool {

namespace {

bool loopback_address(const std::string &text)
{
    in_addr a4;
    in6_addr a6;
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// A run directory's control file, written by the monitor (-w). Empty when
// missing or malformed, with `*error` set.
std::optional<ControlFile> read_run_control(const std::string &dir, std::string *error)
{
    std::optional<std::string> control = read_run_file(dir, "control", 4096, error);
    if (!control)
        return std::nullopt;
    std::optional<ControlFile> file = parse_control_file(*control);
    if (!file || !loopback_address(file->address)) {
        *error = "it holds no port, address and monitor process";
        return std::nullopt;
    }
    return file;
}

// How a run's monitor was reached.
enum class RunContact {
    answered,   // the monitor answered the ping with the run's identifier
    gone,       // its process has ended (or was killed): nothing was sent
    unchecked,  // no control file yet, or the monitor's process cannot be looked at
    refused,    // it is the monitor, but the connection or the ping failed
};

// Connects to the run directory's monitor, and pings it, only after making
// sure the port still belongs to the monitor's process.
std::optional<ControlConnection> connect_run(const std::string &dir, RunContact *contact)
{
    *contact = RunContact::unchecked;
    std::string error;
    std::optional<ControlFile> file = read_run_control(dir, &error);
    std::optional<std::string> id = read_run_file(dir, "job-id", 4096, &error);
    if (!file || !id || first_line(*id).empty())
        return std::nullopt;
    Result<ControlConnection> c = reattach(*file, first_line(*id), control_timeout);
    *contact = c                                           ? RunContact::answered
               : c.error() == Errc::monitor_gone           ? RunContact::gone
               : c.error() == std::errc::permission_denied ? RunContact::unchecked
                                                           : RunContact::refused;
    return c;
}

// True when a monitor listens at the run directory's control socket and
// answers a ping with the directory's job identifier.
bool run_answers_ping(const std::string &dir)
{
    RunContact contact;
    return connect_run(dir, &contact).has_value();
}

// The monitor's answer to the status command at the run directory's control
// socket (after a ping); empty when it cannot be asked or does not answer.
std::optional<runwarden::agent::JobStatus> run_job_status(const std::string &dir, RunContact *contact)
{
    std::optional<ControlConnection> c = connect_run(dir, contact);
    if (!c)
        return std::nullopt;
    return c->status(control_timeout);
}

// The run directory's trace, empty when it has none that is ours to trust.
std::string run_trace(const std::string &dir)
{
    std::string error;
    // Up to 16 MiB. Any read error is dropped and looks like an empty trace, which callers take as
    // "nothing known".
    std::optional<std::string> trace = read_run_file(dir, "trace", std::size_t{16} << 20, &error);
    return trace ? *trace : std::string();
}

// "run/exit" gives "run", a bare "exit" gives "." and "/exit" gives "/", so the result can be used
// as a directory in each case.
std::string directory_of(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The "started" file of a run directory: start time (seconds since the
// epoch), the agent's pid and the job's pid.
struct Started {
    double epoch_s = 0;
    long agent_pid = 0, job_pid = 0;
};

std::optional<Started> read_started(const std::string &dir)
{
    std::string error;
    std::optional<std::string> text = read_run_file(dir, "started", 4096, &error);
    if (!text)
        return std::nullopt;
    Started s;
    // Two numbers are enough: the job's pid may be absent from the file, and it then stays 0,
    // which callers test before showing it.
    if (std::sscanf(text->c_str(), "%lf %ld %ld", &s.epoch_s, &s.agent_pid, &s.job_pid) < 2)
        return std::nullopt;
    return s;
}

// The first line of standard input, bounded in time and size.
std::string read_id_from_stdin()
{
    std::string line;
    // One deadline for the whole line, not per byte, so a sender that trickles bytes cannot extend
    // the wait.
    auto deadline = Clock::now() + seconds(60);
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            throw UsageError("no job identifier on standard input within 60 s");
        pollfd p{0, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // A timeout or an interrupted poll goes back to the top, where the time left is worked out
        // again and the deadline ends the loop.
        if (r <= 0)
            continue;
        char c;
        // One byte at a time, so nothing after the newline is taken from standard input.
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of input closes the line like a newline does. The result may then be empty, which
        // command_control refuses.
        if (n <= 0 || c == '\n')
            break;
        line += c;
        // 4096 bytes are still accepted; the next one is refused.
        if (line.size() > 4096)
            throw UsageError("the job identifier on standard input is longer than 4096 bytes");
    }
    return line;
}

// The outcome of a run whose exit file holds a report: "ended: HEADLINE"
// and its details, or empty while there is none.
std::optional<std::string> ended_run(const std::string &dir)
{
    std::string error;
    std::optional<std::string> content = read_small_file(dir + "/exit", max_report_size, &error);
    if (!content)
        return std::nullopt;
    ExitReport report = parse_exit_report(*content);
    // An empty exit file, or one that holds only a reservation, is no outcome yet, so the run does
    // not count as ended.
    if (report.size == 0 || report.reservation_only)
        return std::nullopt;
    // Default facts are passed since this process did not start the job: the text rests on the
    // report alone, without the command or trace.
    Verdict v = judge(report, RunFacts{}, false);
    std::string text = "ended: " + v.headline + "\n";
    for (const std::string &line : v.details)
        text += "  " + line + "\n";
    return text;
}

// What the monitor's trace says of a graceful cancel: the grace in
// seconds, once the job has had its SIGTERM.
std::optional<int> grace_begun(const std::string &dir)
{
    std::string error;
    std::string trace = read_small_file(dir + "/trace", 1 << 20, &error).value_or("");
    const std::string mark = "cancelling job: SIGTERM now, SIGKILL in ";
    // The last mention counts, should the trace hold more than one.
    std::size_t at = trace.rfind(mark);
    if (at == std::string::npos)
        return std::nullopt;
    // atoi reads the digits right after the mark and stops at the first other character, so "10 s"
    // gives 10.
    return std::atoi(trace.c_str() + at + mark.size());
}

// The connection of ping and cancel, pinged; through a run directory, only
// the run's monitor hears the identifier. Empty, with what happened said,
// when there is none.
std::optional<ControlConnection> reach_for_control(const std::optional<std::string> &run_dir,
                                                   const std::optional<ControlFile> &verify, const std::string &address,
                                                   int port, const std::string &id, const std::string &where)
{
    Result<ControlConnection> c =
        verify ? reattach(*verify, id, control_timeout) : ControlConnection::connect(address, port, control_timeout);
    // The run may have ended between the look at its exit file and now.
    if (!c && run_dir)
        if (std::optional<std::string> ended = ended_run(*run_dir)) {
            std::fputs(ended->c_str(), stdout);
            return std::nullopt;
        }
    if (!c && verify && c.error() == Errc::monitor_gone)
        std::printf("ended without a report: the monitor was killed (its process is gone); nothing was sent to %s\n",
                    where.c_str());
    else if (!c && verify && c.error() == std::errc::permission_denied)
        std::fprintf(stderr,
                     "%s: cannot make sure %s is still the monitor's (its process cannot be looked at); "
                     "nothing was sent\n",
                     program, where.c_str());
    else if (!c && verify && c.error() == std::errc::timed_out && process_stopped(verify->monitor_pid))
        std::fprintf(stderr,
                     "%s: the monitor at %s did not answer: its process %d is stopped (SIGSTOP); nothing was sent\n",
                     program, where.c_str(), static_cast<int>(verify->monitor_pid));
    else if (!c)
        std::fprintf(stderr, "%s: cannot reach the monitor at %s: %s\n", program, where.c_str(),
                     c.error().message().c_str());
    else if (!verify) {
        if (Status pinged = c->ping(id, control_timeout); !pinged) {
            std::fprintf(stderr, "%s: the monitor at %s refused the ping (wrong job identifier?): %s\n", program,
                         where.c_str(), pinged.error().message().c_str());
            return std::nullopt;
        }
    }
    return c;
}

}  // namespace

// Explains an exit file after the fact and ends with the status the verdict gives, so a job that
// exited with 3 makes this command exit with 3 as well.
int command_report(Arguments &args)
{
    std::optional<std::string> file;
    bool json = false;
    while (!args.done()) {
        if (args.flag("--json"))
            json = true;
        else if (args.peek() == "--")
            args.next();
        else if (args.peek().size() > 1 && args.peek()[0] == '-')
            unknown_option(args.peek());
        else if (file)
            throw UsageError("report: more than one exit file given");
        else
            file = args.next();
    }
    if (!file)
        throw UsageError("report: no exit file given");
    std::string error;
    std::optional<std::string> content = read_trusted_file(*file, max_report_size, &error);
    if (!content)
        throw RunError("cannot read exit file " + *file + ": " + error);
    ExitReport report = parse_exit_report(*content);
    // Without a report yet, the run directory beside it tells a job that
    // still runs from a monitor that ended without one.
    bool running = (report.size == 0 || report.reservation_only) && run_answers_ping(directory_of(*file));
    // The trace of a run directory tells how a monitor without a report ended.
    RunFacts facts;
    // Read only when it can change the answer: judge looks at the trace for a monitor that ended
    // without a report, and reading it for a complete report would be wasted.
    if (!running && (report.size == 0 || report.reservation_only))
        facts.trace = run_trace(directory_of(*file));
    PrintContext context;
    context.exit_file = *file;
    Verdict v = judge(report, facts, running);
    if (json)
        print_json(v, report, context);
    else
        print_human(v, context);
    return v.status;
}

namespace {

// One answer of `status`: the line for a person, and the same as a JSON
// object (state first, then the figures).
struct StatusAnswer {
    std::string text;
    std::string state;
    // The values are pasted into the object as they are, so whoever adds one must have quoted it
    // already if it is a string.
    std::vector<std::pair<std::string, std::string>> fields;  // key, JSON value
    int status = 0;
};

// The destinations of a status reply: dest<N>=<stream>,<kind>,<bytes>,<state>.
struct StatusDestination {
    std::string stream, kind, state;
    long long bytes = 0;
};

std::vector<StatusDestination> status_destinations(const runwarden::agent::JobStatus &js)
{
    std::vector<StatusDestination> out;
    for (int i = 1;; ++i) {
        std::optional<std::string> word = js.text("dest" + std::to_string(i));
        if (!word)
            return out;
        std::vector<std::string> parts;
        std::size_t from = 0;
        for (std::size_t comma; (comma = word->find(',', from)) != std::string::npos; from = comma + 1)
            parts.push_back(word->substr(from, comma - from));
        parts.push_back(word->substr(from));
        if (parts.size() != 4)
            return out;
        StatusDestination d{parts[0], parts[1], parts[3], std::strtoll(parts[2].c_str(), nullptr, 10)};
        out.push_back(d);
    }
}

// What the job uses and each destination got, for a person.
std::string usage_lines(const runwarden::agent::JobStatus &js)
{
    std::string out;
    if (std::optional<long long> cpu = js.get("cpu_ms"))
        out += "  cpu " + human_duration(static_cast<double>(*cpu) / 1000, true);
    if (std::optional<long long> memory = js.get("memory_kb")) {
        out += std::string(out.empty() ? " " : ",") + " memory " + std::to_string(*memory / 1024) + " MiB";
        if (std::optional<long long> peak = js.get("memory_peak_kb"))
            out += " (peak " + std::to_string(*peak / 1024) + " MiB)";
    }
    if (std::optional<std::string> cgroup = js.text("cgroup"))
        out += std::string(out.empty() ? " " : ",") + " cgroup " + *cgroup;
    if (!out.empty())
        out += "\n";
    int i = 1;
    // The job writes a direct destination itself: the monitor counts nothing there.
    for (const StatusDestination &d : status_destinations(js))
        out += "  destination " + std::to_string(i++) + ": " + d.stream + " " + d.kind + ", " +
               (d.state == "direct" ? std::string("not counted") : std::to_string(d.bytes) + " bytes") + ", " +
               d.state + "\n";
    return out;
}

void add_usage_fields(const runwarden::agent::JobStatus &js, StatusAnswer *a)
{
    if (std::optional<std::string> cgroup = js.text("cgroup"))
        a->fields.emplace_back("cgroup", json_quote(*cgroup));
    std::string list = "[";
    for (const StatusDestination &d : status_destinations(js)) {
        list += list.size() > 1 ? "," : "";
        list += "{\"stream\":" + json_quote(d.stream) + ",\"kind\":" + json_quote(d.kind) +
                ",\"bytes\":" + (d.state == "direct" ? std::string("null") : std::to_string(d.bytes)) +
                ",\"state\":" + json_quote(d.state) + "}";
    }
    a->fields.emplace_back("destinations", list + "]");
}

int print_status(const StatusAnswer &a, bool json)
{
    if (!json) {
        std::fputs(a.text.c_str(), stdout);
        return a.status;
    }
    std::string out = "{\"state\":" + json_quote(a.state);
    for (const auto &f : a.fields)
        out += "," + json_quote(f.first) + ":" + f.second;
    // Only the first line becomes the message; for an ended run the indented details after it are
    // left to the "report" field.
    std::string message = a.text.substr(0, a.text.find('\n'));
    out += ",\"message\":" + json_quote(message) + "}\n";
    std::fputs(out.c_str(), stdout);
    return a.status;
}

// A run without a report and without a monitor that answers: the
// monitor's trace tells a report it could not write from a kill.
StatusAnswer no_report_answer(const std::string &dir, RunContact contact)
{
    StatusAnswer a;
    std::string error;
    std::string trace = run_trace(dir);
    a.state = "no-report";
    a.status = status_control_failed;
    if (std::optional<runwarden::agent::MonitorExit> e = runwarden::agent::monitor_exit_from_trace(trace)) {
        a.text = "ended without a report: the monitor could not write it (exit status " + std::to_string(e->status) +
                 ": " + e->reason + ")\n";
        a.fields.emplace_back("monitor_exit_status", std::to_string(e->status));
        a.fields.emplace_back("monitor_exit_reason", json_quote(e->reason));
    } else if (contact == RunContact::refused) {
        std::optional<ControlFile> file = read_run_control(dir, &error);
        a.text = file && process_stopped(file->monitor_pid)
                     ? "not answering: the monitor's process " + std::to_string(file->monitor_pid) +
                           " is stopped (SIGSTOP) and did not answer the ping\n"
                     : "not answering: the monitor's process runs but did not answer the ping (stopped?)\n";
        a.state = "unreachable";
        a.status = 0;  // the run is there, only its monitor does not answer
    } else if (!trace.empty() || contact == RunContact::gone) {
        a.text = std::string("ended without a report: the monitor was killed (") +
                 (trace.empty() ? "its process is gone" : "its trace has no exit line") + ")\n";
        a.fields.emplace_back("monitor_killed", "true");
    } else if (contact == RunContact::unchecked && !read_run_control(dir, &error).has_value()) {
        a.text = "ended without a report\n";
    } else if (contact == RunContact::unchecked) {
        a.text = "unknown: cannot make sure the port is still the monitor's (its process cannot be looked at)\n";
        a.state = "unknown";
    } else {
        a.text = "ended without a report\n";
    }
    return a;
}

}  // namespace

namespace {

// The run directory status asks about, and how it answers.
struct StatusRequest {
    std::string dir;
    bool json = false;
};

StatusRequest parse_status(Arguments &args)
{
    std::optional<std::string> dir;
    bool json = false;
    while (!args.done()) {
        if (args.option("--run-dir"))
            dir = args.value();
        else if (args.flag("--json"))
            json = true;
        else if (args.peek().size() > 1 && args.peek()[0] == '-')
            unknown_option(args.peek());
        else if (!dir)
            dir = args.next();
        else
            throw UsageError("status: unexpected argument '" + args.peek() + "'");
    }
    if (!dir)
        throw UsageError("status: option --run-dir is required");
    return {*dir, json};
}

// UsageError, or RunError for another user's directory, unless the
// directory is a run directory to ask about.
void check_status_dir(const StatusRequest &r)
{
    std::string error;
    if (read_run_file(r.dir, "job-id", 4096, &error))
        return;
    // Another user's directory is theirs to ask about, not "no run".
    if (std::optional<std::string> foreign = foreign_run_dir(r.dir, r.json ? "status --json" : "status"))
        throw RunError("status: " + *foreign);
    throw UsageError("status: " + r.dir + " is not a run directory of " + std::string(program) + " (job-id: " + error +
                     ")");
}

// A run that has ended: its outcome, and with `with_report` its report.
StatusAnswer ended_answer(const std::string &dir, const std::string &ended, bool with_report)
{
    StatusAnswer a;
    a.text = ended;
    a.state = "ended";
    a.status = status_control_failed;
    std::string error;
    std::optional<std::string> content =
        with_report ? read_small_file(dir + "/exit", max_report_size, &error) : std::nullopt;
    if (content) {
        ExitReport report = parse_exit_report(*content);
        PrintContext context;
        context.exit_file = dir + "/exit";
        std::string object = json_report(judge(report, RunFacts{}, false), report, context);
        while (!object.empty() && object.back() == '\n')
            object.pop_back();
        a.fields.emplace_back("report", object);
    }
    return a;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first line of the monitor's status reply: the job's state, how long,
// and what comes next.
std::string state_line(const runwarden::agent::JobStatus &js, StatusAnswer *a)
{
    using State = runwarden::agent::JobStatus::State;
    std::string pid = std::to_string(js.get("pid").value_or(0));
    double elapsed = static_cast<double>(js.get("elapsed_ms").value_or(0)) / 1000;
    char line[512];
    if (js.state == State::running) {
        std::string lease;
        if (std::optional<long long> left = js.get("lease_left_ms"))
            lease = "; lease runs out in " + human_duration(static_cast<double>(*left) / 1000, true);
        std::snprintf(line, sizeof line, "running: job pid %s, for %s%s\n", pid.c_str(),
                      human_duration(elapsed, true).c_str(), lease.c_str());
        a->state = "running";
    } else if (js.state == State::grace) {
        double left = static_cast<double>(js.get("grace_until").value_or(0)) / 1000 - now_s();
        std::snprintf(line, sizeof line, "cancelling: job pid %s, for %s, in its grace: killed in %s unless it ends\n",
                      pid.c_str(), human_duration(elapsed, true).c_str(),
                      human_duration(left > 0 ? left : 0, true).c_str());
        a->state = "grace";
    } else {
        std::snprintf(line, sizeof line, "ending: job pid %s ended after %s; its output is still being delivered\n",
                      pid.c_str(), human_duration(elapsed, true).c_str());
        a->state = "ending";
    }
    std::string first = line;
    // A destination that takes nothing while output waits for it.
    if (std::optional<long long> stalled = js.get("stalled_destination")) {
        first.pop_back();
        first += "; destination " + std::to_string(*stalled) + " (as the report numbers them) has taken no byte for " +
                 human_duration(static_cast<double>(js.get("stalled_ms").value_or(0)) / 1000, true) + "\n";
    }
    return first;
}

// The monitor's own word on the job.
StatusAnswer monitor_answer(const runwarden::agent::JobStatus &js)
{
    StatusAnswer a;
    a.text = state_line(js, &a) + usage_lines(js);
    a.fields.emplace_back("job_pid", std::to_string(js.get("pid").value_or(0)));
    for (const auto &v : js.values)
        if (v.first != "pid")
            a.fields.emplace_back(v.first, std::to_string(v.second));
    add_usage_fields(js, &a);
    return a;
}

// A monitor that answers the ping but gives no status: what the run
// directory's "started" tells.
StatusAnswer answered_answer(const std::optional<Started> &started)
{
    StatusAnswer a;
    std::string line = "running";
    if (started && started->job_pid > 0)
        line += ": job pid " + std::to_string(started->job_pid) + ",";
    if (started) {
        double now = now_s();
        line += std::string(started->job_pid > 0 ? " " : ": ") + "for " +
                human_duration(now > started->epoch_s ? now - started->epoch_s : 0, true);
    }
    a.text = line + "\n";
    a.state = "running";
    if (started && started->job_pid > 0)
        a.fields.emplace_back("job_pid", std::to_string(started->job_pid));
    return a;
}

}  // namespace

int command_status(Arguments &args)
{
    StatusRequest r = parse_status(args);
    check_status_dir(r);
    std::optional<Started> started = read_started(r.dir);
    if (std::optional<std::string> ended = ended_run(r.dir))
        return print_status(ended_answer(r.dir, *ended, r.json), r.json);
    // A control file that is there but not to be trusted is said, not skipped.
    std::string error;
    struct stat control_st;
    if (::lstat((r.dir + "/control").c_str(), &control_st) == 0 && !read_run_file(r.dir, "control", 4096, &error))
        throw UsageError("status: cannot read " + r.dir + "/control: " + error);
    // The monitor's own word on the job, where it gives one.
    RunContact contact = RunContact::unchecked;
    if (std::optional<runwarden::agent::JobStatus> js = run_job_status(r.dir, &contact))
        return print_status(monitor_answer(*js), r.json);
    if (contact == RunContact::answered)
        return print_status(answered_answer(started), r.json);
    // A report may have come while the monitor was looked at.
    if (contact == RunContact::gone)
        if (std::optional<std::string> ended = ended_run(r.dir))
            return print_status(ended_answer(r.dir, *ended, false), r.json);
    // Before the monitor's control file there is nothing to ping yet.
    if (!read_run_control(r.dir, &error) && started && started->agent_pid > 0 &&
        ::kill(static_cast<pid_t>(started->agent_pid), 0) == 0) {
        StatusAnswer a;
        a.text = "starting: the monitor has not started the job yet\n";
        a.state = "starting";
        return print_status(a, r.json);
    }
    return print_status(no_report_answer(r.dir, contact), r.json);
}

namespace {

// Which monitor ping or cancel talks to, and with which identifier.
struct ControlRequest {
    const char *name = "ping";
    std::optional<int> port;
    std::string address = "127.0.0.1";
    std::optional<std::string> id_file, run_dir;
    std::optional<ControlFile> verify;  // the run directory's monitor
};

void parse_control(Arguments &args, ControlRequest *r)
{
    while (!args.done()) {
        if (args.option("--port")) {
            int p = 0;
            std::string text = args.value();
            if (!parse_port(text, 1, &p))
                throw UsageError("--port: bad port '" + text + "' (want 1 to 65535)");
            r->port = p;
        } else if (args.option("--address")) {
            r->address = args.value();
            if (!loopback_address(r->address))
                throw UsageError("--address: '" + r->address + "' is not a numeric loopback address");
        } else if (args.option("--id-file")) {
            r->id_file = args.value();
        } else if (args.option("--run-dir")) {
            r->run_dir = args.value();
        } else if (args.peek().size() > 1 && args.peek()[0] == '-') {
            unknown_option(args.peek());
        } else {
            throw UsageError(std::string(r->name) + ": unexpected argument '" + args.peek() + "'");
        }
    }
}

// --run-dir: the monitor's port, address and identifier from the run
// directory. The outcome of a run that has ended, with nobody to talk to.
std::optional<std::string> resolve_run_dir(ControlRequest *r)
{
    if (r->port || r->id_file)
        throw UsageError("--run-dir: cannot be combined with --port or --id-file");
    if (std::optional<std::string> foreign = foreign_run_dir(*r->run_dir, r->name))
        throw RunError(std::string(r->name) + ": " + *foreign);
    if (std::optional<std::string> ended = ended_run(*r->run_dir))
        return ended;
    std::string error;
    std::optional<ControlFile> info = read_run_control(*r->run_dir, &error);
    if (!info)
        throw UsageError("--run-dir: cannot read " + *r->run_dir + "/control: " + error);
    r->port = info->port;
    r->address = info->address;
    r->id_file = *r->run_dir + "/job-id";
    r->verify = info;
    return std::nullopt;
}

// The job identifier: from the identifier file, else standard input.
std::string read_job_id(const ControlRequest &r)
{
    if (!r.id_file)
        return read_id_from_stdin();
    std::string error;
    std::optional<std::string> content =
        r.run_dir ? read_run_file(*r.run_dir, "job-id", 4096, &error) : read_trusted_file(*r.id_file, 4096, &error);
    if (!content)
        throw UsageError("--id-file: cannot read " + *r.id_file + ": " + error);
    return first_line(*content);
}

// The monitor has ended after the cancel: how the job went.
int tell_cancelled(const std::optional<std::string> &run_dir, const std::string &where)
{
    std::optional<std::string> outcome = run_dir ? ended_run(*run_dir) : std::nullopt;
    std::string how;
    if (run_dir && grace_begun(*run_dir)) {
        std::string error;
        std::string trace = read_small_file(*run_dir + "/trace", 1 << 20, &error).value_or("");
        bool killed = trace.find("Job was killed, signal number is 9\n") != std::string::npos;
        how = killed ? "; the job was killed (SIGKILL)" : "; the job ended within its grace";
    }
    std::printf("job cancelled%s; the monitor at %s has ended\n%s", how.c_str(), where.c_str(),
                outcome.value_or("").c_str());
    return 0;
}

// Sends the cancel and follows it until the monitor ends, within bounds.
int cancel_job(ControlConnection &c, const std::optional<std::string> &run_dir, const std::string &where)
{
    // A job already in its grace is killed at once by this cancel.
    std::optional<int> grace_before = run_dir ? grace_begun(*run_dir) : std::nullopt;
    if (!c.cancel()) {
        std::fprintf(stderr, "%s: the monitor at %s closed the connection before the cancel\n", program, where.c_str());
        return status_control_failed;
    }
    if (grace_before)
        std::printf("the job was in its grace: cancelled again, SIGKILL now\n");
    std::fflush(stdout);
    // The monitor keeps the connection until it ends.
    if (c.wait_closed(seconds(2)))
        return tell_cancelled(run_dir, where);
    std::optional<int> grace = run_dir && !grace_before ? grace_begun(*run_dir) : std::nullopt;
    if (grace)
        std::printf("cancel sent: the job got SIGTERM and is in its grace of %d s; SIGKILL follows unless it ends\n",
                    *grace);
    else
        std::printf("cancel sent; waiting for the monitor at %s to end\n", where.c_str());
    std::fflush(stdout);
    if (c.wait_closed(seconds(grace.value_or(0) + 20)))
        return tell_cancelled(run_dir, where);
    std::printf("the monitor at %s has not ended yet\n", where.c_str());
    return 0;
}

}  // namespace

int command_control(Arguments &args, bool cancel)
{
    ControlRequest r;
    r.name = cancel ? "cancel" : "ping";
    parse_control(args, &r);
    if (r.run_dir) {
        if (std::optional<std::string> ended = resolve_run_dir(&r)) {
            std::fputs(ended->c_str(), stdout);
            return status_control_failed;
        }
    }
    if (!r.port)
        throw UsageError(std::string(r.name) + ": option --port is required");
    std::string id = read_job_id(r);
    if (id.empty())
        throw UsageError(std::string(r.name) + ": empty job identifier");

    std::string where = r.address + " port " + std::to_string(*r.port);
    std::optional<ControlConnection> c = reach_for_control(r.run_dir, r.verify, r.address, *r.port, id, where);
    if (!c)
        return status_control_failed;
    if (!cancel) {
        std::printf("monitor at %s answered the ping\n", where.c_str());
        return 0;
    }
    return cancel_job(*c, r.run_dir, where);
}

int command_reopen(Arguments &args)
{
    std::optional<std::string> dir;
    while (!args.done()) {
        if (args.option("--run-dir"))
            dir = args.value();
        else if (args.peek().size() > 1 && args.peek()[0] == '-')
            unknown_option(args.peek());
        else
            throw UsageError("reopen: unexpected argument '" + args.peek() + "'");
    }
    if (!dir)
        throw UsageError("reopen: option --run-dir is required");
    if (std::optional<std::string> ended = ended_run(*dir)) {
        std::fputs(ended->c_str(), stdout);
        return status_control_failed;
    }
    // Reached only through the checked path: the port must still be the
    // run's monitor's before the job identifier is sent to it.
    RunContact contact;
    std::optional<ControlConnection> c = connect_run(*dir, &contact);
    std::string where = "the monitor of " + *dir;
    if (!c) {
        std::fprintf(stderr, "%s: cannot reach %s%s\n", program, where.c_str(),
                     contact == RunContact::gone ? ": the monitor was killed" : "");
        return status_control_failed;
    }
    Result<std::pair<int, int>> counts = c->reopen(control_timeout);
    if (!counts) {
        std::fprintf(stderr, "%s: %s gave no answer to the reopen: %s\n", program, where.c_str(),
                     counts.error().message().c_str());
        return status_control_failed;
    }
    std::printf("reopened %d file%s", counts->first, counts->first == 1 ? "" : "s");
    if (counts->second > 0)
        std::printf("; %d could not be reopened (the trace in %s says why)", counts->second, dir->c_str());
    std::printf("\n");
    return counts->second > 0 ? status_control_failed : 0;
}

}  // namespace runwarden::agent_tool
