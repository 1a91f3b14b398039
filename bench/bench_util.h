// Small helpers shared by the benchmark programs: process start-up with
// explicit descriptors, waiting with resource usage, clocks, statistics,
// /proc sampling and the exit property file.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

inline int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double tv_seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

inline double cpu_seconds(const rusage &ru)
{
    return tv_seconds(ru.ru_utime) + tv_seconds(ru.ru_stime);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "bench: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(2);
}

// Starts argv[0] (a path) with the given descriptors on 0, 1 and 2; -1
// keeps the bench's own. Every other descriptor of the bench is close-on-exec
// or closed here, so the program inherits exactly its three streams.
inline pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd,
                   const std::vector<int> &close_fds = {})
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        die("fork: %s", strerror(errno));
    if (pid == 0) {
        int fds[3] = {in_fd, out_fd, err_fd};
        // Move the sources out of the way of 0..2 first, so that one dup2
        // cannot clobber the source of the next.
        for (int &fd : fds)
            if (fd >= 0 && fd <= 2)
                fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        for (int i = 0; i < 3; i++)
            if (fds[i] >= 0 && dup2(fds[i], i) == -1)
                _exit(127);
        for (int fd : close_fds)
            close(fd);
        execv(argv[0], argv.data());
        fprintf(stderr, "bench: cannot execute %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

// Opens a pipe whose both ends are close-on-exec.
inline void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        die("pipe: %s", strerror(errno));
}

inline int open_or_die(const std::string &path, int flags, mode_t mode = 0644)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd == -1) {
        fprintf(stderr, "bench: %s: %s\n", path.c_str(), strerror(errno));
        exit(2);
    }
    return fd;
}

inline bool write_all(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads a whole (small) file; empty when it cannot be read.
inline std::string read_small_file(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

// The key=value lines of an exit property file (the trailing "#" filler is
// skipped).
inline std::map<std::string, std::string> read_properties(const std::string &path)
{
    std::map<std::string, std::string> props;
    std::string text = read_small_file(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#')
            props[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 1;
    }
    return props;
}

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"); -1 when the
// process is gone or has no such line (a zombie), or when `name` is given and
// the process's name differs: between fork and exec the process is still a
// copy of the bench, whose memory must not be taken for the program's.
inline long proc_status_kib(pid_t pid, const char *field, const std::string &name = "")
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    if (!name.empty()) {
        // The first line is "Name:\t<comm>", the name cut to 15 bytes.
        std::string comm = name.substr(0, 15);
        if (strncmp(buf, "Name:\t", 6) != 0 || strncmp(buf + 6, comm.c_str(), comm.size()) != 0 ||
            buf[6 + comm.size()] != '\n')
            return -1;
    }
    size_t flen = strlen(field);
    for (char *line = buf; line != nullptr && *line != '\0';) {
        if (strncmp(line, field, flen) == 0 && line[flen] == ':')
            return strtol(line + flen + 1, nullptr, 10);
        line = strchr(line, '\n');
        if (line != nullptr)
            line++;
    }
    return -1;
}

inline std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One finished process.
struct exited {
    int status = 0;
    rusage usage{};
    int64_t end_ns = 0;
};

// Waits for every pid in `pids`, recording each one's status, resource usage
// and end time. While `sample` is a live pid, its VmHWM is polled every
// `poll_us` microseconds into *peak_kib (the largest value seen), from the
// moment it runs the program named `sample_name`.
inline std::vector<exited> wait_all(const std::vector<pid_t> &pids, pid_t sample = -1, long *peak_kib = nullptr,
                                    long poll_us = 2000, const std::string &sample_name = "")
{
    std::vector<exited> out(pids.size());
    std::vector<bool> done(pids.size(), false);
    size_t left = pids.size();
    while (left > 0) {
        bool progressed = false;
        for (size_t i = 0; i < pids.size(); i++) {
            if (done[i])
                continue;
            int status = 0;
            rusage ru{};
            pid_t r = wait4(pids[i], &status, sample >= 0 ? WNOHANG : 0, &ru);
            if (r == pids[i]) {
                out[i].status = status;
                out[i].usage = ru;
                out[i].end_ns = now_ns();
                done[i] = true;
                left--;
                progressed = true;
                if (pids[i] == sample)
                    sample = -1;
            } else if (r == -1 && errno != EINTR) {
                die("wait4: %s", strerror(errno));
            }
        }
        if (left == 0 || progressed)
            continue;
        if (sample >= 0) {
            long hwm = proc_status_kib(sample, "VmHWM", sample_name);
            if (peak_kib != nullptr && hwm > *peak_kib)
                *peak_kib = hwm;
            timespec ts{0, poll_us * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    return out;
}

inline bool exited_ok(const exited &e)
{
    return WIFEXITED(e.status) && WEXITSTATUS(e.status) == 0;
}

inline std::string describe_status(int status)
{
    char buf[64];
    if (WIFEXITED(status))
        snprintf(buf, sizeof buf, "exit status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(buf, sizeof buf, "killed by signal %d", WTERMSIG(status));
    else
        snprintf(buf, sizeof buf, "status 0x%x", status);
    return buf;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double minimum(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

inline double maximum(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The directory of this program, to find its neighbours in the build tree.
inline std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string s(buf);
    size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

inline std::string absolute(const std::string &path)
{
    char *r = realpath(path.c_str(), nullptr);
    if (r == nullptr)
        return path;
    std::string s(r);
    free(r);
    return s;
}

// The scratch directory of a run: `given` made absolute (and created), or a
// new private directory "<prefix>.XXXXXX" under TMPDIR or /tmp. *own tells
// which, so the caller removes only a directory it made.
inline std::string scratch_directory(const std::string &given, const char *prefix, bool *own)
{
    *own = given.empty();
    if (!*own) {
        mkdir(given.c_str(), 0755);
        return absolute(given);
    }
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> t(templ.begin(), templ.end());
    t.push_back('\0');
    if (mkdtemp(t.data()) == nullptr)
        die("mkdtemp: %s", strerror(errno));
    return t.data();
}

inline bool is_executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace bench
