// The run's state: which moves are allowed and what each state means to the
// loop, the status reply and the report. Every change goes through
// run_enter, which keeps proc_running in step with it.
#ifndef RUNWARDEN_MONITOR_RUN_H
#define RUNWARDEN_MONITOR_RUN_H

#include "platform.h"

// Moves the run to `state`: not started to running (the spawn); running to
// grace (a graceful cancel) and back (its SIGKILL); running or grace to
// draining (the loop saw the job's end); running, grace or draining to
// ended (the loop is over). 0, or -1 for any other move, which leaves the
// state as it was.
int run_enter(proc_execution *pe, int state);
// 1 while the job's own process runs (running or in its grace).
int run_job_runs(const proc_execution *pe);
// 1 once a job was spawned, whatever became of it or of the monitor.
int run_was_spawned(const proc_execution *pe);
// Cancels the job, recording the cancel and its cause (`cause`, a
// CANCEL_BY_*, is kept only for the first; 0 keeps the one recorded). With a
// grace (kill_grace_ms) the first cancel while the job runs asks it to end
// and starts the grace until kill_deadline; a cancel in the grace, without a
// grace or after the job's process ended kills at once. 0 when a signal went
// out; -1 with errno in *error when nothing could be signalled (nothing is
// recorded then but the cause).
int run_cancel(proc_execution *pe, int cause, int delivered, int *error);
// The word the status reply gives the state: "running", "grace" or "ended"
// (draining and ended alike: the job's process has ended).
const char *run_state_word(int state);

#endif
