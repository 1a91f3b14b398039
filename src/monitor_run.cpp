// The run's state and its moves.
#include "monitor_run.h"

namespace {

constexpr char module_path[] = "src/monitor_run.cpp";

bool allowed(int from, int to)
{
    switch (to) {
    case RUN_RUNNING:
        return from == RUN_NOT_STARTED || from == RUN_GRACE;
    case RUN_GRACE:
        return from == RUN_RUNNING;
    case RUN_DRAINING:
        return from == RUN_RUNNING || from == RUN_GRACE;
    case RUN_ENDED:
        return from == RUN_RUNNING || from == RUN_GRACE || from == RUN_DRAINING;
    default:
        return false;
    }
}

const char *const names[] = {"not started", "running", "grace", "draining", "ended"};

}  // namespace

int run_enter(proc_execution *pe, int state)
{
    int from = pe->run_state;
    if (!allowed(from, state)) {
        MON_DEBUG("run state stays %s: no move to state %d", from >= 0 && from <= RUN_ENDED ? names[from] : "?", state);
        return -1;
    }
    pe->run_state = state;
    pe->proc_running = run_job_runs(pe);
    MON_DEBUG("run state %s -> %s", names[from], names[state]);
    return 0;
}

int run_job_runs(const proc_execution *pe)
{
    return pe->run_state == RUN_RUNNING || pe->run_state == RUN_GRACE ? 1 : 0;
}

int run_was_spawned(const proc_execution *pe)
{
    return pe->run_state != RUN_NOT_STARTED ? 1 : 0;
}

int run_cancel(proc_execution *pe, int cause, int delivered, int *error)
{
    if (pe->cancel_cause == 0)
        pe->cancel_cause = cause;
    // A grace applies to the first cancel while the job's own process runs;
    // a cancel during the grace, or after the job's end, kills at once.
    int graceful = pe->kill_grace_ms > 0 && pe->run_state == RUN_RUNNING ? 1 : 0;
    // The job is killed at the grace's end, or now; the keeper holds the
    // monitor to that instant.
    int64_t kill_at = platform_now_ms() + (graceful ? pe->kill_grace_ms : 0);
    // A grace whose SIGTERM the job has had already starts without another:
    // a job's clean-up must not be interrupted by a second one.
    int grace_signal = graceful && delivered ? 0 : 1;
    if (platform_kill_process(pe, graceful, grace_signal, kill_at, error) != 0)
        return -1;
    pe->cancelled = 1;
    // Only a kill that found the job's own process running was needed.
    if (!graceful && run_job_runs(pe))
        pe->cancel_killed = 1;
    if (graceful) {
        pe->kill_deadline = kill_at;
        run_enter(pe, RUN_GRACE);
    } else {
        pe->kill_deadline = 0;
        if (pe->run_state == RUN_GRACE)
            run_enter(pe, RUN_RUNNING);
    }
    return 0;
}

const char *run_state_word(int state)
{
    switch (state) {
    case RUN_RUNNING:
        return "running";
    case RUN_GRACE:
        return "grace";
    default:
        return "ended";
    }
}
