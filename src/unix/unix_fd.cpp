// Files, pipes, descriptor utilities, sockets and the event loop's pass.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "platform.h"

namespace {

constexpr char module_path[] = "src/unix/unix_fd.cpp";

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

int64_t platform_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
