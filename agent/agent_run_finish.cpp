// runwarden-agent run: the end of a run: what the monitor left of the job
// cleared away, the live output delivered, the report judged, printed and
// recorded in the history; and the agent's own lines on standard error.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "agent_run.h"
#include "agent_cgroup.h"
#include "agent_common.h"
#include "agent_files.h"

namespace runwarden::agent_tool {

namespace {

std::string describe_wait_status(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + signal_name(WTERMSIG(status)) + ")";
    return "ended";
}

// A run that ended without a report of the monitor's: the agent's word for it.
Verdict agent_verdict(const char *outcome, const std::string &headline)
{
    Verdict v;
    v.outcome = outcome;
    v.status = status_failure;
    v.headline = headline;
    return v;
}

}  // namespace

PrintContext Run::print_context(const RunFacts *facts, bool removed) const
{
    PrintContext context;
    context.exit_file = exit_file_;
    context.facts = facts;
    context.run_dir_removed = removed;
    if (!removed)
        context.run_dir = dir_;
    return context;
}

bool Run::record(const std::string &text)
{
    if (!history_.is_open())
        return false;
    std::string why;
    auto start = started_wall_.time_since_epoch().count() ? started_wall_ : begun_wall_;
    if (history_.record(*facts_.run_id, start, text, &why))
        return true;
    say("cannot record the run in the history: " + why);
    return false;
}

// Should the agent be killed, its guard records the run in its place: as
// one without a report, ended by the guard. Told again once the job's pid
// is known.
void Run::tell_guard_record()
{
    if (!history_.is_open())
        return;
    Verdict v =
        agent_verdict("no-report", std::string(program) + " was killed during the run: its guard ended the job");
    RunFacts facts = facts_;
    facts.agent_error = v.headline;
    facts.start_time = iso_time(started_wall_);
    std::string text = json_report(v, ExitReport{}, print_context(&facts, temporary_dir_ && !o_.keep_run_dir));
    text.pop_back();  // the line feed: the guard reads lines
    long long ms = std::chrono::duration_cast<milliseconds>(started_wall_.time_since_epoch()).count();
    guard_.tell("history " + history_.dir());
    guard_.tell("run " + std::to_string(ms) + " " + *facts_.run_id);
    guard_.tell("record " + text);
}

// The agent failed before the job could start: the record says so, and
// the run directory it made goes.
void Run::record_not_started(const std::exception &e)
{
    bool removed = dir_.empty() || (temporary_dir_ && !o_.keep_run_dir);
    if (removed && !dir_.empty())
        remove_run_dir(dir_);
    Verdict v = agent_verdict("agent-error", e.what());
    facts_.agent_error = e.what();
    facts_.start_time = iso_time(begun_wall_);
    facts_.end_time = iso_time(std::chrono::system_clock::now());
    record(json_report(v, ExitReport{}, print_context(&facts_, removed)));
}

// A monitor that ended without a report (killed, crashed, or given up on)
// could not end its job: what is left of it is killed here, all of its
// cgroup when it has one, else its process group. A cgroup that a monitor
// with a report could not remove goes the same way.
void Run::clear_leftovers()
{
    std::string ignored;
    std::optional<std::string> content = read_small_file(exit_file_, max_report_size, &ignored);
    bool reported = !agent_error_ && content && parse_exit_report(*content).has("JOB_RUN");
    std::string what;
    if (!cgroup_path_.empty()) {
        std::string left;
        int found = kill_cgroup(cgroup_path_, &left);
        std::string count = std::to_string(found) + (found == 1 ? " process" : " processes");
        if (reported && found >= 0)
            say("the monitor left the job's cgroup " + cgroup_path_ + (found > 0 ? " with " + count : "") +
                ": killed and removed");
        else if (found > 0)
            what = count + " in cgroup " + cgroup_path_;
        if (!left.empty())
            say("cannot remove the job's cgroup: " + left);
    } else if (!reported && job_pid_ && ::killpg(*job_pid_, SIGKILL) == 0) {
        what = "process group " + std::to_string(*job_pid_);
    }
    if (!what.empty())
        say("the monitor ended without a report: killed what was left of the job (" + what + ")");
}

// The monitor has ended: what it sent is all there, and a connection it
// made is waiting to be accepted. Deliver it, within a bound.
void Run::drain()
{
    input_.finish();
    auto deadline = Clock::now() + drain_limit;
    for (;;) {
        // A terminal's master side holds what the job wrote; a background
        // process of the job may keep the terminal open, so read only
        // what is there now.
        if (pty_master_ >= 0 && sinks_[0].in_fd >= 0) {
            sinks_[0].receive();
            int queued = 0;
            if (sinks_[0].in_fd >= 0 && (::ioctl(pty_master_, FIONREAD, &queued) != 0 || queued == 0))
                sinks_[0].in_fd = -1;
        }
        PollSet set;
        Watched w;
        add_sinks(set, &w, false);
        if (set.empty())
            break;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            say("the job's live output was cut short");
            for (Sink &k : sinks_)
                k.cut_short = k.cut_short || !k.pending.empty() || k.in_fd >= 0;
            break;
        }
        int error = 0;
        int ready = set.wait(static_cast<int>(left), &error);
        if (ready < 0 && error != EINTR)
            break;
        if (ready > 0)
            serve_sinks(set, w);
    }
    for (Sink &k : sinks_)
        k.close_all();
    if (pty_master_ >= 0)
        ::close(pty_master_);
    pty_master_ = -1;
}

// Our standard output, which the job writes itself, has lost its reader.
bool Run::output_gone()
{
    pollfd p{watched_output_, 0, 0};
    return watched_output_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}

int Run::finish()
{
    // A job that died of its own SIGPIPE may have ended before the loop saw
    // the reader go: the cause is the same.
    if (cause_.kind == CancelCause::Kind::none && output_gone())
        cause_ = {CancelCause::Kind::output_closed, SIGPIPE};
    raw_.leave();
    guard_.tell("cooked");
    settle_facts();
    std::optional<int> wait_status = monitor_->wait(milliseconds(0));
    std::string error;
    std::optional<std::string> content = read_small_file(exit_file_, max_report_size, &error);
    ExitReport report = content ? parse_exit_report(*content) : ExitReport{};
    Verdict v = judge_run(report);
    if (v.outcome == "no-report" || v.outcome == "invalid-report")
        explain_missing_report(&v, content.has_value(), error, wait_status);
    // A run that left no outcome keeps its directory: the trace tells why.
    // One the monitor refused before the job started is told by its
    // message, and its record in the history is all that stays.
    bool refused = v.outcome == "monitor-error" && !job_pid_ && history_.is_open();
    bool keep = !temporary_dir_ || o_.keep_run_dir || (v.status == status_failure && !refused) ||
                (v.output_lost && !v.lost_to_closed_reader);
    PrintContext context = print_context(&facts_, !keep);
    if (!record(json_report(v, report, context)) && refused && !keep) {
        keep = true;
        context = print_context(&facts_, false);
    }
    deliver(v, report, context);
    // The wait status the job's death would have given, passed on.
    if (v.outcome == "signaled" && v.signal)
        end_signal_ = *v.signal;
    else if (v.outcome == "canceled" && facts_.cause.kind == CancelCause::Kind::signal)
        end_signal_ = facts_.cause.signal;
    guard_.stop();
    if (!keep)
        remove_run_dir(dir_);
    return v.status;
}

// What the agent knows of the run once the monitor has ended.
void Run::settle_facts()
{
    auto ended_wall = std::chrono::system_clock::now();
    facts_.elapsed_s = std::chrono::duration<double>(Clock::now() - started_).count();
    facts_.start_time = iso_time(started_wall_);
    facts_.end_time = iso_time(ended_wall);
    facts_.cause = cause_;
    facts_.agent_error = agent_error_;
    facts_.allow_output_loss = o_.allow_output_loss;
    note_own_output_losses();
    facts_.live_received.clear();
    for (std::size_t i = 0; i < facts_.live_ports.size() && i < 2; ++i)
        facts_.live_received.push_back(sinks_[i].received);
}

Verdict Run::judge_run(const ExitReport &report)
{
    if (report.job_run() == false && report.has("JOB_MON_ERROR")) {
        std::string ignored;
        facts_.trace = read_small_file(dir_ + "/trace", 1 << 20, &ignored).value_or("");
    }
    Verdict v = judge(report, facts_, false);
    if (killed_by_agent_ && v.outcome == "signaled" && v.signal == SIGKILL) {
        // The agent's own SIGKILL carried out its cancel.
        ExitReport as_cancelled = report;
        for (auto &entry : as_cancelled.entries)
            if (entry.first == "JOB_STATUS")
                entry.second = "canceled";
        v = judge(as_cancelled, facts_, false);
    }
    return v;
}

// Says why there is no report: how the monitor ended and what it said.
void Run::explain_missing_report(Verdict *v, bool has_exit_file, const std::string &error,
                                 std::optional<int> wait_status)
{
    if (!has_exit_file)
        v->headline = "the monitor left no exit file (" + error + ") (exit status " + std::to_string(v->status) + ")";
    if (wait_status && !agent_error_)
        v->details.insert(v->details.begin(), "runwarden " + describe_wait_status(*wait_status));
    std::string ignored;
    std::optional<std::string> said = read_small_file(dir_ + "/monitor.stderr", 4096, &ignored);
    if (said && !said->empty())
        v->details.push_back("runwarden said: " + first_line(*said));
}

// The verdict as the summary or the JSON object, and into the --report-file.
void Run::deliver(const Verdict &v, const ExitReport &report, const PrintContext &context)
{
    bool failure = v.outcome == "monitor-error" || v.outcome == "no-report" || v.outcome == "invalid-report" ||
                   v.outcome == "unknown" || agent_error_ || (v.output_lost && !v.lost_to_closed_reader);
    fresh_line();
    if (o_.json)
        print_json(v, report, context);
    else if (!o_.quiet || failure)
        print_human(v, context);
    if (report_file_.is_open()) {
        std::string why;
        if (!report_file_.commit(json_report(v, report, context), &why))
            say("cannot write the report file " + absolute(*o_.report_file) + ": " + why);
    }
}

// Where a live copy shows the job's output.
std::string Run::own_output_name(int sink) const
{
    return sink == 0 && !o_.json ? "the agent's standard output" : "the agent's standard error";
}

// The live copies that could not write all they received: the agent's own
// output lost bytes, as any destination can.
void Run::note_own_output_losses()
{
    for (int s = 0; s < 2; ++s) {
        const Sink &k = sinks_[s];
        // Cut short, the bytes it never read are lost too: received is then
        // only a lower bound.
        if (!k.cut_short && !(k.output_broken && k.written < k.received))
            continue;
        RunFacts::OwnOutputLoss loss;
        loss.what = o_.pty ? "the agent's standard output" : own_output_name(s);
        loss.received = k.received;
        loss.written = k.written;
        loss.error = k.output_broken ? k.broken_errno : 0;
        facts_.own_output_losses.push_back(loss);
    }
}

void Run::say(const std::string &line)
{
    fresh_line();
    // A terminal in raw mode does not return the carriage at a newline.
    std::fprintf(stderr, "%s: %s%s", program, line.c_str(), raw_.active() ? "\r\n" : "\n");
    std::fflush(stderr);
}

// What the agent writes on standard error starts on a line of its own,
// also after live output that ended without a newline there.
void Run::fresh_line()
{
    const Sink *latest = nullptr;
    for (const Sink &k : sinks_)
        if (k.reaches_stderr && k.last_write && (!latest || k.last_write > latest->last_write))
            latest = &k;
    if (latest && latest->last_byte != '\n') {
        std::fputs(raw_.active() ? "\r\n" : "\n", stderr);
        for (Sink &k : sinks_)
            k.last_byte = '\n';
    }
}

}  // namespace runwarden::agent_tool
