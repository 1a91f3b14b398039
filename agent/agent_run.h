// runwarden-agent run: the state of one run, which the agent_run files
// share. agent_run.cpp prepares the run (programs, run directory, the
// job's descriptors) and carries it through; agent_run_command.cpp turns
// the options into the monitor's command and starts the monitor;
// agent_run_loop.cpp is the loop until the monitor ends (PollSet, the
// notification, the control connection); agent_run_signals.cpp what a
// signal to the agent does meanwhile; agent_run_cancel.cpp the cancel and
// the agent's own deadline on it; agent_run_finish.cpp clears up, judges
// the report and records the run.
#ifndef RUNWARDEN_AGENT_RUN_H
#define RUNWARDEN_AGENT_RUN_H

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_common.h"
#include "agent_guard.h"
#include "agent_history.h"
#include "agent_live.h"
#include "agent_options.h"
#include "agent_print.h"
#include "agent_report_file.h"
#include "agent_signals.h"
#include "agent_terminal.h"

namespace runwarden::agent_tool {

// How long the agent waits for things that normally take milliseconds.
constexpr seconds notification_limit(60);      // monitor start to notification
constexpr seconds cancel_limit(5);             // cancel request to cancel sent
constexpr seconds end_after_cancel_limit(20);  // beyond the cancel's grace
// A monitor that has not answered the ping sent after a cancel within this,
// or whose job outlives the cancel's grace by this, is not carrying the
// cancel out (stopped by its job, say): the agent kills the job itself.
constexpr seconds cancel_confirm_limit(3);
constexpr seconds drain_limit(5);  // live output after the monitor ended
constexpr milliseconds shortest_keep_alive(100);

// Routes the signals a run handles (every cancel signal, SIGTSTP, SIGCHLD,
// SIGCONT, SIGWINCH) into a pipe, one byte, the signal's number, each; a
// signal the agent was started with ignored stays ignored. The pipe's read
// end; RunError when it cannot be made.
int install_signal_handlers();
// Whether the signal cancels the job (unless it is forwarded).
bool is_cancel_signal(int number);

// The descriptors of one poll() and what each is watched for. add() hands
// out a handle; a handle that add() did not give stands for a descriptor
// not watched in this pass, whose events are always none.
class PollSet {
public:
    class Handle {
    public:
        bool watched() const { return slot_ > 0; }

    private:
        friend class PollSet;
        std::size_t slot_ = 0;  // the entry's index plus one
    };
    Handle add(int fd, short events)
    {
        fds_.push_back({fd, events, 0});
        Handle h;
        h.slot_ = fds_.size();
        return h;
    }
    // What poll() reported for the descriptor, 0 when it is not watched.
    short events(Handle h) const { return h.watched() ? fds_[h.slot_ - 1].revents : 0; }
    bool empty() const { return fds_.empty(); }
    // poll() for at most `timeout_ms` (negative: no limit). Its result; -1
    // with `*error` set to its errno.
    int wait(int timeout_ms, int *error);

private:
    std::vector<pollfd> fds_;
};

class Run {
public:
    explicit Run(RunOptions options) : o_(std::move(options)) {}
    int execute();

private:
    // What one pass of the loop watches.
    struct Watched {
        PollSet::Handle signals, guard, monitor, control, pending, input_from, input_to, output;
        PollSet::Handle sink_in[2], sink_out[2];
    };

    // agent_run.cpp: before the monitor starts.
    void begin();
    void prepare();
    void find_programs();
    void make_run_directory();
    void prepare_input();
    void prepare_terminal();
    void prepare_streams();
    int pass_fd(int fd);
    void copy_window_size();
    // agent_run_command.cpp
    JobCommand build_command();
    void add_monitor_settings(JobCommand &command) const;
    void add_input(JobCommand &command) const;
    void add_files(JobCommand &command);
    void add_live_copies(JobCommand &command);
    void start_monitor(const JobCommand &command);
    void write_started_file() const;
    void tell_guard_start();
    // agent_run_loop.cpp
    void loop();
    Watched collect_pollfds(PollSet &set);
    int next_wake_ms(Clock::time_point now) const;
    void add_sinks(PollSet &set, Watched *w, bool hold_output);
    void serve_sinks(const PollSet &set, const Watched &w);
    void dispatch(const PollSet &set, const Watched &w, int ready);
    void read_guard_report();
    void serve_timers(Clock::time_point now);
    void on_notification();
    void connect_control();
    void advance_connection();
    void warn_about_batch_kill_wait();
    // agent_run_signals.cpp
    void read_signals();
    void on_signal_byte(int number);
    void forward_signal(int number);
    void send_pending_forward();
    bool is_forwarded(int number) const
    {
        return std::find(o_.forwarded_signals.begin(), o_.forwarded_signals.end(), number) !=
               o_.forwarded_signals.end();
    }
    void suspend();
    void tell_guard_terminal();
    // agent_run_cancel.cpp
    void request_cancel(CancelCause cause);
    void send_cancel(Clock::time_point now);
    void confirm_cancel(const std::string &received);
    void enforce_cancel(Clock::time_point now);
    seconds own_kill_limit(seconds limit) const;
    bool job_alive();
    void kill_job_itself(const std::string &why);
    void give_up(const std::string &why);
    void on_output_closed();
    void tell_cancel_sent();
    // agent_run_finish.cpp
    bool record(const std::string &text);
    void tell_guard_record();
    void record_not_started(const std::exception &e);
    void clear_leftovers();
    void drain();
    bool output_gone();
    void settle_facts();
    Verdict judge_run(const ExitReport &report);
    void explain_missing_report(Verdict *v, bool has_exit_file, const std::string &error,
                                std::optional<int> wait_status);
    PrintContext print_context(const RunFacts *facts, bool removed) const;
    void deliver(const Verdict &v, const ExitReport &report, const PrintContext &context);
    int finish();
    std::string own_output_name(int sink) const;
    void note_own_output_losses();
    void fresh_line();
    void say(const std::string &line);

    RunOptions o_;
    std::string monitor_bin_, launcher_bin_, dir_, exit_file_, job_id_;
    bool temporary_dir_ = false;
    int signal_fd_ = -1;  // the read end of the signal pipe
    Sink sinks_[2];       // job's stdout (or both, or the terminal), job's stderr
    InputRelay input_;
    RawTerminal raw_;  // with --pty: the agent's own terminal
    int pty_master_ = -1, pty_slave_ = -1;
    int monitor_stdin_ = -1;              // the pipe's read end or the terminal, for the monitor
    std::vector<int> pass_fds_;           // our descriptors the monitor inherits as 3, 4, ...
    std::vector<int> close_after_start_;  // write ends of the live pipes
    int job_input_ = -1;                  // the monitor's number of our input, for the job
    int live_[3] = {-1, -1, -1};          // the monitor's numbers for output, error, both
    int watched_output_ = -1;             // our standard output, which the job writes itself
    bool own_identity_ = true;            // the job runs as our user and group
    std::string pty_name_;
    std::optional<Monitor> monitor_;
    Guard guard_;
    Clock::time_point started_;
    std::chrono::system_clock::time_point started_wall_;
    std::optional<Notification> note_;
    bool note_failed_ = false;
    std::optional<pid_t> job_pid_;
    std::optional<ControlConnection> control_;
    std::optional<PendingConnection> pending_;  // a connection being made
    Clock::time_point next_keep_alive_, next_connect_;
    milliseconds keep_alive_ = keep_alive_interval;
    int lease_s_ = 0;
    std::string cgroup_path_;  // with --cgroup
    CancelCause cause_;
    std::optional<Clock::time_point> cancel_requested_, cancel_sent_;
    bool kill_sent_ = false;    // the second cancel: no more grace
    bool kill_wanted_ = false;  // asked for before the first cancel went out
    // SIGTERM reached the guard too: it was sent to every process of the
    // job, which has it already; the monitor's cancel then sends no other.
    bool guard_saw_term_ = false;
    bool cancel_confirmed_ = false;  // the monitor answered the ping after the cancel
    std::string confirm_reply_;      // what came back since the cancel
    bool killed_by_agent_ = false;   // the agent had to kill the job itself
    bool pipe_sent_ = false;         // the job got SIGPIPE for our closed output
    std::optional<std::string> agent_error_;
    int control_failures_ = 0;
    RunFacts facts_;
    // Signals: the forwarded ones that came before the control connection,
    // and the signal the agent ends by.
    std::vector<int> pending_forward_;
    ForwardBursts forward_bursts_;
    int end_signal_ = 0;
    ReportFile report_file_;
    History history_;
    std::chrono::system_clock::time_point begun_wall_;
};

}  // namespace runwarden::agent_tool

#endif
