// The agent control channel's connections: accepting them within the
// trace allowance, their buffers and commands, and the replies. Which line
// is which command is decided in monitor_fd_control.cpp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "monitor_fd.h"
#include "monitor_fd_control.h"
#include "monitor_fd_internal.h"
#include "monitor_run.h"

namespace {

constexpr char module_path[] = "src/monitor_fd.cpp";

constexpr int AGENT_BUFFER_SIZE = 1024;
// A destination that has taken no byte for this long while bytes wait for
// it is named by the status reply.
constexpr int64_t STATUS_STALL_MS = 1000;

}  // namespace

// ================================================================ control channel

namespace {

// Connections of peers that have not authenticated are traced in full only
// up to this many per run; after that they are counted, in one line at most
// every AGENT_COUNT_INTERVAL_MS. Any local user can connect, and the trace
// belongs to the monitor's user.
constexpr int AGENT_TRACED_CONNECTIONS = 64;
constexpr int64_t AGENT_COUNT_INTERVAL_MS = 60 * 1000;

// ---------------------------------------------------------------- trace allowance

// Counts one connection, or one connection given up for lack of
// descriptors, of a peer that has not authenticated: 1 when its lines are
// traced, 0 when the run's allowance is used up and it is only counted. The
// debug level traces everything.
int admit_to_trace(proc_execution *pe)
{
    if (monitor_trc_debug_enabled() || pe->agt_traced < AGENT_TRACED_CONNECTIONS) {
        pe->agt_traced++;
        return 1;
    }
    int64_t now = platform_now_ms();
    if (pe->agt_count_due == 0) {
        MON_LOG("%d unauthenticated agent connections traced, further ones are only counted (one line a "
                "minute at most)",
                AGENT_TRACED_CONNECTIONS);
        pe->agt_count_due = now + AGENT_COUNT_INTERVAL_MS;
    }
    if (pe->agt_untraced == 0)
        pe->agt_untraced_since = static_cast<int64_t>(time(nullptr));
    pe->agt_untraced++;
    if (now >= pe->agt_count_due) {
        char since[64];
        platform_local_time_text(pe->agt_untraced_since, since, sizeof since);
        MON_LOG("%d further unauthenticated agent connections since %s, not traced one by one", pe->agt_untraced,
                since);
        pe->agt_untraced = 0;
        pe->agt_count_due = now + AGENT_COUNT_INTERVAL_MS;
    }
    return 0;
}

// ---------------------------------------------------------------- connections

char *format_description(const char *prefix, int number)
{
    int n = snprintf(nullptr, 0, "%s-%d", prefix, number);
    char *text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (text != nullptr)
        snprintf(text, static_cast<size_t>(n) + 1, "%s-%d", prefix, number);
    return text;
}

const char *connection_name(const agt_conn *c)
{
    return name_of(c->read_op->buf != nullptr ? c->read_op->buf->description : nullptr);
}

// Frees a connection buffer that is on the execution's list, with its name.
void release_agent_buffer(proc_execution *pe, io_buf *buf)
{
    if (buf == nullptr)
        return;
    char *description = buf->description;
    io_buf_list_release(&pe->io_bufs, buf);
    free(description);
}

void unlink_connection(proc_execution *pe, agt_conn *c)
{
    for (agt_conn **link = &pe->agt_conns; *link != nullptr; link = &(*link)->next) {
        if (*link == c) {
            *link = c->next;
            return;
        }
    }
}

// Closes an agent connection and gives its memory back. Both operations are
// completed and detached from their buffers, and the write side's clone is
// marked closed too, so the descriptor number is never waited on, written or
// closed again; the loop removes the operations at its next pass.
void close_agt_conn(agt_conn *c)
{
    proc_execution *pe = c->pe;
    io_op *ops[] = {c->read_op, c->write_op};
    io_buf *bufs[] = {c->read_op->buf, c->write_op->buf};

    platform_close_des(c->read_op->fd);
    int ignored = 0;
    platform_clone_descriptor(c->write_op->fd, c->read_op->fd, &ignored);
    for (io_op *op : ops) {
        if (op->buf != nullptr) {
            if (op->type == IO_OP_READ)
                io_buf_unregister_writer(op->buf, op->buf_id);
            else
                io_buf_unregister_reader(op->buf, op->buf_id);
            op->buf = nullptr;
        }
        op->complete = 1;
        op->pending_operation = 0;
        op->cb_param = nullptr;
        // The loop holds back the trace of their removal too.
        op->quiet_trace = c->untraced;
    }
    for (io_buf *buf : bufs)
        release_agent_buffer(pe, buf);
    unlink_connection(pe, c);
    free(c->cmd);
    free(c);
}

// Frees what a failed connection set-up allocated and closes the socket.
void abandon_connection(proc_execution *pe, io_des *sock, io_des *write_des, io_op *read_op, io_op *write_op,
                        io_buf *read_buf, io_buf *write_buf, agt_conn *c)
{
    platform_close_des(sock);
    if (read_op != nullptr && read_op->fd != nullptr)
        io_op_abandon(pe, read_op);
    else
        free(read_op);
    if (write_op != nullptr && write_op->fd != nullptr)
        io_op_abandon(pe, write_op);
    else
        free(write_op);
    release_agent_buffer(pe, read_buf);
    release_agent_buffer(pe, write_buf);
    free(write_des);
    free(sock);
    free(c);
}

// Closes the oldest connection that has not authenticated, to give its
// descriptor to a new one. 0 when one was closed, 1 when there is none.
int evict_unauthenticated(proc_execution *pe)
{
    for (agt_conn *c = pe->agt_conns; c != nullptr; c = c->next) {
        if (!c->authenticated) {
            int held = monitor_trc_hold(c->untraced);
            MON_LOG("descriptors exhausted, closing unauthenticated agent connection on %s", connection_name(c));
            close_agt_conn(c);
            monitor_trc_release(held);
            return 0;
        }
    }
    if (admit_to_trace(pe))
        MON_LOG("descriptors exhausted and no unauthenticated agent connection to close, dropping a new "
                "connection");
    return 1;
}

int setup_connection(proc_execution *pe, io_des *sock, int untraced)
{
    int error = 0;
    io_des *write_des = add_io_des(pe, &error);
    MON_DEBUG("allocating new io_op for reading");
    io_op *read_op = add_io_op(pe, &error);
    MON_DEBUG("allocating new io_op for writing");
    io_op *write_op = add_io_op(pe, &error);
    char *read_name = format_description("read-ctrl-socket", pe->accepted_sockets);
    char *write_name = format_description("write-ctrl-socket", pe->accepted_sockets);
    io_buf *read_buf = nullptr;
    io_buf *write_buf = nullptr;
    if (read_name != nullptr) {
        MON_DEBUG("generated description for new read buffer: '%s'", read_name);
        read_buf = add_io_buf(pe, read_name, AGENT_BUFFER_SIZE, &error);
    }
    if (write_name != nullptr) {
        MON_DEBUG("generated description for new write buffer: '%s'", write_name);
        write_buf = add_io_buf(pe, write_name, AGENT_BUFFER_SIZE, &error);
    }
    if (read_buf == nullptr)
        free(read_name);
    if (write_buf == nullptr)
        free(write_name);

    agt_conn *c = nullptr;
    if (read_buf == nullptr || write_buf == nullptr)
        MON_LOG("failed to allocate new io buffer for accepted socket, error is %d", error);
    else if (read_op == nullptr)
        MON_LOG("failed to allocate new io read operation for accepted socket, error is %d", error);
    else if (write_op == nullptr || write_des == nullptr)
        MON_LOG("failed to allocate new io write operation for accepted socket, error is %d", error);
    else if ((c = static_cast<agt_conn *>(calloc(1, sizeof(agt_conn)))) == nullptr)
        MON_LOG("failed to allocate new agent command for accepted socket");
    // The connection record exists only when everything before it does.
    if (c == nullptr || read_op == nullptr || write_op == nullptr) {
        abandon_connection(pe, sock, write_des, read_op, write_op, read_buf, write_buf, c);
        return -1;
    }

    c->pe = pe;
    c->write_op = write_op;
    c->read_op = read_op;
    c->untraced = untraced;
    MON_LOG("initializing new io_op for reading");
    if (io_op_init(pe, read_op, read_buf, sock, sock_read_cb, c, 1, &error) != 0) {
        MON_LOG("failed to initialize new io read operation for accepted socket, error is %d", error);
        read_op->fd = nullptr;
        abandon_connection(pe, sock, write_des, read_op, write_op, read_buf, write_buf, c);
        return -1;
    }
    MON_LOG("initializing new io_op for writing");
    platform_clone_descriptor(write_des, sock, &error);
    if (io_op_init(pe, write_op, write_buf, write_des, sock_write_cb, c, 0, &error) != 0) {
        MON_LOG("failed to initialize new io write operation for accepted socket, error is %d", error);
        write_op->fd = nullptr;
        abandon_connection(pe, sock, write_des, read_op, write_op, read_buf, write_buf, c);
        return -1;
    }
    if (io_buf_register_reader(read_buf, &c->read_id_on_read_buffer, &error) != 0) {
        MON_LOG("failed to register agent connection on its read buffer, error is %d", error);
        abandon_connection(pe, sock, write_des, read_op, write_op, read_buf, write_buf, c);
        return -1;
    }
    io_buf_register_writer(write_buf, &c->write_id_on_write_buffer, &error);

    agt_conn **tail = &pe->agt_conns;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = c;
    pe->accepted_sockets++;
    return 0;
}

// ---------------------------------------------------------------- commands

// Results of a command besides 0 (served) and -1 (close the connection).
constexpr int COMMAND_HELD = 1;  // a ping's reply has no room yet

// An authenticated command starts the lease's period afresh.
void renew_lease(proc_execution *pe)
{
    if (pe->lease_deadline != 0)
        pe->lease_deadline = platform_now_ms() + pe->lease_ms;
}

// Queues a reply of `n` bytes and a newline: 0, COMMAND_HELD while replies
// not yet sent leave no room for it, -1 without memory.
int queue_reply(agt_conn *c, const char *text, int n)
{
    io_buf *buf = c->write_op->buf;
    if (buf->size - buf->write_position < n + 1)
        io_buf_reset(buf);
    if (buf->size - buf->write_position < n + 1) {
        if (buf->write_position != 0)
            return COMMAND_HELD;
        // A reply longer than the buffer (a long identifier): it grows while empty.
        if (io_buf_grow_shrink(buf, n + 1) != 0 || buf->size - buf->write_position < n + 1) {
            MON_LOG("Error allocating buffer for the reply to an agent command");
            return -1;
        }
    }
    memcpy(buf->data + buf->write_position, text, static_cast<size_t>(n));
    buf->data[buf->write_position + n] = '\n';
    buf->write_pending++;
    io_buf_write_complete(buf, c->write_id_on_write_buffer, n + 1);
    return 0;
}

int queue_ping_reply(agt_conn *c, const char *job_id, int n)
{
    int rc = queue_reply(c, job_id, n);
    if (rc == 0)
        MON_LOG("ping command served, response enqueued");
    return rc;
}

// What follows the state in the status reply: the job's CPU time and
// memory, each destination's bytes and state, and the cgroup's path. `head`
// (n bytes) and the words, on the heap; null without memory.
char *status_usage_words(const proc_execution *pe, const char *head, int n)
{
    long long cpu_ms = -1;
    long long memory_kb = -1;
    long long peak_kb = -1;
    platform_job_usage(pe, &cpu_ms, &memory_kb, &peak_kb);
    size_t size = static_cast<size_t>(n) + 128;
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next)
        size += 80;
    const char *cgroup = platform_cgroup_path(pe);
    // A path with a blank would not be one word.
    if (cgroup != nullptr && strpbrk(cgroup, " \t\r\n") != nullptr)
        cgroup = nullptr;
    if (cgroup != nullptr)
        size += strlen(cgroup) + 8;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr)
        return nullptr;
    memcpy(text, head, static_cast<size_t>(n));
    size_t at = static_cast<size_t>(n);
    // Ended here already when no word follows.
    text[at] = '\0';
    const long long figures[] = {cpu_ms, memory_kb, peak_kb};
    const char *const names[] = {"cpu_ms", "memory_kb", "memory_peak_kb"};
    for (int i = 0; i < 3; ++i) {
        if (figures[i] >= 0)
            at += static_cast<size_t>(snprintf(text + at, size - at, " %s=%lld", names[i], figures[i]));
    }
    int index = 1;
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next, ++index) {
        const char *state = d->given_up  ? "given-up"
                            : d->stalled ? "stalled"
                            : d->direct  ? "direct"
                            : d->closed  ? "done"
                                         : "open";
        at += static_cast<size_t>(
            snprintf(text + at, size - at, " dest%d=%s,%s,%lld,%s", index, d->stream, d->kind, d->delivered, state));
    }
    if (cgroup != nullptr)
        snprintf(text + at, size - at, " cgroup=%s", cgroup);
    return text;
}

// The status reply: the job's state (running, grace, ended) and its
// figures, as "KEY=VALUE" words. Times are UTC ms since the epoch, like the
// report's; durations are ms.
int queue_status_reply(agt_conn *c)
{
    const proc_execution *pe = c->pe;
    int64_t now = platform_now_ms();
    int64_t wall = platform_wall_ms();
    bool runs = run_job_runs(pe) != 0;
    const char *state = run_state_word(pe->run_state);
    int64_t end = runs || pe->end_mono_ms == 0 ? now : pe->end_mono_ms;
    char text[256];
    int n = snprintf(text, sizeof text, "ZOR_MON_STATUS %s pid=%d elapsed_ms=%lld", state, pe->job_pid,
                     static_cast<long long>(end - pe->start_mono_ms));
    if (pe->run_state == RUN_GRACE && n > 0 && n < static_cast<int>(sizeof text)) {
        int64_t since = pe->kill_deadline - pe->kill_grace_ms;
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " grace_since=%lld grace_until=%lld",
                      static_cast<long long>(wall - (now - since)),
                      static_cast<long long>(wall + (pe->kill_deadline - now)));
    }
    if (runs && pe->lease_deadline != 0 && n > 0 && n < static_cast<int>(sizeof text)) {
        int64_t left = pe->lease_deadline - now;
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " lease_left_ms=%lld",
                      static_cast<long long>(left > 0 ? left : 0));
    }
    int64_t waited = 0;
    const job_destination *stalled = fd_longest_waiting(pe, STATUS_STALL_MS, &waited);
    if (stalled != nullptr && n > 0 && n < static_cast<int>(sizeof text))
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " stalled_destination=%d stalled_ms=%lld",
                      stalled->number, static_cast<long long>(waited));
    if (!runs && n > 0 && n < static_cast<int>(sizeof text))
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), " draining");
    if (n < 0 || n >= static_cast<int>(sizeof text))
        return -1;
    char *words = status_usage_words(pe, text, n);
    if (words == nullptr) {
        MON_LOG("no memory for the status reply");
        return -1;
    }
    int rc = queue_reply(c, words, static_cast<int>(strlen(words)));
    if (rc == 0)
        MON_LOG("status command served: %s", words + CONTROL_STATUS_LEN + 1);
    free(words);
    return rc;
}

int queue_reopen_reply(agt_conn *c)
{
    int reopened = 0;
    int failed = 0;
    fd_log_reopen(c->pe, &reopened, &failed);
    char text[96];
    int n = snprintf(text, sizeof text, "ZOR_MON_REOPEN reopened=%d failed=%d", reopened, failed);
    int rc = queue_reply(c, text, n);
    if (rc == 0)
        MON_LOG("reopen command served: %d reopened, %d not", reopened, failed);
    return rc;
}

void serve_cancel(proc_execution *pe, int delivered)
{
    MON_LOG("Serving cancel command from agent%s", delivered ? " (the job has had its SIGTERM already)" : "");
    renew_lease(pe);
    int error = 0;
    if (run_cancel(pe, CANCEL_BY_AGENT, delivered, &error) == 0)
        MON_LOG("Cancel command completed successfully");
    else
        MON_LOG("Cancel command failed, error is %d", error);
    // A cancel that comes after the job's end, while its output drains,
    // must not leave the report waiting on a destination that takes
    // nothing more.
    if (pe->cancelled && pe->run_state == RUN_DRAINING)
        fd_limit_drain(pe, CANCEL_DRAIN_LIMIT_MS, CUT_BY_CANCEL);
}

// Executes the command in c->cmd: 0 served, COMMAND_HELD (a valid ping whose
// reply must wait), -1 the connection is to be closed.
int handle_agt_command(agt_conn *c)
{
    proc_execution *pe = c->pe;
    // The line without its newline.
    int line_len = c->cmd_len > 0 ? c->cmd_len - 1 : 0;
    control_command command = control_parse_line(c->cmd, line_len, pe->job_id, c->authenticated);
    int error = 0;
    switch (command.verdict) {
    case CONTROL_REFUSED_NUL:
        MON_LOG("Refusing agent command holding a NUL byte");
        return -1;
    case CONTROL_REFUSED_PING:
        MON_LOG("Refusing ping command from agent");
        return -1;
    case CONTROL_PING:
        c->authenticated = 1;
        renew_lease(pe);
        if (c->untraced) {
            // From here on the connection is the agent's and traced in full.
            c->untraced = 0;
            monitor_trc_release(1);
            MON_LOG("agent connection on %s authenticated (accepted beyond the trace allowance)", connection_name(c));
        }
        return queue_ping_reply(c, pe->job_id, static_cast<int>(strlen(pe->job_id)));
    case CONTROL_REFUSED_UNAUTHENTICATED:
        MON_LOG("Command attempted from agent without authentication, refusing command");
        return -1;
    case CONTROL_NOP:
        MON_LOG("Serving NOP command from agent");
        renew_lease(pe);
        return 0;
    case CONTROL_STATUS:
        // Read-only: it tells, and renews nothing (the lease included).
        return queue_status_reply(c);
    case CONTROL_REOPEN:
        MON_LOG("Serving reopen command from agent");
        renew_lease(pe);
        return queue_reopen_reply(c);
    case CONTROL_SIGNAL:
        // What the system does not know as a signal is refused like a
        // number out of form.
        if (platform_signal_job(pe, command.signal, &error) != 0 && error == EINVAL)
            break;
        MON_LOG("Served signal command from agent: signal %d%s", command.signal,
                error != 0 ? ", which reached nobody" : "");
        renew_lease(pe);
        return 0;
    case CONTROL_REFUSED_SIGNAL_NUMBER:
        break;  // both refusals of a signal are told below
    case CONTROL_CANCEL:
        serve_cancel(pe, command.delivered);
        return 0;
    case CONTROL_REFUSED_UNKNOWN:
        MON_LOG("Unknown command received, terminating connection");
        return -1;
    }
    MON_LOG("Refusing signal command from agent: not a signal number");
    return -1;
}

// Runs the command in c->cmd and starts the next one. 0 when the connection
// goes on (its read operation's `paused` tells whether it must wait), -1
// when it was closed.
int finish_command(agt_conn *c)
{
    int rc = handle_agt_command(c);
    if (rc == COMMAND_HELD) {
        c->read_op->paused = 1;
        return 0;
    }
    if (rc != 0) {
        // A refused ping may hold something close to the job identifier: it
        // is not written to the trace.
        const char *shown = strncmp(c->cmd, CONTROL_PING_WORD, CONTROL_PING_LEN) == 0 ? "ZOR_MON_PING*****" : c->cmd;
        MON_LOG("agent command '%s' failed, closing connection with agent", shown);
        close_agt_conn(c);
        return -1;
    }
    c->read_op->paused = 0;
    c->cmd_len = 0;
    return 0;
}

// Collects the bytes of the read buffer that the connection has not taken
// yet into commands and runs each complete one, in order. Stops at a ping
// whose reply has to wait: what follows stays in the buffer, unread. 0, or
// -1 when the connection was closed.
int serve_commands(agt_conn *c)
{
    io_buf *buf = c->read_op->buf;
    int reader = c->read_id_on_read_buffer;
    int limit = control_line_limit(c->pe->job_id);
    int taken = 0;
    int rc = 0;
    while (!c->read_op->paused && buf->read_positions[reader] + taken < buf->write_position) {
        char byte = buf->data[buf->read_positions[reader] + taken];
        taken++;
        int pos = c->cmd_len;
        if (pos + 1 > c->cmd_size) {
            // Grown by doubling and kept from one command to the next: a
            // stream of commands costs no allocation per byte or command.
            int size = c->cmd_size < 64 ? 64 : 2 * c->cmd_size;
            char *grown = static_cast<char *>(realloc(c->cmd, static_cast<size_t>(size)));
            if (grown == nullptr) {
                MON_LOG("failed to reallocate socket command buffer for %s", name_of(c->read_op->fd->description));
                close_agt_conn(c);
                return -1;
            }
            c->cmd = grown;
            c->cmd_size = size;
        }
        c->cmd_len++;
        if (byte == '\n') {
            c->cmd[pos] = '\0';
            if ((rc = finish_command(c)) != 0)
                return rc;
        } else if (pos >= limit) {
            MON_LOG("agent command exceeds %d bytes without a newline, closing connection", limit);
            close_agt_conn(c);
            return -1;
        } else {
            c->cmd[pos] = byte;
        }
    }
    if (taken > 0)
        io_buf_read_complete(buf, reader, taken);
    return 0;
}

}  // namespace

int accept_cb(int op_code, unsigned /*bytes*/, io_des *new_des, io_op *op)
{
    proc_execution *pe = static_cast<proc_execution *>(op->cb_param);
    switch (op_code) {
    case IO_CB_SUCCESS: {
        int untraced = !admit_to_trace(pe);
        int held = monitor_trc_hold(untraced);
        MON_LOG("accept operation on %s successful (%d sockets accepted before this one)", name_of(op->fd->description),
                pe->accepted_sockets);
        int rc = new_des != nullptr ? setup_connection(pe, new_des, untraced) : 0;
        monitor_trc_release(held);
        return rc;
    }
    case IO_CB_FAILURE:
        op->retries++;
        if (op->retries > IO_MAX_RETRIES) {
            MON_LOG("accept operation on %s failed for %d times, giving up on this operation",
                    name_of(op->fd->description), op->retries);
            op->complete = 1;
        }
        return 0;
    case IO_CB_EXHAUSTED:
        return evict_unauthenticated(pe);
    default:
        return -1;
    }
}

// The command text in c->cmd lives across calls: a command whose newline has
// not come yet is continued by the next piece.
int sock_read_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op)
{
    agt_conn *c = static_cast<agt_conn *>(op->cb_param);
    int held = monitor_trc_hold(c->untraced);
    int rc = 0;
    if (read_write_cb(op_code, bytes, new_des, op) != 0) {
        close_agt_conn(c);
        rc = -1;
    } else {
        serve_commands(c);
    }
    monitor_trc_release(held);
    return rc;
}

int sock_write_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op)
{
    agt_conn *c = static_cast<agt_conn *>(op->cb_param);
    int held = monitor_trc_hold(c->untraced);
    int rc = 0;
    if (read_write_cb(op_code, bytes, new_des, op) != 0) {
        // The peer is gone (a send fails only then): reading is over too,
        // and a connection held for its replies would never be read again.
        close_agt_conn(c);
        rc = -1;
    } else if (c->read_op->paused && finish_command(c) == 0 && !c->read_op->paused) {
        serve_commands(c);
    }
    monitor_trc_release(held);
    return rc;
}
