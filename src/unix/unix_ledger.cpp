// The kernel's side of the destinations' ledger: what a job's pipe still
// holds, what a socket's peer has not acknowledged, and who holds a pipe.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

namespace {

// A destination whose queue has not shrunk for this long is no longer waited
// for: it is closed, and what is left counts as queued.
constexpr int LINGER_IDLE_MS = 1000;

// Bytes a socket's peer has not acknowledged, or a FIFO's reader has not
// read, or -1.
long long unacknowledged(int fd, bool fifo)
{
    int queued = 0;
    if (ioctl(fd, fifo ? FIONREAD : SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

bool is_fifo(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The pipe's inode as /proc shows it ("pipe:[INODE]").
bool pipe_link_text(int fd, char *text, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    snprintf(text, size, "pipe:[%llu]", static_cast<unsigned long long>(st.st_ino));
    return true;
}

// Whether descriptor `name` of /proc/PID/fd (open as `fd_dir`) is `link`
// opened for writing.
bool writes_pipe(int fd_dir, int info_dir, const char *name, const char *link)
{
    char target[64];
    ssize_t n = readlinkat(fd_dir, name, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    if (strcmp(target, link) != 0)
        return false;
    int info = openat(info_dir, name, O_RDONLY | O_CLOEXEC);
    if (info == -1)
        return true;  // cannot tell its mode: counted
    char text[256];
    ssize_t got = read(info, text, sizeof text - 1);
    close(info);
    if (got <= 0)
        return true;
    text[got] = '\0';
    const char *flags = strstr(text, "flags:");
    if (flags == nullptr)
        return true;
    long mode = strtol(flags + 6, nullptr, 8) & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

// The process's name from /proc/PID/comm, or "?".
void process_name(int proc_dir, char *out, size_t size)
{
    snprintf(out, size, "?");
    int fd = openat(proc_dir, "comm", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    if (n <= 0) {
        snprintf(out, size, "?");
        return;
    }
    out[n] = '\0';
    char *nl = strchr(out, '\n');
    if (nl != nullptr)
        *nl = '\0';
}

bool holds_pipe(int proc_dir, const char *link)
{
    int fd_dir = openat(proc_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir == -1)
        return false;
    int info_dir = openat(proc_dir, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *fds = fdopendir(fd_dir);
    bool found = false;
    if (fds == nullptr) {
        close(fd_dir);
    } else {
        for (dirent *e; !found && (e = readdir(fds)) != nullptr;) {
            if (e->d_name[0] != '.')
                found = writes_pipe(fd_dir, info_dir, e->d_name, link);
        }
        closedir(fds);
    }
    if (info_dir != -1)
        close(info_dir);
    return found;
}

}  // namespace

long long platform_queued_input(const io_des *des)
{
    int queued = 0;
    if (des == nullptr || des->des.pipe == -1 || des->type != IO_DES_PIPE ||
        ioctl(des->des.pipe, FIONREAD, &queued) != 0)
        return 0;
    return queued;
}

namespace {

// The queue of a socket or FIFO destination (bytes its peer has not taken),
// or -1 for other destinations and when it cannot be told.
long long destination_queue(const io_des *des)
{
    const job_destination *d = des->destination;
    if (d == nullptr || des->des.file == -1 || d->direct)
        return -1;
    int fd = des->des.file;
    bool fifo = des->type == IO_DES_FILE && !des->regular && is_fifo(fd);
    if (des->type != IO_DES_CSOCKET && !fifo)
        return -1;
    return unacknowledged(fd, fifo);
}

}  // namespace

void platform_settle_socket(io_des *des)
{
    job_destination *d = des->destination;
    if (d == nullptr || d->queued >= 0)
        return;
    // Closed, it holds the loop no longer.
    d->lingering = 0;
    long long queued = destination_queue(des);
    if (queued < 0)
        return;
    if (queued > d->delivered)
        queued = d->delivered;
    d->queued = queued;
    d->delivered -= queued;
}

int platform_destination_lingers(io_des *des)
{
    job_destination *d = des->destination;
    if (d == nullptr)
        return 0;
    if (d->given_up || d->stalled || d->queued >= 0) {
        d->lingering = 0;
        return 0;
    }
    long long queued = destination_queue(des);
    int64_t now = platform_now_ms();
    if (queued <= 0) {
        d->lingering = 0;
        return 0;
    }
    if (d->linger_progress_at == 0 || queued < d->linger_queue)
        d->linger_progress_at = now;
    d->linger_queue = queued;
    d->lingering = now - d->linger_progress_at < LINGER_IDLE_MS;
    return d->lingering;
}

int platform_destinations_linger(const proc_execution *pe)
{
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next)
        if (d->lingering)
            return 1;
    return 0;
}

int platform_pipe_holders(const io_des *des, char *text, size_t size)
{
    text[0] = '\0';
    char link[64];
    if (des == nullptr || size == 0 || !pipe_link_text(des->des.pipe, link, sizeof link))
        return -1;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    int found = 0;
    size_t used = 0;
    pid_t self = getpid();
    for (dirent *e; (e = readdir(proc)) != nullptr;) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        int proc_dir = openat(dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc_dir == -1)
            continue;
        if (holds_pipe(proc_dir, link)) {
            char name[64];
            process_name(proc_dir, name, sizeof name);
            int n = snprintf(text + used, size - used, "%spid %ld (%s)", found > 0 ? ", " : "", pid, name);
            if (n > 0 && used + static_cast<size_t>(n) < size)
                used += static_cast<size_t>(n);
            found++;
        }
        close(proc_dir);
    }
    closedir(proc);
    return found;
}
