// The job's I/O wiring: which buffers the job's streams pass through, the
// redirections opened at each privilege level and bound to them, the pipes,
// and the control socket's accept operation.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "monitor_fd.h"
#include "monitor_fd_internal.h"

namespace {

constexpr char module_path[] = "src/monitor_fd.cpp";

// Buffer bindings of the job's standard buffers.
enum : int {
    BINDING_INPUT = 0,
    BINDING_OUTPUT = 1,
    BINDING_ERROR = 2,
    BINDING_COMBINED = 3,
};

// the set-up failure paths, where the record would otherwise be lost.
void discard_des(io_des *des)
{
    if (des != nullptr && des->reference_count == 0) {
        platform_close_des(des);
        free(des);
    }
}

}  // namespace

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

// Reads of one job stream in a pass, at most: a stream that never runs dry
// still lets the loop serve the control socket and the other streams.
constexpr int RELAY_ROUNDS_PER_PASS = 8;

// Binds des to a job buffer: reading it (direction 1) relays a job stream,
// read again in the same pass while its destinations keep up.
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
    if (direction == 1)
        op->relay_rounds = RELAY_ROUNDS_PER_PASS;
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

// Binds the control socket within the command's port range and adds its
// accept operation.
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

namespace {

// The job's standard input: a file it reads itself, or a socket the monitor
// copies through the input buffer into a pipe that the job reads. 0, or -1
// with the failure recorded.
int open_job_input(proc_params *par, proc_execution *pe, int *error)
{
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
        return 0;
    }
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
    return 0;
}

// One pipe for a job output stream, in packet mode when `packets`: its two
// ends in *read_end and *write_end. 0, or -1 with the failure recorded and
// both ends discarded (`which` names it in the trace).
int open_output_pipe(proc_execution *pe, bool packets, const char *which, io_des **read_end, io_des **write_end,
                     int *error)
{
    *read_end = add_io_des(pe, error);
    *write_end = add_io_des(pe, error);
    if (*read_end == nullptr || *write_end == nullptr) {
        discard_des(*read_end);
        discard_des(*write_end);
        return pipe_failure(pe, 0);
    }
    if ((packets ? platform_open_packet_pipe(*read_end, *write_end, error)
                 : platform_open_pipe(*read_end, *write_end, 0, pe->seed, error)) != 0) {
        MON_LOG("failed to allocate %s output pipe for job, error is %d", which, *error);
        discard_des(*read_end);
        discard_des(*write_end);
        return pipe_failure(pe, *error);
    }
    return 0;
}

// The pipes carrying the job's output and error to the monitor: one for
// both, or one each (read in packets when a combined destination is fed
// from both). 0, or -1 with the failure recorded.
int open_job_output_pipes(proc_params *par, proc_execution *pe, int *error)
{
    bool packets = combined_beside_separate(par);
    io_des *first_read = nullptr;
    io_des *first_write = nullptr;
    if (open_output_pipe(pe, packets, "first", &first_read, &first_write, error) != 0)
        return -1;
    if (!separate_streams(par)) {
        pe->job_out = first_write;
        pe->job_err = first_write;
        first_read->description = description_combined_pipe;
        if (fd_bind_descriptor(pe, first_read, BINDING_COMBINED, 1, error) != 0) {
            MON_LOG("failed to bind internal pipe from job output/error");
            return -1;
        }
        MON_LOG("single pipe allocated for job output and error");
        return 0;
    }
    io_des *second_read = nullptr;
    io_des *second_write = nullptr;
    if (open_output_pipe(pe, packets, "second", &second_read, &second_write, error) != 0)
        return -1;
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
    return 0;
}

}  // namespace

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

    if (par->num_job_in > 0 && open_job_input(par, pe, error) != 0)
        return -1;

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
        if (open_job_output_pipes(par, pe, error) != 0)
            return -1;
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
