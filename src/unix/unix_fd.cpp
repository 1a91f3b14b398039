// Files, pipes, descriptor utilities, sockets and the event loop's pass.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#include "monitor_fd.h"
#include "platform.h"

namespace {

constexpr char module_path[] = "src/unix/unix_fd.cpp";

// Owns one descriptor until released; closing keeps errno intact so that a
// failure path can still report the error of the call that failed.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ != -1) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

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

// ---------------------------------------------------------------- spare descriptor

// Kept open so that, when the process runs out of descriptors, one can be
// freed to accept and drop a pending connection: otherwise a readable
// listening socket would make every pass return at once.
int spare_fd = -1;

void open_spare()
{
    if (spare_fd != -1)
        return;
    int fd = dup_no_std(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int error = 0;
    if (fd != -1 && unix_set_inheritable(fd, 0, &error) != 0) {
        close(fd);
        fd = -1;
    }
    spare_fd = fd;
}

// The callback has traced the drop, within its allowance for peers that have
// not authenticated; what happens here is traced at debug level only.
void drop_pending_connection(int listen_fd)
{
    if (spare_fd != -1) {
        close(spare_fd);
        spare_fd = -1;
    }
    int s = accept(listen_fd, nullptr, nullptr);
    if (s != -1) {
        close(s);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("dropped a pending connection on fd %d for lack of resources", listen_fd);
    }
    open_spare();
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

// ---------------------------------------------------------------- synchronous transfer

int synch_io(int fd, char *buf, unsigned bytes_avail, unsigned *bytes_processed,
             access_intent access, int *error)
{
    ssize_t rc;
    if (access == READ_ONLY) {
        rc = read(fd, buf, bytes_avail);
    } else if (access == WRITE_ONLY) {
        rc = write(fd, buf, bytes_avail);
    } else {
        *error = EINVAL;
        return -1;
    }
    if (rc < 1) {
        *error = rc < 0 ? errno : 0;
        return -1;
    }
    *bytes_processed = static_cast<unsigned>(rc);
    return 0;
}

// ---------------------------------------------------------------- sockets

bool is_loopback(const sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(sa);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6 *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The port a socket is bound to, or fallback when it cannot be read back.
int bound_port(int fd, int fallback)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return fallback;
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    return fallback;
}

// The port as the resolver's service text; port is within 0..65535.
void format_port(char (&text)[10], int port)
{
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<unsigned short>(port)));
}

addrinfo resolver_request()
{
    addrinfo hints{};
    // The port is always numeric: no service database is read.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    return hints;
}

// Tries to bind a socket to one local address at one port. The bound socket,
// or an empty one; on success the port and address are reported.
unique_fd bind_local_address(const char *local, int port, const char *port_text,
                             int *assigned_port, char *assigned_address)
{
    addrinfo hints = resolver_request();
    addrinfo *res = nullptr;
    int rc = getaddrinfo(local, port_text, &hints, &res);
    if (rc != 0) {
        int e = errno;
        MON_LOG("getaddrinfo(): returned %d. errno is %d  %s, %s", rc, e, gai_strerror(rc),
                strerror(e));
        return unique_fd();
    }
    unique_fd bound;
    for (addrinfo *ai = res; ai != nullptr && bound.get() == -1; ai = ai->ai_next) {
        char host[1025];
        char service[32];
        rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, service, sizeof service,
                         NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            MON_LOG("WARNING: getnameinfo() returned %d: %s for interface %s", rc, gai_strerror(rc),
                    local);
            snprintf(host, sizeof host, "%s", local);
        } else {
            MON_LOG("getnameinfo() returned port %s: and address %s for interface %s", service,
                    host, local);
        }
        // The control socket must never be reachable from other hosts, even
        // when the host's "localhost" entry names another address.
        if (!is_loopback(ai->ai_addr)) {
            MON_LOG("address %s of interface %s is not a loopback address, skipping", host,
                    local);
            continue;
        }
        if (ai->ai_socktype != SOCK_STREAM) {
            MON_LOG("DEBUG: Incorrect socket type %d, skipping... ", ai->ai_socktype);
            continue;
        }
        MON_LOG("DEBUG: getting socket for port %s", port_text);
        unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (s.get() == -1)
            continue;
        MON_LOG("DEBUG: binding socket for port %s", port_text);
        if (bind(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            int e = errno;
            if (e == EADDRINUSE)
                MON_LOG("bind(): port %d on interface %s already in use", port, host);
            else
                MON_LOG("bind() (%d) %s on port %d address %s", e, strerror(e), port, host);
            continue;
        }
        MON_LOG("DEBUG: %d OK bound socket for port %s", errno, port_text);
        *assigned_port = port == 0 ? bound_port(s.get(), port) : port;
        // The caller's field holds 1024 bytes.
        size_t n = strnlen(host, 1023);
        memcpy(assigned_address, host, n);
        assigned_address[n] = '\0';
        MON_LOG("Port found for family %d: port %d address %s", ai->ai_family, *assigned_port,
                assigned_address);
        bound = std::move(s);
    }
    freeaddrinfo(res);
    return bound;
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
                  des_number(op), des_name(op->fd), op->buf != nullptr ? buf_name(op->buf) : "<no buf>",
                  prev, next);
    }
    io_op_list *next = io_op_list_remove(&pe->io_ops[type], l);
    if (pe->io_ops[type] == nullptr) {
        MON_LOG("handle was last in list");
    } else if (next != nullptr) {
        if (monitor_trc_debug_enabled())
            MON_DEBUG("restarting loop after removal from fd %d for operation %s on buffer %s",
                      des_number(next->op), des_name(next->op->fd),
                      next->op->buf != nullptr ? buf_name(next->op->buf) : "<no buf>");
    } else {
        MON_DEBUG("op list empty after removal");
    }
    return next;
}

// Completes an operation that can never be waited on: its descriptor is
// closed, numbered beyond what select() takes, or (a write operation) its
// buffer lost its writer and holds nothing more for it.
void retire_if_done(io_op *op, int fd)
{
    if (op->complete)
        return;
    if (fd == -1 || (op->type != IO_OP_ACCEPT && op->buf == nullptr)) {
        op->complete = 1;
        return;
    }
    if (fd >= FD_SETSIZE) {
        MON_LOG("fd %d of %s is beyond the select() limit %d -- giving up the operation", fd,
                des_name(op->fd), FD_SETSIZE);
        op->complete = 1;
        return;
    }
    if (op->type == IO_OP_WRITE && op->buf->writer == -1 &&
        op->buf->write_position - op->buf->read_positions[op->buf_id] < 1) {
        MON_LOG("write operation on %s finished, buffer %s has no writer left", des_name(op->fd),
                buf_name(op->buf));
        op->complete = 1;
    }
}

struct wait_sets {
    fd_set rd;
    fd_set wr;
    fd_set er;
    int max_fd;
};

void wait_on(wait_sets *w, int fd, bool for_write)
{
    FD_SET(fd, for_write ? &w->wr : &w->rd);
    FD_SET(fd, &w->er);
    if (fd > w->max_fd)
        w->max_fd = fd;
}

// Adds op to the sets when it can transfer now; 1 when it was added.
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
        if (agt_read_paused(op)) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("preparing fd %d for read operation on descriptor %s (buffer %s), paused "
                          "until its replies are sent",
                          fd, des_name(op->fd), buf_name(buf));
            return 0;
        }
        if (room < 1) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("preparing fd %d for read operation on descriptor %s (buffer %s), no "
                          "space available in buffer",
                          fd, des_name(op->fd), buf_name(buf));
            return 0;
        }
        wait_on(w, fd, false);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("preparing fd %d for read operation on descriptor %s (buffer %s) to read %d "
                      "bytes",
                      fd, des_name(op->fd), buf_name(buf), room);
        return 1;
    }
    case IO_OP_WRITE: {
        int available = buf->write_position - buf->read_positions[op->buf_id];
        if (available < 1) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("preparing fd %d for write operation on descriptor %s (buffer %s), no "
                          "data available in buffer",
                          fd, des_name(op->fd), buf_name(buf));
            return 0;
        }
        wait_on(w, fd, true);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("preparing fd %d for write operation on descriptor %s (buffer %s) to write "
                      "%d bytes",
                      fd, des_name(op->fd), buf_name(buf), available);
        return 1;
    }
    case IO_OP_ACCEPT:
        wait_on(w, fd, false);
        if (monitor_trc_debug_enabled())
            MON_DEBUG("preparing fd %d for socket accept", fd);
        return 1;
    default:
        return 0;
    }
}

// Walks the operation lists (accept, write, read) and fills the sets and
// pe->ops; the number of operations waited on.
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
            int held = agt_hold_trace(l->op);
            l = remove_completed(pe, type, l);
            agt_release_trace(held);
            if (pe->io_ops[type] == nullptr)
                break;
        }
    }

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
                int held = agt_hold_trace(op);
                l = remove_completed(pe, type, l);
                agt_release_trace(held);
                if (pe->io_ops[type] == nullptr)
                    break;
                continue;
            }
            if (prepare(op, fd, w))
                pe->ops[num_fd++] = op;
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
bool is_ready(const io_op *op, int fd, const wait_sets *w)
{
    if (FD_ISSET(fd, &w->er))
        return true;
    return FD_ISSET(fd, op->type == IO_OP_WRITE ? &w->wr : &w->rd);
}

bool would_block(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

// Reads the bytes the SIGCHLD handler sent: every byte waiting, since
// signals can arrive faster than one per pass, and the job's end is then
// checked once. 0, or -1 with the failure recorded in pe.
int read_ctrl_pipe(proc_execution *pe)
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
            MON_FAIL(ZOR_MON_PIPE_ERR, e, "received unknown message %c on internal ctrl pipe -- error",
                     messages[i]);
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
    pe->proc_running = 0;
    pe->stats.elapsed_time = static_cast<int64_t>(time(nullptr)) - pe->stats.elapsed_time;
    if (pe->error == ZOR_MON_JOB_CANCELED)
        pe->drain_deadline = platform_now_ms() + CANCEL_DRAIN_LIMIT_MS;
    return 0;
}

// select() with the sets of w, repeated after interruptions; waits no longer
// than the drain deadline when one is set. The result of the last call.
int wait_for_events(proc_execution *pe, wait_sets *w)
{
    wait_sets asked = *w;
    for (;;) {
        timeval timeout;
        timeval *limit = nullptr;
        if (pe->drain_deadline != 0) {
            int64_t left = pe->drain_deadline - platform_now_ms();
            if (left < 0)
                left = 0;
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_usec = static_cast<suseconds_t>(left % 1000 * 1000);
            limit = &timeout;
        }
        int ret = select(w->max_fd + 1, &w->rd, &w->wr, &w->er, limit);
        if (ret != -1 || errno != EINTR)
            return ret;
        *w = asked;
    }
}

}  // namespace

// ---------------------------------------------------------------- descriptor utilities

int unix_set_inheritable(int fd, int inherit, int *error)
{
    int flags = fcntl(fd, F_GETFD);
    if (inherit)
        flags &= ~FD_CLOEXEC;
    else
        flags |= FD_CLOEXEC;
    if (fcntl(fd, F_SETFD, flags) == -1) {
        *error = errno;
        return -1;
    }
    return 0;
}

int dup_no_std(int fd)
{
    if (fd == -1 || fd >= 3)
        return fd;
    // Keep fd open while duplicating so each dup() yields a fresh number.
    int moved = dup_no_std(dup(fd));
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

FILE *platform_open_stream(const char *path, const char *fmode, int mode)
{
    int fd = open(path, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, mode);
    if (fd == -1)
        return nullptr;
    // A private file (trace, echo, diagnostic) that existed keeps no wider
    // mode than a new one gets: the echo holds the job identifier.
    if (mode == 0600)
        fchmod(fd, 0600);
    fd = dup_no_std(fd);
    int error = 0;
    if (fd == -1 || unix_set_inheritable(fd, 0, &error) != 0) {
        int saved = fd == -1 ? errno : error;
        if (fd != -1)
            close(fd);
        errno = saved;
        return nullptr;
    }
    FILE *f = fdopen(fd, fmode);
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int platform_stream_is_open(FILE *stream)
{
    int fd = fileno(stream);
    return fd != -1 && fcntl(fd, F_GETFD) != -1;
}

void platform_block_broken_pipe_signal()
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_signal, nullptr);
}

int64_t platform_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- files and pipes

int platform_open_file(char *path, int writable, int append, int /*asynch*/, io_des *file,
                       int *error)
{
    file->description = nullptr;
    file->type = IO_DES_FILE;
    file->des.file = -1;
    if (path == nullptr) {
        *error = EINVAL;
        return -1;
    }
    int flags = O_RDONLY;
    if (writable)
        flags = O_WRONLY | O_CREAT | (append ? 0 : O_TRUNC);

    size_t n = strlen(path);
    if (n > static_cast<size_t>((INT_MAX - 1) / 3)) {
        *error = ENAMETOOLONG;
        return -1;
    }
    int converted_len = static_cast<int>(3 * n + 1);
    char *converted = static_cast<char *>(malloc(static_cast<size_t>(converted_len)));
    if (converted == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    if (i18n_utf8_to_local(path, static_cast<int>(n), converted, converted_len) != 0) {
        free(converted);
        *error = 0;
        return -1;
    }
    unique_fd fd(open(converted, flags | O_CLOEXEC, 0600));
    if (fd.get() == -1) {
        *error = errno;
        free(converted);
        return -1;
    }
    free(converted);
    // Written from the old end once; later writes follow the file position.
    if (append && lseek(fd.get(), 0, SEEK_END) == -1) {
        *error = errno;
        MON_LOG("lseek() failed on file %s (%d)", path, *error);
        return -1;
    }
    int moved = dup_no_std(fd.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    fd.reset(moved);
    if (unix_set_inheritable(fd.get(), 0, error) != 0)
        return -1;
    file->des.file = fd.release();
    return 0;
}

int platform_open_pipe(io_des *read_end, io_des *write_end, int /*asynch_write*/, char * /*seed*/,
                       int *error)
{
    for (io_des *d : {read_end, write_end}) {
        d->description = nullptr;
        d->type = IO_DES_PIPE;
        d->des.pipe = -1;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        *error = errno;
        return -1;
    }
    unique_fd rd(fds[0]);
    unique_fd wr(fds[1]);
    // Moving the read end first: with 0 and 1 both free, pipe() returned
    // exactly those, and the write end then moves above the read end.
    int moved = dup_no_std(rd.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    rd.reset(moved);
    moved = dup_no_std(wr.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    wr.reset(moved);
    if (unix_set_inheritable(rd.get(), 0, error) != 0 ||
        unix_set_inheritable(wr.get(), 0, error) != 0)
        return -1;
    read_end->des.pipe = rd.release();
    write_end->des.pipe = wr.release();
    return 0;
}

void platform_close_des(io_des *des)
{
    if (des == nullptr || des->des.file == -1)
        return;
    close(des->des.file);
    des->des.file = -1;
}

int platform_clone_descriptor(io_des *tgt, io_des *src, int *error)
{
    if (tgt == nullptr || src == nullptr) {
        *error = EINVAL;
        return -1;
    }
    tgt->type = src->type;
    tgt->description = src->description;
    tgt->des = src->des;
    return 0;
}

int platform_pipe_io(PIPEDES *io_pipe, char *buf, unsigned bytes_avail, unsigned *bytes_processed,
                     access_intent access, int *error)
{
    return synch_io(*io_pipe, buf, bytes_avail, bytes_processed, access, error);
}

void platform_close_pipe(PIPEDES *pipe_in, PIPEDES *pipe_out)
{
    for (PIPEDES *p : {pipe_in, pipe_out}) {
        if (p != nullptr && *p != -1) {
            close(*p);
            *p = -1;
        }
    }
}

int platform_duplicate_filedes(FILEDES *dest_des, FILEDES *source_des, int *error)
{
    int copy = dup_no_std(dup(*source_des));
    if (copy == -1) {
        *error = errno;
        return -1;
    }
    unique_fd fd(copy);
    if (unix_set_inheritable(fd.get(), 0, error) != 0)
        return -1;
    *dest_des = fd.release();
    return 0;
}

int platform_chdir(const char *dir, int *error)
{
    if (chdir(dir) != 0) {
        *error = errno;
        return -1;
    }
    return 0;
}

int platform_chdir_home(proc_execution *pe, int *error)
{
    const char *home = pe->user.home_dir;
    if (home != nullptr && home[0] == '/') {
        if (chdir(home) == 0) {
            MON_LOG("cwd is now %s", home);
            return 0;
        }
        *error = errno;
        MON_LOG("error %d while changing cwd to %s", *error, home);
    }
    if (chdir("/") == 0) {
        MON_LOG("cwd is now /");
    } else {
        *error = errno;
        MON_LOG("error %d while changing cwd to /, giving up", *error);
    }
    return 0;
}

int platform_socket_init(int * /*error*/)
{
    return 0;
}

// ---------------------------------------------------------------- sockets

int platform_get_bound_socket(int min_port, int max_port, int *assigned_port,
                              char *assigned_address, int /*asynch*/, io_des *sock, int *error)
{
    sock->description = nullptr;
    sock->type = IO_DES_SSOCKET;
    sock->des.ssocket = -1;

    static const char *const local_addresses[] = {"localhost", "127.0.0.1", "::1"};
    int lowest = min_port < 0 ? 0 : (min_port > 65535 ? 65535 : min_port);
    int highest = max_port < 0 ? 0 : (max_port > 65535 ? 65535 : max_port);
    unique_fd bound;
    for (int port = lowest; port <= highest && bound.get() == -1; port++) {
        char port_text[10];
        format_port(port_text, port);
        MON_LOG("Trying port %s", port_text);
        for (const char *local : local_addresses) {
            bound = bind_local_address(local, port, port_text, assigned_port, assigned_address);
            if (bound.get() != -1)
                break;
        }
    }
    if (bound.get() == -1) {
        MON_LOG("could not find a free port");
        *error = EBUSY;
        return -1;
    }
    MON_LOG("assigned port number is %d", *assigned_port);
    if (listen(bound.get(), SOMAXCONN) != 0) {
        *error = errno;
        bound.reset();
        MON_LOG("listen(): error %d: %s", *error, strerror(*error));
        return -1;
    }
    int moved = dup_no_std(bound.release());
    if (moved == -1) {
        *error = errno;
        MON_LOG("dup(): %d creating control socket", *error);
        return -1;
    }
    bound.reset(moved);
    if (unix_set_inheritable(bound.get(), 0, error) != 0) {
        MON_LOG("error %d setting fd not inheritable", *error);
        return -1;
    }
    sock->des.ssocket = bound.release();
    open_spare();
    return 0;
}

int platform_get_connected_socket(char *hostname, int port, int /*asynch*/, io_des *des,
                                  int *error)
{
    des->description = nullptr;
    des->type = IO_DES_CSOCKET;
    des->des.csocket = -1;
    if (hostname == nullptr || port < 0 || port > 65535) {
        *error = EINVAL;
        return -1;
    }
    char port_text[10];
    format_port(port_text, port);
    addrinfo hints = resolver_request();
    addrinfo *res = nullptr;
    int rc = getaddrinfo(hostname, port_text, &hints, &res);
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? errno : 0;
        MON_LOG("Error %s (%d) from getaddrinfo", gai_strerror(rc), rc);
        return -1;
    }
    unique_fd connected;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_socktype != SOCK_STREAM) {
            MON_LOG("DEBUG: Incorrect socket type %d, skipping... ", ai->ai_socktype);
            continue;
        }
        unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (s.get() == -1)
            continue;
        if (connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            connected = std::move(s);
            break;
        }
        *error = errno;
    }
    freeaddrinfo(res);
    if (connected.get() == -1)
        return -1;
    int moved = dup_no_std(connected.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    connected.reset(moved);
    if (unix_set_inheritable(connected.get(), 0, error) != 0)
        return -1;
    des->des.csocket = connected.release();
    return 0;
}

// ---------------------------------------------------------------- event loop

int do_read_write(io_op *op, int fd, int *error);
int do_accept(io_op *op, int fd, int *error);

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
    int des_type = op->fd->type;
    ssize_t rc;
    // Descriptors stay blocking; select() promises only that some room is
    // free. Sockets are therefore never waited on inside a call, and a pipe
    // takes at most PIPE_BUF bytes, which fit whenever it is writable.
    if (reading) {
        rc = des_type == IO_DES_CSOCKET ? recv(fd, at, static_cast<size_t>(bytes), MSG_DONTWAIT)
                                        : read(fd, at, static_cast<size_t>(bytes));
    } else if (des_type == IO_DES_CSOCKET) {
        rc = send(fd, at, static_cast<size_t>(bytes), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
        if (des_type == IO_DES_PIPE && bytes > PIPE_BUF)
            bytes = PIPE_BUF;
        rc = write(fd, at, static_cast<size_t>(bytes));
    }

    if (rc < 0) {
        int e = errno;
        if (would_block(e)) {
            if (monitor_trc_debug_enabled())
                MON_DEBUG("%s on fd %d (buffer %s) would block (errno %d), waiting again",
                          kind_name(op), fd, buf_name(buf), e);
            return 0;
        }
        *error = e;
        if (monitor_trc_debug_enabled())
            MON_DEBUG("%s on fd %d (buffer %s) with offset %d, bytes %d failed (%d) with errno %d",
                      kind_name(op), fd, buf_name(buf), offset, bytes, static_cast<int>(rc), e);
        if (op->cb != nullptr)
            op->cb(IO_CB_FAILURE, 0, nullptr, op);
        return 0;
    }
    if (rc == 0) {
        if (monitor_trc_debug_enabled())
            MON_DEBUG("%s on fd %d (buffer %s) with offset %d, bytes %d processed %d bytes -- EOF",
                      kind_name(op), fd, buf_name(buf), offset, bytes, 0);
        if (op->cb != nullptr)
            op->cb(IO_CB_EOF, 0, nullptr, op);
        return 0;
    }
    int done = static_cast<int>(rc);
    if (monitor_trc_debug_enabled())
        MON_DEBUG("%s on fd %d (buffer %s) with offset %d, bytes %d processed %d bytes",
                  kind_name(op), fd, buf_name(buf), offset, bytes, done);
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
// then served: accept() is tried again once, and a socket numbered beyond what
// select() takes moves to the number that was freed. Only when nothing could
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
    if (s >= FD_SETSIZE) {
        int low = free_for_accept(op) ? fcntl(s, F_DUPFD_CLOEXEC, 0) : -1;
        close(s);
        if (low == -1 || low >= FD_SETSIZE) {
            if (low != -1)
                close(low);
            if (monitor_trc_debug_enabled())
                MON_DEBUG("accept() on fd %d returned socket %d beyond the select() limit %d -- "
                          "closed it",
                          fd, s, FD_SETSIZE);
            return 0;
        }
        if (monitor_trc_debug_enabled())
            MON_DEBUG("accept() on fd %d returned socket %d beyond the select() limit %d -- moved "
                      "it to %d",
                      fd, s, FD_SETSIZE, low);
        s = low;
    }
    io_des *des = static_cast<io_des *>(malloc(sizeof(io_des)));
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

int platform_do_io(proc_execution *pe, int *error)
{
    if (pe->drain_deadline != 0 && platform_now_ms() >= pe->drain_deadline) {
        MON_LOG("cancelled job ended, giving up undelivered output");
        return 1;
    }
    wait_sets w;
    FD_ZERO(&w.rd);
    FD_ZERO(&w.wr);
    FD_ZERO(&w.er);
    w.max_fd = 0;
    int num_fd = prepare_all(pe, &w);

    int ctrl = pe->proc.pipe_fds[0];
    // While the job runs the control pipe alone is worth waiting on.
    if (num_fd == 0 && !(pe->proc_running && ctrl != -1))
        return 1;
    if (ctrl != -1) {
        if (ctrl >= FD_SETSIZE) {
            pe->error = ZOR_MON_PIPE_ERR;
            pe->errorjr = EBADF;
            MON_FAIL(ZOR_MON_PIPE_ERR, EBADF, "internal ctrl pipe %d is beyond the select() limit",
                     ctrl);
            return -1;
        }
        wait_on(&w, ctrl, false);
    }
    if (!fd_need_to_wait(pe)) {
        MON_LOG("nothing to do, exiting ...");
        return 1;
    }
    if (monitor_trc_debug_enabled())
        MON_DEBUG("waiting on %d handles", num_fd);

    int ret = wait_for_events(pe, &w);
    if (ret == -1) {
        int e = errno;
        pe->error = ZOR_MON_IO_ERR;
        pe->errorjr = e;
        MON_FAIL(ZOR_MON_IO_ERR, e, "Error %d during select()", e);
        return -1;
    }
    if (ret == 0)
        return 0;  // the drain deadline was reached; the next pass ends the loop

    if (ctrl != -1 && (FD_ISSET(ctrl, &w.rd) || FD_ISSET(ctrl, &w.er))) {
        if (read_ctrl_pipe(pe) != 0)
            return -1;
    }

    // Every prepared operation whose readiness matches is served: several
    // operations may share one descriptor number, so counting the reported
    // readiness down could stop before all of them were seen. A callback may
    // complete or close another operation, and io_op_init may move pe->ops.
    for (int i = 0; i < num_fd; i++) {
        io_op *op = pe->ops[i];
        int fd = des_number(op);
        if (op->complete || fd == -1 || !is_ready(op, fd, &w))
            continue;
        int rc = op->type == IO_OP_ACCEPT ? do_accept(op, fd, error) : do_read_write(op, fd, error);
        if (rc != 0) {
            pe->error = ZOR_MON_IO_ERR;
            pe->errorjr = *error;
            return -1;
        }
    }
    return 0;
}
