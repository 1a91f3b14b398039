// The unix_proc module's spawn: the SIGCHLD handler and its control pipe,
// the plan built before the fork, the child's steps up to the launcher's
// exec and the report of how far it got.
#include "unix_proc.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "monitor_run.h"
#include "platform.h"
#include "unix_cgroup.h"
#include "unix_raii.h"

extern char **environ;

namespace {

// The module's trace names unix_proc, whichever of its files a line is in.
constexpr char module_path[] = "src/unix/unix_proc.cpp";

// Write end of the internal control pipe for the SIGCHLD handler; -1 once
// the event loop has let go of the pipe (or before the spawn created it).
volatile sig_atomic_t ctrl_pipe_write = -1;

// ---------------------------------------------------------------- pipes and the SIGCHLD handler

// Records why a spawn step failed whose cause is a conversion (*error 0) or
// an allocation (*error ENOMEM).
void record_spawn_failure(proc_execution *pe, int error)
{
    if (error == 0) {
        pe->error = ZOR_MON_STRING_CONVERSION;
        pe->errorjr = 0;
    } else {
        pe->error = ZOR_MON_INTERNAL_ERROR;
        pe->errorjr = error;
    }
}

// Creates a pipe with both ends off 0..2 and close-on-exec, its ends in
// *read_end and *write_end. 0, or -1 with errno in *error and nothing left
// open.
int open_private_pipe(unique_fd *read_end, unique_fd *write_end, int *error)
{
    int raw[2];
    if (pipe(raw) != 0) {
        *error = errno;
        return -1;
    }
    unique_fd raw_write(raw[1]);
    // dup_no_std closes what it cannot move.
    unique_fd moved_read(dup_no_std(raw[0]));
    if (moved_read.get() == -1) {
        *error = errno;
        return -1;
    }
    unique_fd moved_write(dup_no_std(raw_write.release()));
    if (moved_write.get() == -1) {
        *error = errno;
        return -1;
    }
    if (unix_set_inheritable(moved_read.get(), 0, error) != 0 || unix_set_inheritable(moved_write.get(), 0, error) != 0)
        return -1;
    *read_end = std::move(moved_read);
    *write_end = std::move(moved_write);
    return 0;
}

// Creates the internal control pipe (see open_private_pipe).
int open_ctrl_pipe(int fds[2], int *error)
{
    unique_fd read_end, write_end;
    if (open_private_pipe(&read_end, &write_end, error) != 0)
        return -1;
    // The write end alone is non-blocking: a flood of SIGCHLDs (any process
    // of the job user can send them) fills the pipe faster than the loop
    // reads it, and the handler must then drop its byte rather than block
    // the monitor for good. A byte already waiting wakes the loop anyway.
    int flags = fcntl(write_end.get(), F_GETFL);
    if (flags == -1 || fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
        *error = errno;
        return -1;
    }
    fds[0] = read_end.release();
    fds[1] = write_end.release();
    return 0;
}

// Empties the signal mask.
void clear_sh()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Gives every signal its default disposition, in the child before it
// executes the launcher: signals the agent had the monitor ignore would
// otherwise stay ignored in the job (handled ones are reset by exec anyway).
void default_dispositions()
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    }
}

// Tells the event loop that a child ended. Any process of the job user may
// send SIGCHLD, so the loop confirms the job's end itself; the handler never
// ends the monitor, and a closed pipe or a failed write is simply ignored.
void sigchld_handler(int /*signo*/)
{
    int saved_errno = errno;
    int fd = ctrl_pipe_write;
    if (fd != -1) {
        const char message = 'j';
        ssize_t written = write(fd, &message, 1);
        (void)written;
    }
    errno = saved_errno;
}

// Blocks every signal but SIGCHLD (SIGKILL and SIGSTOP cannot be blocked)
// and installs the SIGCHLD handler without automatic restart, so a blocking
// call in progress returns EINTR. 0, or -1 when the handler was refused.
int register_sh()
{
    sigset_t all_but_chld;
    sigfillset(&all_but_chld);
    sigdelset(&all_but_chld, SIGCHLD);
    sigdelset(&all_but_chld, SIGKILL);
    sigdelset(&all_but_chld, SIGSTOP);
    sigprocmask(SIG_SETMASK, &all_but_chld, nullptr);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = sigchld_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    return sigaction(SIGCHLD, &action, nullptr) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- spawn

// What the child tells the monitor through the report pipe when it cannot
// execute the launcher: the step that failed and its errno. Nothing at all
// (end of file at the exec) means the launcher runs.
struct exec_report {
    int step;
    int error;
};
enum : int {
    STEP_STANDARD_DESCRIPTORS = 1,
    STEP_EXEC = 2,
    STEP_PARENT_DEATH_SIGNAL = 3,
    STEP_CONTROLLING_TERMINAL = 4
};

// Frees a null-terminated vector and every string in it.
void free_argv(char **argv)
{
    if (argv == nullptr)
        return;
    for (char **arg = argv; *arg != nullptr; ++arg)
        free(*arg);
    free(argv);
}

struct argv_deleter {
    void operator()(char **argv) const { free_argv(argv); }
};
// Owns a null-terminated vector and every string in it.
using unique_argv = std::unique_ptr<char *, argv_deleter>;

// Builds the launcher's vector: the converted launcher path, enclosed_exec,
// every argument converted and enclosed, and a null pointer. 0 with the
// vector in *out (heap, as are its strings, enclosed_exec among them); -1
// with *error 0 (a conversion) or ENOMEM and nothing left allocated.
int build_launcher_argv(const proc_params *par, unique_malloc<char> enclosed_exec, unique_argv *out, int *error)
{
    int args_num = par->args != nullptr && par->args_num > 0 ? par->args_num : 0;
    // Zeroed, so that a vector cut short by a failure is still terminated.
    unique_argv argv(static_cast<char **>(calloc(static_cast<size_t>(args_num) + 3, sizeof(char *))));
    if (argv == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    char **vector = argv.get();
    if (convert_to_local(par->plauncher, &vector[0], error) != 0)
        return -1;
    vector[1] = enclosed_exec.release();
    for (int n = 0; n < args_num && par->args[n] != nullptr; ++n) {
        if (convert_and_enclose(par->args[n], &vector[n + 2], error) != 0)
            return -1;
    }
    *out = std::move(argv);
    return 0;
}

// Bytes of a null-terminated vector as the system counts them against its
// limit for execv: each string with its terminating byte, and one pointer
// per string and for the terminating null.
size_t exec_vector_bytes(char *const *vector)
{
    size_t bytes = sizeof(char *);
    for (char *const *entry = vector; entry != nullptr && *entry != nullptr; ++entry)
        bytes += strlen(*entry) + 1 + sizeof(char *);
    return bytes;
}

// In the child: sends the failed step and its errno to the monitor and ends.
[[noreturn]] void child_fail(int report_fd, int step, int error)
{
    exec_report report{step, error};
    ssize_t written = write(report_fd, &report, sizeof report);
    (void)written;
    _exit(127);
}

// In the child: lets no descriptor above 2 reach the launcher. Marking them
// close-on-exec keeps report_fd (close-on-exec itself) usable until the
// exec; older kernels close around it, and without close_range every number
// below open_max is closed.
void close_other_descriptors(int report_fd, long open_max)
{
#if defined(__linux__) && defined(SYS_close_range)
    constexpr unsigned close_range_cloexec = 1U << 2;
    if (syscall(SYS_close_range, 3U, ~0U, close_range_cloexec) == 0)
        return;
    unsigned keep = static_cast<unsigned>(report_fd);
    if ((keep == 3 || syscall(SYS_close_range, 3U, keep - 1, 0U) == 0) &&
        syscall(SYS_close_range, keep + 1, ~0U, 0U) == 0)
        return;
#endif
    for (long fd = 3; fd < open_max; ++fd) {
        if (fd != report_fd)
            close(static_cast<int>(fd));
    }
}

// ---------------------------------------------------------------- the child

// In the child, with -I and a terminal on standard input: a session of the
// job's own whose controlling terminal that terminal is. Taking it also
// makes the job's process group (the new session's, numbered as the
// child) the terminal's foreground group, so the terminal's signals and
// job control reach the job. The terminal is never taken from another
// session. 0, or -1 with errno set.
int take_controlling_terminal()
{
    if (setsid() == -1)
        return -1;
    return ioctl(0, TIOCSCTTY, 0) == -1 ? -1 : 0;
}

// What the child needs, prepared by the monitor before the spawn.
struct child_plan {
    int report_read;   // the exec report pipe: the monitor's end, closed in the child
    int report_write;  // the child's end, close-on-exec
    int gate_read;     // with a cgroup: the child waits here until it is placed; else -1
    int gate_write;
    pid_t monitor_pid;
    int job_fds[3];  // become 0, 1 and 2; -1 keeps the monitor's
    long open_max;
    char **argv;                // the launcher's vector
    bool controlling_terminal;  // -I with a terminal on 0: a session of its own
};

// The child's steps from the spawn to the launcher's exec. Only
// async-signal-safe calls; the child ends in execv or _exit. The trace
// streams are left alone: their descriptors are close-on-exec and numbered
// 3 or higher, and closing the streams would free the monitor's memory.
[[noreturn]] void run_child(const child_plan *plan)
{
    int report_fd = plan->report_write;
    close(plan->report_read);
    // The job's process dies with the monitor. Set before the check, so
    // that a monitor gone in between is seen as a changed parent.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
        child_fail(report_fd, STEP_PARENT_DEATH_SIGNAL, errno);
    if (getppid() != plan->monitor_pid)
        _exit(127);
    if (plan->gate_read != -1) {
        close(plan->gate_write);
        char go = 0;
        ssize_t n;
        do {
            n = read(plan->gate_read, &go, 1);
        } while (n == -1 && errno == EINTR);
        // End of file: the monitor could not place it, and kills it.
        if (n != 1)
            _exit(127);
        close(plan->gate_read);
    }
    default_dispositions();
    clear_sh();
    if (!plan->controlling_terminal)
        setpgid(0, 0);
    for (int target = 0; target < 3; ++target) {
        if (plan->job_fds[target] == -1)
            continue;
        int inherit_error = 0;
        if (dup2(plan->job_fds[target], target) == -1)
            child_fail(report_fd, STEP_STANDARD_DESCRIPTORS, errno);
        if (unix_set_inheritable(target, 1, &inherit_error) != 0)
            child_fail(report_fd, STEP_STANDARD_DESCRIPTORS, inherit_error);
    }
    // ---- -I: the controlling terminal, once the terminal is on 0.
    if (plan->controlling_terminal && take_controlling_terminal() != 0)
        child_fail(report_fd, STEP_CONTROLLING_TERMINAL, errno);
    // ---- end of the controlling terminal's step.
    // The sources of the copies go too: all are numbered 3 or higher.
    close_other_descriptors(report_fd, plan->open_max);
    execv(plan->argv[0], plan->argv);
    child_fail(report_fd, STEP_EXEC, errno);
}

// Starts the child by fork(), never sharing the monitor's memory: Linux
// counts the memory a process had when it executed into its maximum
// resident size, so a child that shared the monitor's pages would report the
// monitor's size as the job's. The child's pid, or -1 with errno set.
pid_t spawn_child(const child_plan *plan)
{
    pid_t child = fork();
    if (child == 0)
        run_child(plan);
    return child;
}

// Reads the child's exec report until end of file. 1 with the report in
// *report when the child could not execute the launcher, 0 when it did.
int read_exec_report(int fd, exec_report *report)
{
    char *into = reinterpret_cast<char *>(report);
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, into + got, sizeof *report - got);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
        if (got == sizeof *report)
            break;
    }
    if (got == 0)
        return 0;
    if (got < sizeof *report) {
        report->step = STEP_EXEC;
        report->error = EIO;
    }
    return 1;
}

// Reaps a child that never became the job and lets go of the control pipe,
// whose byte for that child nobody will read.
void forget_failed_child(proc_execution *pe)
{
    for (;;) {
        int status = 0;
        if (waitpid(pe->proc.child, &status, 0) != -1 || errno != EINTR)
            break;
    }
    pe->proc.child = 0;
    ctrl_pipe_write = -1;
    for (int &fd : pe->proc.pipe_fds) {
        if (fd > 2)
            close(fd);
        fd = -1;
    }
}

// What the spawn prepares before the fork, owned until the spawn returns:
// the executable's path, the launcher's vector and the pipes to the child.
// The child is handed a child_plan, plain numbers and pointers, since
// nothing may be destroyed there.
struct spawn_plan {
    unique_malloc<char> found;        // the executable check's path, when it ran
    const char *exec_name = nullptr;  // the executable as traced
    unique_argv argv;                 // the launcher's vector
    unique_fd report_read;            // the exec report pipe (see child_plan)
    unique_fd report_write;
    unique_fd gate_read;  // the cgroup's gate, with a cgroup only
    unique_fd gate_write;
};

// Creates the internal control pipe and gives the SIGCHLD handler its write
// end. 0, or -1 with ZOR_MON_PIPE_ERR recorded.
int open_job_ctrl_pipe(proc_execution *pe, int *error)
{
    int fds[2];
    if (open_ctrl_pipe(fds, error) != 0) {
        pe->error = ZOR_MON_PIPE_ERR;
        pe->errorjr = *error;
        return -1;
    }
    pe->proc.pipe_fds[0] = fds[0];
    pe->proc.pipe_fds[1] = fds[1];
    ctrl_pipe_write = fds[1];
    return 0;
}

// The executable enclosed in double quotes, as the launcher's first
// argument: the command's name when the check is skipped, else the path the
// check found (kept in plan->found). 0, or -1 with the failure recorded.
int enclose_executable(const proc_params *par, proc_execution *pe, spawn_plan *plan, unique_malloc<char> *enclosed,
                       int *error)
{
    char *quoted = nullptr;
    if (par->skip_check_exec) {
        MON_LOG("Skipping file permission check, as requested");
        plan->exec_name = par->exec_file;
        if (convert_and_enclose(par->exec_file, &quoted, error) != 0) {
            record_spawn_failure(pe, *error);
            return -1;
        }
        enclosed->reset(quoted);
        return 0;
    }
    char *found = nullptr;
    int checked = check_exec(par->exec_file, &found, error);
    plan->found.reset(found);
    if (checked != 0) {
        int code = exec_check_error_code(*error);
        if (code == ZOR_MON_CMD_PERM_DENIED)
            MON_LOG("Permission denied on executable (%d)", *error);
        else if (code == ZOR_MON_CMD_NOT_FOUND)
            MON_LOG("Command not found (%d)", *error);
        else if (code == ZOR_MON_CMD_ERROR)
            MON_LOG("Error checking permission on file (%d)", *error);
        pe->error = code;
        pe->errorjr = *error;
        return -1;
    }
    plan->exec_name = found;
    enclosed->reset(enclose(found));
    if (*enclosed == nullptr) {
        *error = ENOMEM;
        record_spawn_failure(pe, ENOMEM);
        return -1;
    }
    return 0;
}

// The launcher's vector in plan->argv, refused when it and the environment
// exceed the system's limit: refused here rather than by execv in the
// child, where the job would seem to have run. 0, or -1 with the failure
// recorded.
int build_exec_vector(const proc_params *par, proc_execution *pe, spawn_plan *plan, int *error)
{
    unique_malloc<char> enclosed_exec;
    if (enclose_executable(par, pe, plan, &enclosed_exec, error) != 0)
        return -1;
    if (build_launcher_argv(par, std::move(enclosed_exec), &plan->argv, error) != 0) {
        record_spawn_failure(pe, *error);
        return -1;
    }
    long arg_max = sysconf(_SC_ARG_MAX);
    size_t exec_bytes = exec_vector_bytes(plan->argv.get()) + exec_vector_bytes(environ);
    if (arg_max > 0 && exec_bytes > static_cast<size_t>(arg_max)) {
        *error = E2BIG;
        pe->error = ZOR_MON_CREATE_PROCESS_ERR;
        pe->errorjr = E2BIG;
        MON_LOG("the launcher's arguments and environment take %zu bytes, more than the system's limit of %ld",
                exec_bytes, arg_max);
        return -1;
    }
    return 0;
}

// The exec report pipe and, with a cgroup, the gate that holds the child
// until the monitor has moved it into the cgroup: the launcher never runs
// uncontained. 0, or -1 with ZOR_MON_PIPE_ERR recorded.
int open_spawn_pipes(proc_execution *pe, spawn_plan *plan, int *error)
{
    if (open_private_pipe(&plan->report_read, &plan->report_write, error) != 0) {
        pe->error = ZOR_MON_PIPE_ERR;
        pe->errorjr = *error;
        MON_LOG("cannot create the launcher's report pipe (%d)", *error);
        return -1;
    }
    if (pe->cgroup != nullptr && open_private_pipe(&plan->gate_read, &plan->gate_write, error) != 0) {
        pe->error = ZOR_MON_PIPE_ERR;
        pe->errorjr = *error;
        MON_LOG("cannot create the pipe that holds the job until it is in its cgroup (%d)", *error);
        return -1;
    }
    return 0;
}

// Everything the spawn needs before the fork: the monitor's own session, the
// control pipe, the job's environment, the launcher's vector and the pipes
// to the child. 0, or -1 with the failure recorded; what the plan holds is
// released with it, the control pipe stays with pe.
int prepare_spawn(proc_params *par, proc_execution *pe, spawn_plan *plan, int *error)
{
    if (par->plauncher == nullptr || par->exec_file == nullptr) {
        *error = 0;
        pe->error = ZOR_MON_BAD_ARGS;
        pe->errorjr = 0;
        MON_LOG("cannot spawn the job: no %s given", par->plauncher == nullptr ? "launcher path" : "executable");
        return -1;
    }

    // A new session and process group: the agent's signals to its own group
    // no longer reach the monitor. setsid fails harmlessly for a group leader.
    setsid();
    setpgrp();

    // The lease runs from the notification, just after the spawn; a job that
    // stops its monitor before that is held to it by the keeper all the same.
    if (pe->cgroup != nullptr && pe->lease_ms > 0 &&
        cgroup_keeper_deadline(pe->cgroup, platform_now_ms() + pe->lease_ms, KEEPER_LEASE) != 0)
        MON_LOG("cannot tell the cgroup's keeper the lease");

    if (open_job_ctrl_pipe(pe, error) != 0)
        return -1;

    // Built before the lookup, so a PATH from the command governs the search.
    if (set_env(par, &pe->user, error) != 0) {
        pe->error = ZOR_MON_INTERNAL_ERROR;
        pe->errorjr = *error;
        return -1;
    }

    pe->proc.skip_check_exec = par->skip_check_exec;
    if (build_exec_vector(par, pe, plan, error) != 0)
        return -1;
    return open_spawn_pipes(pe, plan, error);
}

// With a cgroup, once the child exists: moves it into the cgroup and opens
// the gate, or kills it when it cannot be placed. The errno of the failed
// step, 0 when the child is placed (or there is no cgroup, or no child).
int place_child(proc_execution *pe, pid_t child, spawn_plan *plan)
{
    if (plan->gate_read.get() == -1)
        return 0;
    plan->gate_read.reset();
    int enter_errno = 0;
    if (child > 0 && cgroup_enter(pe->cgroup, child, &enter_errno) == 0) {
        const char go = 'g';
        ssize_t written;
        do {
            written = write(plan->gate_write.get(), &go, 1);
        } while (written == -1 && errno == EINTR);
        if (written != 1)
            enter_errno = written == -1 ? errno : EIO;
    }
    if (child > 0 && enter_errno != 0)
        kill(child, SIGKILL);
    // End of file at the gate: a child still waiting there ends.
    plan->gate_write.reset();
    return enter_errno;
}

// Forks the child that executes the launcher, records it in pe and hands it
// the job's descriptors, which the monitor then closes. 0 with the child
// started (its exec report still to be read), or -1 with the failure
// recorded: a failed fork, or a child that could not be placed into its
// cgroup (then killed and reaped).
int start_child(proc_execution *pe, spawn_plan *plan, int *error)
{
    long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > INT_MAX)
        open_max = open_max < 0 ? 1024 : INT_MAX;

    MON_LOG("Executing  %s", plan->exec_name);
    register_sh();
    pe->stats.elapsed_time = static_cast<int64_t>(time(nullptr));

    int in_fd = pe->job_in != nullptr ? pe->job_in->des.pipe : -1;
    int out_fd = pe->job_out != nullptr ? pe->job_out->des.pipe : -1;
    int err_fd = pe->job_err != nullptr ? pe->job_err->des.pipe : -1;
    MON_LOG("Calling launcher with redirections %d %d %d", in_fd, out_fd, err_fd);
    // -I: the job gets its standard input as its controlling terminal when
    // that is a terminal; it then leads a session, not just a group.
    const bool controlling_terminal = pe->interactive && isatty(in_fd != -1 ? in_fd : 0) == 1;

    child_plan view{};
    view.report_read = plan->report_read.get();
    view.report_write = plan->report_write.get();
    view.gate_read = plan->gate_read.get();
    view.gate_write = plan->gate_write.get();
    view.monitor_pid = getpid();
    view.job_fds[0] = in_fd;
    view.job_fds[1] = out_fd;
    view.job_fds[2] = err_fd;
    view.open_max = open_max;
    view.argv = plan->argv.get();
    view.controlling_terminal = controlling_terminal;
    pid_t child = spawn_child(&view);
    int fork_errno = errno;
    // Only the child's copy of the write end may remain: its end of file
    // tells that the launcher runs.
    plan->report_write.reset();
    pe->proc.child = child > 0 ? child : 0;
    if (child > 0) {
        pe->job_pid = child;
        pe->start_wall_ms = platform_wall_ms();
        pe->start_mono_ms = platform_now_ms();
    }
    if (child > 0 && !controlling_terminal) {
        // Also from this side, so that a cancel right after the spawn finds
        // the job's group even before the child has run. A child that is to
        // lead a session must not be made a group leader first (setsid
        // would fail); its session exists before the exec report ends.
        setpgid(child, child);
    }
    int enter_errno = place_child(pe, child, plan);

    // The job holds its copies; a record shared by output and error is
    // closed once.
    platform_close_des(pe->job_in);
    platform_close_des(pe->job_out);
    platform_close_des(pe->job_err);
    if (child == -1) {
        *error = fork_errno;
        pe->error = ZOR_MON_FORK_ERROR;
        pe->errorjr = fork_errno;
        MON_LOG("error forking launcher, errno %d", fork_errno);
        return -1;
    }
    if (enter_errno != 0) {
        plan->report_read.reset();
        forget_failed_child(pe);
        *error = enter_errno;
        pe->error = ZOR_MON_CREATE_PROCESS_ERR;
        pe->errorjr = enter_errno;
        MON_LOG("cannot place the job's process into cgroup %s (errno %d)", pe->cgroup->path, enter_errno);
        return -1;
    }
    return 0;
}

// Reads the child's exec report: 0 when the launcher runs; -1 when the
// child could not execute it (then reaped), with ZOR_MON_CREATE_PROCESS_ERR
// recorded and the failed step traced.
int collect_exec_report(const proc_params *par, proc_execution *pe, spawn_plan *plan, int *error)
{
    exec_report report{0, 0};
    int failed = read_exec_report(plan->report_read.get(), &report);
    plan->report_read.reset();
    if (!failed)
        return 0;
    forget_failed_child(pe);
    *error = report.error;
    pe->error = ZOR_MON_CREATE_PROCESS_ERR;
    pe->errorjr = report.error;
    if (report.step == STEP_STANDARD_DESCRIPTORS)
        MON_LOG("the launcher's child could not set up its standard descriptors (errno %d)", report.error);
    else if (report.step == STEP_CONTROLLING_TERMINAL)
        MON_LOG("cannot make the terminal on the job's standard input its controlling terminal (errno %d)",
                report.error);
    else if (report.step == STEP_PARENT_DEATH_SIGNAL)
        MON_LOG("the launcher's child could not be tied to the monitor's life (errno %d)", report.error);
    else
        MON_LOG("cannot execute the launcher %s (errno %d)", par->plauncher, report.error);
    return -1;
}

}  // namespace

int platform_spawn_process(proc_params *par, proc_execution *pe, int *error)
{
    spawn_plan plan;
    if (prepare_spawn(par, pe, &plan, error) != 0 || start_child(pe, &plan, error) != 0 ||
        collect_exec_report(par, pe, &plan, error) != 0)
        return -1;
    run_enter(pe, RUN_RUNNING);
    MON_LOG("launcher spawned, pid is %u", static_cast<unsigned>(pe->proc.child));
    return 0;
}

int platform_job_has_ended(proc_execution *pe)
{
    if (pe->proc.child <= 0)
        return 1;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pe->proc.child), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid != 0 ? 1 : 0;
        if (errno != EINTR)
            return 1;  // ECHILD: nothing left to wait for
    }
}

void platform_forget_ctrl_pipe()
{
    ctrl_pipe_write = -1;
}
