// The ledger of the job's destinations while the relay runs and as it ends:
// the stall limit (-S), the drain limits after the job's end (-T, and the
// drain after a cancel), what a cut relay leaves behind, and the sockets'
// send queues.
#include <cstdint>

#include "monitor_fd.h"

namespace {

constexpr char module_path[] = "src/monitor_ledger.cpp";

// The write operations of job destinations, with their record.
job_destination *destination_of(const io_op *op)
{
    if (op->type != IO_OP_WRITE || op->complete || op->cb != read_write_cb || op->fd == nullptr || op->buf == nullptr)
        return nullptr;
    return op->fd->destination;
}

const char *target_of(const job_destination *d)
{
    return d->target != nullptr ? d->target : d->stream;
}

void give_up_stalled(proc_execution *pe, job_destination *d, int64_t now)
{
    if (d->port >= 0)
        MON_LOG("destination %s:%d took no byte for %lld ms while bytes waited for it: stall limit of %d s "
                "reached, giving it up",
                target_of(d), d->port, static_cast<long long>(now - d->waiting_since), pe->stall_limit_ms / 1000);
    else
        MON_LOG("destination %s took no byte for %lld ms while bytes waited for it: stall limit of %d s reached, "
                "giving it up",
                target_of(d), static_cast<long long>(now - d->waiting_since), pe->stall_limit_ms / 1000);
    for (io_op_list *l = pe->io_ops[IO_OP_WRITE]; l != nullptr; l = l->next) {
        if (destination_of(l->op) != d)
            continue;
        fd_lose_destination(l->op, 1);
        l->op->complete = 1;
    }
    d->waiting_since = 0;
    d->lingering = 0;
}

}  // namespace

void fd_watch_destinations(proc_execution *pe)
{
    pe->stall_deadline = 0;
    if (pe->destinations == nullptr)
        return;
    for (job_destination *d = pe->destinations; d != nullptr; d = d->next)
        d->bytes_waiting = 0;
    for (io_op_list *l = pe->io_ops[IO_OP_WRITE]; l != nullptr; l = l->next) {
        job_destination *d = destination_of(l->op);
        io_buf *buf = l->op->buf;
        if (d != nullptr && buf->write_position - buf->read_positions[l->op->buf_id] > 0)
            d->bytes_waiting = 1;
    }
    int64_t now = platform_now_ms();
    for (job_destination *d = pe->destinations; d != nullptr; d = d->next) {
        // A destination whose queue drains waits for its peer as well; it
        // progresses whenever the queue shrinks.
        if (d->lingering) {
            d->bytes_waiting = 1;
            if (d->waiting_since != 0 && d->waiting_since < d->linger_progress_at)
                d->waiting_since = d->linger_progress_at;
        }
        if (!d->bytes_waiting || d->given_up || d->stalled) {
            d->waiting_since = 0;
            continue;
        }
        if (d->waiting_since == 0)
            d->waiting_since = now;
        if (pe->stall_limit_ms <= 0 || d->no_stall)
            continue;
        int64_t due = d->waiting_since + pe->stall_limit_ms;
        if (now >= due) {
            give_up_stalled(pe, d, now);
            continue;
        }
        if (pe->stall_deadline == 0 || due < pe->stall_deadline)
            pe->stall_deadline = due;
    }
}

void fd_limit_drain(proc_execution *pe, int ms, int cause)
{
    int64_t at = platform_now_ms() + ms;
    if (pe->drain_deadline != 0 && pe->drain_deadline <= at)
        return;
    pe->drain_deadline = at;
    pe->drain_cause = cause;
}

void fd_job_ended(proc_execution *pe)
{
    if (pe->cancelled)
        fd_limit_drain(pe, CANCEL_DRAIN_LIMIT_MS, CUT_BY_CANCEL);
    if (pe->drain_limit_ms > 0)
        fd_limit_drain(pe, pe->drain_limit_ms, CUT_BY_DRAIN_LIMIT);
}

int fd_cut_relay(proc_execution *pe)
{
    int cause = pe->drain_cause != 0 ? pe->drain_cause : CUT_BY_CANCEL;
    pe->drain_deadline = 0;
    pe->drain_cause = 0;
    // A cancel's cut is the one the report tells, once there was one.
    if (pe->relay_cut != CUT_BY_CANCEL)
        pe->relay_cut = cause;
    if (cause == CUT_BY_CANCEL)
        MON_LOG("cancelled job ended, giving up undelivered output");
    else
        MON_LOG("drain limit of %d s after the job's end reached, no longer reading the job's output",
                pe->drain_limit_ms / 1000);
    // What the job wrote and the relay never read is part of its streams:
    // every destination of such a stream missed it.
    for (io_op_list *l = pe->io_ops[IO_OP_READ]; l != nullptr; l = l->next) {
        io_op *op = l->op;
        bool job_stream = false;
        for (int b = 1; b <= 3; b++)
            job_stream = job_stream || (op->buf != nullptr && op->buf == pe->job_std_buffers[b]);
        if (!job_stream || op->complete || op->fd == nullptr)
            continue;
        long long held = platform_queued_input(op->fd);
        op->buf->bytes_cut += held;
        char holders[512];
        int found = platform_pipe_holders(op->fd, holders, sizeof holders);
        if (found > 0)
            MON_LOG("the job's %s stream is still held open by %s; %lld bytes left unread in it",
                    op->buf->description != nullptr ? op->buf->description : "output", holders, held);
        else
            MON_LOG("the job's %s stream: %lld bytes left unread in it",
                    op->buf->description != nullptr ? op->buf->description : "output", held);
        // Its pipe is closed: a descendant that writes on gets EPIPE, and
        // what was read is still delivered.
        if (cause == CUT_BY_DRAIN_LIMIT)
            op->complete = 1;
    }
    if (cause == CUT_BY_DRAIN_LIMIT)
        return 0;
    fd_settle_destinations(pe);
    return 1;
}

void fd_settle_destinations(proc_execution *pe)
{
    for (io_op_list *l = pe->io_ops[IO_OP_WRITE]; l != nullptr; l = l->next) {
        if (l->op->fd != nullptr && l->op->fd->destination != nullptr)
            platform_settle_socket(l->op->fd);
    }
}

const job_destination *fd_longest_waiting(const proc_execution *pe, int64_t at_least_ms, int64_t *waited_ms)
{
    int64_t now = platform_now_ms();
    const job_destination *longest = nullptr;
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next) {
        if (d->waiting_since == 0 || now - d->waiting_since < at_least_ms)
            continue;
        if (longest == nullptr || d->waiting_since < longest->waiting_since)
            longest = d;
    }
    if (longest != nullptr)
        *waited_ms = now - longest->waiting_since;
    return longest;
}
