// The event loop's pass: the poll() set built from the run's operations,
// the transfers when descriptors are ready, and the relay of the job's
// streams to their destinations.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"
#include "unix_fd_spare.h"

namespace {

constexpr char module_path[] = "src/unix/unix_fd.cpp";

const char *des_name(const io_des *des)
{
    return des != nullptr && des->description != nullptr ? des->description : "N/A";
}

const char *buf_name(const io_buf *buf)
{
    return buf != nullptr && buf->description != nullptr ? buf->description : "N/A";
}

// Every handle member is the same int, so any of them names the descriptor.
int des_number(const io_op *op)
{
    return op->fd != nullptr ? op->fd->des.file : -1;
}

const char *kind_name(const io_op *op)
{
    return op->type == IO_OP_READ ? "read" : "write";
}

// Tells the accept operation's callback that resources ran out, so that it
// can close a connection to make room: true when it did.
bool free_for_accept(io_op *op)
{
    return op->cb != nullptr && op->cb(IO_CB_EXHAUSTED, 0, nullptr, op) == 0;
}

// When the callback could free nothing, one pending connection is dropped:
// otherwise the listening socket would stay readable and every pass would
// return at once.
void report_exhausted(io_op *op, int listen_fd)
{
    if (!free_for_accept(op) && !op->complete && des_number(op) == listen_fd)
        drop_pending_connection(listen_fd);
}

// ---------------------------------------------------------------- event loop

// Removes the completed node l of list type; the node to go on with.
io_op_list *remove_completed(proc_execution *pe, int type, io_op_list *l)
{
    io_op *op = l->op;
    pe->num_io_ops--;
    if (monitor_trc_debug_enabled()) {
        int prev = l->prev != l ? des_number(l->prev->op) : -1;
        int next = l->next != nullptr ? des_number(l->next->op) : -1;
        MON_DEBUG("fd %d for operation %s on buffer %s has finished -- removing it (prev will be "
                  "%d, next will be %d)",
                  des_number(op), des_name(op->fd), op->buf != nullptr ? buf_name(op->buf) : "<no buf>", prev, next);
    }
    io_op_list *next = io_op_list_remove(&pe->io_ops[type], l);
    if (pe->io_ops[type] == nullptr) {
        MON_LOG("handle was last in list");
    } else if (next != nullptr) {
        if (monitor_trc_debug_enabled())
            MON_DEBUG("restarting loop after removal from fd %d for operation %s on buffer %s", des_number(next->op),
                      des_name(next->op->fd), next->op->buf != nullptr ? buf_name(next->op->buf) : "<no buf>");
    } else {
        MON_DEBUG("op list empty after removal");
    }
    return next;
}

// Completes an operation that can never be waited on: its descriptor is
// closed, or (a write operation) its buffer lost its writer and holds
// nothing more for it.
void retire_if_done(io_op *op, int fd)
{
    if (op->complete)
        return;
    if (fd == -1 || (op->type != IO_OP_ACCEPT && op->buf == nullptr)) {
        op->complete = 1;
        return;
    }
    if (op->type == IO_OP_WRITE && op->buf->writer == -1 &&
        op->buf->write_position - op->buf->read_positions[op->buf_id] < 1) {
        // A socket or FIFO whose peer is still taking what was written is
        // waited for, so that its count is what the peer took.
        if (platform_destination_lingers(op->fd))
            return;
        MON_LOG("write operation on %s finished, buffer %s has no writer left", des_name(op->fd), buf_name(op->buf));
        if (op->fd->filter != nullptr)
            op->fd->filter->finish(op);
        op->complete = 1;
    }
}

// What one pass waits on: one pollfd per descriptor number, whatever the
// number, however many operations share it (a connection's read and write,
// a destination written from two buffers), so that the count never exceeds
// the descriptors open and poll() never refuses it under RLIMIT_NOFILE.
// slot[i] is the entry of pe->ops[i]. The arrays live for the process and
// grow to the largest pass.
struct wait_sets {
    pollfd *fds;
    int count;
    int room;
    int *slot;  // by operation waited on
    int slot_room;
    int *entry_of;  // by descriptor number: its entry in fds, -1 none
    int entry_room;
};

wait_sets sets = {nullptr, 0, 0, nullptr, 0, nullptr, 0};

// Makes room for n operations and descriptors numbered below max_fd + 1.
// 0, or -1 without memory.
int reserve_sets(wait_sets *w, int n, int max_fd)
{
    if (n > w->room) {
        pollfd *fds = static_cast<pollfd *>(realloc(w->fds, static_cast<size_t>(n) * sizeof(pollfd)));
        if (fds == nullptr)
            return -1;
        w->fds = fds;
        w->room = n;
    }
    if (n > w->slot_room) {
        int *slot = static_cast<int *>(realloc(w->slot, static_cast<size_t>(n) * sizeof(int)));
        if (slot == nullptr)
            return -1;
        w->slot = slot;
        w->slot_room = n;
    }
    if (max_fd >= w->entry_room) {
        int want = max_fd + 1;
        int *entry_of = static_cast<int *>(realloc(w->entry_of, static_cast<size_t>(want) * sizeof(int)));
        if (entry_of == nullptr)
            return -1;
        for (int i = w->entry_room; i < want; i++)
            entry_of[i] = -1;
        w->entry_of = entry_of;
        w->entry_room = want;
    }
    return 0;
}

// Adds fd to the wait for reading or writing; its entry in w->fds. Room was
// made by reserve_sets.
int wait_on(wait_sets *w, int fd, bool for_write)
{
    int entry = w->entry_of[fd];
    if (entry == -1) {
        entry = w->count++;
        w->entry_of[fd] = entry;
        w->fds[entry].fd = fd;
        w->fds[entry].events = 0;
        w->fds[entry].revents = 0;
    }
    w->fds[entry].events |= static_cast<short>(for_write ? POLLOUT : POLLIN | POLLPRI);
    return entry;
}

// Forgets the descriptor numbers of this pass, so the next starts empty.
void clear_sets(wait_sets *w)
{
    for (int i = 0; i < w->count; i++)
        w->entry_of[w->fds[i].fd] = -1;
    w->count = 0;
}

// Adds op to the wait when it can transfer now: its entry, or -1.
int prepare(io_op *op, int fd, wait_sets *w)
{
    io_buf *buf = op->buf;
    switch (op->type) {
    case IO_OP_READ: {
        // A full buffer whose readers have all caught up is rewound here, so
        // its writer is waited on in this very pass.
        io_buf_reset(buf);
        int room = buf->size - buf->write_position;
        // An agent connection that waits for its replies to drain is not
        // read meanwhile.
        if (op->paused) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("preparing fd %d for read operation on descriptor %s (buffer %s), paused "
                          "until its replies are sent",
                          fd, des_name(op->fd), buf_name(buf));
            return -1;
        }
        // A packet-mode read with less room than one write of the job would
        // drop the rest of that write.
        if (room < 1 || (op->fd->packets && room < PIPE_BUF)) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("preparing fd %d for read operation on descriptor %s (buffer %s), no "
                          "space available in buffer",
                          fd, des_name(op->fd), buf_name(buf));
            return -1;
        }
        int entry = wait_on(w, fd, false);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("preparing fd %d for read operation on descriptor %s (buffer %s) to read %d "
                      "bytes",
                      fd, des_name(op->fd), buf_name(buf), room);
        return entry;
    }
    case IO_OP_WRITE: {
        int available = buf->write_position - buf->read_positions[op->buf_id];
        if (op->fd->cut_by != nullptr && op->fd->cut_by != op) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("write operation on %s (buffer %s) waits until another writer of the "
                          "descriptor has finished its record",
                          des_name(op->fd), buf_name(buf));
            return -1;
        }
        if (available < 1) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("preparing fd %d for write operation on descriptor %s (buffer %s), no "
                          "data available in buffer",
                          fd, des_name(op->fd), buf_name(buf));
            return -1;
        }
        int entry = wait_on(w, fd, true);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("preparing fd %d for write operation on descriptor %s (buffer %s) to write "
                      "%d bytes",
                      fd, des_name(op->fd), buf_name(buf), available);
        return entry;
    }
    case IO_OP_ACCEPT: {
        int entry = wait_on(w, fd, false);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("preparing fd %d for socket accept", fd);
        return entry;
    }
    default:
        return -1;
    }
}

// Room in w for every live operation and the control pipe. 0, or -1
// without memory.
int reserve_for_pass(const proc_execution *pe, wait_sets *w)
{
    int max_fd = pe->proc.pipe_fds[0];
    for (int type = IO_OP_ACCEPT; type >= IO_OP_READ; type--) {
        for (const io_op_list *l = pe->io_ops[type]; l != nullptr; l = l->next) {
            int fd = des_number(l->op);
            if (fd > max_fd)
                max_fd = fd;
        }
    }
    return reserve_sets(w, pe->num_io_ops + 1, max_fd);
}

// Walks the operation lists (accept, write, read) and fills w and pe->ops;
// the number of operations waited on, or -1 without memory for the wait.
int prepare_all(proc_execution *pe, wait_sets *w)
{
    // Completed operations go first, in every list, so that a write operation
    // sees in this pass that its buffer's writer was removed.
    for (int type = IO_OP_ACCEPT; type >= IO_OP_READ; type--) {
        io_op_list *l = pe->io_ops[type];
        while (l != nullptr) {
            if (!l->op->complete) {
                l = l->next;
                continue;
            }
            int held = monitor_trc_hold(l->op->quiet_trace);
            l = remove_completed(pe, type, l);
            monitor_trc_release(held);
            if (pe->io_ops[type] == nullptr)
                break;
        }
    }
    if (reserve_for_pass(pe, w) != 0)
        return -1;

    int num_fd = 0;
    for (int type = IO_OP_ACCEPT; type >= IO_OP_READ; type--) {
        if (monitor_trc_debug_enabled())
            MON_DEBUG("preparing for operation type %d", type);
        io_op_list *l = pe->io_ops[type];
        while (l != nullptr) {
            io_op *op = l->op;
            int fd = des_number(op);
            retire_if_done(op, fd);
            if (op->complete) {
                int held = monitor_trc_hold(op->quiet_trace);
                l = remove_completed(pe, type, l);
                monitor_trc_release(held);
                if (pe->io_ops[type] == nullptr)
                    break;
                continue;
            }
            int entry = prepare(op, fd, w);
            if (entry != -1) {
                w->slot[num_fd] = entry;
                pe->ops[num_fd++] = op;
            }
            if (op->buf != nullptr)
                io_buf_reset(op->buf);
            l = l->next;
        }
    }
    return num_fd;
}

// An operation is served only when its descriptor is ready in the way it
// waits: a socket shared by a connection's read and write operation may be
// writable without being readable, and a read would then block the monitor.
// An error, a hang-up or a number no longer open is served by every
// operation on it: its transfer then fails or meets the end, and the
// callback decides.
bool is_ready(const io_op *op, const pollfd *entry)
{
    short got = entry->revents;
    if (got & (POLLERR | POLLHUP | POLLNVAL))
        return true;
    return (got & (op->type == IO_OP_WRITE ? POLLOUT : POLLIN | POLLPRI)) != 0;
}

bool would_block(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Reads the bytes the SIGCHLD handler sent: every byte waiting, since
// signals can arrive faster than one per pass, and the job's end is then
// checked once; a confirmed end goes up through pass->job_ended. 0, or -1
// with the failure recorded in pe.
int read_ctrl_pipe(proc_execution *pe, const io_pass *pass)
{
    char messages[256];
    ssize_t n;
    do {
        n = read(pe->proc.pipe_fds[0], messages, sizeof messages);
    } while (n == -1 && errno == EINTR);
    if (n < 1) {
        int e = n < 0 ? errno : 0;
        pe->error = ZOR_MON_PIPE_ERR;
        pe->errorjr = e;
        MON_FAIL(ZOR_MON_PIPE_ERR, e, "error %d reading from signaled internal ctrl pipe", e);
        return -1;
    }
    for (ssize_t i = 0; i < n; i++) {
        if (messages[i] != 'j') {
            int e = errno;
            pe->error = ZOR_MON_PIPE_ERR;
            pe->errorjr = e;
            MON_FAIL(ZOR_MON_PIPE_ERR, e, "received unknown message %c on internal ctrl pipe -- error", messages[i]);
            return -1;
        }
    }
    // Any process of the job's user can send the monitor a SIGCHLD.
    if (!platform_job_has_ended(pe)) {
        MON_LOG("stray SIGCHLD, job still running");
        return 0;
    }
    MON_LOG("job has finished -- closing pipes");
    // The handler must never write into a number that a later open reuses.
    platform_forget_ctrl_pipe();
    close(pe->proc.pipe_fds[0]);
    if (pe->proc.pipe_fds[1] != -1)
        close(pe->proc.pipe_fds[1]);
    pe->proc.pipe_fds[0] = -1;
    pe->proc.pipe_fds[1] = -1;
    pe->stats.elapsed_time = static_cast<int64_t>(time(nullptr)) - pe->stats.elapsed_time;
    pe->end_wall_ms = platform_wall_ms();
    pe->end_mono_ms = platform_now_ms();
    if (pass->job_ended != nullptr)
        pass->job_ended(pe);
    return 0;
}

// poll() on w, repeated after interruptions; waits no longer than the
// run's next deadline when one is set. The result of the last call.
int wait_for_events(const proc_execution *pe, const io_pass *pass, wait_sets *w)
{
    for (;;) {
        int timeout = -1;
        int64_t deadline = pass->deadline;
        // A queue that drains has no event of its own: it is looked at again soon.
        if (platform_destinations_linger(pe)) {
            int64_t look = platform_now_ms() + LINGER_POLL_MS;
            if (deadline == 0 || look < deadline)
                deadline = look;
        }
        if (deadline != 0) {
            int64_t left = deadline - platform_now_ms();
            if (left < 0)
                left = 0;
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        int ret = poll(w->fds, static_cast<nfds_t>(w->count), timeout);
        if (ret != -1 || errno != EINTR)
            return ret;
    }
}

}  // namespace

// ---------------------------------------------------------------- event loop

int do_read_write(io_op *op, int fd, int *error);
int do_accept(io_op *op, int fd, int *error);

// After one packet was read from a packet-mode pipe: reads every further
// packet already queued while room holds a whole one, so a busy stream costs
// one poll() per buffer rather than one per write of the job. Only queued
// bytes are read, so no call blocks. The bytes read.
int read_queued_packets(int fd, char *at, int room)
{
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0)
        return 0;
    int got = 0;
    while (queued > 0 && room - got >= PIPE_BUF) {
        ssize_t rc = read(fd, at + got, static_cast<size_t>(room - got));
        if (rc < 1)
            break;
        got += static_cast<int>(rc);
        queued -= static_cast<int>(rc);
    }
    return got;
}

int offer_chunk(proc_execution *pe, io_buf *buf, int *error);

// Serves a read operation of a job stream (relay_rounds set) that poll()
// reported: reads, hands the chunk to the destinations that take it at once,
// and while the stream's pipe is non-blocking and every destination kept
// up, reads again, relay_rounds times at most. A job buffer lives until the
// process ends (an agent connection's may be released by its read's
// callback, so those are served by do_read_write).
int relay_job_stream(proc_execution *pe, io_op *op, int fd, int *error)
{
    io_buf *buf = op->buf;
    for (int round = 0; round < op->relay_rounds; round++) {
        long long before = buf->bytes_in;
        if (do_read_write(op, fd, error) != 0)
            return -1;
        if (buf->bytes_in == before)
            return 0;  // would block, end of file or a failure
        if (offer_chunk(pe, buf, error) != 0)
            return -1;
        if (!op->fd->nonblocking || op->complete || op->fd->des.pipe == -1)
            return 0;
        io_buf_reset(buf);
        int room = buf->size - buf->write_position;
        if (room < 1 || (op->fd->packets && room < PIPE_BUF))
            return 0;
    }
    return 0;
}

// Hands the bytes a read has just added to buf to those of its destinations
// that take them without waiting: a regular file (always writable), a
// socket and a non-blocking opening of an inherited descriptor (written
// without blocking; a full one waits for the next pass as before). Each is
// written once, so a busy stream costs one poll() per
// chunk and cannot hold the pass.
int offer_chunk(proc_execution *pe, io_buf *buf, int *error)
{
    for (io_op_list *l = pe->io_ops[IO_OP_WRITE]; l != nullptr; l = l->next) {
        io_op *w = l->op;
        if (w->buf != buf || w->complete || w->fd == nullptr)
            continue;
        if (!(w->fd->type == IO_DES_CSOCKET || (w->fd->type == IO_DES_FILE && (w->fd->regular || w->fd->nonblocking))))
            continue;
        if (w->fd->cut_by != nullptr && w->fd->cut_by != w)
            continue;
        int fd = des_number(w);
        if (fd == -1 || buf->write_position - buf->read_positions[w->buf_id] < 1)
            continue;
        if (do_read_write(w, fd, error) != 0)
            return -1;
    }
    return 0;
}

namespace {

// The call that moves the bytes at `at` (*bytes of them; a pipe takes at
// most PIPE_BUF, and *bytes is lowered to that): recv or read, send, the
// filter's write, or write. Its result as the call gives it, with errno set
// on -1; *idle when a filter could write nothing now.
ssize_t move_bytes(io_op *op, int fd, char *at, int *bytes, bool *idle)
{
    int des_type = op->fd->type;
    size_t n = static_cast<size_t>(*bytes);
    // Descriptors stay blocking; poll() promises only that some room is
    // free. Sockets are therefore never waited on inside a call, and a pipe
    // takes at most PIPE_BUF bytes, which fit whenever it is writable.
    if (op->type == IO_OP_READ)
        return des_type == IO_DES_CSOCKET ? recv(fd, at, n, MSG_DONTWAIT) : read(fd, at, n);
    if (des_type == IO_DES_CSOCKET)
        return send(fd, at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (op->fd->filter != nullptr) {
        // A log formats and rotates; what it could not write yet it keeps.
        int e = 0;
        int written = op->fd->filter->write(op, at, *bytes, &e);
        *idle = written == 0;
        if (written < 0)
            errno = e;
        return written;
    }
    if (des_type == IO_DES_PIPE && *bytes > PIPE_BUF)
        *bytes = PIPE_BUF;
    return write(fd, at, static_cast<size_t>(*bytes));
}

// A descriptor written from several buffers (the combined destination
// beside separate ones) holds each buffer's records whole: until a write
// has delivered everything its buffer held (`held`), the other writers
// wait. The buffer ends on a record boundary because its pipe is read in
// packets.
void keep_records_whole(io_op *op, ssize_t rc, int held)
{
    if (op->type == IO_OP_READ || rc <= 0 || op->fd->reference_count <= 1 || op->fd->filter != nullptr)
        return;
    if (rc < held)
        op->fd->cut_by = op;
    else if (op->fd->cut_by == op)
        op->fd->cut_by = nullptr;
}

}  // namespace

int do_read_write(io_op *op, int fd, int *error)
{
    io_buf *buf = op->buf;
    bool reading = op->type == IO_OP_READ;
    int offset = reading ? buf->write_position : buf->read_positions[op->buf_id];
    int bytes = reading ? buf->size - offset : buf->write_position - offset;
    if (bytes < 1) {
        MON_LOG("error, no data to %s on fd %d (buffer %s)", kind_name(op), fd, buf_name(buf));
        return -1;
    }
    char *at = buf->data + offset;
    bool idle = false;
    ssize_t rc = move_bytes(op, fd, at, &bytes, &idle);
    if (idle)
        return 0;
    keep_records_whole(op, rc, buf->write_position - offset);

    if (rc < 0) {
        int e = errno;
        if (would_block(e)) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("%s on fd %d (buffer %s) would block (errno %d), waiting again", kind_name(op), fd,
                          buf_name(buf), e);
            return 0;
        }
        *error = e;
        op->fd->last_error = e;
        if (monitor_trc_debug_enabled())
            MON_DEBUG("%s on fd %d (buffer %s) with offset %d, bytes %d failed (%d) with errno %d", kind_name(op), fd,
                      buf_name(buf), offset, bytes, static_cast<int>(rc), e);
        if (op->cb != nullptr)
            op->cb(IO_CB_FAILURE, 0, nullptr, op);
        return 0;
    }
    if (rc == 0) {
        if (monitor_trc_debug_enabled())
            MON_DEBUG("%s on fd %d (buffer %s) with offset %d, bytes %d processed %d bytes -- EOF", kind_name(op), fd,
                      buf_name(buf), offset, bytes, 0);
        if (op->cb != nullptr)
            op->cb(IO_CB_EOF, 0, nullptr, op);
        return 0;
    }
    int done = static_cast<int>(rc);
    if (reading && op->fd->packets)
        done += read_queued_packets(fd, at + done, bytes - done);
    if (monitor_trc_debug_enabled())
        MON_DEBUG("%s on fd %d (buffer %s) with offset %d, bytes %d processed %d bytes", kind_name(op), fd,
                  buf_name(buf), offset, bytes, done);
    if (reading)
        io_buf_write_complete(buf, op->buf_id, done);
    else
        io_buf_read_complete(buf, op->buf_id, done);
    if (op->cb != nullptr)
        op->cb(IO_CB_SUCCESS, static_cast<unsigned>(done), nullptr, op);
    return 0;
}

// Failures of accept() that closing a connection can cure.
bool is_exhaustion(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// A new connection that cannot be served for lack of descriptors first makes
// the callback close a connection (the oldest one not authenticated) and is
// then served: accept() is tried again once. Only when nothing could
// be freed is the connection dropped. Exhaustion is traced at debug level:
// the callback traces what it closed or dropped.
int do_accept(io_op *op, int fd, int * /*error*/)
{
    union {
        sockaddr_storage storage;
        char room[256];
    } peer;
    bool freed = false;
    int s;
    for (;;) {
        socklen_t peer_len = sizeof peer;
        s = accept(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len);
        if (s != -1)
            break;
        int e = errno;
        switch (e) {
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            // The peer gave up before it was accepted: nothing happened.
            if (monitor_trc_debug_enabled())
                MON_DEBUG("accept() on fd %d found no connection (errno %d)", fd, e);
            return 0;
        default:
            if (!is_exhaustion(e)) {
                MON_LOG("accept() on fd %d failed with error %d", fd, e);
                if (op->cb != nullptr)
                    op->cb(IO_CB_FAILURE, 0, nullptr, op);
                return 0;
            }
            if (monitor_trc_debug_enabled())
                MON_DEBUG("accept() on fd %d failed with error %d", fd, e);
            if (freed) {
                // Someone else took what was freed: the connection stays
                // pending, and the next pass frees another.
                return 0;
            }
            if (!free_for_accept(op)) {
                if (!op->complete && des_number(op) == fd)
                    drop_pending_connection(fd);
                return 0;
            }
            freed = true;
        }
    }
    io_des *des = static_cast<io_des *>(calloc(1, sizeof(io_des)));
    if (des == nullptr) {
        close(s);
        MON_LOG("no memory for the record of the socket accepted on fd %d -- closed it", fd);
        report_exhausted(op, fd);
        return 0;
    }
    des->description = nullptr;
    des->type = IO_DES_CSOCKET;
    des->des.csocket = s;
    des->reference_count = 0;
    int ignored = 0;
    unix_set_inheritable(s, 0, &ignored);
    if (monitor_trc_debug_enabled())
        MON_DEBUG("accept() on fd %d returned connected socket %d", fd, s);
    if (op->cb != nullptr)
        op->cb(IO_CB_SUCCESS, 0, des, op);
    else
        free(des);
    return 0;
}

int platform_do_io(proc_execution *pe, const io_pass *pass, int *error)
{
    wait_sets &w = sets;
    clear_sets(&w);
    int num_fd = prepare_all(pe, &w);
    if (num_fd == -1) {
        pe->error = ZOR_MON_IO_ERR;
        pe->errorjr = ENOMEM;
        MON_FAIL(ZOR_MON_IO_ERR, ENOMEM, "no memory for the %d operations of the pass", pe->num_io_ops);
        return -1;
    }

    // The control pipe is open until the job's end is seen: while the job
    // runs it alone is worth waiting on, and a destination whose queue
    // drains is waited for by time.
    int ctrl = pe->proc.pipe_fds[0];
    if (num_fd == 0 && ctrl == -1 && !platform_destinations_linger(pe))
        return 1;
    int ctrl_entry = ctrl != -1 ? wait_on(&w, ctrl, false) : -1;
    if (!fd_need_to_wait(pe)) {
        MON_LOG("nothing to do, exiting ...");
        return 1;
    }
    if (monitor_trc_debug_enabled())
        MON_DEBUG("waiting on %d handles", num_fd);

    int ret = wait_for_events(pe, pass, &w);
    if (ret == -1) {
        int e = errno;
        pe->error = ZOR_MON_IO_ERR;
        pe->errorjr = e;
        MON_FAIL(ZOR_MON_IO_ERR, e, "Error %d during poll()", e);
        return -1;
    }
    if (ret == 0)
        return 0;  // a deadline was reached; the next pass acts on it

    if (ctrl_entry != -1 && w.fds[ctrl_entry].revents != 0) {
        if (read_ctrl_pipe(pe, pass) != 0)
            return -1;
    }

    // Every prepared operation whose readiness matches is served: several
    // operations may share one descriptor number, so counting the reported
    // readiness down could stop before all of them were seen. A callback may
    // complete or close another operation, and io_op_init may move pe->ops.
    for (int i = 0; i < num_fd; i++) {
        io_op *op = pe->ops[i];
        int fd = des_number(op);
        if (op->complete || fd == -1 || !is_ready(op, &w.fds[w.slot[i]]))
            continue;
        int rc;
        if (op->type == IO_OP_ACCEPT) {
            rc = do_accept(op, fd, error);
        } else if (op->type == IO_OP_READ && op->relay_rounds > 0) {
            rc = relay_job_stream(pe, op, fd, error);
        } else {
            rc = do_read_write(op, fd, error);
        }
        if (rc != 0) {
            pe->error = ZOR_MON_IO_ERR;
            pe->errorjr = *error;
            return -1;
        }
    }
    return 0;
}
