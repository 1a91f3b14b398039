// Job I/O wiring, the loop driver and its notifications, and the agent
// control channel.
#ifndef RUNWARDEN_MONITOR_FD_H
#define RUNWARDEN_MONITOR_FD_H

#include "platform.h"

// One agent connection on the control socket.
struct agt_conn {
    int authenticated;
    io_op *write_op;
    int write_id_on_write_buffer;
    int read_id_on_read_buffer;
    proc_execution *pe;
    char *cmd;  // command being received; its storage is kept between commands
    int cmd_len;
    // Appended: what closing the connection must release.
    io_op *read_op;
    agt_conn *next;  // pe->agt_conns, oldest first
    int untraced;    // accepted beyond the trace allowance, not authenticated yet
                     // (read_op->paused: a ping in cmd waits for room for its reply,
                     // the commands after it stay in the read buffer and reading stops)
    int cmd_size;    // bytes allocated at cmd
};

// A job destination given up after its retries (a full disk, a peer gone):
// what it missed is told once the loop has ended.
struct lost_destination {
    const char *name;     // the redirection's target, else its description
    io_buf *buf;          // the job buffer it was reading
    long long delivered;  // bytes of buf that reached it
    int failures;
    lost_destination *next;
    int stalled;                   // given up by the stall limit, not by failures
    job_destination *destination;  // the report's record, or null
};

// ---------------------------------------------------------------- allocators

io_op *add_io_op(proc_execution *pe, int *error);
io_des *add_io_des(proc_execution *pe, int *error);
io_buf *add_io_buf(proc_execution *pe, char *description, int size, int *error);
io_buf *add_job_io_buf(proc_execution *pe, int buf_binding, char *description, int size, int *error);

// ---------------------------------------------------------------- loop

// fd_need_to_wait, the termination rule, is declared in platform.h: the
// platform's pass asks it.
int read_write_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op);
// One pass of the loop: acts on the deadlines that have passed (SIGKILL at
// the end of a grace, a cancel when the lease ran out while the job runs,
// the stall limit, the keeper told), cuts the relay at the drain deadline,
// then runs the platform's pass (platform_do_io), which waits no longer than
// the run's next deadline and reports the job's end (the run moves to
// draining, the drain limits start, the job's descendants are killed)
// before it serves any operation. 0 call again, 1 finished, -1 failed
// (pe->error recorded).
int fd_loop_pass(proc_execution *pe, int *error);
// Runs the passes until the loop ends, then kills what is left of a job
// whose cancel's grace still runs.
int fd_thread(proc_execution *pe, int *error);
void fd_notify_job(proc_execution *pe);

// ---------------------------------------------------------------- the ledger (monitor_ledger.cpp)

// Gives up the job destination of write operation `op` (the caller completes
// it): after its retries, or (`stalled`) for taking nothing within -S.
void fd_lose_destination(io_op *op, int stalled);
// Every pass: notes since when each destination has bytes waiting for it
// and takes none, gives up those past the stall limit, and sets
// pe->stall_deadline to the next moment one reaches it.
void fd_watch_destinations(proc_execution *pe);
// The job's own process has ended: the drain limits start (-T, and the
// drain after a cancel).
void fd_job_ended(proc_execution *pe);
// The relay ends no later than `ms` from now; `cause` (CUT_BY_*) is recorded
// should it be cut then.
void fd_limit_drain(proc_execution *pe, int ms, int cause);
// The drain deadline has passed: counts what the job's pipes still hold as
// cut from their streams and names the processes holding them. At the drain
// limit (-T) the pipes are no longer read and what was read is still
// delivered: 0, the loop goes on. After a cancel the sockets are settled as
// they stand: 1, the loop ends.
int fd_cut_relay(proc_execution *pe);
// After the loop: settles the socket and FIFO destinations still open (what
// is still queued there is not delivered).
void fd_settle_destinations(proc_execution *pe);
// The destination that has waited longest with bytes for it and taken none,
// for at least `at_least_ms`; null when none has. *waited_ms receives how long.
const job_destination *fd_longest_waiting(const proc_execution *pe, int64_t at_least_ms, int64_t *waited_ms);
void fd_notify_termination(const char *notify_msg);

// ---------------------------------------------------------------- wiring

int fd_need_io_filtering(proc_params *par);
int fd_bind_descriptor(proc_execution *pe, io_des *des, int binding, int fills_buffer, int *error);
int fd_open_redirection(redir *r, io_des *des, char *description, int asynch, int *error);
int fd_init_io(proc_params *par, proc_execution *pe, int *error);
int fd_open_user(proc_params *par, proc_execution *pe, int *error);

// ---------------------------------------------------------------- file destinations as logs

// One stream's state in a log: the partial line it holds back.
struct file_log_stream {
    const io_buf *buf;  // the job buffer it reads, null while unused
    const char *tag;    // "stdout" or "stderr"
    char *held;         // FILE_LOG_LINE_HOLD bytes: a line waiting for its newline
    int held_len;
};

// A relayed file destination: opened again by `path` on a reopen, and, with
// -F format=cri or max=, written line by line through `stage`.
struct file_log {
    io_des *des;       // null once the destination's descriptor was released
    const char *path;  // as the redirection gave it
    int own_rights;    // opened with the monitor's own rights (upper-case option)
    int by_path;       // may be opened again by its path (not a relative upper-case one,
                       // unless the opener does it)
    int opener;        // its number with the opener of the monitor's files, -1 none
    int transform;     // lines pass through stage (cri, or rotation)
    int format;        // FILE_LOG_CRI, else raw
    long long max;     // rotate before the file passes this size; 0 never
    int keep;
    long long size;  // bytes in the file now (regular files)
    long long rotations;
    file_log_stream streams[2];
    char *stage;  // formatted bytes on their way to the file
    int stage_len;
    int stage_done;            // of them already written
    const io_op *stage_owner;  // the operation whose bytes the stage holds
    int stage_raw;             // bytes of its buffer they stand for
};

// The longest line a log holds back for its newline; a longer one is
// written in parts of this size (marked P in cri).
constexpr int FILE_LOG_LINE_HOLD = 65536;

// Makes the log record of a relayed file destination. 0, or -1 without memory.
int fd_log_attach(proc_params *par, io_des *des, const redir *r, job_destination *d);
// The transfer of a write operation on a log that transforms: formats what
// the buffer holds at `at` (`bytes`), rotates where needed and writes.
// The bytes of the buffer consumed (> 0), 0 when nothing could go out now,
// -1 with errno in *error (the bytes stay, formatted, for the next try).
int fd_log_write(io_op *op, const char *at, int bytes, int *error);
// The operation's stream has ended: writes the partial line it held back.
void fd_log_finish(io_op *op);
// After the loop: the lines still held back for streams that never ended
// (a descendant kept the output open past a cancel's drain) are written to
// regular files, and taken out of the ledger of any other destination.
void fd_log_end(proc_execution *pe);
// Bytes of the operation's buffer consumed but held back (not yet written).
int fd_log_held(const io_op *op);
// The operation is given up: what its stage held for it is dropped, so the
// descriptor's other stream no longer waits for it.
void fd_log_drop(const io_op *op);
// Before the switch to the job user: starts the opener that rotates and
// opens again, with the monitor's own rights, the files opened with them.
// Without it (the monitor is no superuser, or it cannot start) they are
// opened again with the rights the monitor has then.
void fd_log_start_opener(proc_execution *pe);
// Opens every file destination that is still written again by its path.
// The counts of those reopened and of those that could not be.
void fd_log_reopen(proc_execution *pe, int *reopened, int *failed);

// ---------------------------------------------------------------- control channel

// The accept operation's callback. IO_CB_EXHAUSTED (no descriptor for a new
// connection): 0 when the oldest unauthenticated connection was closed to
// make room, 1 when there was none to close.
int accept_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op);
// Callbacks of a connection's read and write operations (parameter: the
// agt_conn). A ping whose reply finds the write buffer full holds the
// connection's commands and pauses its read operation (the loop does not
// wait on it); the write callback resumes them once it drained. A closed
// connection's operations are marked quiet_trace when its lines were held
// back, so the loop holds back the trace of their removal too.
int sock_read_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op);
int sock_write_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op);

#endif
