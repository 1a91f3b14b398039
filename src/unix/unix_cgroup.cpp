// The job's cgroup: creation, entry, signals, accounting and removal.
#include "unix_cgroup.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <linux/magic.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"
#include "unix_raii.h"

namespace {

constexpr int FREEZE_WAIT_MS = 1000;  // for the freeze around a listing
constexpr int EMPTY_WAIT_MS = 5000;   // for the last processes to go
constexpr int KEEPER_ANSWER_MS = EMPTY_WAIT_MS + 5000;
constexpr char REMOVE_REQUEST = 'r';
constexpr char DEADLINE_REQUEST = 'd';
constexpr char module_path[] = "src/unix/unix_cgroup.cpp";

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A pipe with both ends numbered 3 or higher and close-on-exec. 0 or -1.
int open_pipe(int fds[2])
{
    int raw[2];
    if (pipe2(raw, O_CLOEXEC) != 0)
        return -1;
    for (int i = 0; i < 2; ++i) {
        if (raw[i] > 2)
            continue;
        int moved = fcntl(raw[i], F_DUPFD_CLOEXEC, 3);
        int saved = errno;
        close(raw[i]);
        raw[i] = moved;
        if (moved == -1) {
            close(raw[1 - i]);
            errno = saved;
            return -1;
        }
    }
    fds[0] = raw[0];
    fds[1] = raw[1];
    return 0;
}

// Waits up to timeout_ms until cgroup.events shows `key` at `wanted`. 1 when
// it does, 0 at the timeout, -1 when the file cannot be read.
// Async-signal-safe.
int wait_for_event(int events_fd, const char *key, long long wanted, int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        char text[256];
        if (cgroup_read_text(events_fd, text, sizeof text) == -1)
            return -1;
        if (cgroup_keyed_value(text, key) == wanted)
            return 1;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return 0;
        // The file reports a change as POLLPRI; the poll is also capped, so
        // a change missed between the read and the poll costs little.
        struct pollfd p = {events_fd, POLLPRI, 0};
        poll(&p, 1, left < 50 ? static_cast<int>(left) : 50);
    }
}

// What the keeper holds.
struct keeper_fds {
    int request;  // read end: a remove request, or end of file when the monitor is gone
    int reply;    // write end: the errno of the removal, 0 for success
    int parent;   // the cgroup's parent directory
    int kill;     // cgroup.kill
    int events;   // cgroup.events
    int trace;    // the monitor's trace file, -1 none
    pid_t monitor;
};

// One request on the keeper's pipe; written in one call, so it arrives whole.
struct keeper_message {
    char kind;  // REMOVE_REQUEST or DEADLINE_REQUEST
    char why;   // of a deadline: KEEPER_LEASE, KEEPER_GRACE, KEEPER_CANCEL, 0 none
    char unused[6];
    int64_t at_ms;  // monotonic ms by which the job must be gone; 0 none
};

// The keeper's answer to a remove request.
struct keeper_answer {
    int error;     // errno of the removal, 0 for success
    int enforced;  // the deadline (its `why`) the keeper enforced itself, 0 none
};

// In the keeper: lets no other descriptor of the monitor stay open here (a
// destination socket would not see its end).
void keeper_close_others(const keeper_fds &k, long open_max)
{
    int keep[] = {k.request, k.reply, k.parent, k.kill, k.events, k.trace};
    int highest = 2;
    for (int fd : keep)
        highest = fd > highest ? fd : highest;
    for (int fd = 3; fd < highest; ++fd) {
        bool kept = false;
        for (int kfd : keep)
            kept = kept || kfd == fd;
        if (!kept)
            close(fd);
    }
#if defined(__linux__) && defined(SYS_close_range)
    if (syscall(SYS_close_range, static_cast<unsigned>(highest) + 1, ~0U, 0U) == 0)
        return;
#endif
    for (long fd = highest + 1; fd < open_max; ++fd)
        close(static_cast<int>(fd));
}

// ---------------------------------------------------------------- keeper deadlines

// The monitor runs as the job user, who can stop it; the keeper cannot be
// signalled by the job. The monitor tells it the time by which the job must
// be gone (lease, end of a grace, a cancel under way); a deadline that has
// passed by KEEPER_BOUND_MS with the cgroup still populated means the
// monitor did not act: the keeper kills the cgroup and continues a monitor
// that was stopped, so that it writes the report.

// Writes a fixed trace line from the keeper (async-signal-safe).
void keeper_trace(int fd, const char *text)
{
    if (fd == -1)
        return;
    char line[512];
    size_t n = 0;
    for (const char *part : {module_path, ": keeper: ", text, "\n"})
        for (const char *c = part; *c != '\0' && n < sizeof line; ++c)
            line[n++] = *c;
    ssize_t written = write(fd, line, n);
    (void)written;
}

const char *deadline_text(char why)
{
    switch (why) {
    case KEEPER_LEASE:
        return "the lease ran out and the monitor did not cancel the job within 1 s (stopped?): killed every "
               "process of the job's cgroup and continued the monitor";
    case KEEPER_GRACE:
        return "the cancel's grace ended and the monitor did not kill the job within 1 s (stopped?): killed every "
               "process of the job's cgroup and continued the monitor";
    default:
        return "a cancel was not carried out within 1 s (monitor stopped?): killed every process of the job's "
               "cgroup and continued the monitor";
    }
}

// Serves the deadlines until the monitor asks for the removal (returns 1)
// or is gone (returns 0). *enforced: the deadline the keeper enforced, 0 none.
int keeper_serve(const keeper_fds &k, char *enforced)
{
    int64_t deadline = 0;
    char why = 0;
    keeper_message r;
    size_t got = 0;
    for (;;) {
        int timeout = -1;
        if (deadline != 0) {
            int64_t left = deadline + KEEPER_BOUND_MS - now_ms();
            timeout = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        struct pollfd p = {k.request, POLLIN, 0};
        int ready = poll(&p, 1, timeout);
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == 1) {
            ssize_t n = read(k.request, reinterpret_cast<char *>(&r) + got, sizeof r - got);
            if (n == -1 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return 0;
            got += static_cast<size_t>(n);
            if (got < sizeof r)
                continue;
            got = 0;
            if (r.kind == REMOVE_REQUEST)
                return 1;
            if (r.kind == DEADLINE_REQUEST) {
                deadline = r.at_ms;
                why = r.why;
            }
            continue;
        }
        if (deadline == 0 || now_ms() < deadline + KEEPER_BOUND_MS)
            continue;
        deadline = 0;
        char text[256];
        if (cgroup_read_text(k.events, text, sizeof text) != -1 && cgroup_keyed_value(text, "populated") == 0)
            continue;
        cgroup_write_control(k.kill, "1");
        kill(k.monitor, SIGCONT);
        *enforced = why != 0 ? why : KEEPER_CANCEL;
        keeper_trace(k.trace, deadline_text(*enforced));
    }
}

// ---------------------------------------------------------------- keeper

// The keeper's whole life, after fork() (async-signal-safe calls only):
// serves the deadlines until the request or the monitor's end, then kills
// what is left in the cgroup, waits until it is empty and removes it.
[[noreturn]] void keeper_main(const keeper_fds &k, const char *name, long open_max)
{
    setsid();  // signals to the agent's process group do not reach it
    // The name tells an agent's clean-up which process it must leave alone:
    // killing the keeper would leave the job's cgroup and what runs in it.
    prctl(PR_SET_NAME, KEEPER_NAME, 0, 0, 0);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    keeper_close_others(k, open_max);
    char enforced = 0;
    int requested = keeper_serve(k, &enforced);
    if (requested == 0)
        keeper_trace(k.trace, "the monitor is gone: killing every process of the job's cgroup");
    cgroup_write_control(k.kill, "1");
    keeper_answer answer = {0, enforced};
    if (cgroup_wait_empty(k.events, EMPTY_WAIT_MS) != 1)
        answer.error = EBUSY;
    else if (unlinkat(k.parent, name, AT_REMOVEDIR) != 0)
        answer.error = errno;
    if (requested == 1) {
        ssize_t written = write(k.reply, &answer, sizeof answer);
        (void)written;
    }
    _exit(0);
}

// ---------------------------------------------------------------- the parent

// Whether `user` may write a file or directory with this owner and mode.
bool writable_by(const struct stat &st, const cgroup_job_user &user)
{
    if (st.st_uid == user.uid)
        return (st.st_mode & S_IWUSR) != 0;
    bool in_group = st.st_gid == user.gid;
    for (int i = 0; i < user.group_count && !in_group; ++i)
        in_group = user.groups[i] == st.st_gid;
    if (in_group)
        return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

// Opens the directory `parent_path` from / one component at a time, never
// following a link, and checks each directory on the cgroup file system
// (and its cgroup.procs) against `user`. The descriptor, or -1 with *error
// and *problem set; the last check is that the parent is on cgroup v2.
int open_parent(const char *parent_path, const cgroup_job_user *user, int *error, const char **problem)
{
    unique_fd dir(cgroup_open_at(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY));
    if (dir.get() == -1) {
        *error = errno;
        *problem = "cannot open the parent directory";
        return -1;
    }
    char component[NAME_MAX + 1];
    const char *at = parent_path;
    bool last_on_cgroup = false;
    for (;;) {
        struct statfs fs;
        if (fstatfs(dir.get(), &fs) != 0) {
            *error = errno;
            *problem = "cannot open the parent directory";
            return -1;
        }
        last_on_cgroup = fs.f_type == CGROUP2_SUPER_MAGIC;
        if (last_on_cgroup && user != nullptr) {
            struct stat st, procs;
            bool dir_writable = fstat(dir.get(), &st) == 0 && writable_by(st, *user);
            bool procs_writable =
                fstatat(dir.get(), "cgroup.procs", &procs, AT_SYMLINK_NOFOLLOW) == 0 && writable_by(procs, *user);
            if (dir_writable || procs_writable) {
                *error = EPERM;
                *problem = dir_writable ? "the job user may write the parent or one of its ancestors, and could "
                                          "move itself out of the job's cgroup"
                                        : "the job user may write cgroup.procs of the parent or one of its "
                                          "ancestors, and could move itself out of the job's cgroup";
                return -1;
            }
        }
        while (*at == '/')
            ++at;
        if (*at == '\0')
            break;
        size_t n = strcspn(at, "/");
        if (n > NAME_MAX) {
            *error = ENAMETOOLONG;
            *problem = "cannot open the parent directory";
            return -1;
        }
        memcpy(component, at, n);
        component[n] = '\0';
        at += n;
        if (strcmp(component, ".") == 0 || strcmp(component, "..") == 0) {
            *error = EINVAL;
            *problem = "the path holds a . or .. component";
            return -1;
        }
        int next = cgroup_open_at(dir.get(), component, O_RDONLY | O_DIRECTORY);
        int saved = errno;
        // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR.
        struct stat st;
        if (next == -1 && saved == ENOTDIR && fstatat(dir.get(), component, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            saved = ELOOP;
        dir.reset(next);
        if (next == -1) {
            *error = saved;
            *problem = saved == ELOOP ? "the path holds a symbolic link" : "cannot open the parent directory";
            return -1;
        }
    }
    if (!last_on_cgroup) {
        *error = ENOTSUP;
        *problem = "the parent directory is not in a cgroup v2 hierarchy";
        return -1;
    }
    return dir.release();
}

void release(job_cgroup *cg)
{
    cgroup_close_fd(cg->procs_fd);
    cgroup_close_fd(cg->kill_fd);
    cgroup_close_fd(cg->freeze_fd);
    cgroup_close_fd(cg->events_fd);
    cgroup_close_fd(cg->cpu_fd);
    cgroup_close_fd(cg->memory_peak_fd);
    cgroup_close_fd(cg->keeper_request);
    cgroup_close_fd(cg->keeper_reply);
}

}  // namespace

void cgroup_close_fd(int &fd)
{
    if (fd != -1)
        close(fd);
    fd = -1;
}

int cgroup_open_at(int dir, const char *name, int flags)
{
    int fd = openat(dir, name, flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

int cgroup_write_control(int fd, const char *text)
{
    size_t n = strlen(text);
    ssize_t written;
    do {
        written = write(fd, text, n);
    } while (written == -1 && errno == EINTR);
    if (written == static_cast<ssize_t>(n))
        return 0;
    if (written >= 0)
        errno = EIO;
    return -1;
}

ssize_t cgroup_read_text(int fd, char *buf, size_t size)
{
    size_t got = 0;
    while (got + 1 < size) {
        ssize_t n = pread(fd, buf + got, size - 1 - got, static_cast<off_t>(got));
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    buf[got] = '\0';
    return static_cast<ssize_t>(got);
}

long long cgroup_number(const char *text)
{
    if (*text < '0' || *text > '9')
        return -1;
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (*text - '0');
    return value;
}

long long cgroup_keyed_value(const char *text, const char *key)
{
    size_t len = strlen(key);
    for (const char *line = text; *line != '\0';) {
        if (strncmp(line, key, len) == 0 && line[len] == ' ')
            return cgroup_number(line + len + 1);
        const char *end = strchr(line, '\n');
        if (end == nullptr)
            break;
        line = end + 1;
    }
    return -1;
}

namespace {

// Opens the control files of the new directory `name` under parent into
// cg. Null, or what failed (a file's name) with errno set.
const char *open_control_files(int parent, const char *name, job_cgroup *cg)
{
    unique_fd dir(cgroup_open_at(parent, name, O_RDONLY | O_DIRECTORY));
    if (dir.get() == -1)
        return "cannot open the new directory";
    struct {
        int *fd;
        const char *file;
        int flags;
    } files[] = {
        {&cg->procs_fd, "cgroup.procs", O_RDWR},     {&cg->kill_fd, "cgroup.kill", O_WRONLY},
        {&cg->freeze_fd, "cgroup.freeze", O_WRONLY}, {&cg->events_fd, "cgroup.events", O_RDONLY},
        {&cg->cpu_fd, "cpu.stat", O_RDONLY},
    };
    for (auto &f : files) {
        *f.fd = cgroup_open_at(dir.get(), f.file, f.flags);
        if (*f.fd == -1)
            return f.file;
    }
    // Present only where the parent enables the memory controller.
    cg->memory_peak_fd = cgroup_open_at(dir.get(), "memory.peak", O_RDONLY);
    return nullptr;
}

// Forks the keeper of cg, the directory `name` under parent, and keeps the
// monitor's ends of its two pipes in cg. Null, or what failed with errno
// set.
const char *start_keeper(job_cgroup *cg, int parent, const char *name, int trace_fd)
{
    int keeper_in[2], keeper_out[2];
    if (open_pipe(keeper_in) != 0)
        return "cannot create the keeper's pipes";
    unique_fd in_read(keeper_in[0]), in_write(keeper_in[1]);
    if (open_pipe(keeper_out) != 0)
        return "cannot create the keeper's pipes";
    unique_fd out_read(keeper_out[0]), out_write(keeper_out[1]);
    long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max < 0 || open_max > INT_MAX)
        open_max = open_max < 0 ? 1024 : INT_MAX;
    pid_t monitor = getpid();
    pid_t keeper = fork();
    if (keeper == 0) {
        // The keeper never returns from here: nothing is destroyed in it.
        close(keeper_in[1]);
        close(keeper_out[0]);
        keeper_main(keeper_fds{keeper_in[0], keeper_out[1], parent, cg->kill_fd, cg->events_fd, trace_fd, monitor},
                    name, open_max);
    }
    if (keeper == -1)
        return "cannot start the process that removes it";
    cg->keeper = keeper;
    cg->keeper_request = in_write.release();
    // A keeper that stopped reading must not block the monitor.
    fcntl(cg->keeper_request, F_SETFL, O_NONBLOCK);
    cg->keeper_reply = out_read.release();
    return nullptr;
}

}  // namespace

int cgroup_create(const char *path, job_cgroup **out, int *error, const char **problem, int trace_fd,
                  const cgroup_job_user *user)
{
    const char *slash = strrchr(path, '/');
    if (path[0] != '/' || slash == nullptr || slash[1] == '\0') {
        *error = EINVAL;
        *problem = "the path is not absolute or names no directory";
        return -1;
    }
    const char *name = slash + 1;
    size_t parent_len = slash == path ? 1 : static_cast<size_t>(slash - path);
    unique_malloc<char> parent_path(static_cast<char *>(malloc(parent_len + 1)));
    unique_malloc<char> name_copy(strdup(name));
    unique_malloc<job_cgroup> cg(static_cast<job_cgroup *>(calloc(1, sizeof(job_cgroup))));
    if (parent_path == nullptr || name_copy == nullptr || cg == nullptr) {
        *error = ENOMEM;
        *problem = "out of memory";
        return -1;
    }
    memcpy(parent_path.get(), path, parent_len);
    parent_path.get()[parent_len] = '\0';
    cg->path = const_cast<char *>(path);
    cg->procs_fd = cg->kill_fd = cg->freeze_fd = cg->events_fd = cg->cpu_fd = cg->memory_peak_fd = -1;
    cg->keeper_request = cg->keeper_reply = -1;

    unique_fd parent(open_parent(parent_path.get(), user, error, problem));
    if (parent.get() == -1)
        return -1;
    if (mkdirat(parent.get(), name, 0755) != 0) {
        *error = errno;
        *problem = "cannot create the directory";
        return -1;
    }
    const char *failed = open_control_files(parent.get(), name, cg.get());
    if (failed == nullptr)
        failed = start_keeper(cg.get(), parent.get(), name_copy.get(), trace_fd);
    if (failed != nullptr) {
        *error = errno;
        *problem = failed;
        release(cg.get());
        unlinkat(parent.get(), name, AT_REMOVEDIR);
        return -1;
    }
    *out = cg.release();
    return 0;
}

int cgroup_enter(job_cgroup *cg, pid_t pid, int *error)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%d", static_cast<int>(pid));
    ssize_t written;
    do {
        written = write(cg->procs_fd, text, static_cast<size_t>(n));
    } while (written == -1 && errno == EINTR);
    if (written != n) {
        *error = written == -1 ? errno : EIO;
        return -1;
    }
    return 0;
}

int cgroup_signal_each(job_cgroup *cg, int sig, int *error)
{
    if (cgroup_write_control(cg->freeze_fd, "1") != 0) {
        *error = errno;
        return -1;
    }
    // Listed and signalled only once frozen; a cgroup that does not freeze
    // in time is signalled anyway.
    wait_for_event(cg->events_fd, "frozen", 1, FREEZE_WAIT_MS);
    int signalled = 0;
    int result = 0;
    if (lseek(cg->procs_fd, 0, SEEK_SET) == -1) {
        *error = errno;
        result = -1;
    } else {
        long long pid = 0;
        bool in_number = false;
        for (;;) {
            char chunk[4096];
            ssize_t n = read(cg->procs_fd, chunk, sizeof chunk);
            if (n == -1 && errno == EINTR)
                continue;
            if (n == -1) {
                *error = errno;
                result = -1;
                break;
            }
            // A number may be split between two chunks; n == 0 ends the last.
            for (ssize_t i = 0; i <= n; ++i) {
                if (i < n && chunk[i] >= '0' && chunk[i] <= '9') {
                    pid = pid * 10 + (chunk[i] - '0');
                    in_number = pid <= INT_MAX;
                    continue;
                }
                if (i == n && n != 0)
                    break;
                if (in_number && pid > 0 && kill(static_cast<pid_t>(pid), sig) == 0)
                    signalled++;
                pid = 0;
                in_number = false;
            }
            if (n == 0)
                break;
        }
    }
    // Signals to frozen processes wait for the thaw.
    if (cgroup_write_control(cg->freeze_fd, "0") != 0 && result == 0) {
        *error = errno;
        result = -1;
    }
    return result == 0 ? signalled : -1;
}

int cgroup_kill(job_cgroup *cg, int *error)
{
    if (cgroup_write_control(cg->kill_fd, "1") != 0) {
        *error = errno;
        return -1;
    }
    return 0;
}

int cgroup_wait_empty(int events_fd, int timeout_ms)
{
    return wait_for_event(events_fd, "populated", 0, timeout_ms);
}

int cgroup_cpu_usec(job_cgroup *cg, int64_t *usec, int *error)
{
    char text[1024];
    if (cgroup_read_text(cg->cpu_fd, text, sizeof text) == -1) {
        *error = errno;
        return -1;
    }
    long long value = cgroup_keyed_value(text, "usage_usec");
    if (value < 0) {
        *error = EINVAL;
        return -1;
    }
    *usec = value;
    return 0;
}

int cgroup_memory_peak(job_cgroup *cg, long long *bytes, int *error)
{
    *bytes = -1;
    if (cg->memory_peak_fd == -1)
        return 0;
    char text[64];
    if (cgroup_read_text(cg->memory_peak_fd, text, sizeof text) == -1) {
        *error = errno;
        return -1;
    }
    // A text without digits reads as 0, as it always has.
    *bytes = std::max(0LL, cgroup_number(text));
    return 0;
}

int cgroup_keeper_deadline(job_cgroup *cg, int64_t at_ms, char why)
{
    if (cg->keeper <= 0 || cg->keeper_request == -1)
        return -1;
    // Renewals come with every command of the agent: one that moves the
    // deadline later by less than this is not worth a write.
    constexpr int64_t MIN_STEP_MS = 100;
    int64_t last = cg->keeper_deadline;
    if (at_ms == last && why == cg->keeper_why)
        return 0;
    if (at_ms != 0 && last != 0 && why == cg->keeper_why && at_ms > last && at_ms - last < MIN_STEP_MS)
        return 0;
    keeper_message r = {DEADLINE_REQUEST, why, {}, at_ms};
    ssize_t written;
    do {
        written = write(cg->keeper_request, &r, sizeof r);
    } while (written == -1 && errno == EINTR);
    if (written != static_cast<ssize_t>(sizeof r))
        return -1;
    cg->keeper_deadline = at_ms;
    cg->keeper_why = why;
    return 0;
}

int cgroup_remove(job_cgroup *cg, int *error, char *enforced)
{
    *enforced = 0;
    if (cg->keeper <= 0) {
        release(cg);
        free(cg);
        *error = ESRCH;
        return -1;
    }
    keeper_message request = {REMOVE_REQUEST, 0, {}, 0};
    int result = 0;
    ssize_t written;
    // The pipe is non-blocking: a full one (a keeper that stopped reading)
    // is waited on for a bounded time.
    int64_t deadline = now_ms() + KEEPER_ANSWER_MS;
    for (;;) {
        written = write(cg->keeper_request, &request, sizeof request);
        if (written == -1 && errno == EINTR)
            continue;
        if (written == -1 && errno == EAGAIN && now_ms() < deadline) {
            struct pollfd p = {cg->keeper_request, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        break;
    }
    if (written != static_cast<ssize_t>(sizeof request)) {
        result = written == -1 ? errno : EIO;
    } else {
        keeper_answer answer = {ETIMEDOUT, 0};
        for (;;) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                break;
            struct pollfd p = {cg->keeper_reply, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left));
            if (ready == -1 && errno == EINTR)
                continue;
            if (ready != 1)
                break;
            ssize_t n = read(cg->keeper_reply, &answer, sizeof answer);
            if (n == -1 && errno == EINTR)
                continue;
            if (n != static_cast<ssize_t>(sizeof answer))
                answer = {n == 0 ? ESRCH : EIO, 0};
            break;
        }
        result = answer.error;
        *enforced = static_cast<char>(answer.enforced);
    }
    cgroup_close_fd(cg->keeper_request);
    cgroup_close_fd(cg->keeper_reply);
    // Without its answer the keeper still ends on its own once it sees the
    // request pipe closed; it is reaped here only when it has.
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(cg->keeper, &status, result == ETIMEDOUT ? WNOHANG : 0);
    } while (reaped == -1 && errno == EINTR);
    cg->keeper = 0;
    release(cg);
    free(cg);
    if (result != 0) {
        *error = result;
        return -1;
    }
    return 0;
}
