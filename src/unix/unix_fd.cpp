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
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#include "monitor_fd.h"
#include "monitor_run.h"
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

int synch_io(int fd, char *buf, unsigned bytes_avail, unsigned *bytes_processed, access_intent access, int *error)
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

// A host given as an IPv4 or IPv6 address, which needs no resolver.
bool is_numeric_host(const char *host)
{
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Tries to bind a socket to one local address at one port. The bound socket,
// or an empty one; on success the port and address are reported.
unique_fd bind_local_address(const char *local, int port, const char *port_text, int *assigned_port,
                             char *assigned_address)
{
    addrinfo hints = resolver_request();
    hints.ai_flags |= AI_NUMERICHOST;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(local, port_text, &hints, &res);
    if (rc != 0) {
        int e = errno;
        MON_LOG("getaddrinfo(): returned %d. errno is %d  %s, %s", rc, e, gai_strerror(rc), strerror(e));
        return unique_fd();
    }
    unique_fd bound;
    for (addrinfo *ai = res; ai != nullptr && bound.get() == -1; ai = ai->ai_next) {
        char host[1025];
        char service[32];
        rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, service, sizeof service,
                         NI_NUMERICHOST | NI_NUMERICSERV);
        if (rc != 0) {
            MON_LOG("WARNING: getnameinfo() returned %d: %s for interface %s", rc, gai_strerror(rc), local);
            snprintf(host, sizeof host, "%s", local);
        } else {
            MON_LOG("getnameinfo() returned port %s: and address %s for interface %s", service, host, local);
        }
        // The control socket must never be reachable from other hosts, even
        // when the host's "localhost" entry names another address.
        if (!is_loopback(ai->ai_addr)) {
            MON_LOG("address %s of interface %s is not a loopback address, skipping", host, local);
            continue;
        }
        if (ai->ai_socktype != SOCK_STREAM) {
            MON_DEBUG("DEBUG: Incorrect socket type %d, skipping... ", ai->ai_socktype);
            continue;
        }
        MON_DEBUG("DEBUG: getting socket for port %s", port_text);
        unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (s.get() == -1)
            continue;
        MON_DEBUG("DEBUG: binding socket for port %s", port_text);
        if (bind(s.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            int e = errno;
            if (e == EADDRINUSE)
                MON_LOG("bind(): port %d on interface %s already in use", port, host);
            else
                MON_LOG("bind() (%d) %s on port %d address %s", e, strerror(e), port, host);
            continue;
        }
        MON_DEBUG("DEBUG: %d OK bound socket for port %s", errno, port_text);
        *assigned_port = port == 0 ? bound_port(s.get(), port) : port;
        // The caller's field holds 1024 bytes.
        size_t n = strnlen(host, 1023);
        memcpy(assigned_address, host, n);
        assigned_address[n] = '\0';
        MON_LOG("Port found for family %d: port %d address %s", ai->ai_family, *assigned_port, assigned_address);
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
        fd_log_finish(op);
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
        if (agt_read_paused(op)) {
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
            int held = agt_hold_trace(l->op);
            l = remove_completed(pe, type, l);
            agt_release_trace(held);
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
                int held = agt_hold_trace(op);
                l = remove_completed(pe, type, l);
                agt_release_trace(held);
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
    run_enter(pe, RUN_DRAINING);
    pe->stats.elapsed_time = static_cast<int64_t>(time(nullptr)) - pe->stats.elapsed_time;
    pe->end_wall_ms = platform_wall_ms();
    pe->end_mono_ms = platform_now_ms();
    fd_job_ended(pe);
    platform_kill_descendants(pe);
    return 0;
}

// poll() on w, repeated after interruptions; waits no longer than the
// run's next deadline when one is set. The result of the last call.
int wait_for_events(proc_execution *pe, wait_sets *w)
{
    for (;;) {
        int timeout = -1;
        int64_t deadline = fd_next_deadline(pe);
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

// ---------------------------------------------------------------- files opened with the monitor's rights

namespace {

// Why a file was refused; the trace and the caller show the text.
constexpr char refused_link[] = "it is a symbolic link";
constexpr char refused_owner[] = "it belongs to another user, in a directory others can write";
constexpr char refused_type[] = "it is not a regular file, in a directory others can write";
constexpr char refused_links[] = "it has several hard links, in a directory others can write";

// Opens the directory that holds path (the directory part as given, "." for
// a bare name) and points *name at the last component. The descriptor, or -1
// with errno set.
int open_parent(const char *path, const char **name)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        *name = path;
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    *name = slash + 1;
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *dir = static_cast<char *>(malloc(n + 1));
    if (dir == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int saved = errno;
    free(dir);
    errno = saved;
    return fd;
}

// A directory that someone other than this process's user and root may
// write: anything found in it may have been planted.
bool others_may_write(const struct stat &dir)
{
    return (dir.st_uid != geteuid() && dir.st_uid != 0) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// What is wrong with the file opened at a name in a directory others may
// write, or null when it may be used.
const char *refusal_of(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return refused_type;
    if (st.st_uid != geteuid())
        return refused_owner;
    if (st.st_nlink > 1)
        return refused_links;
    return nullptr;
}

// Opens a file with the monitor's own rights so that nobody else can send
// the open elsewhere: the last component is opened relative to its
// directory and never through a symbolic link. Where others may write the
// directory, only a regular file of the monitor's own with one link is
// accepted; it is opened non-blocking first, so a planted FIFO cannot hold
// the monitor, and is truncated only once it has been checked. flags: the
// access mode with O_CREAT, O_TRUNC and O_APPEND as wanted; a file is
// created with O_EXCL first, so `created` tells whether this call made it.
// narrow: an existing regular file of the monitor's own loses the mode bits
// that `mode` lacks. The descriptor (3 or higher, close-on-exec, blocking), or
// -1 with *error set.
int open_own_file(const char *path, int flags, int mode, bool narrow, own_file_outcome *outcome, int *error)
{
    outcome->created = 0;
    outcome->refused = nullptr;
    const char *name = nullptr;
    unique_fd dir(open_parent(path, &name));
    if (dir.get() == -1) {
        *error = errno;
        return -1;
    }
    if (*name == '\0') {
        *error = EISDIR;
        return -1;
    }
    struct stat dir_st;
    if (fstat(dir.get(), &dir_st) != 0) {
        *error = errno;
        return -1;
    }
    bool guarded = others_may_write(dir_st);
    bool create = (flags & O_CREAT) != 0;
    bool truncate = (flags & O_TRUNC) != 0;
    // Links are refused only where others could have planted them: in a
    // directory the agent alone controls, a link such as /dev/stderr is the
    // agent's own choice and is followed as ever.
    int open_flags =
        (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC | O_NOCTTY | (guarded ? O_NOFOLLOW | O_NONBLOCK : 0);

    unique_fd fd;
    int open_error = 0;
    // A file removed between the two opens is created again.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (create) {
            fd.reset(openat(dir.get(), name, open_flags | O_CREAT | O_EXCL, mode));
            open_error = errno;
            if (fd.get() != -1) {
                outcome->created = 1;
                break;
            }
            if (open_error != EEXIST)
                break;
        }
        fd.reset(openat(dir.get(), name, open_flags));
        open_error = errno;
        if (fd.get() != -1 || open_error != ENOENT || !create)
            break;
        if (!guarded) {
            // A link to a missing file in the agent's directory: its target
            // is created, as a plain open would.
            fd.reset(openat(dir.get(), name, open_flags | O_CREAT, mode));
            open_error = errno;
            break;
        }
    }
    if (fd.get() == -1) {
        *error = open_error;
        struct stat st;
        if (*error == ELOOP && guarded) {
            outcome->refused = refused_link;
        } else if (guarded && fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            // A FIFO nobody reads, a socket or a directory planted there.
            outcome->refused = refused_type;
            *error = EPERM;
        }
        if (outcome->refused != nullptr)
            MON_LOG("refusing to open %s: %s", path, outcome->refused);
        return -1;
    }

    // A file this call created and cannot hand out is removed again.
    auto fail = [&](int e) {
        if (outcome->created)
            unlinkat(dir.get(), name, 0);
        *error = e;
        return -1;
    };
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
        return fail(errno);
    if (guarded && !outcome->created) {
        outcome->refused = refusal_of(st);
        if (outcome->refused != nullptr) {
            MON_LOG("refusing to open %s: %s", path, outcome->refused);
            return fail(EPERM);
        }
    }
    if (guarded) {
        int status = fcntl(fd.get(), F_GETFL);
        if (status == -1 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1)
            return fail(errno);
    }
    if (!outcome->created && S_ISREG(st.st_mode)) {
        if (truncate && ftruncate(fd.get(), 0) != 0)
            return fail(errno);
        // Only a file of our own: a device such as /dev/null keeps its mode.
        mode_t current = st.st_mode & 07777;
        mode_t narrowed = current & static_cast<mode_t>(mode);
        if (narrow && st.st_uid == geteuid() && narrowed != current && fchmod(fd.get(), narrowed) != 0)
            return fail(errno);
    }
    int moved = dup_no_std(fd.release());
    if (moved == -1)
        return fail(errno);
    fd.reset(moved);
    if (unix_set_inheritable(fd.get(), 0, error) != 0)
        return fail(*error);
    return fd.release();
}

}  // namespace

FILE *platform_open_stream(const char *path, const char *fmode, int mode, own_file_outcome *outcome)
{
    own_file_outcome ignored{};
    if (outcome == nullptr)
        outcome = &ignored;
    outcome->created = 0;
    outcome->refused = nullptr;
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int error = 0;
    int fd = open_own_file(path, O_RDWR | O_CREAT | O_TRUNC, mode, true, outcome, &error);
    if (fd == -1) {
        errno = error;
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

int platform_remove_stream_file(const char *path, FILE *stream)
{
    struct stat open_st;
    struct stat named_st;
    if (path == nullptr || stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (fstat(fileno(stream), &open_st) != 0)
        return -1;
    const char *name = nullptr;
    unique_fd dir(open_parent(path, &name));
    if (dir.get() == -1 || fstatat(dir.get(), name, &named_st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // Someone put another file at the name: it is not ours to remove.
    if (named_st.st_dev != open_st.st_dev || named_st.st_ino != open_st.st_ino) {
        errno = ENOENT;
        return -1;
    }
    return unlinkat(dir.get(), name, 0);
}

int platform_stdin_is_terminal()
{
    return isatty(STDIN_FILENO) == 1;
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

int64_t platform_wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- files and pipes

namespace {

// Opens with the caller's rights: numbered 3 or higher, close-on-exec. The
// descriptor, or -1 with *error set.
int open_plain(const char *path, int flags, int *error)
{
    // O_NOCTTY: a terminal opened for the job never becomes the monitor's
    // controlling terminal (the monitor leads a session of its own).
    unique_fd fd(open(path, flags | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() == -1) {
        *error = errno;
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
    return fd.release();
}

void interrupt_open(int) {}

// Opens an input with the caller's rights. A FIFO without a writer would
// hold the open for ever: the open is interrupted after FIFO_OPEN_WAIT_S and
// fails with ENXIO, as a FIFO without a reader does for writing. (The timer
// is set for any input: what the path names may change before the open.)
int open_for_reading(const char *path, int *error)
{
    struct sigaction quiet {};
    quiet.sa_handler = interrupt_open;
    sigemptyset(&quiet.sa_mask);
    struct sigaction saved {};
    sigaction(SIGALRM, &quiet, &saved);
    itimerval limit{};
    limit.it_value.tv_sec = FIFO_OPEN_WAIT_S;
    itimerval none{};
    setitimer(ITIMER_REAL, &limit, nullptr);
    int fd;
    for (;;) {
        fd = open_plain(path, O_RDONLY, error);
        itimerval left{};
        // Another signal (a child's end) interrupts it too: opened again.
        if (fd != -1 || *error != EINTR || getitimer(ITIMER_REAL, &left) != 0 ||
            (left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0))
            break;
    }
    setitimer(ITIMER_REAL, &none, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    if (fd == -1 && *error == EINTR) {
        MON_LOG("cannot open %s: it is a FIFO that no process opened for writing within %d s (ENXIO)", path,
                FIFO_OPEN_WAIT_S);
        *error = ENXIO;
    }
    return fd;
}

}  // namespace

int platform_open_file(char *path, int writable, int append, int asynch, int own_rights, io_des *file, int *error)
{
    file->description = nullptr;
    file->type = IO_DES_FILE;
    file->des.file = -1;
    file->regular = 0;
    if (path == nullptr) {
        *error = EINVAL;
        return -1;
    }
    // Output is appended at every write, so that two destinations on one
    // file (output and error into one log) never overwrite each other.
    int flags = O_RDONLY;
    if (writable)
        flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);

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
    // A FIFO is opened without waiting for its peer: for writing it fails at
    // once (ENXIO) without a reader, for reading it waits a bounded time for
    // a writer. A FIFO destination stays non-blocking, so that a full one
    // never holds the loop; everything else is blocking as ever.
    int fd;
    if (own_rights) {
        own_file_outcome outcome{};
        fd = open_own_file(converted, writable ? flags | O_NONBLOCK : flags, 0600, false, &outcome, error);
    } else if (writable) {
        fd = open_plain(converted, flags | O_NONBLOCK, error);
    } else {
        fd = open_for_reading(converted, error);
    }
    if (fd == -1 && writable && *error == ENXIO)
        MON_LOG("cannot open %s: it is a FIFO that no process has open for reading (ENXIO)", path);
    free(converted);
    if (fd == -1)
        return -1;
    unique_fd opened(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = errno;
        return -1;
    }
    // Only the monitor writes a relayed destination (asynch); one the job
    // writes itself must block as any output does.
    if (writable && (!S_ISFIFO(st.st_mode) || !asynch)) {
        int status = fcntl(fd, F_GETFL);
        if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
            *error = errno;
            return -1;
        }
    }
    // A regular file is always writable: select() would report it so.
    file->regular = S_ISREG(st.st_mode);
    file->des.file = opened.release();
    return 0;
}

int platform_descriptor_is_open(int number)
{
    return number >= 0 && fcntl(number, F_GETFD) != -1 ? 1 : 0;
}

int platform_open_descriptor(int number, int for_job, io_des *des, int *error)
{
    des->description = nullptr;
    des->type = IO_DES_FILE;
    des->des.file = -1;
    des->regular = 0;
    struct stat st;
    if (fstat(number, &st) != 0) {
        *error = errno;
        return -1;
    }
    int fd = -1;
    if (!for_job && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // A new open file of the same pipe or terminal has status flags of
        // its own; O_NONBLOCK on it changes nothing for the others.
        char path[48];
        snprintf(path, sizeof path, "/proc/self/fd/%d", number);
        fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd != -1 && fd < 3) {
            fd = dup_no_std(fd);
            if (fd != -1 && unix_set_inheritable(fd, 0, error) != 0) {
                close(fd);
                return -1;
            }
        }
        if (fd != -1)
            des->nonblocking = 1;
        else if (S_ISFIFO(st.st_mode))
            des->type = IO_DES_PIPE;
    }
    if (fd == -1) {
        fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
        if (fd == -1) {
            *error = errno;
            return -1;
        }
        if (!for_job && S_ISSOCK(st.st_mode))
            des->type = IO_DES_CSOCKET;
    }
    des->regular = S_ISREG(st.st_mode) ? 1 : 0;
    des->des.file = fd;
    return 0;
}

namespace {

// Opens a pipe into two records; flags go to pipe2 (O_DIRECT: packet mode).
int open_pipe_pair(io_des *read_end, io_des *write_end, int flags, int *error)
{
    for (io_des *d : {read_end, write_end}) {
        d->description = nullptr;
        d->type = IO_DES_PIPE;
        d->des.pipe = -1;
        d->packets = 0;
        d->nonblocking = 0;
    }
    int fds[2];
    if (pipe2(fds, flags) != 0) {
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
    if (unix_set_inheritable(rd.get(), 0, error) != 0 || unix_set_inheritable(wr.get(), 0, error) != 0)
        return -1;
    read_end->des.pipe = rd.release();
    write_end->des.pipe = wr.release();
    read_end->packets = (flags & O_DIRECT) != 0;
    return 0;
}

// Makes the read end of a pipe the monitor reads from the job non-blocking:
// only the monitor holds that end, and a pass then reads until the pipe is
// empty rather than once per poll().
int make_read_end_nonblocking(io_des *read_end, int *error)
{
    int fd = read_end->des.pipe;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        *error = errno;
        return -1;
    }
    read_end->nonblocking = 1;
    return 0;
}

}  // namespace

int platform_open_pipe(io_des *read_end, io_des *write_end, int asynch_write, char * /*seed*/, int *error)
{
    if (open_pipe_pair(read_end, write_end, 0, error) != 0)
        return -1;
    // asynch_write 0: the job writes, the monitor reads.
    if (asynch_write == 0 && make_read_end_nonblocking(read_end, error) != 0) {
        platform_close_pipe(&read_end->des.pipe, &write_end->des.pipe);
        return -1;
    }
    return 0;
}

int platform_open_packet_pipe(io_des *read_end, io_des *write_end, int *error)
{
    if (open_pipe_pair(read_end, write_end, O_DIRECT, error) != 0) {
        if (*error != EINVAL)
            return -1;
        // A kernel without packet-mode pipes: a plain pipe still carries every
        // byte, only writes of the two streams may then be cut where they meet.
        MON_LOG("packet-mode pipes are not available, using a plain pipe");
        if (open_pipe_pair(read_end, write_end, 0, error) != 0)
            return -1;
    }
    if (make_read_end_nonblocking(read_end, error) != 0) {
        platform_close_pipe(&read_end->des.pipe, &write_end->des.pipe);
        return -1;
    }
    return 0;
}

int platform_pipe_atomic_size()
{
    return PIPE_BUF;
}

void platform_close_des(io_des *des)
{
    if (des == nullptr || des->des.file == -1)
        return;
    // A socket destination's count is what its peer took by the close.
    if (des->destination != nullptr)
        platform_settle_socket(des);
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

// Kept uncalled: with platform_close_pipe and platform_duplicate_filedes it
// completes the pipe interface that a platform offers.
// cppcheck-suppress unusedFunction
int platform_pipe_io(PIPEDES *io_pipe, char *buf, unsigned bytes_avail, unsigned *bytes_processed, access_intent access,
                     int *error)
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

// Kept uncalled, like platform_pipe_io.
// cppcheck-suppress unusedFunction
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

int platform_get_bound_socket(int min_port, int max_port, int *assigned_port, char *assigned_address, int /*asynch*/,
                              io_des *sock, int *error)
{
    sock->description = nullptr;
    sock->type = IO_DES_SSOCKET;
    sock->des.ssocket = -1;

    // The loopback addresses themselves: naming them needs no resolver, and
    // "localhost" could only lead to one of them (others are never bound).
    static const char *const local_addresses[] = {"127.0.0.1", "::1"};
    int lowest = min_port < 0 ? 0 : (min_port > 65535 ? 65535 : min_port);
    int highest = max_port < 0 ? 0 : (max_port > 65535 ? 65535 : max_port);
    // Monitors started together in one range would each try the ports their
    // predecessors took first: the search starts at a point derived from the
    // process id and wraps around, so every port is still tried once. A
    // range from 0 starts there: port 0 lets the system pick, and binds.
    int span = highest >= lowest ? highest - lowest + 1 : 0;
    int start =
        span > 0 && lowest > 0 ? static_cast<int>(static_cast<unsigned>(getpid()) % static_cast<unsigned>(span)) : 0;
    unique_fd bound;
    for (int i = 0; i < span && bound.get() == -1; i++) {
        int port = lowest + (start + i) % span;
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

namespace {

// Connects without waiting longer than CONNECT_WAIT_S for a peer that does
// not answer (the system's own wait is minutes); the socket is blocking
// again afterwards. 0, or -1 with *error set (ETIMEDOUT at the bound).
int connect_within_bound(int fd, const sockaddr *address, socklen_t length, int *error)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        *error = errno;
        return -1;
    }
    int rc = connect(fd, address, length);
    int e = rc == 0 ? 0 : errno;
    if (rc != 0 && (e == EINPROGRESS || e == EINTR)) {
        int64_t until = platform_now_ms() + CONNECT_WAIT_S * 1000;
        e = ETIMEDOUT;
        for (int64_t left = CONNECT_WAIT_S * 1000; left > 0; left = until - platform_now_ms()) {
            pollfd p{fd, POLLOUT, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                e = errno;
                break;
            }
            if (ready == 0)
                break;
            socklen_t size = sizeof e;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size) != 0)
                e = errno;
            break;
        }
    }
    if (e == 0 && fcntl(fd, F_SETFL, flags) == -1)
        e = errno;
    *error = e;
    return e == 0 ? 0 : -1;
}

}  // namespace

int platform_get_connected_socket(char *hostname, int port, int /*asynch*/, io_des *des, int *error)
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
    if (is_numeric_host(hostname))
        hints.ai_flags |= AI_NUMERICHOST;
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
            MON_DEBUG("DEBUG: Incorrect socket type %d, skipping... ", ai->ai_socktype);
            continue;
        }
        unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (s.get() == -1)
            continue;
        if (connect_within_bound(s.get(), ai->ai_addr, ai->ai_addrlen, error) == 0) {
            connected = std::move(s);
            break;
        }
        if (*error == ETIMEDOUT)
            MON_LOG("no answer from %s port %d within %d s", hostname, port, CONNECT_WAIT_S);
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

bool is_job_buffer(const proc_execution *pe, const io_buf *buf)
{
    for (const io_buf *b : pe->job_std_buffers) {
        if (b != nullptr && b == buf)
            return true;
    }
    return false;
}

int offer_chunk(proc_execution *pe, io_buf *buf, int *error);

// Reads of one job stream in a pass, at most: a stream that never runs dry
// still lets the loop serve the control socket and the other streams.
constexpr int RELAY_ROUNDS_PER_PASS = 8;

// Serves a read operation on a job buffer that poll() reported: reads,
// hands the chunk to the destinations that take it at once, and while the
// stream's pipe is non-blocking and every destination kept up, reads again.
// A job buffer lives until the process ends (an agent connection's may be
// released by its read's callback, so those are served by do_read_write).
int relay_job_stream(proc_execution *pe, io_op *op, int fd, int *error)
{
    io_buf *buf = op->buf;
    for (int round = 0; round < RELAY_ROUNDS_PER_PASS; round++) {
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
    // Descriptors stay blocking; poll() promises only that some room is
    // free. Sockets are therefore never waited on inside a call, and a pipe
    // takes at most PIPE_BUF bytes, which fit whenever it is writable.
    if (reading) {
        rc = des_type == IO_DES_CSOCKET ? recv(fd, at, static_cast<size_t>(bytes), MSG_DONTWAIT)
                                        : read(fd, at, static_cast<size_t>(bytes));
    } else if (des_type == IO_DES_CSOCKET) {
        rc = send(fd, at, static_cast<size_t>(bytes), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (op->fd->log != nullptr && op->fd->log->transform) {
        // A log formats and rotates; what it could not write yet it keeps.
        int e = 0;
        int n = fd_log_write(op, at, bytes, &e);
        if (n == 0)
            return 0;
        rc = n;
        if (n < 0)
            errno = e;
    } else {
        if (des_type == IO_DES_PIPE && bytes > PIPE_BUF)
            bytes = PIPE_BUF;
        rc = write(fd, at, static_cast<size_t>(bytes));
    }
    // A descriptor written from several buffers (the combined destination
    // beside separate ones) holds each buffer's records whole: until a write
    // has delivered everything its buffer held, the other writers wait. The
    // buffer ends on a record boundary because its pipe is read in packets.
    if (!reading && rc > 0 && op->fd->reference_count > 1 && (op->fd->log == nullptr || !op->fd->log->transform)) {
        int held = buf->write_position - offset;
        if (rc < held)
            op->fd->cut_by = op;
        else if (op->fd->cut_by == op)
            op->fd->cut_by = nullptr;
    }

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

int platform_do_io(proc_execution *pe, int *error)
{
    fd_serve_deadlines(pe);
    if (pe->drain_deadline != 0 && platform_now_ms() >= pe->drain_deadline && fd_cut_relay(pe) != 0)
        return 1;
    wait_sets &w = sets;
    clear_sets(&w);
    int num_fd = prepare_all(pe, &w);
    if (num_fd == -1) {
        pe->error = ZOR_MON_IO_ERR;
        pe->errorjr = ENOMEM;
        MON_FAIL(ZOR_MON_IO_ERR, ENOMEM, "no memory for the %d operations of the pass", pe->num_io_ops);
        return -1;
    }

    int ctrl = pe->proc.pipe_fds[0];
    // While the job runs the control pipe alone is worth waiting on, and a
    // destination whose queue drains is waited for by time.
    if (num_fd == 0 && !(run_job_runs(pe) && ctrl != -1) && !fd_destinations_linger(pe))
        return 1;
    int ctrl_entry = ctrl != -1 ? wait_on(&w, ctrl, false) : -1;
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
        MON_FAIL(ZOR_MON_IO_ERR, e, "Error %d during poll()", e);
        return -1;
    }
    if (ret == 0)
        return 0;  // a deadline was reached; the next pass acts on it

    if (ctrl_entry != -1 && w.fds[ctrl_entry].revents != 0) {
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
        if (op->complete || fd == -1 || !is_ready(op, &w.fds[w.slot[i]]))
            continue;
        int rc;
        if (op->type == IO_OP_ACCEPT) {
            rc = do_accept(op, fd, error);
        } else if (op->type == IO_OP_READ && is_job_buffer(pe, op->buf)) {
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

// ---------------------------------------------------------------- report and command stream

void platform_block_file_size_signal()
{
    sigset_t size_signal;
    sigemptyset(&size_signal);
    sigaddset(&size_signal, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &size_signal, nullptr);
}

int platform_raise_file_size_limit(int *error)
{
    platform_block_file_size_signal();
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        *error = errno;
        return -1;
    }
    if (limit.rlim_cur == limit.rlim_max)
        return 0;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        *error = errno;
        return -1;
    }
    return 0;
}

int platform_stream_write_at(FILE *stream, long long offset, const char *data, size_t size, size_t *written, int *error)
{
    *written = 0;
    int fd = fileno(stream);
    if (fd == -1) {
        *error = EBADF;
        return -1;
    }
    bool positioned = true;
    while (*written < size) {
        ssize_t n = positioned ? pwrite(fd, data + *written, size - *written,
                                        static_cast<off_t>(offset) + static_cast<off_t>(*written))
                               : write(fd, data + *written, size - *written);
        if (n < 0 && errno == ESPIPE && positioned) {
            positioned = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            return -1;
        }
        if (n == 0) {
            *error = ENOSPC;
            return -1;
        }
        *written += static_cast<size_t>(n);
    }
    return 0;
}

int platform_stream_sync(FILE *stream, int *error)
{
    int fd = fileno(stream);
    if (fd == -1) {
        *error = EBADF;
        return -1;
    }
    while (fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        // EINVAL: a FIFO, socket or device that keeps nothing to commit.
        if (errno == EINVAL)
            return 0;
        *error = errno;
        return -1;
    }
    return 0;
}

int platform_stream_is_regular_file(FILE *stream)
{
    int fd = fileno(stream);
    struct stat st;
    return fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int platform_stream_is_null_device(FILE *stream)
{
    int fd = fileno(stream);
    struct stat st;
    struct stat null_device;
    return fd != -1 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && stat("/dev/null", &null_device) == 0 &&
                   S_ISCHR(null_device.st_mode) && st.st_rdev == null_device.st_rdev
               ? 1
               : 0;
}

long platform_stream_peek(FILE *stream, char *buf, size_t size, int *error)
{
#ifdef __linux__
    int fd = fileno(stream);
    struct stat st;
    if (fd == -1 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return PEEK_UNSUPPORTED;
    // tee(2) duplicates what the pipe holds into a private pipe, from which
    // it is read back; the stream's pipe keeps every byte.
    int copy[2];
    if (pipe2(copy, O_CLOEXEC) != 0)
        return PEEK_UNSUPPORTED;
    long result;
    for (;;) {
        ssize_t n = tee(fd, copy[1], size, 0);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            result = errno == EINVAL || errno == ENOSYS ? PEEK_UNSUPPORTED : -1;
            *error = errno;
            break;
        }
        size_t got = 0;
        while (got < static_cast<size_t>(n)) {
            ssize_t r = read(copy[0], buf + got, static_cast<size_t>(n) - got);
            if (r == -1 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        if (got != static_cast<size_t>(n)) {
            *error = EIO;
            result = -1;
        } else {
            result = static_cast<long>(n);
        }
        break;
    }
    close(copy[0]);
    close(copy[1]);
    return result;
#else
    (void)stream;
    (void)buf;
    (void)size;
    (void)error;
    return PEEK_UNSUPPORTED;
#endif
}

long platform_stream_read_block(FILE *stream, char *buf, size_t size, int *error)
{
    int fd = fileno(stream);
    if (fd == -1) {
        *error = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR) {
            *error = errno;
            return -1;
        }
    }
}

int platform_stream_unread(FILE *stream, size_t bytes, int *error)
{
    int fd = fileno(stream);
    if (fd == -1) {
        *error = EBADF;
        return -1;
    }
    if (lseek(fd, -static_cast<off_t>(bytes), SEEK_CUR) == static_cast<off_t>(-1)) {
        *error = errno;
        return -1;
    }
    return 0;
}
