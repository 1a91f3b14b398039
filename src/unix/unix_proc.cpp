// User identity and impersonation, the job's environment and executable
// lookup, spawning, waiting, cancelling, and exit hooks. This file holds the
// wait, the cancel and the job's signals, the cgroup around the job and the
// exit hooks; unix_proc_identity.cpp, unix_proc_env.cpp and
// unix_proc_spawn.cpp hold the rest of the module.
#include "unix_proc.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"
#include "unix_cgroup.h"
#include "unix_cgroup_limits.h"

namespace {

constexpr char module_path[] = "src/unix/unix_proc.cpp";

}  // namespace

// ---------------------------------------------------------------- wait, cancel

int64_t cpu_time_ms(const timeval &user_time, const timeval &system_time)
{
    int64_t seconds = static_cast<int64_t>(user_time.tv_sec) + static_cast<int64_t>(system_time.tv_sec);
    int64_t micros = static_cast<int64_t>(user_time.tv_usec) + static_cast<int64_t>(system_time.tv_usec);
    return seconds * 1000 + micros / 1000;
}

int platform_wait_process(proc_execution *pe, int * /*error*/)
{
    if (pe->proc.child <= 0) {
        // wait4 with 0 would wait for any child of the group.
        pe->error = ZOR_MON_JOB_UNKNOWN;
        pe->errorjr = ECHILD;
        MON_LOG("Error getting process exit code (errno %d)", ECHILD);
        return -1;
    }
    int status = 0;
    struct rusage usage;
    for (;;) {
        memset(&usage, 0, sizeof usage);
        pid_t rc = wait4(pe->proc.child, &status, WUNTRACED, &usage);
        if (rc == -1) {
            int wait_errno = errno;
            if (wait_errno == EINTR) {
                MON_LOG("wait interrupted, retrying (rc %d, errno %d)", static_cast<int>(rc), wait_errno);
                continue;
            }
            pe->error = ZOR_MON_JOB_UNKNOWN;
            pe->errorjr = wait_errno;
            MON_LOG("Error getting process exit code (errno %d)", wait_errno);
            return -1;
        }
        MON_LOG("out of wait, wait completed successfully");
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
    }

    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (pe->proc.skip_check_exec && code == 126)
            MON_LOG("executable access check was disabled, probable permission denied (exit status is 126)");
        if (pe->proc.skip_check_exec && code == 127)
            MON_LOG("executable access check was disabled, probable command not found (exit status is 127)");
        pe->stats.abend = 0;
        pe->stats.exit_info.exit_code = code;
        MON_LOG("Command exited with return code %d", code);
    } else {
        pe->stats.abend = 1;
        pe->stats.exit_info.signal = WTERMSIG(status);
        MON_LOG("Job was killed, signal number is %d", WTERMSIG(status));
    }
    pe->stats.cpu_time = cpu_time_ms(usage.ru_utime, usage.ru_stime);
    pe->stats.mem_usage = usage.ru_maxrss;
    // A job whose end the loop did not see (it ended with an error) ends here.
    if (pe->end_mono_ms == 0) {
        pe->stats.elapsed_time = static_cast<int64_t>(time(nullptr)) - pe->stats.elapsed_time;
        pe->end_wall_ms = platform_wall_ms();
        pe->end_mono_ms = platform_now_ms();
    }
    return 0;
}

int platform_kill_process(proc_execution *pe, int graceful, int grace_signal, int64_t kill_at, int *error)
{
    if (pe->proc.child == 0) {
        MON_LOG("child already dead, nothing to cancel");
        return -1;
    }
    // Signal 0 finds the processes without signalling them.
    int sig = !graceful ? SIGKILL : grace_signal != 0 ? SIGTERM : 0;
    if (graceful && sig == 0)
        MON_LOG("cancelling job: it has had its SIGTERM, SIGKILL in %d s unless it has ended",
                pe->kill_grace_ms / 1000);
    else if (graceful)
        MON_LOG("cancelling job: SIGTERM now, SIGKILL in %d s unless it has ended", pe->kill_grace_ms / 1000);
    else
        MON_LOG("cancelling job");
    // The job's own process and its group: a job that moved to another group
    // is still reached, and the group holds the descendants that stayed. A
    // job that has ended but is not reaped yet still accepts the signal.
    // The cgroup holds all of them and also what left the group (setsid,
    // daemons); its grace signal goes to each process once, so a job's
    // clean-up is not interrupted by a second SIGTERM from the group's.
    bool cgroup_reached = false;
    if (pe->cgroup != nullptr) {
        // The keeper learns the deadline first: a monitor stopped from here
        // on does not keep the job alive.
        if (cgroup_keeper_deadline(pe->cgroup, kill_at, graceful ? KEEPER_GRACE : KEEPER_CANCEL) != 0)
            MON_LOG("cannot tell the cgroup's keeper the cancel's deadline");
        int cgroup_errno = 0;
        int rc = graceful ? cgroup_signal_each(pe->cgroup, sig, &cgroup_errno) : cgroup_kill(pe->cgroup, &cgroup_errno);
        if (rc < 0)
            MON_LOG("error %d signalling the processes of cgroup %s", cgroup_errno, pe->cgroup->path);
        // A listing that found nobody leaves the grace signal to the group's.
        cgroup_reached = graceful ? rc > 0 : rc == 0;
        // Killed: the keeper has nothing more to enforce (processes slow to
        // go are not the monitor failing to act).
        if (!graceful && cgroup_reached)
            cgroup_keeper_deadline(pe->cgroup, 0, 0);
    }
    int kill_errno = 0;
    int killpg_errno = 0;
    if (!(graceful && cgroup_reached)) {
        // The grace signal goes to the job's process once: on its own only
        // when it has left its group, which the group's signal then misses.
        // A job that counts its SIGTERMs (or an agent run as a job, for which
        // a second one means "kill at once") must not get two.
        bool left_group = getpgid(pe->proc.child) != pe->proc.child;
        if ((!graceful || left_group) && kill(pe->proc.child, sig) != 0) {
            kill_errno = errno;
            MON_LOG("error %d from kill", kill_errno);
        }
        if (killpg(pe->proc.child, sig) != 0) {
            killpg_errno = errno;
            MON_LOG("error %d from killpg", killpg_errno);
        }
    }
    if (kill_errno != 0 && killpg_errno != 0 && !cgroup_reached) {
        *error = kill_errno;
        MON_LOG("the job could not be signalled, nothing was cancelled");
        return -1;
    }
    MON_LOG(graceful ? "job asked to terminate" : "job successfully killed");
    return 0;
}

int platform_signal_job(proc_execution *pe, int sig, int *error)
{
    // SIGKILL and SIGSTOP are signals too; 0 and beyond NSIG are not.
    if (sig <= 0 || sig >= NSIG) {
        *error = EINVAL;
        return -1;
    }
    if (pe->proc.child == 0) {
        *error = ESRCH;
        return -1;
    }
    // Each process gets the signal once: from the cgroup's listing, or from
    // the group's signal (and its own when it left the group).
    if (pe->cgroup != nullptr) {
        int cgroup_errno = 0;
        int rc = cgroup_signal_each(pe->cgroup, sig, &cgroup_errno);
        if (rc > 0) {
            MON_LOG("signal %d delivered to %d processes of cgroup %s", sig, rc, pe->cgroup->path);
            return 0;
        }
        if (rc < 0)
            MON_LOG("error %d signalling the processes of cgroup %s", cgroup_errno, pe->cgroup->path);
    }
    int kill_errno = 0;
    int killpg_errno = 0;
    if (getpgid(pe->proc.child) != pe->proc.child && kill(pe->proc.child, sig) != 0)
        kill_errno = errno;
    if (killpg(pe->proc.child, sig) != 0)
        killpg_errno = errno;
    if (killpg_errno != 0 && (kill_errno != 0 || getpgid(pe->proc.child) == pe->proc.child)) {
        *error = killpg_errno;
        MON_LOG("error %d signalling the job's process group with signal %d", killpg_errno, sig);
        return -1;
    }
    MON_LOG("signal %d delivered to the job's process group", sig);
    return 0;
}

void platform_kill_descendants(proc_execution *pe)
{
    if (pe->cgroup == nullptr)
        return;
    MON_LOG("job has ended, killing every process left in cgroup %s", pe->cgroup->path);
    int error = 0;
    if (cgroup_kill(pe->cgroup, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, pe->cgroup->path);
}

void platform_end_grace(proc_execution *pe)
{
    if (pe->kill_deadline == 0 || pe->proc.child <= 0)
        return;
    pe->kill_deadline = 0;
    MON_LOG("loop ended within the grace period, killing what is left of the job");
    // Not reaped yet, so the group's number cannot have been reused; a group
    // already empty is no failure here.
    killpg(pe->proc.child, SIGKILL);
    int error = 0;
    if (pe->cgroup != nullptr && cgroup_kill(pe->cgroup, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, pe->cgroup->path);
}

void platform_kill_job_now(proc_execution *pe)
{
    if (pe->proc.child <= 0)
        return;
    // Not reaped yet, so the numbers cannot have been reused; a group
    // already empty is no failure here.
    kill(pe->proc.child, SIGKILL);
    killpg(pe->proc.child, SIGKILL);
    int error = 0;
    if (pe->cgroup != nullptr && cgroup_kill(pe->cgroup, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, pe->cgroup->path);
}

// ---------------------------------------------------------------- the job's cgroup

int platform_create_cgroup(proc_params *par, proc_execution *pe, int *error)
{
    if (par->cgroup_path == nullptr)
        return 0;
    const char *problem = "";
    gid_t groups[256];
    cgroup_job_user user{};
    bool check = job_identity(par, &user, groups, static_cast<int>(sizeof groups / sizeof groups[0]));
    if (cgroup_create(par->cgroup_path, &pe->cgroup, error, &problem, monitor_trc_fd(), check ? &user : nullptr) != 0) {
        pe->error = ZOR_MON_CREATE_PROCESS_ERR;
        pe->errorjr = *error;
        MON_LOG("cannot create cgroup %s: %s (errno %d)", par->cgroup_path, problem, *error);
        return -1;
    }
    MON_LOG("job will run contained in cgroup %s", par->cgroup_path);
    return 0;
}

void platform_remove_cgroup(proc_execution *pe)
{
    job_cgroup *cg = pe->cgroup;
    if (cg == nullptr)
        return;
    pe->cgroup = nullptr;
    int error = 0;
    if (cgroup_kill(cg, &error) != 0)
        MON_LOG("error %d killing the processes of cgroup %s", error, cg->path);
    if (cgroup_wait_empty(cg->events_fd, 5000) != 1)
        MON_LOG("processes are still left in cgroup %s", cg->path);
    // The job's figures cover every process that ran in the cgroup, also
    // those nobody waited for; only a job that ran has them.
    if (pe->proc.child > 0) {
        int64_t usec = 0;
        if (cgroup_cpu_usec(cg, &usec, &error) == 0)
            pe->stats.cpu_time = usec / 1000;
        else
            MON_LOG("cannot read the CPU time of cgroup %s (errno %d)", cg->path, error);
        long long peak = -1;
        if (cgroup_memory_peak(cg, &peak, &error) != 0)
            MON_LOG("cannot read the peak memory of cgroup %s (errno %d)", cg->path, error);
        else if (peak >= 0)
            pe->stats.mem_usage = static_cast<long>(peak / 1024);  // kilobytes, as ru_maxrss
        if (pe->cgroup_limits != nullptr) {
            cgroup_read_counts(cg, pe->cgroup_limits, &pe->counts);
            MON_LOG("cgroup %s: memory.peak %lld bytes, %lld OOM kills", cg->path, peak, pe->counts.oom_kills);
        }
    }
    cgroup_limits_release(pe->cgroup_limits);
    pe->cgroup_limits = nullptr;
    const char *path = cg->path;
    char enforced = 0;
    if (cgroup_remove(cg, &error, &enforced) != 0)
        MON_LOG("cannot remove cgroup %s (errno %d)", path, error);
    else
        MON_LOG("cgroup %s removed", path);
    if (enforced != 0) {
        MON_LOG("the cgroup's keeper killed the job: %s passed while the monitor did not act",
                enforced == KEEPER_LEASE   ? "the lease"
                : enforced == KEEPER_GRACE ? "the cancel's grace"
                                           : "a cancel");
        // What the monitor would have recorded had it acted in time. A
        // monitor that woke after the keeper had enforced the lease cancels
        // late; the keeper's kill is what ended the job.
        pe->cancelled = 1;
        if (pe->cancel_cause == 0 || (enforced == KEEPER_LEASE && pe->cancel_cause == CANCEL_BY_LEASE))
            pe->cancel_cause = CANCEL_BY_KEEPER;
        pe->cancel_killed = 1;
    }
}

void platform_keep_deadlines(proc_execution *pe, int64_t grace_until, int64_t lease_until)
{
    if (pe->cgroup == nullptr || pe->cgroup->keeper <= 0)
        return;
    int64_t at = 0;
    char why = 0;
    if (grace_until != 0) {
        at = grace_until;
        why = KEEPER_GRACE;
    } else if (lease_until != 0) {
        at = lease_until;
        why = KEEPER_LEASE;
    } else if (pe->cgroup->keeper_why == KEEPER_CANCEL) {
        return;  // a kill under way keeps its deadline
    }
    if (cgroup_keeper_deadline(pe->cgroup, at, why) != 0 && at != pe->cgroup->keeper_deadline)
        MON_LOG("cannot tell the cgroup's keeper the next deadline");
}

void platform_cleanup(proc_execution * /*pe*/) {}

// ---------------------------------------------------------------- exit hooks

namespace {

// Prepares a hook process's environment; the hook inherits the monitor's.
void setup_user_exit_env(zor_mon_user_exits /*which*/) {}

}  // namespace

// Kept uncalled with fill_user_exits: the exit-hook facility.
// cppcheck-suppress unusedFunction
int call_user_exit(proc_params *p, zor_mon_user_exits which)
{
    if (which < 0 || which >= ZOR_MON_NUM_USER_EXITS || p->user_exits[which] == nullptr)
        return -1;
    const char *shell = "/bin/sh";
    char *hook_argv[] = {const_cast<char *>(shell), const_cast<char *>("-c"), p->user_exits[which], nullptr};
    pid_t hook = fork();
    if (hook == -1)
        return -1;
    if (hook == 0) {
        setup_user_exit_env(which);
        execv(shell, hook_argv);
        _exit(255);
    }
    for (;;) {
        int status = 0;
        if (waitpid(hook, &status, WUNTRACED) == -1) {
            int wait_errno = errno;
            if (wait_errno == EINTR)
                continue;
            MON_LOG("Error getting user exit status (%d)", wait_errno);
            return -1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status))
            return 0;
    }
}
