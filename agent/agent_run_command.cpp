// runwarden-agent run: the monitor's command from the options (its
// settings, the job's input, files and live copies), and the monitor
// started with it.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "agent_run.h"
#include "agent_common.h"
#include "agent_files.h"
#include "agent_history.h"
#include "agent_terminal.h"

namespace runwarden::agent_tool {

namespace {

double wall_seconds(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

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

JobCommand Run::build_command()
{
    JobCommand command;
    add_monitor_settings(command);
    // The job runs where the agent stands unless told otherwise.
    const std::string job_cwd = absolute(o_.cwd.value_or("."));
    command.cwd(job_cwd);
    for (const std::string &entry : o_.env)
        command.env(entry);
    add_input(command);
    // The job's terminal becomes its controlling terminal.
    command.interactive(o_.pty);
    add_files(command);
    add_live_copies(command);
    facts_.error_targets.insert(facts_.error_targets.end(), facts_.output_targets.begin(), facts_.output_targets.end());
    // A bare name is looked up along PATH by the monitor; a relative path
    // with a slash is found from the job's working directory, where the
    // monitor already is when it looks.
    command.executable(o_.command[0]);
    command.args(std::vector<std::string>(o_.command.begin() + 1, o_.command.end()));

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

// What the monitor itself is to do: its files, the cancel's grace, the
// lease and the limits, the job's cgroup, ports and identity.
void Run::add_monitor_settings(JobCommand &command) const
{
    // The monitor writes the control file itself before the job starts, so
    // an agent killed before the notification still leaves the way to it.
    command.launcher(launcher_bin_)
        .trace(dir_ + "/trace")
        .exit_file(exit_file_)
        .job_id(job_id_)
        .control_file(dir_ + "/control");
    // The report in a run directory of our own is read at once, and the
    // directory goes after the run (or stays to be looked at on this host):
    // syncing the report to the disk would only cost the run time.
    if (temporary_dir_)
        command.raw("-Q");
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
}

// Without an input option the job reads the monitor's own standard input
// after the command stream: the relay, or the terminal. No input: the job
// reads the end of our pipe, closed after the stream. An input option
// would put the job's output through the monitor's pipes even where it
// could write straight into its file.
void Run::add_input(JobCommand &command) const
{
    if (o_.input == InputSource::file)
        command.input(file_target(absolute(o_.stdin_file)));
    else if (job_input_ >= 0)
        command.input(descriptor_target(job_input_));
}

// The files named for the job's streams, also noted as the run's targets.
void Run::add_files(JobCommand &command)
{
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
}

// The agent's own part of the job's output: the terminal, the live pipes,
// or, without a live copy, /dev/null for a stream that has no file.
void Run::add_live_copies(JobCommand &command)
{
    std::vector<std::string> &outs = facts_.output_targets, &errs = facts_.error_targets;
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
}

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
    write_started_file();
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
    tell_guard_start();
    input_.write_output();
}

// The run directory's "started": when, the agent's pid, and the job's once
// known (0 before).
void Run::write_started_file() const
{
    char when[64];
    std::snprintf(when, sizeof when, "%.3f", wall_seconds(started_wall_));
    write_private_file(dir_ + "/started", std::string(when) + "\n" + std::to_string(::getpid()) + "\n" +
                                              std::to_string(job_pid_.value_or(0)) + "\n");
}

void Run::tell_guard_start()
{
    guard_.start(monitor_->pid(), job_id_, dir_, temporary_dir_ && !o_.keep_run_dir);
    guard_.tell("control-file " + dir_ + "/control");
    guard_.tell("grace " + std::to_string(o_.kill_after_s));
    guard_.tell("interval " + std::to_string(keep_alive_.count()));
    tell_guard_record();
    if (!cgroup_path_.empty())
        guard_.tell("cgroup " + cgroup_path_);
}

}  // namespace runwarden::agent_tool
