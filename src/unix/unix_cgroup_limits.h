// Limits on the job's cgroup (-L FILE=VALUE) and the counters that tell
// afterwards whether the job ran into them. Everything here is done with the
// monitor's own rights, before the identity switch: the control files belong
// to the monitor's user, and the job's user must not reach them.
#ifndef RUNWARDEN_UNIX_CGROUP_LIMITS_H
#define RUNWARDEN_UNIX_CGROUP_LIMITS_H

#include "unix_cgroup.h"

struct cgroup_counts;

// The counter files of the job's cgroup, opened when the limits were set;
// -1 where the cgroup has no such file (its controller is off).
struct cgroup_limits {
    int memory_events_fd;  // memory.events
    int pids_events_fd;    // pids.events
    int io_stat_fd;        // io.stat
    int memory_max_fd;     // memory.max
};

// What a failed cgroup_apply_limits found.
struct cgroup_limits_failure {
    int refused;             // 1: the kernel refused the value itself (else a set-up step failed)
    int error;               // errno
    const char *setting;     // the -L argument concerned, or null
    const char *controller;  // the controller that could not be enabled, or null
    const char *step;        // what failed, a short static text
};

// Writes each "FILE=VALUE" of `settings` (already checked by
// monitor_check_cgroup_limit) into the cgroup's control file FILE, in the
// order given, after enabling in the parent's cgroup.subtree_control every
// controller the files belong to that it does not enable yet (each one
// enabled is passed to `enabled`, for the trace). Opens the counter files.
// 0 with the record in *out; -1 with *failure filled (nothing to release).
int cgroup_apply_limits(job_cgroup *cg, char **settings, int num, void (*enabled)(const char *controller),
                        cgroup_limits **out, cgroup_limits_failure *failure);

// Reads the counters (and the CPU time throttled, from the cgroup's
// cpu.stat) into *counts; a counter that cannot be read stays -1. Call
// before the cgroup is removed.
void cgroup_read_counts(job_cgroup *cg, const cgroup_limits *limits, cgroup_counts *counts);

// Closes the counter files and frees the record.
void cgroup_limits_release(cgroup_limits *limits);

#endif
