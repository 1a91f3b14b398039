// Descriptor utilities, the clocks and signals of the monitor's process, and
// the report's and the command stream's files. The files, sockets and the
// event loop's pass are in unix_fd_files.cpp, unix_fd_socket.cpp and
// unix_fd_loop.cpp.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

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

void platform_local_time_text(int64_t seconds, char *text, size_t size)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (size > 0 && (localtime_r(&t, &local) == nullptr || strftime(text, size, "%b %d, %Y %I:%M:%S %p", &local) == 0))
        text[0] = '\0';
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
