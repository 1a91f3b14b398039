// Job I/O wiring, the loop driver and its notifications, and the agent
// control channel.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "monitor_fd.h"
#include "monitor_fd_control.h"
#include "monitor_run.h"

namespace {

constexpr char module_path[] = "src/monitor_fd.cpp";

// Buffer bindings of the job's standard buffers.
enum : int {
    BINDING_INPUT = 0,
    BINDING_OUTPUT = 1,
    BINDING_ERROR = 2,
    BINDING_COMBINED = 3,
};

constexpr int AGENT_BUFFER_SIZE = 1024;
// A destination that has taken no byte for this long while bytes wait for
// it is named by the status reply.
constexpr int64_t STATUS_STALL_MS = 1000;

const char *name_of(const char *description)
{
    return description != nullptr ? description : "N/A";
}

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
// the set-up failure paths, where the record would otherwise be lost.
void discard_des(io_des *des)
{
    if (des != nullptr && des->reference_count == 0) {
        platform_close_des(des);
        free(des);
    }
}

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
    if (fd_destinations_linger(pe)) {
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

int64_t fd_next_deadline(const proc_execution *pe)
{
    int64_t next = 0;
    // A queue that drains has no event of its own: it is looked at again soon.
    int64_t linger = fd_destinations_linger(pe) ? platform_now_ms() + FD_LINGER_POLL_MS : 0;
    int64_t candidates[] = {pe->drain_deadline, pe->kill_deadline, run_job_runs(pe) ? pe->lease_deadline : 0,
                            pe->stall_deadline, linger};
    for (int64_t at : candidates) {
        if (at != 0 && (next == 0 || at < next))
            next = at;
    }
    return next;
}

void fd_serve_deadlines(proc_execution *pe)
{
    platform_keep_deadlines(pe);
    fd_watch_destinations(pe);
    if (pe->kill_deadline == 0 && pe->lease_deadline == 0)
        return;
    int64_t now = platform_now_ms();
    int error = 0;
    if (pe->kill_deadline != 0 && now >= pe->kill_deadline) {
        MON_LOG("grace period of %d s is over, killing the job", pe->kill_grace_ms / 1000);
        if (run_cancel(pe, 0, &error) != 0)
            MON_LOG("kill after the grace period failed, error is %d", error);
    }
    if (pe->lease_deadline != 0 && (!run_job_runs(pe) || now >= pe->lease_deadline)) {
        bool expired = run_job_runs(pe) != 0;
        pe->lease_deadline = 0;
        if (expired) {
            MON_LOG("lease expired: no authenticated agent command for %d s, cancelling the job", pe->lease_ms / 1000);
            if (run_cancel(pe, CANCEL_BY_LEASE, &error) != 0)
                MON_LOG("cancel after the lease expired failed, error is %d", error);
        }
    }
    platform_keep_deadlines(pe);
}

int fd_thread(proc_execution *pe, int *error)
{
    int rc;
    while ((rc = platform_do_io(pe, error)) == 0) {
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

// ================================================================ wiring

namespace {

// The inherited descriptor (fd,N) that is the only destination of the job's
// output (binding 1) or error (2): the job then writes it itself. Null when
// the stream has another destination or none.
const redir *fd_direct_descriptor(const proc_params *par, int binding)
{
    const redir *own = binding == BINDING_OUTPUT ? par->job_out : par->job_err;
    int own_count = binding == BINDING_OUTPUT ? par->num_job_out : par->num_job_err;
    if (own_count + par->num_job_outerr != 1)
        return nullptr;
    const redir *r = own_count == 1 ? own : par->job_outerr;
    return r->tgt.type == REDIR_TARGET_FD ? r : nullptr;
}

// The report's and the messages' name of an inherited descriptor: its number.
char *descriptor_target(int number)
{
    char *text = static_cast<char *>(malloc(16));
    if (text != nullptr)
        snprintf(text, 16, "%d", number);
    return text;
}

// -F on a single combined file destination: the monitor must see the job's
// lines, or be able to open the file again, so the job does not write it.
bool logs_need_relay(const proc_params *par)
{
    return (par->log_format != FILE_LOG_UNSET || par->log_max > 0) && par->num_job_outerr == 1 &&
           par->job_outerr[0].tgt.type == REDIR_TARGET_FILE;
}

// The job's output and error come through two pipes: they have destinations
// of their own, or their lines must be told apart (cri).
bool separate_streams(const proc_params *par)
{
    return par->num_job_out > 0 || par->num_job_err > 0 || par->log_format == FILE_LOG_CRI;
}

}  // namespace

int fd_need_io_filtering(proc_params *par)
{
    // An inherited descriptor is read by the job itself; only a socket input
    // needs the monitor between it and the job.
    bool input = par->num_job_in > 0 && par->job_in[0].tgt.type != REDIR_TARGET_FD;
    if (fd_direct_descriptor(par, BINDING_OUTPUT) != nullptr && fd_direct_descriptor(par, BINDING_ERROR) != nullptr)
        return par->num_job_in > 0 && par->job_in[0].tgt.type == REDIR_TARGET_CSOCKET;
    return input || par->num_job_out > 0 || par->num_job_err > 0 || par->num_job_outerr > 1 || logs_need_relay(par);
}

namespace {

char description_input[] = "input";
char description_output[] = "output";
char description_error[] = "error";
char description_combined[] = "combined-output-error";
char description_input_pipe[] = "input-pipe-to-job";
char description_combined_pipe[] = "combined-output-error-pipe-from-job";
char description_output_pipe[] = "output-pipe-from-job";
char description_error_pipe[] = "error-pipe-from-job";
char description_accepting[] = "accepting-socket";

// A combined destination fed from the separate output and error buffers
// receives each of the job's writes whole only when the two pipes are read
// one write at a time (packet mode); that costs a read per write, so it is
// kept to this case.
bool combined_beside_separate(const proc_params *par)
{
    return par->num_job_outerr > 0 && separate_streams(par);
}

int alloc_buffers(proc_params *par, proc_execution *pe, int *error)
{
    if (!separate_streams(par)) {
        if (add_job_io_buf(pe, BINDING_COMBINED, description_combined, JOB_STD_BUFFER_SIZE, error) == nullptr)
            return -1;
        MON_LOG("allocated a single buffer for output and error");
    } else {
        // A packet-mode pipe is read only with room for a whole write.
        int size = JOB_STD_BUFFER_SIZE;
        if (combined_beside_separate(par) && size < platform_pipe_atomic_size())
            size = platform_pipe_atomic_size();
        io_buf *out = add_job_io_buf(pe, BINDING_OUTPUT, description_output, size, error);
        io_buf *err = add_job_io_buf(pe, BINDING_ERROR, description_error, size, error);
        if (out == nullptr || err == nullptr)
            return -1;
        MON_LOG("allocated two separate buffers for output and error");
    }
    if (par->num_job_in > 0 && par->job_in[0].tgt.type == REDIR_TARGET_CSOCKET) {
        if (add_job_io_buf(pe, BINDING_INPUT, description_input, JOB_STD_BUFFER_SIZE, error) == nullptr)
            return -1;
        MON_LOG("allocated input buffer");
    }
    return 0;
}

int do_binding(proc_execution *pe, io_des *des, io_buf *buf, IO_CB cb, int direction, int *error)
{
    io_op *op = add_io_op(pe, error);
    if (op == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    if (io_op_init(pe, op, buf, des, cb, pe, direction, error) != 0) {
        free(op);
        return -1;
    }
    op->cb_param = pe;
    return 0;
}

}  // namespace

int fd_bind_descriptor(proc_execution *pe, io_des *des, int binding, int fills_buffer, int *error)
{
    if (binding < 0 || binding > 3) {
        MON_LOG("unknown buffer binding %d requested", binding);
        return -1;
    }
    int direction = fills_buffer ? 1 : 0;
    if (pe->job_std_buffers[binding] != nullptr)
        return do_binding(pe, des, pe->job_std_buffers[binding], read_write_cb, direction, error);
    if (binding != BINDING_COMBINED)
        return 1;
    io_buf *out = pe->job_std_buffers[BINDING_OUTPUT];
    io_buf *err = pe->job_std_buffers[BINDING_ERROR];
    if (out == nullptr || err == nullptr)
        return 1;
    if (do_binding(pe, des, out, read_write_cb, direction, error) != 0)
        return -1;
    return do_binding(pe, des, err, read_write_cb, direction, error) != 0 ? -1 : 0;
}

int fd_open_redirection(redir *r, io_des *des, char *description, int asynch, int *error)
{
    int rc;
    const char *target = nullptr;
    int target_port = -1;
    switch (r->tgt.type) {
    case REDIR_TARGET_FILE: {
        int out = r->direction == 0;
        int own_rights = r->required_privilege == 0;
        MON_LOG("opening file redirection to %s", r->tgt.rt.f_redir.path);
        rc = platform_open_file(r->tgt.rt.f_redir.path, out, out, asynch, own_rights, des, error);
        target = r->tgt.rt.f_redir.path;
        break;
    }
    case REDIR_TARGET_FD: {
        // The job reads an input descriptor itself; an output one is a
        // destination of the buffers here (the direct case is opened by
        // open_direct_descriptors).
        int number = r->tgt.rt.fd_redir.number;
        MON_LOG("taking inherited descriptor %d", number);
        rc = platform_open_descriptor(number, r->direction == 1, des, error);
        target = descriptor_target(number);
        break;
    }
    case REDIR_TARGET_CSOCKET:
        MON_LOG("opening socket redirection to %s:%d", r->tgt.rt.cs_redir.host, r->tgt.rt.cs_redir.port);
        rc = platform_get_connected_socket(r->tgt.rt.cs_redir.host, r->tgt.rt.cs_redir.port, asynch, des, error);
        target = r->tgt.rt.cs_redir.host;
        target_port = r->tgt.rt.cs_redir.port;
        break;
    default:
        MON_LOG("unknown redirection target type %d requested", r->tgt.type);
        rc = -1;
        break;
    }
    des->description = description;
    des->target = target;
    des->target_port = target_port;
    return rc;
}

namespace {

struct redirection_pass {
    int binding;
    const char *name;  // in the skip message
    int error_code;
};

// Records a job destination for the report, in command order. Without
// memory the report lacks its line and the trace says so.
job_destination *add_destination(proc_execution *pe, io_des *des, const redir *r, int binding)
{
    int number = 1;
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next)
        number++;
    job_destination *d = static_cast<job_destination *>(calloc(1, sizeof(job_destination)));
    if (d == nullptr) {
        MON_LOG("no memory to record destination %s for the report", name_of(des->target));
        return nullptr;
    }
    static const char *const streams[] = {"input", "output", "error", "combined"};
    d->stream = streams[binding];
    d->kind = r->tgt.type == REDIR_TARGET_CSOCKET ? "csock" : r->tgt.type == REDIR_TARGET_FD ? "fd" : "file";
    d->target = des->target;
    d->port = des->target_port;
    if (binding == BINDING_COMBINED && pe->job_std_buffers[BINDING_COMBINED] == nullptr) {
        d->bufs[0] = pe->job_std_buffers[BINDING_OUTPUT];
        d->bufs[1] = pe->job_std_buffers[BINDING_ERROR];
    } else {
        d->bufs[0] = pe->job_std_buffers[binding];
    }
    d->direct = d->bufs[0] == nullptr;
    d->no_stall = r->no_stall;
    d->queued = -1;
    d->number = number;
    des->destination = d;
    job_destination **tail = &pe->destinations;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = d;
    return d;
}

// Opens and binds the output, error and combined redirections whose level is
// the current privilege level; the others are left to the other set-up step.
int alloc_and_bind_descriptors(proc_params *par, proc_execution *pe, int *error)
{
    static constexpr redirection_pass passes[] = {
        {BINDING_OUTPUT, "output", ZOR_MON_STDOUT_OPEN_ERR},
        {BINDING_ERROR, "error", ZOR_MON_STDERR_OPEN_ERR},
        {BINDING_COMBINED, "combined output-error", ZOR_MON_STDOUT_OPEN_ERR},
    };
    redir *lists[] = {par->job_out, par->job_err, par->job_outerr};
    int counts[] = {par->num_job_out, par->num_job_err, par->num_job_outerr};

    for (int p = 0; p < 3; p++) {
        for (int i = 0; i < counts[p]; i++) {
            redir *r = &lists[p][i];
            if (r == fd_direct_descriptor(par, BINDING_OUTPUT) || r == fd_direct_descriptor(par, BINDING_ERROR))
                continue;  // the job writes it itself
            if (r->required_privilege != pe->privilege_level) {
                MON_LOG("skipping %s redirection since current privilege level is %d, requested is %d", passes[p].name,
                        pe->privilege_level, r->required_privilege);
                continue;
            }
            io_des *des = add_io_des(pe, error);
            if (des == nullptr)
                return -1;
            if (fd_open_redirection(r, des, r->description, 1, error) != 0) {
                MON_LOG("unable to open redirection, error is %d", *error);
                pe->error = passes[p].error_code;
                pe->errorjr = *error;
                discard_des(des);
                return -1;
            }
            if (fd_bind_descriptor(pe, des, passes[p].binding, 0, error) != 0) {
                MON_LOG("unable to bind outerr redirection to buffer, error is %d", *error);
                discard_des(des);
                return -1;
            }
            job_destination *d = add_destination(pe, des, r, passes[p].binding);
            if (d != nullptr && r->tgt.type == REDIR_TARGET_FILE && fd_log_attach(par, des, r, d) != 0) {
                MON_LOG("no memory for the log state of %s", r->tgt.rt.f_redir.path);
                pe->error = passes[p].error_code;
                pe->errorjr = ENOMEM;
                *error = ENOMEM;
                return -1;
            }
        }
    }
    return 0;
}

// Attaches the job straight to its single combined redirection, when that
// is opened at the current level.
int fd_open_direct_redirection(proc_params *par, proc_execution *pe, int *error)
{
    MON_LOG("opening direct redirections at privilege level %d (out: %d, err: %d, outerr: %d)", pe->privilege_level,
            par->num_job_out, par->num_job_err, par->num_job_outerr);
    if (par->num_job_outerr != 1 || par->job_outerr[0].tgt.type == REDIR_TARGET_FD)
        return 0;
    redir *r = &par->job_outerr[0];
    if (r->required_privilege != pe->privilege_level) {
        MON_LOG("job direct outerr redirection skipped at this privilege level");
        return 0;
    }
    io_des *des = add_io_des(pe, error);
    if (des == nullptr) {
        MON_LOG("unable to allocate descriptor for direct job outerr");
        return -1;
    }
    MON_LOG("job will be directly attached to output/error");
    if (fd_open_redirection(r, des, r->description, 0, error) != 0) {
        MON_LOG("failed to open redirection for direct job output/error, error is %d", *error);
        pe->error = ZOR_MON_STDOUT_OPEN_ERR;
        pe->errorjr = *error;
        discard_des(des);
        return -1;
    }
    pe->job_out = des;
    pe->job_err = des;
    add_destination(pe, des, r, BINDING_COMBINED);
    return 0;
}

// Gives the job the inherited descriptors that are the only destination of
// its output or error (one record when both name the same). At level 0:
// nothing about them depends on whose rights are in force.
int open_direct_descriptors(proc_params *par, proc_execution *pe, int *error)
{
    const redir *out = fd_direct_descriptor(par, BINDING_OUTPUT);
    const redir *err = fd_direct_descriptor(par, BINDING_ERROR);
    const redir *wanted[] = {out, err};
    io_des **slots[] = {&pe->job_out, &pe->job_err};
    for (int s = 0; s < 2; ++s) {
        const redir *r = wanted[s];
        if (r == nullptr)
            continue;
        if (s == 1 && out != nullptr && out->tgt.rt.fd_redir.number == r->tgt.rt.fd_redir.number) {
            pe->job_err = pe->job_out;
            if (r != out)
                add_destination(pe, pe->job_err, r, BINDING_ERROR);
            continue;
        }
        io_des *des = add_io_des(pe, error);
        if (des == nullptr)
            return -1;
        int number = r->tgt.rt.fd_redir.number;
        if (platform_open_descriptor(number, 1, des, error) != 0) {
            MON_LOG("failed to take inherited descriptor %d for the job, error is %d", number, *error);
            pe->error = s == 0 ? ZOR_MON_STDOUT_OPEN_ERR : ZOR_MON_STDERR_OPEN_ERR;
            pe->errorjr = *error;
            discard_des(des);
            return -1;
        }
        des->description = r->description;
        des->target = descriptor_target(number);
        des->target_port = -1;
        *slots[s] = des;
        MON_LOG("job %s goes straight to inherited descriptor %d", s == 0 ? "output" : "error", number);
        add_destination(pe, des, r, r == par->job_outerr ? BINDING_COMBINED : s == 0 ? BINDING_OUTPUT : BINDING_ERROR);
    }
    return 0;
}

int alloc_and_bind_socket(proc_params *par, proc_execution *pe, int *error);

// Records a pipe failure: allocation failures carry no system error.
int pipe_failure(proc_execution *pe, int errorjr)
{
    pe->error = ZOR_MON_PIPE_ERR;
    pe->errorjr = errorjr;
    return -1;
}

// The pipe of the one stream that is relayed while the other goes straight
// to an inherited descriptor: its read end fills that stream's buffer.
int open_other_stream_pipe(proc_execution *pe, int binding, int *error)
{
    io_des *read_end = add_io_des(pe, error);
    io_des *write_end = add_io_des(pe, error);
    if (read_end == nullptr || write_end == nullptr) {
        discard_des(read_end);
        discard_des(write_end);
        return pipe_failure(pe, 0);
    }
    if (platform_open_pipe(read_end, write_end, 0, pe->seed, error) != 0) {
        MON_LOG("failed to allocate %s pipe for job, error is %d", binding == BINDING_OUTPUT ? "output" : "error",
                *error);
        discard_des(read_end);
        discard_des(write_end);
        return pipe_failure(pe, *error);
    }
    (binding == BINDING_OUTPUT ? pe->job_out : pe->job_err) = write_end;
    read_end->description = binding == BINDING_OUTPUT ? description_output_pipe : description_error_pipe;
    if (fd_bind_descriptor(pe, read_end, binding, 1, error) != 0) {
        MON_LOG("failed to bind internal pipe from job %s", binding == BINDING_OUTPUT ? "output" : "error");
        return -1;
    }
    MON_LOG("one pipe allocated for job %s", binding == BINDING_OUTPUT ? "output" : "error");
    return 0;
}

}  // namespace

int fd_init_io(proc_params *par, proc_execution *pe, int *error)
{
    if (pe->privilege_level == 0) {
        MON_LOG("initializing control socket");
        if (alloc_and_bind_socket(par, pe, error) != 0)
            return -1;
        if (open_direct_descriptors(par, pe, error) != 0)
            return -1;
    }
    if (fd_need_io_filtering(par)) {
        MON_LOG("initializing buffers");
        if (alloc_buffers(par, pe, error) != 0) {
            MON_LOG("error %d initializing buffers", *error);
            return -1;
        }
        MON_LOG("initializing descriptors and operation bindings");
        if (alloc_and_bind_descriptors(par, pe, error) != 0) {
            MON_LOG("error %d initializing descriptors and operation bindings", *error);
            return -1;
        }
        MON_LOG("i/o/e initialization at privilege level %s complete", pe->privilege_level == 0 ? "root" : "user");
        if (pe->privilege_level == 0)
            fd_log_start_opener(pe);
        return 0;
    }
    if (fd_open_direct_redirection(par, pe, error) != 0) {
        MON_LOG("error %d opening direct redirections", *error);
        return -1;
    }
    return 0;
}

int fd_open_user(proc_params *par, proc_execution *pe, int *error)
{
    pe->privilege_level = 1;

    if (par->cwd != nullptr) {
        if (platform_chdir(par->cwd, error) != 0) {
            MON_LOG("error %d changing to directory %s", *error, par->cwd);
            pe->error = ZOR_MON_CWD_ERR;
            pe->errorjr = *error;
            return -1;
        }
    } else {
        platform_chdir_home(pe, error);
    }

    if (par->num_job_in > 0) {
        redir *in = &par->job_in[0];
        io_des *source = add_io_des(pe, error);
        if (source == nullptr) {
            pe->error = ZOR_MON_STDIN_OPEN_ERR;
            pe->errorjr = 0;
            return -1;
        }
        if (in->tgt.type != REDIR_TARGET_CSOCKET) {
            // The job reads the file itself.
            if (fd_open_redirection(in, source, in->description, 0, error) != 0) {
                MON_LOG("failed to open direct input redirection (type %d), error is %d", in->tgt.type, *error);
                pe->error = ZOR_MON_STDIN_OPEN_ERR;
                pe->errorjr = *error;
                discard_des(source);
                return -1;
            }
            pe->job_in = source;
        } else {
            // The monitor copies the socket through the input buffer into a
            // pipe that the job reads.
            io_des *pipe_read = add_io_des(pe, error);
            io_des *pipe_write = add_io_des(pe, error);
            if (fd_open_redirection(in, source, in->description, 1, error) != 0) {
                MON_LOG("failed to open input redirection (type %d)", in->tgt.type);
                pe->error = ZOR_MON_STDIN_OPEN_ERR;
                pe->errorjr = *error;
                discard_des(source);
                discard_des(pipe_read);
                discard_des(pipe_write);
                return -1;
            }
            bool allocated = pipe_read != nullptr && pipe_write != nullptr;
            if (!allocated || platform_open_pipe(pipe_read, pipe_write, 1, pe->seed, error) != 0) {
                int cause = allocated ? *error : 0;
                discard_des(source);
                discard_des(pipe_read);
                discard_des(pipe_write);
                return pipe_failure(pe, cause);
            }
            pipe_write->description = description_input_pipe;
            if (fd_bind_descriptor(pe, source, BINDING_INPUT, 1, error) != 0) {
                MON_LOG("failed to bind external target for job input source");
                return -1;
            }
            if (fd_bind_descriptor(pe, pipe_write, BINDING_INPUT, 0, error) != 0) {
                MON_LOG("failed to bind internal pipe to job input");
                return -1;
            }
            pe->job_in = pipe_read;
        }
    }

    bool out_direct = fd_direct_descriptor(par, BINDING_OUTPUT) != nullptr;
    bool err_direct = fd_direct_descriptor(par, BINDING_ERROR) != nullptr;
    if (fd_need_io_filtering(par) && (out_direct || err_direct)) {
        if (!(out_direct && err_direct) &&
            open_other_stream_pipe(pe, out_direct ? BINDING_ERROR : BINDING_OUTPUT, error) != 0)
            return -1;
        if (alloc_and_bind_descriptors(par, pe, error) != 0) {
            MON_LOG("error %d initializing descriptors and operation bindings", *error);
            return -1;
        }
    } else if (fd_need_io_filtering(par)) {
        io_des *first_read = add_io_des(pe, error);
        io_des *first_write = add_io_des(pe, error);
        if (first_read == nullptr || first_write == nullptr) {
            discard_des(first_read);
            discard_des(first_write);
            return pipe_failure(pe, 0);
        }
        bool packets = combined_beside_separate(par);
        if ((packets ? platform_open_packet_pipe(first_read, first_write, error)
                     : platform_open_pipe(first_read, first_write, 0, pe->seed, error)) != 0) {
            MON_LOG("failed to allocate first output pipe for job, error is %d", *error);
            discard_des(first_read);
            discard_des(first_write);
            return pipe_failure(pe, *error);
        }
        if (!separate_streams(par)) {
            pe->job_out = first_write;
            pe->job_err = first_write;
            first_read->description = description_combined_pipe;
            if (fd_bind_descriptor(pe, first_read, BINDING_COMBINED, 1, error) != 0) {
                MON_LOG("failed to bind internal pipe from job output/error");
                return -1;
            }
            MON_LOG("single pipe allocated for job output and error");
        } else {
            io_des *second_read = add_io_des(pe, error);
            io_des *second_write = add_io_des(pe, error);
            if (second_read == nullptr || second_write == nullptr) {
                discard_des(second_read);
                discard_des(second_write);
                return pipe_failure(pe, 0);
            }
            if ((packets ? platform_open_packet_pipe(second_read, second_write, error)
                         : platform_open_pipe(second_read, second_write, 0, pe->seed, error)) != 0) {
                MON_LOG("failed to allocate second output pipe for job, error is %d", *error);
                discard_des(second_read);
                discard_des(second_write);
                return pipe_failure(pe, *error);
            }
            pe->job_out = first_write;
            pe->job_err = second_write;
            first_read->description = description_output_pipe;
            second_read->description = description_error_pipe;
            if (fd_bind_descriptor(pe, first_read, BINDING_OUTPUT, 1, error) != 0 ||
                fd_bind_descriptor(pe, second_read, BINDING_ERROR, 1, error) != 0) {
                MON_LOG("failed to bind internal pipe from job output");
                return -1;
            }
            MON_LOG("separate pipes allocated for job output and error");
        }
        if (alloc_and_bind_descriptors(par, pe, error) != 0) {
            MON_LOG("error %d initializing descriptors and operation bindings", *error);
            return -1;
        }
    } else if (fd_open_direct_redirection(par, pe, error) != 0) {
        MON_LOG("error %d opening direct redirections", *error);
        return -1;
    }

    MON_LOG("i/o/e initialization at privilege level user complete");
    return 0;
}

// ================================================================ control channel

namespace {

// Connections of peers that have not authenticated are traced in full only
// up to this many per run; after that they are counted, in one line at most
// every AGENT_COUNT_INTERVAL_MS. Any local user can connect, and the trace
// belongs to the monitor's user.
constexpr int AGENT_TRACED_CONNECTIONS = 64;
constexpr int64_t AGENT_COUNT_INTERVAL_MS = 60 * 1000;

// cb_param of the operations of a closed connection whose lines were held
// back: the loop holds back the trace of their removal too.
char untraced_closed;

int alloc_and_bind_socket(proc_params *par, proc_execution *pe, int *error)
{
    io_op *op = add_io_op(pe, error);
    io_des *des = add_io_des(pe, error);
    if (op == nullptr || des == nullptr) {
        MON_LOG("unable to allocate operation or descriptor for ctrl-socket, error is %d", *error);
        free(op);
        free(des);
        return -1;
    }
    if (platform_get_bound_socket(par->port_min, par->port_max, &pe->assigned_sock_port, pe->assigned_sock_address, 1,
                                  des, error) != 0) {
        MON_LOG("unable to get a bound socket between ports %d and %d, error is %d", par->port_min, par->port_max,
                *error);
        pe->error = ZOR_MON_SOCK_BIND_ERR;
        pe->errorjr = *error;
        free(op);
        free(des);
        return -1;
    }
    des->description = description_accepting;
    if (io_op_init(pe, op, nullptr, des, accept_cb, pe, 0, error) != 0) {
        MON_LOG("unable to initialize accept operation for ctrl-socket, error is %d", *error);
        free(op);
        discard_des(des);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- trace allowance

// The time as trace lines show it.
void format_time(int64_t seconds, char (&text)[64])
{
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%b %d, %Y %I:%M:%S %p", &local) == 0)
        text[0] = '\0';
}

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
        format_time(pe->agt_untraced_since, since);
        MON_LOG("%d further unauthenticated agent connections since %s, not traced one by one", pe->agt_untraced,
                since);
        pe->agt_untraced = 0;
        pe->agt_count_due = now + AGENT_COUNT_INTERVAL_MS;
    }
    return 0;
}

// While work is done for a connection whose lines are held back, the trace
// level is lowered to 0, so that what the buffer and operation modules trace
// for it is held back as well (failures are written at every level). Lines
// are held back only below the debug level, so the level to restore is 1.
int hold_trace(int untraced)
{
    if (!untraced)
        return 0;
    monitor_trc_level(0);
    return 1;
}

void release_trace(int held)
{
    if (held)
        monitor_trc_level(1);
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
        op->cb_param = c->untraced ? &untraced_closed : nullptr;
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
            int held = hold_trace(c->untraced);
            MON_LOG("descriptors exhausted, closing unauthenticated agent connection on %s", connection_name(c));
            close_agt_conn(c);
            release_trace(held);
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

void serve_cancel(proc_execution *pe)
{
    MON_LOG("Serving cancel command from agent");
    renew_lease(pe);
    int error = 0;
    if (run_cancel(pe, CANCEL_BY_AGENT, &error) == 0)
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
            release_trace(1);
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
        serve_cancel(pe);
        return 0;
    case CONTROL_REFUSED_UNKNOWN:
        MON_LOG("Unknown command received, terminating connection");
        return -1;
    }
    MON_LOG("Refusing signal command from agent: not a signal number");
    return -1;
}

// Runs the command in c->cmd and starts the next one. 0 when the connection
// goes on (c->held tells whether it must wait), -1 when it was closed.
int finish_command(agt_conn *c)
{
    int rc = handle_agt_command(c);
    if (rc == COMMAND_HELD) {
        c->held = 1;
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
    c->held = 0;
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
    while (!c->held && buf->read_positions[reader] + taken < buf->write_position) {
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
        int held = hold_trace(untraced);
        MON_LOG("accept operation on %s successful (%d sockets accepted before this one)", name_of(op->fd->description),
                pe->accepted_sockets);
        int rc = new_des != nullptr ? setup_connection(pe, new_des, untraced) : 0;
        release_trace(held);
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
    int held = hold_trace(c->untraced);
    int rc = 0;
    if (read_write_cb(op_code, bytes, new_des, op) != 0) {
        close_agt_conn(c);
        rc = -1;
    } else {
        serve_commands(c);
    }
    release_trace(held);
    return rc;
}

int sock_write_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op)
{
    agt_conn *c = static_cast<agt_conn *>(op->cb_param);
    int held = hold_trace(c->untraced);
    int rc = 0;
    if (read_write_cb(op_code, bytes, new_des, op) != 0) {
        // The peer is gone (a send fails only then): reading is over too,
        // and a connection held for its replies would never be read again.
        close_agt_conn(c);
        rc = -1;
    } else if (c->held && finish_command(c) == 0 && !c->held) {
        serve_commands(c);
    }
    release_trace(held);
    return rc;
}

int agt_read_paused(const io_op *op)
{
    if (op->complete || op->cb != sock_read_cb || op->cb_param == nullptr)
        return 0;
    return static_cast<const agt_conn *>(op->cb_param)->held;
}

int agt_hold_trace(const io_op *op)
{
    return hold_trace(op->cb_param == &untraced_closed);
}

void agt_release_trace(int held)
{
    release_trace(held);
}
