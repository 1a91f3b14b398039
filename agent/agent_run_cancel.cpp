// runwarden-agent run: the cancel: asked for (a signal, the timeout, our
// output closed), sent to the monitor, and carried out by the agent itself
// when the monitor does not.
#include <signal.h>

#include <algorithm>
#include <string>

#include "agent_run.h"
#include "agent_cgroup.h"
#include "agent_common.h"
#include "agent_signals.h"

namespace runwarden::agent_tool {

void Run::request_cancel(CancelCause cause)
{
    if (cause_.kind == CancelCause::Kind::none) {
        cause_ = cause;
        cancel_requested_ = Clock::now();
        // A SIGTERM waits a moment for the guard's copy, which tells that
        // the job has it too.
        if (cause.kind == CancelCause::Kind::signal && cause.signal == SIGTERM && guard_.report_fd() >= 0)
            *cancel_requested_ += forward_settle;
        // A stopped job cannot die of the cancel until it runs again.
        if (job_pid_)
            ::killpg(*job_pid_, SIGCONT);
        return;
    }
    // One cancel is under way. SIGTERM, SIGHUP and every other cancel
    // signal mean that cancel again (batch systems repeat theirs, seconds
    // apart): the grace stands. Only SIGINT, a person pressing Ctrl-C
    // again, asks for more.
    if (cause.kind != CancelCause::Kind::signal || cause.signal != SIGINT)
        return;
    bool again = cause_.kind == CancelCause::Kind::signal && cause_.signal == SIGINT;
    std::string which = again ? "second SIGINT" : "SIGINT";
    if (kill_sent_ || !note_) {
        give_up((kill_sent_ ? "another SIGINT" : which) + ": monitor and job killed, no report");
        return;
    }
    if (!cancel_sent_) {
        // Sent as two cancels as soon as the connection allows.
        kill_wanted_ = true;
        cancel_requested_ = Clock::now();
        say(which + ": the job is killed at once");
        return;
    }
    if (!control_)
        connect_control();
    if (control_ && control_->cancel()) {
        kill_sent_ = true;
        say(which + ": the job is killed at once");
        return;
    }
    give_up(which + ": monitor and job killed, no report");
}

// A cancel that is due goes to the monitor, with a ping whose answer
// confirms it; one that cannot be sent in time the agent carries out
// itself, or, before the job has started, ends the monitor.
void Run::send_cancel(Clock::time_point now)
{
    if (cause_.kind == CancelCause::Kind::none || cancel_sent_ || now < *cancel_requested_)
        return;
    if (note_ && !control_ && now >= next_connect_)
        connect_control();
    // After a SIGPIPE the grace has passed already: kill at once (a second
    // cancel).
    bool kill = (cause_.kind == CancelCause::Kind::output_closed && pipe_sent_) || kill_wanted_;
    // The job that has had the SIGTERM (a batch system's, to every process
    // of the job) gets no second one: its clean-up would start again.
    bool delivered = !kill && guard_saw_term_ && cause_.kind == CancelCause::Kind::signal && cause_.signal == SIGTERM;
    if (control_ && (delivered ? control_->cancel_signaled() : control_->cancel()) && (!kill || control_->cancel())) {
        cancel_sent_ = now;
        kill_sent_ = kill;
        if (cause_.kind == CancelCause::Kind::signal)
            tell_cancel_sent();
        // Its answer shows the monitor has served the cancel.
        if (!control_->send("ZOR_MON_PING" + job_id_ + "\n", milliseconds(0)))
            control_.reset();
    } else if (now >= *cancel_requested_ + own_kill_limit(cancel_limit) && monitor_->running() && note_) {
        cancel_sent_ = now;
        kill_job_itself("cannot send the cancel to the monitor within " +
                        std::to_string(own_kill_limit(cancel_limit).count()) + " s");
    } else if (now >= *cancel_requested_ + own_kill_limit(cancel_limit) && monitor_->running()) {
        give_up("the job had not started when it was to be cancelled: monitor killed");
    }
}

void Run::on_output_closed()
{
    cause_ = {CancelCause::Kind::output_closed, SIGPIPE};
    cancel_requested_ = Clock::now();
    if (!job_pid_ || o_.kill_after_s == 0)
        return;
    // As the kernel would signal a writer into a closed pipe; the cancel
    // follows after the grace, if the job is still there.
    pipe_sent_ = ::killpg(*job_pid_, SIGPIPE) == 0;
    ::killpg(*job_pid_, SIGCONT);
    if (pipe_sent_)
        *cancel_requested_ += seconds(o_.kill_after_s);
}

// The first cancel on a signal: one line of what happens now and next.
void Run::tell_cancel_sent()
{
    std::string term =
        guard_saw_term_ && cause_.signal == SIGTERM ? "the job has had SIGTERM too" : "SIGTERM sent to the job";
    std::string what = o_.kill_after_s > 0 && !kill_wanted_
                           ? term + ", SIGKILL in " + std::to_string(o_.kill_after_s) + " s unless it ends"
                           : "SIGKILL sent to the job";
    // Only SIGINT cuts the grace short. With --pty Ctrl-C belongs to the
    // job: only a SIGINT sent to the agent does.
    std::string again;
    if (o_.kill_after_s > 0 && !kill_wanted_) {
        if (cause_.signal == SIGINT)
            again = o_.pty ? "; send SIGINT again to kill at once" : "; press Ctrl-C again to kill at once";
        else
            again = o_.pty ? "; a SIGINT kills at once" : "; a SIGINT (Ctrl-C) kills at once";
    }
    say(signal_name(cause_.signal) + ": cancelling: " + what + again);
}

void Run::give_up(const std::string &why)
{
    if (!agent_error_)
        agent_error_ = why;
    monitor_->kill_tree();
}

// ---------------------------------------------------------------- the agent's own deadline

// The monitor runs as the job user, who can stop it: a cancel is carried
// out by the agent itself when the monitor does not confirm it in time, or
// when the job outlives the cancel's grace.
void Run::confirm_cancel(const std::string &received)
{
    if (!cancel_sent_ || cancel_confirmed_)
        return;
    confirm_reply_ += received;
    cancel_confirmed_ = confirm_reply_.find(job_id_ + "\n") != std::string::npos;
}

// Whatever fails after a cancel (no connection, no answer, a stopped
// monitor), the job is gone by its grace's end + 2 s: the agent waits
// `limit` for the monitor, but never past 1 s after the grace.
seconds Run::own_kill_limit(seconds limit) const
{
    bool at_once = cause_.kind == CancelCause::Kind::output_closed && pipe_sent_;  // its grace has passed
    return std::min(limit, (at_once ? seconds(0) : seconds(o_.kill_after_s)) + seconds(1));
}

void Run::enforce_cancel(Clock::time_point now)
{
    if (!cancel_sent_ || killed_by_agent_ || !monitor_->running())
        return;
    seconds confirm = own_kill_limit(cancel_confirm_limit);
    if (!cancel_confirmed_ && now >= *cancel_sent_ + confirm)
        kill_job_itself("the monitor did not confirm the cancel within " + std::to_string(confirm.count()) + " s");
    else if (cancel_confirmed_ && now >= *cancel_sent_ + own_kill_limit(seconds(o_.kill_after_s) + seconds(1)) &&
             job_alive())
        kill_job_itself("the job outlived its cancel's grace of " + std::to_string(o_.kill_after_s) + " s");
}

bool Run::job_alive()
{
    if (!cgroup_path_.empty())
        return cgroup_populated(cgroup_path_).value_or(true);
    return job_pid_ && ::killpg(*job_pid_, 0) == 0;
}

void Run::kill_job_itself(const std::string &why)
{
    killed_by_agent_ = true;
    std::string what;
    if (!cgroup_path_.empty() && signal_cgroup_kill(cgroup_path_))
        what = "every process of cgroup " + cgroup_path_;
    else if (job_pid_ && ::killpg(*job_pid_, SIGKILL) == 0)
        what = "process group " + std::to_string(*job_pid_);
    // A monitor its job stopped writes the report once it runs again.
    ::kill(monitor_->pid(), SIGCONT);
    say(why + (what.empty() ? ": nothing of the job was found to kill" : ": killed the job itself (" + what + ")"));
}

}  // namespace runwarden::agent_tool
