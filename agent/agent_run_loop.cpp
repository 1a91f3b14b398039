// runwarden-agent run: the loop while the monitor runs. Each pass collects
// what to watch into a PollSet, waits until something is ready or the next
// timer is due, dispatches what is ready (signals, the notification, the
// control connection, input, live output), then serves the timers (the
// timeout, the cancel, the lease, the agent's own deadlines).
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <runwarden/agent_internal.h>

#include "agent_run.h"
#include "agent_batch.h"
#include "agent_common.h"
#include "agent_files.h"

namespace runwarden::agent_tool {

int PollSet::wait(int timeout_ms, int *error)
{
    int ready = ::poll(fds_.data(), fds_.size(), timeout_ms);
    if (ready < 0)
        *error = errno;
    return ready;
}

void Run::loop()
{
    while (monitor_->running()) {
        auto now = Clock::now();
        PollSet set;
        Watched w = collect_pollfds(set);
        int error = 0;
        int ready = set.wait(next_wake_ms(now), &error);
        if (ready < 0 && error != EINTR)
            throw RunError(std::string("poll: ") + errno_text(error));
        if (ready > 0 && set.events(w.signals)) {
            read_signals();
            if (agent_error_)
                return;
        }
        dispatch(set, w, ready);
        serve_timers(Clock::now());
        if (agent_error_)
            return;
    }
}

Run::Watched Run::collect_pollfds(PollSet &set)
{
    Watched w;
    w.signals = set.add(signal_fd_, POLLIN);
    w.guard = set.add(guard_.report_fd(), POLLIN);
    if (!note_ && !note_failed_ && monitor_->stdout_fd() >= 0)
        w.monitor = set.add(monitor_->stdout_fd(), POLLIN);
    if (control_)
        w.control = set.add(control_->fd(), POLLIN);
    if (pending_)
        w.pending = set.add(pending_->fd(), pending_->events());
    bool wants_input = input_.wants_read();
    if (wants_input)
        w.input_from = set.add(input_.from, POLLIN);
    if (input_.wants_write() || (!wants_input && input_.waits_for_room()))
        w.input_to = set.add(input_.to, POLLOUT);
    if (watched_output_ >= 0 && cause_.kind == CancelCause::Kind::none) {
        // No events: a pipe without readers reports POLLERR all the same.
        w.output = set.add(watched_output_, 0);
    }
    // Live output waits for the start line, so that the line never lands
    // inside it.
    add_sinks(set, &w, !o_.quiet && !note_ && !note_failed_);
    return w;
}

void Run::add_sinks(PollSet &set, Watched *w, bool hold_output)
{
    for (int s = 0; s < 2; ++s) {
        Sink &k = sinks_[s];
        if (k.wants_read())
            w->sink_in[s] = set.add(k.in_fd, POLLIN);
        if (!k.pending.empty() && !hold_output)
            w->sink_out[s] = set.add(k.out_fd, POLLOUT);
    }
}

void Run::serve_sinks(const PollSet &set, const Watched &w)
{
    for (int s = 0; s < 2; ++s) {
        if (set.events(w.sink_in[s]))
            sinks_[s].receive();
        if (set.events(w.sink_out[s]))
            sinks_[s].flush();
    }
}

// Until the next timer, at least once a second (a terminal's foreground
// changes without an event): poll()'s timeout.
int Run::next_wake_ms(Clock::time_point now) const
{
    auto wake = now + seconds(1);
    auto earliest = [&wake](Clock::time_point t) { wake = std::min(wake, t); };
    if (control_)
        earliest(next_keep_alive_);
    if (o_.timeout && cause_.kind == CancelCause::Kind::none)
        earliest(started_ + *o_.timeout);
    auto ahead = [&earliest, now](Clock::time_point t) {
        if (t > now)
            earliest(t);
    };
    if (cancel_requested_ && !cancel_sent_) {
        earliest(*cancel_requested_);
        ahead(*cancel_requested_ + own_kill_limit(cancel_limit));
    }
    if (cancel_sent_ && !killed_by_agent_) {
        ahead(*cancel_sent_ + own_kill_limit(cancel_confirm_limit));
        ahead(*cancel_sent_ + own_kill_limit(seconds(o_.kill_after_s) + seconds(1)));
    }
    if (std::optional<Clock::time_point> due = forward_bursts_.next_due())
        earliest(*due);
    int ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(wake - now).count());
    return ms < 0 ? 0 : ms + 1;
}

// What poll() found ready besides the signals, and what follows from it.
void Run::dispatch(const PollSet &set, const Watched &w, int ready)
{
    if (ready > 0 && set.events(w.guard))
        read_guard_report();
    for (int number : forward_bursts_.due(Clock::now()))
        forward_signal(number);
    if (ready > 0 && set.events(w.monitor)) {
        Result<std::optional<Notification>> polled = monitor_->poll_notification();
        note_failed_ = !polled;
        note_ = polled ? *polled : std::nullopt;
        if (note_)
            on_notification();
    }
    if (ready > 0 && set.events(w.control)) {
        ControlConnection::Received r = control_->receive(4096, milliseconds(0));
        confirm_cancel(r.data);
        if (r.closed)
            control_.reset();
    }
    if (pending_ && (!w.pending.watched() || set.events(w.pending) || ready == 0))
        advance_connection();
    if (ready > 0 && set.events(w.input_from))
        input_.read_input();
    if (ready > 0 && set.events(w.input_to)) {
        // A pipe without readers: the job has closed its input and wants
        // no more of it.
        if ((set.events(w.input_to) & POLLERR) && !input_.to_terminal)
            input_.closed = true;
        input_.write_output();
    }
    if (input_.wants_write())
        input_.write_output();
    if (ready > 0)
        serve_sinks(set, w);
    // Our standard output closed by its reader: the job gets the SIGPIPE it
    // would have got writing there, and is killed after the grace if it
    // goes on.
    if (sinks_[0].output_broken && sinks_[0].broken_errno == EPIPE && cause_.kind == CancelCause::Kind::none &&
        !o_.json)
        on_output_closed();
    if ((set.events(w.output) & (POLLERR | POLLHUP)) && cause_.kind == CancelCause::Kind::none)
        on_output_closed();
}

void Run::serve_timers(Clock::time_point now)
{
    if (o_.timeout && cause_.kind == CancelCause::Kind::none && now >= started_ + *o_.timeout)
        request_cancel({CancelCause::Kind::timeout, 0});
    send_cancel(now);
    enforce_cancel(now);
    seconds end_limit = end_after_cancel_limit + seconds(o_.kill_after_s);
    if (cancel_sent_ && now >= *cancel_sent_ + end_limit && monitor_->running())
        give_up("the monitor did not end within " + std::to_string(end_limit.count()) +
                " s of the cancel: monitor and job killed");
    if (control_ && now >= next_keep_alive_) {
        if (!control_->keep_alive())
            control_.reset();
        next_keep_alive_ = now + keep_alive_;
    }
    if (note_ && !control_ && cause_.kind == CancelCause::Kind::none && now >= next_connect_ && monitor_->running())
        connect_control();
    if (!note_ && !note_failed_ && now >= started_ + notification_limit && monitor_->running())
        give_up("the monitor did not start the job within " + std::to_string(notification_limit.count()) +
                " s: monitor killed");
}

void Run::on_notification()
{
    guard_.tell("control " + std::to_string(note_->port) + " " + note_->address);
    // The monitor's only child is the launcher, which became the job; it
    // leads the job's process group.
    std::vector<pid_t> children = child_processes(monitor_->pid());
    if (children.size() == 1) {
        job_pid_ = children[0];
    } else {
        // A quick job may have been reaped already; the trace names it.
        std::string ignored;
        std::string trace = read_small_file(dir_ + "/trace", 1 << 20, &ignored).value_or("");
        std::size_t at = trace.find("spawned, pid is ");
        if (at != std::string::npos)
            job_pid_ = static_cast<pid_t>(std::atol(trace.c_str() + at + 16));
    }
    if (job_pid_) {
        facts_.job_pid = *job_pid_;
        guard_.tell("job " + std::to_string(*job_pid_));
    }
    tell_guard_record();
    write_started_file();
    if (!o_.quiet) {
        std::string dir = shell_quote(dir_);
        say("started job" + (job_pid_ ? " pid " + std::to_string(*job_pid_) : std::string()) + ", run directory " +
            dir_ + ", control " + note_->address + " port " + std::to_string(note_->port) +
            "; to cancel it: " + program + " cancel --run-dir " + dir);
    }
    warn_about_batch_kill_wait();
    if (o_.pty) {
        raw_.enter(0);
        tell_guard_terminal();
    }
    input_.relaying = true;
    input_.write_output();
    connect_control();
}

// Told also with --quiet: the graceful cancel the caller counts on would not
// happen.
void Run::warn_about_batch_kill_wait()
{
    if (std::optional<std::string> warning = batch_kill_wait_warning(o_.kill_after_s))
        say(*warning);
    if (std::optional<std::string> warning = batch_shell_warning())
        say(*warning);
}

// Starts a connection; the loop carries it on (advance_connection), so a
// monitor that does not answer never holds the loop up.
void Run::connect_control()
{
    // A monitor that has died (its job can kill it) left its port to
    // whoever takes it: the identifier goes only to a monitor still running.
    if (pending_ || control_ || !monitor_->running())
        return;
    next_connect_ = Clock::now() + keep_alive_;
    pending_ = PendingConnection::start(note_->address, note_->port, job_id_, control_timeout);
    // On loopback the answer may be there already.
    advance_connection();
}

void Run::advance_connection()
{
    Result<bool> state = pending_ ? pending_->advance() : Result<bool>(std::errc::not_connected);
    if (state && !*state)
        return;
    if (state) {
        control_ = pending_->take();
        pending_.reset();
        control_failures_ = 0;
        next_keep_alive_ = Clock::now() + keep_alive_;
        if (!pending_forward_.empty())
            send_pending_forward();
        return;
    }
    pending_.reset();
    // A quick job's monitor may be ending already; that is no failure.
    // Only a monitor that keeps running and refusing is worth a word.
    if (++control_failures_ == 2 && monitor_->running())
        say("cannot reach the monitor's control socket at " + note_->address + " port " + std::to_string(note_->port) +
            "; retrying");
}

}  // namespace runwarden::agent_tool
