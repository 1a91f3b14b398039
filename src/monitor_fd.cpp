// Allocators, the loop driver, its termination rule and notifications. The
// job's I/O wiring is in monitor_fd_wiring.cpp, the agent control channel's
// connections in monitor_fd_agent.cpp and its rules in monitor_fd_control.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "monitor_fd.h"
#include "monitor_fd_internal.h"
#include "monitor_run.h"

namespace {

constexpr char module_path[] = "src/monitor_fd.cpp";

const char *kind_of(const io_op *op)
{
    return op->type == IO_OP_READ ? "read" : "write";
}

// The name by which messages call a destination: its path, "host:port", or
// its description; on the heap when formatted (null without memory).
const char *destination_name(const io_des *des)
{
    if (des->target == nullptr)
        return name_of(des->description);
    if (des->target_port < 0)
        return des->target;
    int n = snprintf(nullptr, 0, "%s:%d", des->target, des->target_port);
    char *text = n < 0 ? nullptr : static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (text != nullptr)
        snprintf(text, static_cast<size_t>(n) + 1, "%s:%d", des->target, des->target_port);
    return text != nullptr ? text : des->target;
}

// Closes and frees a descriptor record that no operation took over; used on

}  // namespace

// ================================================================ allocators

io_op *add_io_op(proc_execution * /*pe*/, int * /*error*/)
{
    return static_cast<io_op *>(calloc(1, sizeof(io_op)));
}

io_des *add_io_des(proc_execution * /*pe*/, int * /*error*/)
{
    return static_cast<io_des *>(calloc(1, sizeof(io_des)));
}

io_buf *add_io_buf(proc_execution *pe, char *description, int size, int *error)
{
    io_buf *buf = static_cast<io_buf *>(calloc(1, sizeof(io_buf)));
    if (buf == nullptr) {
        *error = ENOMEM;
        return nullptr;
    }
    MON_LOG("initializing buffer '%s'", name_of(description));
    if (io_buf_init(buf, description, size, error) != 0) {
        MON_LOG("Error creating buffer for %s redirection, error is %d", name_of(description), *error);
        free(buf);
        return nullptr;
    }
    MON_LOG("adding buffer '%s' to list", name_of(buf->description));
    if (io_buf_list_add(&pe->io_bufs, buf) == nullptr) {
        *error = ENOMEM;
        free(buf->data);
        free(buf);
        return nullptr;
    }
    return buf;
}

io_buf *add_job_io_buf(proc_execution *pe, int buf_binding, char *description, int size, int *error)
{
    io_buf *buf = add_io_buf(pe, description, size, error);
    pe->job_std_buffers[buf_binding] = buf;
    return buf;
}

// ================================================================ loop

int fd_need_to_wait(proc_execution *pe)
{
    if (run_job_runs(pe)) {
        MON_DEBUG("job is still running -- keep on looping");
        return 1;
    }
    for (io_buf *buf : pe->job_std_buffers) {
        if (buf != nullptr && io_buf_is_active(buf)) {
            MON_DEBUG("buffer %s is still active (%d writer, %d readers, %d readers ready) -- keep on looping",
                      name_of(buf->description), buf->writer, buf->num_readers, buf->num_readers_ready);
            return 1;
        }
    }
    if (platform_destinations_linger(pe)) {
        MON_DEBUG("a destination's peer is still taking what was written -- keep on looping");
        return 1;
    }
    MON_DEBUG("buffers are all inactive and job finished -- stop loop");
    return 0;
}

// Remembers a job destination that is given up, so that the bytes it misses
// are told when the loop ends: they go on arriving in its buffer meanwhile.
void fd_lose_destination(io_op *op, int stalled)
{
    // Job destinations are served by read_write_cb itself, with the run as
    // their parameter; agent connections have callbacks of their own.
    if (op->type != IO_OP_WRITE || op->cb != read_write_cb || op->buf == nullptr || op->cb_param == nullptr)
        return;
    proc_execution *pe = static_cast<proc_execution *>(op->cb_param);
    bool job_buffer = false;
    for (io_buf *buf : pe->job_std_buffers)
        job_buffer = job_buffer || buf == op->buf;
    if (!job_buffer)
        return;
    io_buf *buf = op->buf;
    // A partial line a log held back was taken from the buffer, not delivered.
    int held = fd_log_held(op);
    fd_log_drop(op);
    long long pending = buf->write_position - buf->read_positions[op->buf_id] + held;
    const char *name = destination_name(op->fd);
    MON_LOG("destination %s given up with %lld bytes undelivered so far", name, pending);
    if (op->fd->destination != nullptr)
        op->fd->destination->delivered -= held;
    if (op->fd->destination != nullptr && stalled) {
        op->fd->destination->stalled = 1;
    } else if (op->fd->destination != nullptr) {
        op->fd->destination->given_up = 1;
        op->fd->destination->error = op->fd->last_error;
    }
    lost_destination *lost = static_cast<lost_destination *>(calloc(1, sizeof(lost_destination)));
    if (lost == nullptr) {
        monitor_diag("destination %s given up after %d failed writes", name, op->retries);
        return;
    }
    lost->name = name;
    lost->buf = buf;
    lost->delivered = buf->bytes_in - pending;
    lost->failures = op->retries;
    lost->stalled = stalled;
    lost->destination = op->fd->destination;
    lost_destination **tail = &pe->lost;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = lost;
}

namespace {

// Tells, in the trace and the diagnostic file, what every destination that
// was given up missed of the job's output.
void report_lost_destinations(proc_execution *pe)
{
    for (lost_destination *lost = pe->lost; lost != nullptr; lost = lost->next) {
        // A socket's count is what its peer acknowledged, once it is closed.
        const job_destination *d = lost->destination;
        long long delivered = d != nullptr && d->bufs[1] == nullptr ? d->delivered : lost->delivered;
        long long missed = lost->buf->bytes_in + lost->buf->bytes_cut - delivered;
        if (lost->stalled) {
            MON_LOG("destination %s stalled: it took no byte for %d s while bytes waited for it; %lld bytes "
                    "not delivered",
                    lost->name, pe->stall_limit_ms / 1000, missed);
            monitor_diag("destination %s stalled: it took no byte for %d s while bytes waited for it; %lld bytes "
                         "not delivered",
                         lost->name, pe->stall_limit_ms / 1000, missed);
            continue;
        }
        MON_LOG("destination %s was given up after %d failed writes: %lld bytes not delivered", lost->name,
                lost->failures, missed);
        monitor_diag("destination %s was given up after %d failed writes: %lld bytes not delivered", lost->name,
                     lost->failures, missed);
    }
}

}  // namespace

int read_write_cb(int op_code, unsigned bytes, io_des * /*new_des*/, io_op *op)
{
    const char *name = name_of(op->fd != nullptr ? op->fd->description : nullptr);
    switch (op_code) {
    case IO_CB_SUCCESS:
        MON_DEBUG("%s operation on %s succ (%d bytes processed)", kind_of(op), name, static_cast<int>(bytes));
        if (op->type == IO_OP_WRITE && op->fd != nullptr && op->fd->destination != nullptr && bytes > 0) {
            op->fd->destination->delivered += bytes;
            // It made progress: the stall watch counts afresh.
            if (op->fd->destination->waiting_since != 0)
                op->fd->destination->waiting_since = platform_now_ms();
        }
        return 0;
    case IO_CB_FAILURE:
        op->retries++;
        if (op->retries > IO_MAX_RETRIES) {
            MON_LOG("%s operation on %s failed for %d times, giving up on this operation", kind_of(op), name,
                    op->retries);
            fd_lose_destination(op, 0);
            op->complete = 1;
        }
        return 1;
    case IO_CB_EOF:
        MON_LOG("%s operation on %s completed (eof reached)", kind_of(op), name);
        op->complete = 1;
        return 1;
    default:
        MON_LOG("unknown op code for %s operation on %s", kind_of(op), name);
        op->complete = 1;
        return -1;
    }
}

namespace {

// The earliest pending deadline of the run (drain limit, end of a cancel's
// grace, lease, stall limit) in monotonic ms, 0 when none: the pass waits no
// longer.
int64_t next_deadline(const proc_execution *pe)
{
    int64_t next = 0;
    int64_t candidates[] = {pe->drain_deadline, pe->kill_deadline, run_job_runs(pe) ? pe->lease_deadline : 0,
                            pe->stall_deadline};
    for (int64_t at : candidates) {
        if (at != 0 && (next == 0 || at < next))
            next = at;
    }
    return next;
}

// Tells the cgroup's keeper the deadline it holds the monitor to: the
// grace's end, else the lease's while the job runs.
void keep_deadlines(proc_execution *pe)
{
    platform_keep_deadlines(pe, pe->kill_deadline, run_job_runs(pe) ? pe->lease_deadline : 0);
}

// Acts on the deadlines that have passed: SIGKILL at the end of a grace, a
// cancel when the lease ran out while the job runs; and the stall watch.
void serve_deadlines(proc_execution *pe)
{
    keep_deadlines(pe);
    fd_watch_destinations(pe);
    if (pe->kill_deadline == 0 && pe->lease_deadline == 0)
        return;
    int64_t now = platform_now_ms();
    int error = 0;
    if (pe->kill_deadline != 0 && now >= pe->kill_deadline) {
        MON_LOG("grace period of %d s is over, killing the job", pe->kill_grace_ms / 1000);
        if (run_cancel(pe, 0, 0, &error) != 0)
            MON_LOG("kill after the grace period failed, error is %d", error);
    }
    if (pe->lease_deadline != 0 && (!run_job_runs(pe) || now >= pe->lease_deadline)) {
        bool expired = run_job_runs(pe) != 0;
        pe->lease_deadline = 0;
        if (expired) {
            MON_LOG("lease expired: no authenticated agent command for %d s, cancelling the job", pe->lease_ms / 1000);
            if (run_cancel(pe, CANCEL_BY_LEASE, 0, &error) != 0)
                MON_LOG("cancel after the lease expired failed, error is %d", error);
        }
    }
    keep_deadlines(pe);
}

// The pass has confirmed the job's end: the run drains, the drain limits
// start, and nothing of the job outlives its own process (with -G).
void job_ended(proc_execution *pe)
{
    run_enter(pe, RUN_DRAINING);
    fd_job_ended(pe);
    platform_kill_descendants(pe);
}

}  // namespace

int fd_loop_pass(proc_execution *pe, int *error)
{
    serve_deadlines(pe);
    if (pe->drain_deadline != 0 && platform_now_ms() >= pe->drain_deadline && fd_cut_relay(pe) != 0)
        return 1;
    io_pass pass = {next_deadline(pe), job_ended};
    return platform_do_io(pe, &pass, error);
}

int fd_thread(proc_execution *pe, int *error)
{
    int rc;
    while ((rc = fd_loop_pass(pe, error)) == 0) {
    }
    if (rc != 1 && run_job_runs(pe)) {
        // Nothing relays its output or serves a cancel any more: a job left
        // running would block on a full pipe and hold the report for ever.
        MON_LOG("the loop failed while the job runs: killing the job, whose output can no longer be relayed");
        platform_kill_job_now(pe);
    }
    fd_settle_destinations(pe);
    platform_end_grace(pe);
    fd_log_end(pe);
    report_lost_destinations(pe);
    run_enter(pe, RUN_ENDED);
    return rc == 1 ? 0 : -1;
}

void fd_notify_job(proc_execution *pe)
{
    printf("%d\n", pe->assigned_sock_port);
    printf("%s\n", pe->assigned_sock_address);
    fflush(stdout);
    // The agent knows where to reach the monitor from here on.
    if (pe->lease_ms > 0)
        pe->lease_deadline = platform_now_ms() + pe->lease_ms;
    // A trace on standard error ends here: nothing may reach a descriptor
    // that later takes the number 2.
    monitor_trc_std_closed();
    fclose(stdin);
    fclose(stdout);
    fclose(stderr);
}

void fd_notify_termination(const char * /*notify_msg*/) {}
