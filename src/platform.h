// The execution record of one run and the platform interface: everything
// that touches the operating system is behind these functions.
#ifndef RUNWARDEN_PLATFORM_H
#define RUNWARDEN_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "io.h"
#include "monitor.h"
#include "unix_common.h"

struct agt_conn;
struct lost_destination;

// One of the job's output destinations, as the report tells it.
struct job_destination {
    const char *stream;   // "output", "error" or "combined"
    const char *kind;     // "file" or "csock"
    const char *target;   // the path or host; not owned
    int port;             // a socket's port, -1 for a file
    int direct;           // the job writes it itself: the monitor counts nothing
    io_buf *bufs[2];      // the job buffers it reads (the second for combined), or null
    long long delivered;  // bytes that reached it
    int given_up;         // 1 once given up after its retries
    int error;            // errno of its last failed write, 0 none
    job_destination *next;
    int closed;                  // 1 once its last operation was disposed of
    struct file_log *log;        // a relayed file destination's log state, or null
    int no_stall;                // "+nostall": the stall limit does not apply to it
    int stalled;                 // 1 once given up for taking nothing within the stall limit
    int bytes_waiting;           // the stall watch's scratch: a buffer holds bytes for it
    int64_t waiting_since;       // monotonic ms since which bytes waited and it took none; 0 none
    long long queued;            // a socket's send queue (bytes the peer's kernel had not
                                 // acknowledged) or what a FIFO's reader left unread, when it
                                 // was closed; not in `delivered`; -1 not measured
    int number;                  // its number in the report, from 1
    int lingering;               // all written, but its queue still drains: the loop waits
    long long linger_queue;      // the queue when last looked at
    int64_t linger_progress_at;  // monotonic ms when that queue last shrank
};
static_assert(std::is_trivial_v<job_destination> && std::is_standard_layout_v<job_destination>);

// The job's outcome.
struct proc_stats {
    int abend;  // 1 when ended by a signal
    union {
        int exit_code;
        int signal;
    } exit_info;
    int64_t elapsed_time;  // start time until the loop sees the end, then seconds
    int64_t cpu_time;      // user + system, milliseconds
    long mem_usage;        // ru_maxrss as the host reports it
};

// What the job's cgroup counted, read after the job when -L set limits on
// it. `read` is 1 once they were read; each count is -1 where the cgroup
// has no such counter (its controller is not enabled).
struct cgroup_counts {
    int read;
    long long oom_kills;           // memory.events oom_kill
    long long memory_max_hits;     // memory.events max
    long long memory_high_hits;    // memory.events high
    long long pids_max_hits;       // pids.events max
    long long cpu_throttled_usec;  // cpu.stat throttled_usec
    long long io_read_bytes;       // io.stat rbytes, every device
    long long io_write_bytes;      // io.stat wbytes, every device
    long long memory_limit;        // memory.max in bytes; -1 also for "max"
};

// The state of one run; cleared by the run sequence, passed by address.
struct proc_execution {
    char *seed;
    proc_stats stats;
    io_buf_list *io_bufs;
    io_buf *job_std_buffers[4];  // 0 input, 1 output, 2 error, 3 combined
    io_op_list *io_ops[4];       // by operation type; [3] unused
    io_op **ops;                 // the loop's working array
    int num_io_ops;
    USERDES user;
    PROCDES proc;
    io_des *job_in;
    io_des *job_out;
    io_des *job_err;
    int proc_running;
    int error;    // last error code, -1 none
    int errorjr;  // its system error value, -1 none
    int privilege_level;
    int assigned_sock_port;
    char assigned_sock_address[1024];
    int accepted_sockets;
    char *job_id;
    char *secret;
    int interactive;
    // Appended state, not part of the documented record:
    struct agt_conn *agt_conns;     // open agent connections, oldest first
    int64_t drain_deadline;         // after a cancelled job ended: monotonic ms
                                    // at which undelivered output is given up; 0 none
    struct lost_destination *lost;  // job destinations given up after their retries
    // Trace allowance of the control channel for peers that have not
    // authenticated (see accept_cb):
    int agt_traced;              // connections traced in full so far
    int agt_untraced;            // further ones not yet counted in the trace
    int64_t agt_untraced_since;  // wall-clock seconds of the first of those
    int64_t agt_count_due;       // monotonic ms from which the next count line
                                 // may be written; 0 before the first
    // A cancel's grace, the lease and the job's containment:
    int kill_grace_ms;                    // -k in ms; 0: a cancel kills at once
    int64_t kill_deadline;                // monotonic ms at which a cancel under way turns
                                          // into SIGKILL; 0 none
    int lease_ms;                         // -K in ms; 0 no lease
    int64_t lease_deadline;               // monotonic ms at which the lease runs out; 0 none
    struct job_cgroup *cgroup;            // the job's cgroup with -G, else null
    struct cgroup_limits *cgroup_limits;  // its counter files with -L, else null
    cgroup_counts counts;                 // what they counted, for the report
    // The report's account of the run:
    int job_pid;            // the job's process id, 0 before the spawn
    int64_t start_wall_ms;  // UTC ms since the epoch at the spawn; 0 none
    int64_t end_wall_ms;    // UTC ms when the job's end was seen; 0 none
    int64_t start_mono_ms;  // the same on the monotonic clock
    int64_t end_mono_ms;
    int cancel_cause;               // CANCEL_BY_*: what asked for the first cancel; 0 none
    int cancel_killed;              // 1 once a cancel had to send SIGKILL
    job_destination *destinations;  // the job's output destinations, in command order
    // Where the run is (RUN_*), moved only by run_enter (monitor_run.h); and
    // whether a cancel went out, which is an outcome and never an error.
    int run_state;
    int cancelled;           // 1 once a cancel signalled the job
    int stall_limit_ms;      // -S in ms; 0: a destination may wait for ever
    int drain_limit_ms;      // -T in ms; 0: relaying goes on until the job's output ends
    int64_t stall_deadline;  // monotonic ms at which the first waiting destination
                             // reaches the stall limit; 0 none
    int drain_cause;         // CUT_BY_*: which limit set drain_deadline
    int relay_cut;           // CUT_BY_*: why the relay ended before the job's output did; 0 it did not
};

// The run's states, in the order a run passes them (a grace may end back in
// running when its SIGKILL goes out).
enum run_state : int {
    RUN_NOT_STARTED = 0,  // no job: before the spawn, or the spawn failed
    RUN_RUNNING = 1,      // the job's own process runs
    RUN_GRACE = 2,        // a cancel asked it to end; SIGKILL at kill_deadline
    RUN_DRAINING = 3,     // its process has ended; its output is still relayed
    RUN_ENDED = 4,        // the loop is over: nothing more is relayed or served
};

// Why the relay was cut, for the report's JOB_RELAY_CUT.
enum : int {
    CUT_BY_CANCEL = 1,       // the drain after a cancelled job's end
    CUT_BY_DRAIN_LIMIT = 2,  // -T after the job's end
};

// What started a cancel, for the report's JOB_CANCEL_CAUSE.
enum : int {
    CANCEL_BY_AGENT = 1,   // the cancel command
    CANCEL_BY_LEASE = 2,   // the lease ran out
    CANCEL_BY_KEEPER = 3,  // the cgroup's keeper, for a deadline the monitor did not act on
};

static_assert(std::is_trivial_v<proc_execution> && std::is_standard_layout_v<proc_execution>);

// Job buffers' size; a build option may change it.
#ifndef RUNWARDEN_STD_BUFFER_SIZE
#define RUNWARDEN_STD_BUFFER_SIZE 65536
#endif
constexpr int JOB_STD_BUFFER_SIZE = RUNWARDEN_STD_BUFFER_SIZE;

// Once a cancelled job has ended, output still undelivered after this many
// milliseconds is given up so the report is not held back.
constexpr int CANCEL_DRAIN_LIMIT_MS = 5000;

// ---------------------------------------------------------------- i18n

// Arranges for the conversion set-up: the locale's character set is taken
// from the environment, and the converter created, when the first text that
// is not plain ASCII needs converting. Always 0.
int platform_i18n_init(const char *nls_path);
// Sets the character-type locale from the environment and creates the UTF-8
// converter now. 0, or -1 (the earlier converter, if any, stays).
int i18n_init(const char *nls_path, const char *local_cs);
// Converts input_len bytes (-1: the whole string) into output_buf, which has
// output_len bytes. Plain ASCII is copied as it stands. A valid UTF-8 text
// that the locale's character set cannot hold, or any text when no converter
// can be set up, is passed as the bytes given. 0 with a terminated string;
// -1 when the input is not valid UTF-8 or the result does not fit (the
// output is then not a string and must not be used).
int i18n_utf8_to_local(char *input_buf, int input_len, char *output_buf, int output_len);
// A new heap string with the entry converted, or null when it cannot be
// converted (or memory ran out).
char *platform_make_envvar(char *var);

// ---------------------------------------------------------------- files and pipes

enum access_intent : int { READ_ONLY = 0, WRITE_ONLY = 1 };

int unix_set_inheritable(int fd, int inherit, int *error);
// Moves fd off 0..2 (closing the original); the descriptor, or -1.
int dup_no_std(int fd);
// What opening a file with the monitor's own rights found.
struct own_file_outcome {
    int created;          // 1 when this open created the file
    const char *refused;  // why the file was refused (static text), or null
};

// Opens a monitor-owned stream (trace, diagnostic, echo or exit property
// file) with the monitor's own rights: created with `mode` less the umask,
// truncated, numbered 3 or higher, close-on-exec; fmode is the stdio mode
// ("w+" or "wb"). In a directory that others may write, a symbolic link
// (ELOOP), a file of another owner, anything but a regular file and a file
// with several links (EPERM) are refused. An existing regular file of the
// monitor's own is narrowed to `mode`. Null with errno set; `outcome` may be
// null.
FILE *platform_open_stream(const char *path, const char *fmode, int mode, own_file_outcome *outcome);
// Removes the file at path when it is still the file open on stream (for a
// file this run created and must not leave behind). 0 / -1 with errno.
int platform_remove_stream_file(const char *path, FILE *stream);
// 1 when the stream's descriptor is open (a monitor may be started with its
// standard descriptors closed, and a trace must not land on whatever later
// takes the number).
int platform_stream_is_open(FILE *stream);
// 1 when standard input is a terminal (a person typing the command stream).
int platform_stdin_is_terminal();
// Blocks SIGPIPE from the start: a trace or notification written to a pipe
// whose reader has gone then fails with EPIPE instead of ending the monitor
// before it could write its report. The job starts with an empty mask.
void platform_block_broken_pipe_signal();

// Opens a file redirection target. writable: created when missing (0600
// less the umask) and written in append mode; append clear truncates.
// own_rights: the monitor opens it with its own rights, by the rules of
// platform_open_stream; otherwise the kernel checks the caller's rights.
// A FIFO is opened without waiting: for writing it fails with ENXIO when no
// process reads it (and stays non-blocking), for reading it fails with ENXIO
// when no process opens it for writing within FIFO_OPEN_WAIT_S.
int platform_open_file(char *path, int writable, int append, int asynch, int own_rights, io_des *file, int *error);
constexpr int FIFO_OPEN_WAIT_S = 10;
// 1 when descriptor number is open in this process.
int platform_descriptor_is_open(int number);
// A record for an inherited descriptor (fd,N). for_job: a copy of the same
// open file, which the job uses as it is. Otherwise a destination of the
// monitor's buffers, written without ever blocking the loop and without
// touching the file status flags the starter shares: a socket is written
// with MSG_DONTWAIT, a regular file as it is, and anything else (a pipe, a
// FIFO, a terminal) through an opening of its own made non-blocking; where
// that cannot be made, a pipe takes at most PIPE_BUF bytes once writable.
// 0, or -1 with errno in *error.
int platform_open_descriptor(int number, int for_job, io_des *des, int *error);
int platform_open_pipe(io_des *read, io_des *write, int asynch_write, char *seed, int *error);
// A pipe in packet mode: every write of up to platform_pipe_atomic_size()
// bytes is read back whole by one read that has that much room, never joined
// to the next. Falls back to a plain pipe where the kernel has no packet mode.
// 0, or -1 with errno in *error.
int platform_open_packet_pipe(io_des *read, io_des *write, int *error);
// The largest write a pipe keeps whole (PIPE_BUF).
int platform_pipe_atomic_size();
void platform_close_des(io_des *des);
int platform_clone_descriptor(io_des *tgt, io_des *src, int *error);
int platform_pipe_io(PIPEDES *io_pipe, char *buf, unsigned bytes_avail, unsigned *bytes_processed, access_intent access,
                     int *error);
void platform_close_pipe(PIPEDES *pipe_in, PIPEDES *pipe_out);
int platform_duplicate_filedes(FILEDES *dest_des, FILEDES *source_des, int *error);
int platform_chdir(const char *dir, int *error);
int platform_chdir_home(proc_execution *pe, int *error);
int platform_socket_init(int *error);

// File destinations kept as logs (src/unix/unix_file_log.cpp).
// Writes up to `size` bytes to the descriptor: a regular file all of them
// (looping on short writes), anything else what one write takes. The bytes
// written (0 only for size 0), or -1 with errno in *error (ENOSPC for a write
// that made no progress).
int platform_write_des(io_des *des, const char *data, int size, int *error);
// The size of the regular file open on des, -1 for anything else.
long long platform_des_size(io_des *des);
// Starts the opener: a process that keeps the monitor's identity after the
// switch to the job user, in a session of its own with every signal
// blocked, and renames and opens `paths` (and only those, by their number)
// for the monitor, as platform_open_file does with the monitor's rights;
// relative paths are taken from the directory the monitor stands in now. It
// ends when the monitor does. 1 started; 0 not needed (the monitor is no
// superuser, so its rights do not change); -1 with errno in *error.
int platform_start_file_opener(const char *const *paths, int count, int *error);
// Shifts path.(keep-1) to path.keep ... path to path.1 (missing ones are
// skipped), so path is free for a new file and at most keep old ones stay;
// through the opener when `opener` (its number there) is not -1. 0, or -1
// with errno in *error (the rename of path itself failed).
int platform_rotate_file(const char *path, int keep, int opener, int *error);
// Opens path again as platform_open_file did for des (same rights and
// checks, created when missing, appended to; through the opener when
// `opener` is not -1) and puts the new file on des's descriptor number in
// place of the old one. 0, or -1 with errno in *error and des unchanged.
int platform_reopen_file(io_des *des, const char *path, int own_rights, int opener, int *error);
// What the job uses now: CPU time (user and system, ms), resident memory
// and the largest seen (KiB); from its cgroup with -G, else from the
// processes of its process group. Each is -1 where it cannot be told.
void platform_job_usage(const proc_execution *pe, long long *cpu_ms, long long *memory_kb, long long *peak_kb);
// The path of the job's cgroup (-G), or null.
const char *platform_cgroup_path(const proc_execution *pe);

// ---------------------------------------------------------------- sockets

int platform_get_bound_socket(int min_port, int max_port, int *assigned_port, char *assigned_address, int asynch,
                              io_des *sock, int *error);
// Connects to host and port; a peer that does not answer within
// CONNECT_WAIT_S fails the connection with ETIMEDOUT.
int platform_get_connected_socket(char *hostname, int port, int asynch, io_des *des, int *error);
constexpr int CONNECT_WAIT_S = 10;

// ---------------------------------------------------------------- event loop

// The termination rule, defined in monitor_fd and asked by every pass
// before it waits: 1 while the job runs, a job standard buffer is active or
// a destination's queue still drains (platform_destinations_linger).
int fd_need_to_wait(proc_execution *pe);

// What the neutral loop (fd_loop_pass) hands one pass.
struct io_pass {
    int64_t deadline;  // the run's next deadline, monotonic ms (0 none): the wait
                       // returns by then
    // Called once, by the pass that confirmed the job's end (its control pipe
    // closed, the end's clocks recorded), before that pass serves any
    // operation; null: nothing more happens at the end.
    void (*job_ended)(proc_execution *pe);
};

// One pass: removes the completed operations, waits on every operation that
// can move data and on the control pipe, no longer than pass->deadline (and
// LINGER_POLL_MS while a destination lingers), and serves those that are
// ready. Its one call into the neutral loop is the termination rule
// (fd_need_to_wait), asked before it waits; everything else it needs is data
// the neutral code set: io_op's paused, quiet_trace and relay_rounds,
// io_des's filter, and pass. 0 call again, 1 finished, -1 failed (pe->error
// recorded).
int platform_do_io(proc_execution *pe, const io_pass *pass, int *error);

// ---------------------------------------------------------------- the ledger's counts

// Bytes waiting to be read in a pipe the monitor reads (the job's output
// still in it); 0 when the descriptor is no pipe or cannot tell.
long long platform_queued_input(const io_des *des);
// For a socket or FIFO destination that is about to be closed, or whose
// relay has ended: takes what is still queued (bytes the peer's kernel has
// not acknowledged, or the FIFO's reader has not read) out of its delivered
// count and records it as queued. Nothing for other descriptors, or when
// done before.
void platform_settle_socket(io_des *des);
// Asked of a socket or FIFO destination that has written everything its
// stream carried: 1 while what it wrote is still queued and the queue has
// shrunk within the last second (the loop then waits for it, watching it
// like a destination with bytes waiting), 0 once it may be closed.
int platform_destination_lingers(io_des *des);
// 1 while a destination has written everything but its queue still drains
// (platform_destination_lingers said so when last asked): the loop goes on
// for it, and since such a queue has no event of its own, the pass looks at
// it again every LINGER_POLL_MS.
int platform_destinations_linger(const proc_execution *pe);
constexpr int LINGER_POLL_MS = 10;
// Names in `text` (at most `size` bytes, terminated) the processes that hold
// the writing end of the pipe whose reading end is `des`, as "pid 123
// (name)" separated by ", ". The number found, -1 when it cannot be told.
int platform_pipe_holders(const io_des *des, char *text, size_t size);

// ---------------------------------------------------------------- processes

int platform_become_user(proc_params *par, proc_execution *pe, int *error);
int platform_spawn_process(proc_params *par, proc_execution *pe, int *error);
int platform_wait_process(proc_execution *pe, int *error);
// A cancel's signals (run_cancel decides which): graceful, SIGTERM to the
// job's process (when it left its group), its process group and every
// process of its cgroup (with grace_signal 0 nothing is sent: the job has
// had it, and they are only looked for); otherwise SIGKILL to all of them.
// The cgroup's keeper is told first to kill at kill_at (monotonic ms)
// should the monitor not. Records nothing. 0, or -1 with errno in *error
// when nothing could be signalled (or no job was started).
int platform_kill_process(proc_execution *pe, int graceful, int grace_signal, int64_t kill_at, int *error);
// Delivers signal `sig` to the job as it is, without cancelling it: to every
// process of its cgroup with -G, else to its process group (and to its own
// process when it has left that group). 0, or -1 with errno in *error:
// EINVAL when `sig` is not a signal of this system, ESRCH when nothing
// could be signalled (or no job was started). pe->error is not touched.
int platform_signal_job(proc_execution *pe, int sig, int *error);
// Once the job's own process has ended: kills every process left in its
// cgroup (with -G), so that no descendant outlives the job and the output
// pipes reach end of file.
void platform_kill_descendants(proc_execution *pe);
// After the loop, while a cancel's grace still runs: SIGKILL to what is left
// of the job's process group (and cgroup), which the report must not outlive.
void platform_end_grace(proc_execution *pe);
// SIGKILL to the job's own process, its process group and its cgroup, at
// once and recording nothing (not a cancel).
void platform_kill_job_now(proc_execution *pe);
// Creates the job's cgroup (par->cgroup_path) before the identity switch:
// its parent must be a cgroup v2 directory and the path must not exist.
// Nothing happens without -G. 0, or -1 with ZOR_MON_CREATE_PROCESS_ERR and
// errno recorded and in *error.
int platform_create_cgroup(proc_params *par, proc_execution *pe, int *error);
// Sets the -L limits on the job's cgroup, before the job enters it, and
// opens the counters the report reads. Nothing happens without -L. -L
// without -G, a setting monitor_check_cgroup_limit refuses and a value the
// kernel refuses record ZOR_MON_BAD_ARGS; a controller the parent does not
// enable and the monitor cannot, or another failed step,
// ZOR_MON_CREATE_PROCESS_ERR; each with the errno, traced naming the cause.
// 0, or -1 with the errno in *error.
int platform_limit_cgroup(proc_params *par, proc_execution *pe, int *error);
// After the wait, before the report: takes the cgroup's CPU time and peak
// memory into the statistics, kills what is left, waits (bounded) until it is
// empty and removes it. Traces what fails; the report is written anyway.
void platform_remove_cgroup(proc_execution *pe);
// With -G: tells the cgroup's keeper the run's next deadline, which it
// enforces itself when the monitor does not: the end of a grace under way
// (`grace_until`), else the lease's (`lease_until`); monotonic ms, 0 none.
// Called by every pass of the loop.
void platform_keep_deadlines(proc_execution *pe, int64_t grace_until, int64_t lease_until);
// 1 when the job's child has really ended (it is left for the wait to reap),
// 0 while it still runs. Guards against stray SIGCHLDs.
int platform_job_has_ended(proc_execution *pe);
// Marks the control pipe closed for the SIGCHLD handler before the loop
// closes it, so the handler never writes into a reused descriptor number.
void platform_forget_ctrl_pipe();
void platform_cleanup(proc_execution *pe);
int call_user_exit(proc_params *p, zor_mon_user_exits which);
// The monitor's own process id and its start time in clock ticks after the
// boot (0 where the system does not tell), which tells it from a later
// process given the same id.
void platform_own_process(long *pid, unsigned long long *start_ticks);

// Current monotonic time in milliseconds.
int64_t platform_now_ms();
// Current UTC time in milliseconds since the epoch.
int64_t platform_wall_ms();
// `seconds` since the epoch in local time as the trace shows times ("Jan 04,
// 2027 06:22:38 AM"), into `text` of `size` bytes; empty when it cannot be
// told.
void platform_local_time_text(int64_t seconds, char *text, size_t size);

// ---------------------------------------------------------------- report and command stream

// Blocks SIGXFSZ: a write beyond the file-size limit then fails with EFBIG
// instead of ending the monitor before it could write its report. The job
// starts with an empty mask.
void platform_block_file_size_signal();
// Raises the soft file-size limit to the hard one, which the job (running as
// the monitor's user) may have lowered, and blocks SIGXFSZ. 0, or -1 with
// errno in *error.
int platform_raise_file_size_limit(int *error);
// Writes `size` bytes at `offset` of the stream's file, bypassing the
// stream's buffer (which must hold no unwritten data), looping on short
// writes while they make progress; on a file without positions (a FIFO) the
// bytes are written where the file stands. *written receives the bytes
// written. 0 when all were written, -1 with errno in *error (ENOSPC for a
// write that made no progress without naming an error).
int platform_stream_write_at(FILE *stream, long long offset, const char *data, size_t size, size_t *written,
                             int *error);
// Commits the stream's file to its storage (a file kind that has none, as a
// FIFO or a terminal, succeeds). 0, or -1 with errno in *error.
int platform_stream_sync(FILE *stream, int *error);
// 1 when the stream's descriptor is a regular file, which may be read in
// blocks and repositioned; 0 otherwise (pipe, terminal, socket, a stream
// without a descriptor).
int platform_stream_is_regular_file(FILE *stream);
// 1 when the stream writes to the null device, where nothing is kept.
int platform_stream_is_null_device(FILE *stream);
// Copies up to `size` bytes waiting in the stream's pipe into buf without
// taking them from the pipe, waiting for the first byte. The bytes copied,
// 0 at end of file, -1 with errno in *error, or PEEK_UNSUPPORTED when the
// descriptor is not a pipe or the system cannot look into one.
constexpr long PEEK_UNSUPPORTED = -2;
long platform_stream_peek(FILE *stream, char *buf, size_t size, int *error);
// Reads up to `size` bytes from the stream's descriptor, bypassing the
// stream's buffer (which must hold no read-ahead). The bytes read, 0 at end
// of file, or -1 with errno in *error.
long platform_stream_read_block(FILE *stream, char *buf, size_t size, int *error);
// Moves the stream's descriptor back by `bytes` from where it stands, so
// that bytes read ahead are read again by the next reader. 0, or -1 with
// errno in *error.
int platform_stream_unread(FILE *stream, size_t bytes, int *error);

#endif
