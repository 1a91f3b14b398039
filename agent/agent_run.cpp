// runwarden-agent run: starts the monitor with the job, relays its input,
// shows its output live, keeps the monitor's lease, turns signals, the
// timeout and a closed output into a cancel, follows Ctrl-Z, clears away
// what a monitor that ended without a report left of the job, and reports
// the outcome. This file prepares the run and carries it through its
// steps; agent_run.h says where the others are.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "agent_run.h"
#include "agent_cgroup.h"
#include "agent_commands.h"
#include "agent_common.h"
#include "agent_files.h"
#include "agent_history.h"
#include "agent_live.h"
#include "agent_options.h"
#include "agent_terminal.h"

namespace runwarden::agent_tool {

namespace {

bool is_dev_null(int fd)
{
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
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

// A program the agent starts: the one the option names, else the one the
// environment variable names, else `name` beside the agent.
std::string choose_program(const std::optional<std::string> &given, const char *option, const char *variable,
                           const std::string &name)
{
    if (given)
        return program_path(*given, option);
    if (const char *env = std::getenv(variable); env && *env)
        return program_path(env, variable);
    return program_path(own_directory() + "/" + name,
                        name + " beside " + program + " (use " + option + " or " + variable + ")");
}

}  // namespace

int Run::execute()
{
    // Before anything else: a Ctrl-C from here on is a cancel.
    signal_fd_ = install_signal_handlers();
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

void Run::prepare()
{
    find_programs();
    // The monitor hears from us several times within its lease.
    lease_s_ = o_.lease_s.value_or(default_lease_s);
    if (lease_s_ > 0)
        keep_alive_ = std::clamp(milliseconds(lease_s_ * 1000 / 3), shortest_keep_alive, keep_alive_interval);
    if (o_.cgroup_parent)
        cgroup_path_ = job_cgroup_path(*o_.cgroup_parent);
    if (!cgroup_path_.empty())
        facts_.cgroup = cgroup_path_;
    if (o_.report_file)
        report_file_.open(*o_.report_file);
    make_run_directory();
    own_identity_ = job_runs_as_ourselves(o_.user, o_.group);
    if (o_.pty) {
        prepare_terminal();
        sinks_[0].attach(pty_master_, o_.json ? 2 : 1);
    } else if (o_.live) {
        prepare_streams();
    }
    prepare_input();
}

void Run::find_programs()
{
    monitor_bin_ = choose_program(o_.monitor, "--monitor", "RUNWARDEN_MONITOR", "runwarden");
    launcher_bin_ = choose_program(o_.launcher, "--launcher", "RUNWARDEN_LAUNCHER", "runwarden-launcher");
}

void Run::make_run_directory()
{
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
}

// The monitor's standard input: our pipe for the command stream, or the
// terminal; and where the job's input comes from.
void Run::prepare_input()
{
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
        // What is read ahead of the job stays small: one page. A pipe or a
        // socket is not read ahead at all: what the job leaves stays there.
        ::fcntl(input_.to, F_SETPIPE_SZ, 4096);
        struct stat st;
        int type = 0;
        socklen_t type_size = sizeof type;
        if (background_terminal || ::fstat(input_.from, &st) != 0)
            input_.borrow = InputRelay::Borrow::no;
        else if (S_ISFIFO(st.st_mode))
            input_.borrow = InputRelay::Borrow::tee;
        else if (S_ISSOCK(st.st_mode) && ::getsockopt(input_.from, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 &&
                 type == SOCK_STREAM)
            input_.borrow = InputRelay::Borrow::peek;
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

int command_run(Arguments &args)
{
    RunOptions options = parse_run(args);
    Run run(std::move(options));
    return run.execute();
}

}  // namespace runwarden::agent_tool
