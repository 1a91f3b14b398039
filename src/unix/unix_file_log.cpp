// File destinations kept as logs: writing, sizing, rotating and reopening
// them; and what the job uses now, for the status reply.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "unix_cgroup.h"

namespace {

// The path in the locale's character set, on the heap; null with errno set.
char *local_path(const char *path, const char *suffix, long number)
{
    size_t n = strlen(path);
    if (n > static_cast<size_t>((INT_MAX - 32) / 3)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    size_t size = 3 * n + 32;
    char *converted = static_cast<char *>(malloc(size));
    if (converted == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (i18n_utf8_to_local(const_cast<char *>(path), static_cast<int>(n), converted, static_cast<int>(size)) != 0) {
        free(converted);
        errno = EINVAL;
        return nullptr;
    }
    if (suffix != nullptr) {
        size_t used = strlen(converted);
        snprintf(converted + used, size - used, "%s%ld", suffix, number);
    }
    return converted;
}

}  // namespace

int platform_write_des(io_des *des, const char *data, int size, int *error)
{
    int done = 0;
    while (done < size) {
        ssize_t n = write(des->des.file, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            des->last_error = *error;
            return done > 0 ? done : -1;
        }
        if (n == 0) {
            *error = ENOSPC;
            des->last_error = ENOSPC;
            return done > 0 ? done : -1;
        }
        done += static_cast<int>(n);
        if (!des->regular)
            break;
    }
    return done;
}

long long platform_des_size(io_des *des)
{
    struct stat st;
    if (des->des.file == -1 || fstat(des->des.file, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

// ---------------------------------------------------------------- the opener

namespace {

// A file the opener serves: its directory, opened before the fork, and its
// last component in the locale's character set.
struct opener_file {
    int dir;
    char *name;
};

struct opener_request {
    int index;
    int keep;  // rotate: the old files kept; 0: open
};

struct opener_reply {
    int error;  // 0: done (an open sends the descriptor with it)
};

opener_file *opener_files;
int opener_count;
int opener_socket = -1;

// How long the monitor waits for the opener's answer.
constexpr int OPENER_WAIT_MS = 5000;

// name, or name.n for n > 0, into out (size bytes). Async-signal-safe.
bool numbered_name(char *out, size_t size, const char *name, int n)
{
    size_t len = strlen(name);
    char digits[12];
    int d = 0;
    for (int v = n; v > 0 && d < 11; v /= 10)
        digits[d++] = static_cast<char>('0' + v % 10);
    if (len + static_cast<size_t>(d) + 2 > size)
        return false;
    memcpy(out, name, len);
    if (n > 0) {
        out[len++] = '.';
        while (d > 0)
            out[len++] = digits[--d];
    }
    out[len] = '\0';
    return true;
}

// The opener's rotation: as platform_rotate_file, relative to the directory.
int opener_rotate(const opener_file &f, int keep)
{
    char from[PATH_MAX];
    char to[PATH_MAX];
    for (int i = keep - 1; i >= 0; --i) {
        if (!numbered_name(from, sizeof from, f.name, i) || !numbered_name(to, sizeof to, f.name, i + 1))
            return ENAMETOOLONG;
        if (renameat(f.dir, from, f.dir, to) != 0 && (i == 0 || errno != ENOENT))
            return errno;
    }
    return 0;
}

// The opener's open, with the checks of a file opened with the monitor's
// rights: where others may write the directory, no link is followed, a
// FIFO does not hold it, and only a regular file of the monitor's own user
// with one link is taken. The descriptor, or -1 with *error set.
int opener_open(const opener_file &f, int *error)
{
    struct stat dir_st;
    if (fstat(f.dir, &dir_st) != 0) {
        *error = errno;
        return -1;
    }
    bool guarded = (dir_st.st_uid != geteuid() && dir_st.st_uid != 0) || (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | (guarded ? O_NOFOLLOW | O_NONBLOCK : 0);
    int fd = openat(f.dir, f.name, flags | O_CREAT | O_EXCL, 0600);
    if (fd == -1 && errno == EEXIST)
        fd = openat(f.dir, f.name, flags);
    if (fd == -1) {
        *error = errno;
        return -1;
    }
    struct stat st;
    if (guarded && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink > 1 ||
                    fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) != 0)) {
        *error = EPERM;
        close(fd);
        return -1;
    }
    return fd;
}

void opener_answer(int sock, int error, int fd)
{
    opener_reply reply = {error};
    iovec iov = {&reply, sizeof reply};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd != -1) {
        memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
    (void)sent;
}

// The opener's whole life, after fork() (async-signal-safe calls only):
// serves one request at a time until the monitor's end closes the socket.
[[noreturn]] void opener_main(int sock, long open_max)
{
    setsid();
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    int highest = sock;
    for (int i = 0; i < opener_count; ++i)
        highest = opener_files[i].dir > highest ? opener_files[i].dir : highest;
    for (int fd = 3; fd < highest; ++fd) {
        bool kept = fd == sock;
        for (int i = 0; i < opener_count && !kept; ++i)
            kept = opener_files[i].dir == fd;
        if (!kept)
            close(fd);
    }
#if defined(__linux__) && defined(SYS_close_range)
    if (syscall(SYS_close_range, static_cast<unsigned>(highest) + 1, ~0U, 0U) != 0)
#endif
        for (long fd = highest + 1; fd < open_max; ++fd)
            close(static_cast<int>(fd));
    for (;;) {
        opener_request request;
        ssize_t n = recv(sock, &request, sizeof request, 0);
        if (n == -1 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof request))
            _exit(0);
        if (request.index < 0 || request.index >= opener_count || request.keep < 0 ||
            request.keep > FILE_LOG_MAX_KEEP) {
            opener_answer(sock, EINVAL, -1);
            continue;
        }
        const opener_file &f = opener_files[request.index];
        if (request.keep > 0) {
            opener_answer(sock, opener_rotate(f, request.keep), -1);
            continue;
        }
        int error = 0;
        int fd = opener_open(f, &error);
        opener_answer(sock, fd == -1 ? error : 0, fd);
        if (fd != -1)
            close(fd);
    }
}

// Asks the opener and waits (bounded) for its answer. 0 with the
// descriptor in *fd for an open; -1 with errno in *error.
int opener_ask(int index, int keep, int *fd, int *error)
{
    opener_request request = {index, keep};
    if (send(opener_socket, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        *error = errno;
        return -1;
    }
    pollfd p = {opener_socket, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, OPENER_WAIT_MS);
    } while (ready == -1 && errno == EINTR);
    if (ready != 1) {
        // An opener that does not answer is not asked again.
        *error = ready == 0 ? ETIMEDOUT : errno;
        close(opener_socket);
        opener_socket = -1;
        return -1;
    }
    opener_reply reply{};
    iovec iov = {&reply, sizeof reply};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(opener_socket, &msg, MSG_CMSG_CLOEXEC);
    if (n != static_cast<ssize_t>(sizeof reply)) {
        *error = n < 0 ? errno : EPIPE;
        return -1;
    }
    int received = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&received, CMSG_DATA(c), sizeof(int));
    }
    if (reply.error != 0) {
        if (received != -1)
            close(received);
        *error = reply.error;
        return -1;
    }
    if (keep == 0 && received == -1) {
        *error = EPROTO;
        return -1;
    }
    *fd = received;
    return 0;
}

}  // namespace

int platform_start_file_opener(const char *const *paths, int count, int *error)
{
    if (geteuid() != 0 || count <= 0)
        return 0;
    opener_file *files = static_cast<opener_file *>(calloc(static_cast<size_t>(count), sizeof(opener_file)));
    if (files == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    int made = 0;
    for (; made < count; ++made) {
        char *converted = local_path(paths[made], nullptr, 0);
        if (converted == nullptr)
            break;
        char *slash = strrchr(converted, '/');
        const char *dir = slash == nullptr ? "." : slash == converted ? "/" : converted;
        if (slash != nullptr && slash != converted)
            *slash = '\0';
        files[made].dir = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int e = errno;
        const char *name = slash == nullptr ? converted : slash + 1;
        files[made].name = files[made].dir == -1 ? nullptr : strdup(name);
        free(converted);
        if (files[made].dir == -1 || files[made].name == nullptr) {
            errno = files[made].dir == -1 ? e : ENOMEM;
            break;
        }
    }
    int sv[2] = {-1, -1};
    if (made == count && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        made = -1;
    long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > INT_MAX)
        open_max = 1024;
    pid_t pid = made == count ? fork() : -1;
    if (pid == 0) {
        opener_files = files;
        opener_count = count;
        opener_main(sv[1], open_max);
    }
    *error = errno;
    if (pid == -1) {
        for (int i = 0; i < count; ++i) {
            if (files[i].dir > 0)
                close(files[i].dir);
            free(files[i].name);
        }
        free(files);
        for (int fd : sv)
            if (fd != -1)
                close(fd);
        return -1;
    }
    // The table is the opener's now; the monitor keeps only the socket.
    close(sv[1]);
    for (int i = 0; i < count; ++i) {
        close(files[i].dir);
        free(files[i].name);
    }
    free(files);
    opener_socket = sv[0];
    return 1;
}

int platform_rotate_file(const char *path, int keep, int opener, int *error)
{
    if (opener >= 0 && opener_socket != -1) {
        int unused = -1;
        return opener_ask(opener, keep, &unused, error);
    }
    for (int i = keep - 1; i >= 0; --i) {
        char *from = local_path(path, i == 0 ? nullptr : ".", i);
        char *to = local_path(path, ".", i + 1);
        if (from == nullptr || to == nullptr) {
            *error = errno;
            free(from);
            free(to);
            return -1;
        }
        int rc = rename(from, to);
        int e = errno;
        free(from);
        free(to);
        // The older ones need not exist; the file itself must move.
        if (rc != 0 && (i == 0 || e != ENOENT)) {
            *error = e;
            return -1;
        }
    }
    return 0;
}

namespace {

// Opens path for appending with the caller's rights, as the first open of a
// lower-case destination did, but without waiting: a FIFO someone put at
// the path meanwhile, with no reader, fails (ENXIO) instead of holding the
// loop. The descriptor is made blocking again. 0, or -1 with errno in *error.
int open_again_as_user(const char *path, io_des *fresh, int *error)
{
    char *converted = local_path(path, nullptr, 0);
    if (converted == nullptr) {
        *error = errno;
        return -1;
    }
    int fd = open(converted, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    *error = errno;
    free(converted);
    if (fd == -1)
        return -1;
    int moved = fd < 3 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
    *error = errno;
    if (moved != fd)
        close(fd);
    if (moved == -1)
        return -1;
    int flags = fcntl(moved, F_GETFL);
    if (flags == -1 || fcntl(moved, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        *error = errno;
        close(moved);
        return -1;
    }
    struct stat st;
    fresh->des.file = moved;
    fresh->regular = fstat(moved, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    return 0;
}

}  // namespace

int platform_reopen_file(io_des *des, const char *path, int own_rights, int opener, int *error)
{
    io_des fresh{};
    if (opener >= 0 && opener_socket != -1) {
        int fd = -1;
        if (opener_ask(opener, 0, &fd, error) != 0)
            return -1;
        struct stat st;
        fresh.des.file = fd;
        fresh.regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    } else if (own_rights ? platform_open_file(const_cast<char *>(path), 1, 1, 1, 1, &fresh, error)
                          : open_again_as_user(path, &fresh, error)) {
        return -1;
    }
    // The new file takes the old one's number, so the loop's record and every
    // operation on it stay as they are.
    int rc;
    do {
        rc = dup3(fresh.des.file, des->des.file, O_CLOEXEC);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        *error = errno;
        close(fresh.des.file);
        return -1;
    }
    close(fresh.des.file);
    des->regular = fresh.regular;
    return 0;
}

namespace {

// The figures of one process from /proc/PID/stat: its process group, CPU
// ticks (its own and its waited-for children's) and resident pages.
struct proc_figures {
    long pgrp;
    long long ticks;
    long long child_ticks;
    long long rss_pages;
};

bool read_proc_stat(const char *pid, proc_figures *f)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The command name may hold anything: the fields start after its last ')'.
    const char *at = strrchr(text, ')');
    if (at == nullptr)
        return false;
    long long field[24] = {};
    char *next = const_cast<char *>(at + 2);
    // Fields 3 (state) onwards; field[k] is field k + 3.
    for (int k = 0; k < 22 && *next != '\0'; ++k) {
        if (k == 0) {
            next = strchr(next, ' ');
            if (next == nullptr)
                return false;
            ++next;
            continue;
        }
        field[k] = strtoll(next, &next, 10);
    }
    f->pgrp = static_cast<long>(field[2]);
    f->ticks = field[11] + field[12];
    f->child_ticks = field[13] + field[14];
    f->rss_pages = field[21];
    return true;
}

long long peak_of_job_kb = -1;

void usage_from_processes(const proc_execution *pe, long long *cpu_ms, long long *memory_kb)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return;
    long ticks_per_s = sysconf(_SC_CLK_TCK);
    long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    long long ticks = 0;
    long long pages = 0;
    bool found = false;
    while (dirent *e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        proc_figures f{};
        long pid = strtol(e->d_name, nullptr, 10);
        if (!read_proc_stat(e->d_name, &f) || (f.pgrp != pe->job_pid && pid != pe->job_pid))
            continue;
        found = true;
        ticks += f.ticks + (pid == pe->job_pid ? f.child_ticks : 0);
        pages += f.rss_pages;
    }
    closedir(proc);
    if (!found || ticks_per_s <= 0)
        return;
    *cpu_ms = ticks * 1000 / ticks_per_s;
    *memory_kb = pages * (page_kb > 0 ? page_kb : 4);
}

}  // namespace

void platform_job_usage(const proc_execution *pe, long long *cpu_ms, long long *memory_kb, long long *peak_kb)
{
    *cpu_ms = -1;
    *memory_kb = -1;
    *peak_kb = -1;
    if (pe->job_pid <= 0)
        return;
    if (pe->cgroup != nullptr) {
        int error = 0;
        int64_t usec = 0;
        if (cgroup_cpu_usec(pe->cgroup, &usec, &error) == 0)
            *cpu_ms = usec / 1000;
        long long bytes = -1;
        if (cgroup_memory_peak(pe->cgroup, &bytes, &error) == 0 && bytes >= 0)
            *peak_kb = bytes / 1024;
        size_t n = strlen(pe->cgroup->path);
        char *path = static_cast<char *>(malloc(n + sizeof "/memory.current"));
        if (path != nullptr) {
            memcpy(path, pe->cgroup->path, n);
            memcpy(path + n, "/memory.current", sizeof "/memory.current");
            int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            free(path);
            char text[64];
            if (fd != -1 && cgroup_read_text(fd, text, sizeof text) > 0)
                *memory_kb = cgroup_number(text) / 1024;
            if (fd != -1)
                close(fd);
        }
    }
    if (*cpu_ms < 0 || *memory_kb < 0) {
        long long cpu = -1;
        long long memory = -1;
        if (pe->proc_running)
            usage_from_processes(pe, &cpu, &memory);
        if (*cpu_ms < 0)
            *cpu_ms = cpu;
        if (*memory_kb < 0)
            *memory_kb = memory;
    }
    // Without the cgroup's own peak: the largest that was seen.
    if (*memory_kb > peak_of_job_kb)
        peak_of_job_kb = *memory_kb;
    if (*peak_kb < 0)
        *peak_kb = peak_of_job_kb;
}

const char *platform_cgroup_path(const proc_execution *pe)
{
    return pe->cgroup != nullptr ? pe->cgroup->path : nullptr;
}
