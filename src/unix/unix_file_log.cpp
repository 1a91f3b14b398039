// File destinations kept as logs: writing, sizing, rotating and reopening
// them; and what the job uses now, for the status reply.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

int platform_rotate_file(const char *path, int keep, int *error)
{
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

int platform_reopen_file(io_des *des, const char *path, int own_rights, int *error)
{
    io_des fresh{};
    if (own_rights ? platform_open_file(const_cast<char *>(path), 1, 1, 1, 1, &fresh, error)
                   : open_again_as_user(path, &fresh, error))
        return -1;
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
