// runwarden-agent run: starts the monitor with the job, relays its input,
// shows its output live, keeps the monitor's lease, turns signals, the
// timeout and a closed output into a cancel, follows Ctrl-Z, clears away
// what a monitor that ended without a report left of the job, and reports
// the outcome.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <runwarden/agent_internal.h>

#include "agent_batch.h"
#include "agent_cgroup.h"
#include "agent_commands.h"
#include "agent_common.h"
#include "agent_files.h"
#include "agent_guard.h"
#include "agent_history.h"
#include "agent_live.h"
#include "agent_options.h"
#include "agent_print.h"
#include "agent_report_file.h"
#include "agent_signals.h"
#include "agent_terminal.h"

namespace runwarden::agent_tool {

namespace {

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

// ---------------------------------------------------------------- signals

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number, siginfo_t *info, void *)
{
    int saved = errno;
    // The kernel raises SIGPIPE for our own write into a closed pipe with
    // our own pid as the sender; that write fails with EPIPE and is
    // handled where it was made. Any other SIGPIPE was sent to end us.
    // The same for SIGXFSZ: our write beyond the file-size limit fails with
    // EFBIG and counts as lost output.
    if ((number == SIGPIPE || number == SIGXFSZ) && info && info->si_code == SI_USER && info->si_pid == ::getpid()) {
        errno = saved;
        return;
    }
    char byte = static_cast<char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// Every signal whose default action ends the process and that can be
// caught: each becomes a cancel of the job.
std::vector<int> cancel_signals()
{
    return cancel_signal_numbers();
}

bool is_cancel_signal(int number)
{
    static const std::vector<int> all = cancel_signals();
    return std::find(all.begin(), all.end(), number) != all.end();
}

void install_signal_handlers()
{
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw RunError("cannot create a pipe: " + errno_text(errno));
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    // A signal the agent was started with ignored (nohup, a shell's
    // background job) stays ignored: whoever started it asked for that.
    std::vector<int> handled = cancel_signals();
    handled.push_back(SIGTSTP);
    for (int number : handled) {
        struct sigaction old {};
        if (::sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &sa, nullptr);
    }
    for (int number : {SIGCHLD, SIGCONT, SIGWINCH})
        ::sigaction(number, &sa, nullptr);
    // Reading a terminal from the background fails instead of stopping us.
    ::signal(SIGTTIN, SIG_IGN);
}

std::string describe_wait_status(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + signal_name(WTERMSIG(status)) + ")";
    return "ended";
}

bool is_dev_null(int fd)
{
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

double wall_seconds(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// True when the job runs as the agent's own user and group: only then are
// the agent's own descriptors handed to it. A job of another user could
// keep them beyond the run (a background process holding our terminal
// reads what is typed to the shell afterwards): it gets copies through the
// monitor instead. A name or number that cannot be looked up is another.
bool job_runs_as_ourselves(const std::optional<std::string> &user, const std::optional<std::string> &group)
{
    auto numeric = [](const std::string &text) {
        return !text.empty() && text.size() < 11 && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (user) {
        struct passwd *pw = ::getpwnam(user->c_str());
        if (pw == nullptr && numeric(*user))
            pw = ::getpwuid(static_cast<uid_t>(std::stoull(*user)));
        if (pw == nullptr || pw->pw_uid != ::geteuid())
            return false;
        // The monitor takes the user's own group when no group is named.
        if (!group && pw->pw_gid != ::getegid())
            return false;
    }
    if (group) {
        struct group *gr = ::getgrnam(group->c_str());
        if (gr == nullptr && numeric(*group))
            gr = ::getgrgid(static_cast<gid_t>(std::stoull(*group)));
        if (gr == nullptr || gr->gr_gid != ::getegid())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- the run

class Run {
public:
    explicit Run(RunOptions options) : o_(std::move(options)) {}
    int execute();

private:
    void begin();
    void record_not_started(const std::exception &e);
    bool record(const std::string &text);
    void tell_guard_record();
    void prepare();
    void prepare_terminal();
    void prepare_streams();
    int pass_fd(int fd);
    JobCommand build_command();
    void start_monitor(const JobCommand &command);
    void loop();
    void clear_leftovers();
    void drain();
    int finish();

    void on_signal_byte(int number);
    void on_notification();
    void connect_control();
    void advance_connection();
    void confirm_cancel(const std::string &received);
    void enforce_cancel(Clock::time_point now);
    seconds own_kill_limit(seconds limit) const;
    bool job_alive();
    void kill_job_itself(const std::string &why);
    void request_cancel(CancelCause cause);
    void give_up(const std::string &why);
    void on_output_closed();
    void tell_cancel_sent();
    void tell_guard_terminal();
    void suspend();
    void copy_window_size();
    void fresh_line();
    void say(const std::string &line);
    std::string own_output_name(int sink) const;
    void note_own_output_losses();

    RunOptions o_;
    std::string monitor_bin_, launcher_bin_, dir_, exit_file_, job_id_;
    bool temporary_dir_ = false;
    Sink sinks_[2];  // job's stdout (or both, or the terminal), job's stderr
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
    bool output_gone();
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
    bool kill_sent_ = false;         // the second cancel: no more grace
    bool kill_wanted_ = false;       // asked for before the first cancel went out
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
    bool is_forwarded(int number) const
    {
        return std::find(o_.forwarded_signals.begin(), o_.forwarded_signals.end(), number) !=
               o_.forwarded_signals.end();
    }
    int end_signal_ = 0;
    ReportFile report_file_;
    History history_;
    std::chrono::system_clock::time_point begun_wall_;
    void forward_signal(int number);
    void send_pending_forward();
    void warn_about_batch_kill_wait();
};

void Run::prepare()
{
    std::string here = own_directory();
    if (o_.monitor)
        monitor_bin_ = program_path(*o_.monitor, "--monitor");
    else if (const char *env = std::getenv("RUNWARDEN_MONITOR"); env && *env)
        monitor_bin_ = program_path(env, "RUNWARDEN_MONITOR");
    else
        monitor_bin_ = program_path(here + "/runwarden", "runwarden beside " + std::string(program) +
                                                             " (use --monitor or RUNWARDEN_MONITOR)");
    if (o_.launcher)
        launcher_bin_ = program_path(*o_.launcher, "--launcher");
    else if (const char *env = std::getenv("RUNWARDEN_LAUNCHER"); env && *env)
        launcher_bin_ = program_path(env, "RUNWARDEN_LAUNCHER");
    else
        launcher_bin_ = program_path(here + "/runwarden-launcher", "runwarden-launcher beside " + std::string(program) +
                                                                       " (use --launcher or RUNWARDEN_LAUNCHER)");
    // The monitor hears from us several times within its lease.
    lease_s_ = o_.lease_s.value_or(default_lease_s);
    if (lease_s_ > 0)
        keep_alive_ = std::clamp(milliseconds(lease_s_ * 1000 / 3), shortest_keep_alive, keep_alive_interval);
    if (o_.cgroup_parent)
        cgroup_path_ = job_cgroup_path(*o_.cgroup_parent);
    if (!cgroup_path_.empty())
        facts_.cgroup = cgroup_path_;
    facts_.labels = o_.labels;
    if (o_.report_file)
        report_file_.open(*o_.report_file);
    temporary_dir_ = !o_.run_dir;
    dir_ = make_run_dir(o_.run_dir);
    exit_file_ = dir_ + "/exit";
    job_id_ = random_hex(16);
    // What an earlier run left must not pass for this one's: a monitor
    // that ends without writing an exit file has no report. A directory
    // just made holds nothing.
    for (std::size_t i = 0; !temporary_dir_ && i < run_dir_file_count; ++i) {
        std::string path = dir_ + "/" + run_dir_files[i];
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw RunError("cannot remove " + path + ": " + errno_text(errno));
    }
    if (!write_private_file(dir_ + "/job-id", job_id_ + "\n"))
        throw RunError("cannot write " + dir_ + "/job-id: " + errno_text(errno));

    own_identity_ = job_runs_as_ourselves(o_.user, o_.group);
    if (o_.pty) {
        prepare_terminal();
        sinks_[0].attach(pty_master_, o_.json ? 2 : 1);
    } else if (o_.live) {
        prepare_streams();
    }

    // The monitor's standard input: our pipe for the command stream, or the
    // terminal.
    int read_end = -1;
    if (o_.pty) {
        input_.to = pty_master_;
        input_.to_terminal = true;
    } else {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw RunError("cannot create a pipe: " + errno_text(errno));
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        read_end = fds[0];
        input_.to = fds[1];
    }
    // Our own standard input (or --stdin-fd) goes to the job as it is: it
    // reads it itself, as under a shell. A terminal of our own (--pty) is
    // fed by us, and so is our terminal when we start in the background
    // (`&`): the job, in a session of its own, would not be stopped for
    // reading it there and would take the shell's input; we read it only
    // while in its foreground.
    bool given = o_.input == InputSource::inherit || o_.input == InputSource::descriptor;
    bool background_terminal = given && !o_.pty && ::isatty(o_.stdin_fd) && ::tcgetpgrp(o_.stdin_fd) != ::getpgrp();
    // Another user's job reads a copy: what we read goes on into its pipe.
    bool relay = background_terminal || !own_identity_;
    if (o_.pty && o_.input == InputSource::inherit && !is_dev_null(o_.stdin_fd))
        input_.from = o_.stdin_fd;
    else if (o_.pty && o_.input == InputSource::descriptor)
        input_.from = o_.stdin_fd;
    else if (o_.pty && o_.input == InputSource::inherit)
        input_.from = -1;  // /dev/null: the terminal gets its end of file
    else if (given && relay && !is_dev_null(o_.stdin_fd)) {
        input_.from = o_.stdin_fd;
        // What is read ahead of the job stays small: one page.
        ::fcntl(input_.to, F_SETPIPE_SZ, 4096);
    } else if (given && !relay)
        job_input_ = pass_fd(o_.stdin_fd);
    monitor_stdin_ = o_.pty ? pty_slave_ : read_end;
}

// The number under which the monitor inherits our descriptor fd.
int Run::pass_fd(int fd)
{
    for (std::size_t i = 0; i < pass_fds_.size(); ++i)
        if (pass_fds_[i] == fd)
            return 3 + static_cast<int>(i);
    pass_fds_.push_back(fd);
    return 2 + static_cast<int>(pass_fds_.size());
}

// Where the job's output and error go besides their files. A stream with
// no file of its own goes to our standard output or error as it is: the
// job writes it itself. A stream that also reaches a file is copied live
// through a pipe of ours. Output and error that are one open file here
// (2>&1) stay one stream: beside files, one live pipe takes both (in the
// job's order beside --output, each write whole beside --stdout).
void Run::prepare_streams()
{
    int out = o_.json ? 2 : 1;
    bool out_files = !o_.stdout_files.empty() || !o_.monitor_stdout_files.empty();
    bool err_files = !o_.stderr_files.empty() || !o_.monitor_stderr_files.empty();
    bool both_files = !o_.output_files.empty() || !o_.monitor_output_files.empty();
    // Another user's job writes copies, as beside a file.
    bool copied = !own_identity_;
    // Both streams into one file in order need one pipe from the job, so
    // the live copy is then one stream too.
    bool one_live = (both_files && !out_files && !err_files) ||
                    ((out_files || err_files || both_files || copied) && same_open_file(out, 2));
    auto live_pipe = [&](Sink &sink, int target) {
        int write_end = sink.open_pipe(target);
        close_after_start_.push_back(write_end);
        return pass_fd(write_end);
    };
    if (one_live) {
        live_[2] = live_pipe(sinks_[0], out);
        return;
    }
    bool out_direct = !out_files && !both_files && !copied;
    live_[0] = out_direct ? pass_fd(out) : live_pipe(sinks_[0], out);
    // The job writes our output itself and gets its own SIGPIPE; we watch
    // for the reader's end all the same, to cancel a job that ignores it.
    struct stat st;
    if (out_direct && !o_.json && ::fstat(out, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        watched_output_ = out;
    live_[1] = err_files || both_files || copied ? live_pipe(sinks_[1], 2) : pass_fd(2);
}

void Run::prepare_terminal()
{
    JobTerminal t = open_job_terminal();
    pty_master_ = t.master;
    pty_slave_ = t.slave;
    pty_name_ = t.name;
    copy_window_size();
}

void Run::copy_window_size()
{
    winsize size{};
    for (int fd : {1, 0, 2})
        if (::ioctl(fd, TIOCGWINSZ, &size) == 0) {
            ::ioctl(pty_master_, TIOCSWINSZ, &size);
            return;
        }
}

JobCommand Run::build_command()
{
    JobCommand command;
    // The monitor writes the control file itself before the job starts, so
    // an agent killed before the notification still leaves the way to it.
    command.launcher(launcher_bin_)
        .trace(dir_ + "/trace")
        .exit_file(exit_file_)
        .job_id(job_id_)
        .control_file(dir_ + "/control");
    if (o_.trace_debug)
        command.debug_trace();
    if (o_.kill_after_s > 0)
        command.kill_grace(o_.kill_after_s);
    if (lease_s_ > 0)
        command.lease(lease_s_);
    if (o_.stall_limit_s > 0)
        command.stall_limit(o_.stall_limit_s);
    // Without a cgroup a descendant that keeps the output open would hold
    // the report back without end.
    int relay_limit = o_.drain_limit_s.value_or(cgroup_path_.empty() ? default_drain_limit_s : 0);
    if (relay_limit > 0)
        command.drain_limit(relay_limit);
    if (!cgroup_path_.empty())
        command.cgroup(cgroup_path_);
    for (const std::string &setting : o_.cgroup_settings)
        command.cgroup_limit(setting);
    for (const std::string &setting : o_.file_settings)
        command.file_setting(setting);
    if (o_.ports)
        command.port_range(o_.ports->first, o_.ports->second);
    if (o_.user)
        command.user(*o_.user);
    if (o_.group)
        command.group(*o_.group);
    command.allow_root(o_.allow_root);
    // The job runs where the agent stands unless told otherwise.
    const std::string job_cwd = absolute(o_.cwd.value_or("."));
    command.cwd(job_cwd);
    for (const std::string &entry : o_.env)
        command.env(entry);
    // Without an input option the job reads the monitor's own standard
    // input after the command stream: the relay, or the terminal.
    // No input: the job reads the end of our pipe, closed after the
    // stream. An input option would put the job's output through the
    // monitor's pipes even where it could write straight into its file.
    if (o_.input == InputSource::file)
        command.input(file_target(absolute(o_.stdin_file)));
    else if (job_input_ >= 0)
        command.input(descriptor_target(job_input_));
    // The job's terminal becomes its controlling terminal.
    command.interactive(o_.pty);
    auto files = [&](const std::vector<std::string> &list, auto add, std::vector<std::string> *named) {
        for (const std::string &f : list) {
            add(file_target(absolute(f)));
            named->push_back(absolute(f));
        }
    };
    std::vector<std::string> &outs = facts_.output_targets, &errs = facts_.error_targets;
    files(
        o_.stdout_files, [&](const std::string &t) { command.output(t); }, &outs);
    files(
        o_.monitor_stdout_files, [&](const std::string &t) { command.output(t, Opener::monitor); }, &outs);
    files(
        o_.stderr_files, [&](const std::string &t) { command.error(t); }, &errs);
    files(
        o_.monitor_stderr_files, [&](const std::string &t) { command.error(t, Opener::monitor); }, &errs);
    files(
        o_.output_files, [&](const std::string &t) { command.combined(t); }, &outs);
    files(
        o_.monitor_output_files, [&](const std::string &t) { command.combined(t, Opener::monitor); }, &outs);
    if (o_.pty) {
        // The job's one destination, so it writes straight into the
        // terminal; opened with the monitor's (our) rights, which made it.
        command.combined(file_target(pty_name_), Opener::monitor);
        outs.push_back(pty_name_);
    } else if (live_[2] >= 0) {
        // The live copies are the agent's own output: a person's paused
        // pager holds them back, which is no stall.
        command.combined(without_stall_limit(descriptor_target(live_[2])));
        facts_.live_ports.emplace_back(live_[2], own_output_name(0));
    } else if (!o_.live) {
        // Without the live copy a stream that has no file goes nowhere. Left
        // to the monitor's default it would reach the monitor's standard
        // output, our notification pipe, which nobody reads once notified.
        bool combined = !o_.output_files.empty() || !o_.monitor_output_files.empty();
        if (outs.empty())
            command.output(file_target("/dev/null"));
        if (errs.empty() && !combined)
            command.error(file_target("/dev/null"));
    } else {
        if (live_[0] >= 0) {
            command.output(without_stall_limit(descriptor_target(live_[0])));
            facts_.live_ports.emplace_back(live_[0], own_output_name(0));
        }
        if (live_[1] >= 0) {
            command.error(without_stall_limit(descriptor_target(live_[1])));
            facts_.live_ports.emplace_back(live_[1], "the agent's standard error");
        }
    }
    errs.insert(errs.end(), facts_.output_targets.begin(), facts_.output_targets.end());
    // A bare name is looked up along PATH by the monitor; a relative path
    // with a slash is found from the job's working directory, where the
    // monitor already is when it looks.
    command.executable(o_.command[0]);
    command.args(std::vector<std::string>(o_.command.begin() + 1, o_.command.end()));

    facts_.command = o_.command;
    facts_.user = o_.user;
    facts_.group = o_.group;
    facts_.cwd = job_cwd;
    facts_.cwd_given = o_.cwd.has_value();
    if (o_.input == InputSource::file)
        facts_.stdin_file = absolute(o_.stdin_file);
    facts_.launcher = launcher_bin_;
    facts_.allow_root = o_.allow_root;
    facts_.ports = o_.ports;
    facts_.timeout_text = o_.timeout_text;
    return command;
}

namespace {

// The monitor's environment under --clean-env, as a login gives one: a
// standard PATH and the job user's SHELL (the monitor adds HOME, USER and
// LOGNAME, the --env entries go as -D). The user by name, else by number.
std::vector<std::string> clean_environment(const std::optional<std::string> &user)
{
    const struct passwd *pw = job_passwd(user);
    // A user id without an entry is root only when it is 0.
    bool root = pw != nullptr ? pw->pw_uid == 0 : user ? *user == "0" : ::geteuid() == 0;
    std::vector<std::string> env{root ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                      : "PATH=/usr/local/bin:/usr/bin:/bin"};
    env.push_back(std::string("SHELL=") +
                  (pw != nullptr && pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh"));
    return env;
}

}  // namespace

void Run::start_monitor(const JobCommand &command)
{
    StartOptions start;
    start.stderr_path = dir_ + "/monitor.stderr";
    // A session of its own, so that the terminal's signals reach only the
    // agent, which decides what they mean.
    start.new_session = true;
    start.umask = o_.umask;
    start.nice = o_.nice;
    start.limits = o_.limits;
    if (o_.clean_env)
        start.environment = clean_environment(o_.user);
    start.stdin_fd = monitor_stdin_;
    start.pass_fds = pass_fds_;
    input_.stream = command.command_stream().value();
    if (o_.pty) {
        // The stream reaches the monitor through the job's terminal, in
        // the modes the job is to have; what it echoes is not shown.
        std::string refused = terminal_refuses(pty_slave_, input_.stream);
        if (!refused.empty())
            throw UsageError("--pty: " + refused);
        sinks_[0].skip_lines = echoed_lines(pty_slave_, input_.stream);
    }
    started_ = Clock::now();
    started_wall_ = std::chrono::system_clock::now();
    char when[64];
    std::snprintf(when, sizeof when, "%.3f", wall_seconds(started_wall_));
    write_private_file(dir_ + "/started", std::string(when) + "\n" + std::to_string(::getpid()) + "\n0\n");
    try {
        monitor_.emplace(Monitor::start_raw(monitor_bin_, {}, std::nullopt, start).value());
    } catch (const std::system_error &e) {
        throw RunError(std::string("cannot start ") + monitor_bin_ + ": " + e.what());
    }
    // The monitor holds its end now; ours would keep its input open, and
    // the live pipes' write ends their end of file from coming.
    ::close(monitor_stdin_);
    monitor_stdin_ = pty_slave_ = -1;
    for (int fd : close_after_start_)
        ::close(fd);
    close_after_start_.clear();
    guard_.start(monitor_->pid(), job_id_, dir_, temporary_dir_ && !o_.keep_run_dir);
    guard_.tell("control-file " + dir_ + "/control");
    guard_.tell("grace " + std::to_string(o_.kill_after_s));
    guard_.tell("interval " + std::to_string(keep_alive_.count()));
    tell_guard_record();
    if (!cgroup_path_.empty())
        guard_.tell("cgroup " + cgroup_path_);
    input_.write_output();
}

int Run::execute()
{
    // Before anything else: a Ctrl-C from here on is a cancel.
    install_signal_handlers();
    begin();
    try {
        prepare();
        JobCommand command = build_command();
        start_monitor(command);
    } catch (const std::exception &e) {
        record_not_started(e);
        throw;
    }
    loop();
    clear_leftovers();
    drain();
    int status = finish();
    return end_signal_ ? end_by_signal(end_signal_, status) : status;
}

// What a run records even when it never starts: whose it is, and the
// history it goes into.
void Run::begin()
{
    begun_wall_ = std::chrono::system_clock::now();
    identify_run(&facts_, o_.user, o_.group);
    facts_.command = o_.command;
    facts_.user = o_.user;
    facts_.group = o_.group;
    facts_.labels = o_.labels;
    try {
        facts_.cwd = absolute(o_.cwd.value_or("."));
    } catch (const RunError &) {
    }
    if (o_.no_history)
        return;
    // A history named on the command line must work; the default one is
    // a convenience that a home without room does not stop a job for.
    if (o_.history) {
        try {
            history_.open(*o_.history);
        } catch (const RunError &e) {
            throw UsageError(std::string("--history: ") + e.what());
        }
        return;
    }
    try {
        if (std::optional<std::string> dir = default_history_dir())
            history_.open(*dir);
    } catch (const RunError &e) {
        say(std::string(e.what()) + ": this run is not recorded in the history (--no-history: none)");
    }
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
    Verdict v;
    v.outcome = "no-report";
    v.status = status_failure;
    v.headline = std::string(program) + " was killed during the run: its guard ended the job";
    RunFacts facts = facts_;
    facts.agent_error = v.headline;
    facts.start_time = iso_time(started_wall_);
    PrintContext context;
    context.exit_file = exit_file_;
    context.facts = &facts;
    context.run_dir_removed = temporary_dir_ && !o_.keep_run_dir;
    if (!context.run_dir_removed)
        context.run_dir = dir_;
    std::string text = json_report(v, ExitReport{}, context);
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
    Verdict v;
    v.outcome = "agent-error";
    v.status = status_failure;
    v.headline = e.what();
    facts_.agent_error = e.what();
    facts_.start_time = iso_time(begun_wall_);
    facts_.end_time = iso_time(std::chrono::system_clock::now());
    PrintContext context;
    context.exit_file = exit_file_;
    context.facts = &facts_;
    context.run_dir_removed = removed;
    if (!removed)
        context.run_dir = dir_;
    record(json_report(v, ExitReport{}, context));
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
    char when[64];
    std::snprintf(when, sizeof when, "%.3f", wall_seconds(started_wall_));
    write_private_file(dir_ + "/started", std::string(when) + "\n" + std::to_string(::getpid()) + "\n" +
                                              std::to_string(job_pid_.value_or(0)) + "\n");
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

void Run::request_cancel(CancelCause cause)
{
    if (cause_.kind == CancelCause::Kind::none) {
        cause_ = cause;
        cancel_requested_ = Clock::now();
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
    std::string what = o_.kill_after_s > 0 && !kill_wanted_ ? "SIGTERM sent to the job, SIGKILL in " +
                                                                  std::to_string(o_.kill_after_s) + " s unless it ends"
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

// The guard gives the agent's terminal its modes back should the agent be
// killed while the terminal is raw.
void Run::tell_guard_terminal()
{
    const std::optional<termios> &modes = raw_.saved_modes();
    struct stat st;
    char name[256];
    if (!modes || ::fstat(0, &st) != 0 || ::ttyname_r(0, name, sizeof name) != 0)
        return;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&*modes);
    for (std::size_t i = 0; i < sizeof *modes; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    guard_.tell("tty " + std::to_string(st.st_rdev) + " " + name);
    guard_.tell("modes " + hex);
    guard_.tell(raw_.active() ? "raw" : "cooked");
}

void Run::give_up(const std::string &why)
{
    if (!agent_error_)
        agent_error_ = why;
    monitor_->kill_tree();
}

// Ctrl-Z: the job stops with the agent, and both go on together. The
// guard keeps the lease meanwhile: a stopped agent sends no keep-alive.
void Run::suspend()
{
    guard_.tell("hold");
    if (job_pid_)
        ::killpg(*job_pid_, SIGSTOP);
    raw_.leave();
    guard_.tell("cooked");
    ::raise(SIGSTOP);
    raw_.resume();
    guard_.tell(raw_.active() ? "raw" : "cooked");
    guard_.tell("release");
    next_keep_alive_ = Clock::now();
}

void Run::on_signal_byte(int number)
{
    if (number == SIGTSTP)
        suspend();
    else if (number == SIGCONT) {
        raw_.resume();
        guard_.tell(raw_.active() ? "raw" : "cooked");
        if (job_pid_)
            ::killpg(*job_pid_, SIGCONT);
    } else if (number == SIGWINCH && pty_master_ >= 0)
        copy_window_size();
    else if (is_forwarded(number) && guard_.report_fd() >= 0)
        forward_bursts_.received(number, Clock::now());
    else if (is_forwarded(number))
        forward_signal(number);
    else if (is_cancel_signal(number))
        request_cancel({CancelCause::Kind::signal, number});
}

// Passed on through the monitor, which signals the job's process group (or
// its cgroup).
void Run::forward_signal(int number)
{
    if (!control_ && note_)
        connect_control();
    if (control_ && control_->signal_job(number))
        return;
    if (control_)
        control_.reset();
    // Before the job has started, or while the connection is being made, it
    // waits for the connection.
    if (pending_ || (!note_ && !note_failed_)) {
        pending_forward_.push_back(number);
        return;
    }
    say("cannot pass " + signal_name(number) + " on to the job: the monitor's control socket is not reachable");
}

void Run::send_pending_forward()
{
    std::vector<int> pending;
    pending.swap(pending_forward_);
    for (int number : pending)
        forward_signal(number);
}

void Run::loop()
{
    while (monitor_->running()) {
        auto now = Clock::now();
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({guard_.report_fd(), POLLIN, 0});
        std::size_t monitor_index = 0, control_index = 0, from_index = 0, to_index = 0;
        if (!note_ && !note_failed_ && monitor_->stdout_fd() >= 0) {
            monitor_index = fds.size();
            fds.push_back({monitor_->stdout_fd(), POLLIN, 0});
        }
        if (control_) {
            control_index = fds.size();
            fds.push_back({control_->fd(), POLLIN, 0});
        }
        std::size_t pending_index = 0;
        if (pending_) {
            pending_index = fds.size();
            fds.push_back({pending_->fd(), pending_->events(), 0});
        }
        bool wants_input = input_.wants_read();
        if (wants_input) {
            from_index = fds.size();
            fds.push_back({input_.from, POLLIN, 0});
        }
        if (input_.wants_write() || (!wants_input && input_.waits_for_room())) {
            to_index = fds.size();
            fds.push_back({input_.to, POLLOUT, 0});
        }

        std::size_t watch_index = 0;
        if (watched_output_ >= 0 && cause_.kind == CancelCause::Kind::none) {
            // No events: a pipe without readers reports POLLERR all the same.
            watch_index = fds.size();
            fds.push_back({watched_output_, 0, 0});
        }
        std::size_t sink_index[2][2] = {};
        // Live output waits for the start line, so that the line never
        // lands inside it.
        bool hold_output = !o_.quiet && !note_ && !note_failed_;
        for (int s = 0; s < 2; ++s) {
            Sink &k = sinks_[s];
            if (k.wants_read()) {
                sink_index[s][0] = fds.size();
                fds.push_back({k.in_fd, POLLIN, 0});
            }
            if (!k.pending.empty() && !hold_output) {
                sink_index[s][1] = fds.size();
                fds.push_back({k.out_fd, POLLOUT, 0});
            }
        }
        // Wake for the next timer, at least once a second (a terminal's
        // foreground changes without an event).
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
        int ready = ::poll(fds.data(), fds.size(), ms < 0 ? 0 : ms + 1);
        if (ready < 0 && errno != EINTR)
            throw RunError(std::string("poll: ") + errno_text(errno));

        if (ready > 0 && fds[0].revents) {
            char bytes[64];
            ssize_t n = ::read(signal_pipe[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i)
                on_signal_byte(static_cast<unsigned char>(bytes[i]));
            if (agent_error_)
                return;
        }
        if (ready > 0 && fds[1].revents) {
            char bytes[64];
            ssize_t n = ::read(guard_.report_fd(), bytes, sizeof bytes);
            if (n == 0)
                guard_.close_report();  // the guard is gone
            for (ssize_t i = 0; i < n; ++i)
                if (is_forwarded(static_cast<unsigned char>(bytes[i])))
                    forward_bursts_.seen_by_guard(static_cast<unsigned char>(bytes[i]), Clock::now());
        }
        for (int number : forward_bursts_.due(Clock::now()))
            forward_signal(number);
        if (ready > 0 && monitor_index && fds[monitor_index].revents) {
            Result<std::optional<Notification>> polled = monitor_->poll_notification();
            note_failed_ = !polled;
            note_ = polled ? *polled : std::nullopt;
            if (note_)
                on_notification();
        }
        if (ready > 0 && control_index && fds[control_index].revents) {
            ControlConnection::Received r = control_->receive(4096, milliseconds(0));
            confirm_cancel(r.data);
            if (r.closed)
                control_.reset();
        }
        if (pending_ && (!pending_index || fds[pending_index].revents || ready == 0))
            advance_connection();
        if (ready > 0 && from_index && fds[from_index].revents)
            input_.read_input();
        if (ready > 0 && to_index && fds[to_index].revents) {
            // A pipe without readers: the job has closed its input and
            // wants no more of it.
            if ((fds[to_index].revents & POLLERR) && !input_.to_terminal)
                input_.closed = true;
            input_.write_output();
        }
        if (input_.wants_write())
            input_.write_output();
        for (int s = 0; s < 2 && ready > 0; ++s) {
            Sink &k = sinks_[s];
            if (sink_index[s][0] && fds[sink_index[s][0]].revents)
                k.receive();
            if (sink_index[s][1] && fds[sink_index[s][1]].revents)
                k.flush();
        }
        // Our standard output closed by its reader: the job gets the
        // SIGPIPE it would have got writing there, and is killed after the
        // grace if it goes on.
        if (sinks_[0].output_broken && sinks_[0].broken_errno == EPIPE && cause_.kind == CancelCause::Kind::none &&
            !o_.json)
            on_output_closed();
        if (watch_index && (fds[watch_index].revents & (POLLERR | POLLHUP)) && cause_.kind == CancelCause::Kind::none)
            on_output_closed();

        now = Clock::now();
        if (o_.timeout && cause_.kind == CancelCause::Kind::none && now >= started_ + *o_.timeout)
            request_cancel({CancelCause::Kind::timeout, 0});
        if (cause_.kind != CancelCause::Kind::none && !cancel_sent_ && now >= *cancel_requested_) {
            if (note_ && !control_ && now >= next_connect_)
                connect_control();
            // After a SIGPIPE the grace has passed already: kill at once
            // (a second cancel).
            bool kill = (cause_.kind == CancelCause::Kind::output_closed && pipe_sent_) || kill_wanted_;
            if (control_ && control_->cancel() && (!kill || control_->cancel())) {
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
        if (agent_error_)
            return;
    }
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
        std::vector<pollfd> fds;
        std::vector<std::pair<Sink *, bool>> who;
        for (Sink &k : sinks_) {
            if (k.wants_read()) {
                fds.push_back({k.in_fd, POLLIN, 0});
                who.push_back({&k, true});
            }
            if (!k.pending.empty()) {
                fds.push_back({k.out_fd, POLLOUT, 0});
                who.push_back({&k, false});
            }
        }
        if (fds.empty())
            break;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            say("the job's live output was cut short");
            for (Sink &k : sinks_)
                k.cut_short = k.cut_short || !k.pending.empty() || k.in_fd >= 0;
            break;
        }
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            if (who[i].second)
                who[i].first->receive();
            else
                who[i].first->flush();
        }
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
    std::optional<int> wait_status = monitor_->wait(milliseconds(0));
    std::string error;
    std::optional<std::string> content = read_small_file(exit_file_, max_report_size, &error);
    ExitReport report = content ? parse_exit_report(*content) : ExitReport{};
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
    if (v.outcome == "no-report" || v.outcome == "invalid-report") {
        // Say why there is none: how the monitor ended and what it said.
        if (!content)
            v.headline = "the monitor left no exit file (" + error + ") (exit status " + std::to_string(v.status) + ")";
        if (wait_status && !agent_error_)
            v.details.insert(v.details.begin(), "runwarden " + describe_wait_status(*wait_status));
        std::optional<std::string> said = read_small_file(dir_ + "/monitor.stderr", 4096, &error);
        if (said && !said->empty())
            v.details.push_back("runwarden said: " + first_line(*said));
    }
    // A run that left no outcome keeps its directory: the trace tells why.
    // One the monitor refused before the job started is told by its
    // message, and its record in the history is all that stays.
    bool refused = v.outcome == "monitor-error" && !job_pid_ && history_.is_open();
    bool keep = !temporary_dir_ || o_.keep_run_dir || (v.status == status_failure && !refused) || v.output_lost;
    PrintContext context;
    context.exit_file = exit_file_;
    context.facts = &facts_;
    auto place = [&] {
        context.run_dir = keep ? std::optional<std::string>(dir_) : std::nullopt;
        context.run_dir_removed = !keep;
    };
    place();
    if (!record(json_report(v, report, context)) && refused && !keep) {
        keep = true;
        place();
    }
    bool failure = v.outcome == "monitor-error" || v.outcome == "no-report" || v.outcome == "invalid-report" ||
                   v.outcome == "unknown" || agent_error_ || v.output_lost;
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

}  // namespace

int command_run(Arguments &args)
{
    RunOptions options = parse_run(args);
    Run run(std::move(options));
    return run.execute();
}

}  // namespace runwarden::agent_tool
