// The job's cgroup (cgroup v2): created before the identity switch, with
// every file the monitor needs opened then, since after the switch the job
// user's rights would not reach them. A keeper process, started at the
// creation and keeping the monitor's own identity, removes the directory:
// on request after the job, or by itself once the monitor has gone.
#ifndef RUNWARDEN_UNIX_CGROUP_H
#define RUNWARDEN_UNIX_CGROUP_H

#include <sys/types.h>

#include <cstdint>

// The keeper's process name (its /proc comm): an agent's clean-up leaves a
// process of that name alone and lets it end the job's cgroup.
constexpr char KEEPER_NAME[] = "runwarden-keep";

// Closes fd when open and marks it closed (-1).
void cgroup_close_fd(int &fd);

// Opens `name` in dir with `flags`, never through a link, numbered 3 or
// higher, close-on-exec. The descriptor, or -1 with errno set.
int cgroup_open_at(int dir, const char *name, int flags);

// Writes a control text ("1", "+memory", a limit) to a cgroup file in one
// call. 0, or -1 with errno set (EIO for a short write).
int cgroup_write_control(int fd, const char *text);

// Reads a small cgroup file from its start into buf (terminated), leaving
// the descriptor's position alone. The bytes read, or -1 with errno set.
// Async-signal-safe.
ssize_t cgroup_read_text(int fd, char *buf, size_t size);

// The decimal number at text (digits only, saturating), or -1 when there
// is none ("max"). Async-signal-safe.
long long cgroup_number(const char *text);

// The number of the "key value" line of a flat-keyed file's text, or -1
// when the key is missing. Async-signal-safe.
long long cgroup_keyed_value(const char *text, const char *key);

// Every descriptor is numbered 3 or higher and close-on-exec; -1 is closed.
struct job_cgroup {
    char *path;               // as the command gave it
    int procs_fd;             // cgroup.procs: entering the job, listing its processes
    int kill_fd;              // cgroup.kill
    int freeze_fd;            // cgroup.freeze
    int events_fd;            // cgroup.events: populated, frozen
    int cpu_fd;               // cpu.stat
    int memory_peak_fd;       // memory.peak, -1 where the memory controller is off
    pid_t keeper;             // the process that removes the directory
    int keeper_request;       // write end of its request pipe
    int keeper_reply;         // read end of its reply pipe
    int64_t keeper_deadline;  // the deadline the keeper was last told, 0 none
    char keeper_why;          // and what it is
};

// What a deadline told to the keeper is (cgroup_keeper_deadline).
constexpr char KEEPER_LEASE = 'l';   // the lease runs out
constexpr char KEEPER_GRACE = 'g';   // a cancel's grace ends
constexpr char KEEPER_CANCEL = 'c';  // a cancel that kills at once is under way

// How long after a deadline the keeper leaves the monitor to act.
constexpr int KEEPER_BOUND_MS = 1000;

// The job user as the parent check sees it: a cgroup directory or
// cgroup.procs this user may write would let the job move itself out.
struct cgroup_job_user {
    uid_t uid;
    gid_t gid;
    const gid_t *groups;  // supplementary groups
    int group_count;
};

// Creates the directory `path` (its parent must be on a cgroup v2 file
// system; `path` must not exist), opens its files and starts the keeper.
// The path is resolved from / one directory at a time without following a
// link, and holds no "." or ".." component. With `user` (null: no check, a
// root job could leave any cgroup), neither the parent nor any ancestor on
// the cgroup file system, nor their cgroup.procs, may be writable by that
// user (EPERM).
// 0 with the record in *out; -1 with errno in *error and *problem naming the
// step, nothing left behind. The keeper writes what it does itself into
// `trace_fd` (-1: nowhere).
int cgroup_create(const char *path, job_cgroup **out, int *error, const char **problem, int trace_fd,
                  const cgroup_job_user *user);

// Tells the keeper the monotonic time `at_ms` by which the job must be gone
// (0: none) and why. Once it has passed by KEEPER_BOUND_MS with processes
// still in the cgroup, the keeper kills them and sends SIGCONT to the
// monitor. Never blocks. 0, or -1 when the keeper cannot be told.
int cgroup_keeper_deadline(job_cgroup *cg, int64_t at_ms, char why);

// Moves process `pid` into the cgroup. 0, or -1 with errno in *error.
int cgroup_enter(job_cgroup *cg, pid_t pid, int *error);

// Sends `sig` to every process of the cgroup, frozen meanwhile so that none
// forks past the listing (the freeze is waited for a bounded time). The
// number of processes signalled, or -1 with errno in *error.
int cgroup_signal_each(job_cgroup *cg, int sig, int *error);

// SIGKILL to every process of the cgroup at once. 0, or -1 with errno.
int cgroup_kill(job_cgroup *cg, int *error);

// Waits up to timeout_ms until no process is left in the cgroup. 1 empty,
// 0 still populated at the timeout, -1 when its state cannot be read.
// Async-signal-safe.
int cgroup_wait_empty(int events_fd, int timeout_ms);

// CPU time of every process that ran in the cgroup, in microseconds, and its
// peak memory in bytes (-1 without memory.peak). 0, or -1 with errno.
int cgroup_cpu_usec(job_cgroup *cg, int64_t *usec, int *error);
int cgroup_memory_peak(job_cgroup *cg, long long *bytes, int *error);

// Has the keeper kill what is left, wait until the cgroup is empty and
// remove the directory; waits for its answer (bounded) and reaps it. The
// record's descriptors are closed and the record freed whatever the outcome.
// 0, or -1 with errno in *error (EBUSY: not empty in time; ETIMEDOUT: no answer).
// *enforced: the deadline the keeper had to enforce itself, 0 none.
int cgroup_remove(job_cgroup *cg, int *error, char *enforced);

#endif
