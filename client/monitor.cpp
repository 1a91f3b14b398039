// Starting a monitor, reading its notification and waiting for its end.
#include "agent.h"
#include "agent_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

namespace runwarden::agent {

namespace {

// Marks every descriptor from `first` up close-on-exec in one call; false
// where the C library or the kernel lacks it (the caller then loops).
bool close_range_cloexec(unsigned first)
{
#ifdef CLOSE_RANGE_CLOEXEC
    // The range ends at the highest possible descriptor number. A kernel that rejects the call or
    // the flag makes it return -1, which comes out as false.
    return ::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#else
    (void)first;
    return false;
#endif
}

using Clock = std::chrono::steady_clock;

std::error_code errno_code(int number)
{
    return {number, std::generic_category()};
}

// A descriptor readable once `pid` has ended, or -1 where the kernel has
// no pidfd (before Linux 5.3, or a filter that refuses the call).
int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Sends `number` through the pidfd when there is one (a later process with
// the same pid is never hit), else by pid.
int send_signal(int pidfd, pid_t pid, int number)
{
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0)
        return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0));
#else
    (void)pidfd;
#endif
    return ::kill(pid, number);
}

// Milliseconds left, rounded down: 0.7 ms left gives 0, which callers treat as expired. The cap of
// 1000000 keeps the value within the int that poll() takes; a longer deadline still holds because
// callers loop and ask again.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Writes all of `bytes` into the non-blocking pipe `fd` until the deadline.
// SIGPIPE is held back while writing, so a monitor that exits without
// reading its input does not kill the caller.
void write_input(int fd, const std::string &bytes, Clock::time_point deadline)
{
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Only this thread's mask changes. A write to a pipe without a reader raises SIGPIPE for the
    // writing thread, so the signal stays pending here while write() returns EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool broken = false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A pipe may accept just part of the bytes; `done` remembers where the next write goes on.
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe is full: wait until the reader has drained some of it. The result of poll() is
        // not needed, since the next write() or the deadline check decides what happens.
        if (n < 0 && errno == EAGAIN) {
            int ms = remaining_ms(deadline);
            if (ms == 0)
                break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, ms);
            continue;
        }
        broken = errno == EPIPE;
        break;
    }
    // If the caller had SIGPIPE blocked already, a pending one may be its own and is left alone.
    // The zero timeout below takes the signal without ever waiting for it.
    if (broken && !sigismember(&old_set, SIGPIPE)) {
        // Consume the SIGPIPE raised for this thread before unblocking.
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

struct ProcEntry {
    pid_t parent;
    pid_t group;
};

// Takes a snapshot of parent and process group by pid. It is empty when /proc cannot be opened,
// and a process that ends between the directory read and the opening of its stat file is left out.
std::map<pid_t, ProcEntry> read_process_table()
{
    std::map<pid_t, ProcEntry> table;
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not wholly a number, such as "self" or "meminfo".
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name may hold blanks and parentheses: fields follow
        // the last closing parenthesis.
        std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // For "12 (a) b) S 1 12" the text after the last parenthesis is " S 1 12", which gives
        // state S, parent 1 and group 12.
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long parent = 0, group = 0;
        if (fields >> state >> parent >> group)
            table[static_cast<pid_t>(pid)] = {static_cast<pid_t>(parent), static_cast<pid_t>(group)};
    }
    ::closedir(dir);
    return table;
}

// The keeper of a contained (-G) run: a child of the monitor with the
// keeper's name, running as the caller (the monitor's identity before its
// switch), so no process of the job user can pass for it.
bool is_keeper(pid_t pid)
{
    std::string base = "/proc/" + std::to_string(pid);
    struct stat st;
    std::ifstream comm(base + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "runwarden-keep" && ::stat(base.c_str(), &st) == 0 &&
           st.st_uid == ::geteuid();
}

// Writes "1" to the cgroup's cgroup.kill, never through a link: every
// process in it dies at once. False when that cannot be done.
bool kill_cgroup_members(const std::string &path)
{
    int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return false;
    int fd = ::openat(dir, "cgroup.kill", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (fd < 0)
        return false;
    bool done = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return done;
}

// What the child between fork and exec needs, prepared before the fork.
struct ChildPlan {
    const StartOptions *options;
    int stdin_source, stdout_target, stderr_source, max_fd;
    int report_fd;  // the errno of a failed step goes there (closed on exec)
    const std::vector<int> *passed;
    char *const *argv;
    char *const *envp;  // null: the caller's environment
};

// The child: only async-signal-safe calls, and no writes to memory the
// caller keeps (without a child_setup it shares the caller's memory until
// the exec).
[[noreturn]] void run_monitor_child(const ChildPlan &plan)
{
    const StartOptions &options = *plan.options;
    // The errno of the step that failed goes to the parent; then the child ends.
    int report_fd = plan.report_fd;
    auto fail = [report_fd]() {
        int number = errno;
        ssize_t ignored = ::write(report_fd, &number, sizeof number);
        (void)ignored;
        ::_exit(127);
    };
    if (::dup2(plan.stdin_source, 0) < 0 || ::dup2(plan.stdout_target, 1) < 0 ||
        (plan.stderr_source >= 0 && ::dup2(plan.stderr_source, 2) < 0))
        fail();
    // Nothing of the caller but 0, 1 and 2 (and the passed descriptors) may
    // reach the monitor, and it starts with default signal handling whatever
    // the caller changed.
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    if (!close_range_cloexec(3))
        for (int fd = 3; fd < plan.max_fd; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (std::size_t i = 0; i < plan.passed->size(); ++i)
        if (::dup2((*plan.passed)[i], 3 + static_cast<int>(i)) < 0)
            fail();
    if (options.new_session)
        ::setsid();
    if (options.child_setup)
        options.child_setup(options.child_context);
    // A signal that reached this child while it was still in the
    // caller's process group (a terminal's Ctrl-C) is the caller's to
    // handle: ignoring it for a moment drops it, then the disposition
    // that child_setup left is back.
    sigset_t pending;
    if (::sigpending(&pending) == 0)
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&pending, sig) == 1) {
                struct sigaction ignore {
                }, kept{};
                ignore.sa_handler = SIG_IGN;
                if (::sigaction(sig, &ignore, &kept) == 0)
                    ::sigaction(sig, &kept, nullptr);
            }
    // What the monitor and its job inherit.
    if (options.umask)
        ::umask(*options.umask);
    for (const StartOptions::Limit &l : options.limits) {
        struct rlimit value {
            l.soft, l.hard
        };
        if (::setrlimit(l.resource, &value) != 0)
            fail();
    }
    if (options.nice && ::setpriority(PRIO_PROCESS, 0, *options.nice) != 0)
        fail();
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (plan.envp)
        ::execve(plan.argv[0], plan.argv, plan.envp);
    else
        ::execv(plan.argv[0], plan.argv);
    fail();
    ::_exit(127);
}

// Forks (or vforks) the child that runs `plan`; the child's pid, or -1 with
// errno. A function of its own, so that no variable of the caller's frame
// lives across the vfork.
__attribute__((noinline)) pid_t spawn_monitor_child(const ChildPlan &plan)
{
    sigset_t all, saved_mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_mask);
    // Without a child_setup of the caller's, whose calls may need a process
    // of their own (a new user namespace does), the child borrows the
    // caller's memory until its exec: no copy of the caller's pages, which
    // is most of what starting a monitor costs a large caller.
    pid_t pid = plan.options->child_setup ? ::fork() : ::vfork();
    if (pid == 0)
        run_monitor_child(plan);
    int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    errno = saved;
    return pid;
}

}  // namespace

std::vector<pid_t> child_processes(pid_t pid)
{
    std::vector<pid_t> found;
    // The kernel's list of a process's children spares reading every
    // process of the system; without it, the table.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    if (children) {
        long child = 0;
        while (children >> child)
            found.push_back(static_cast<pid_t>(child));
        return found;
    }
    for (const auto &[child, entry] : read_process_table())
        if (entry.parent == pid)
            found.push_back(child);
    return found;
}

// Walks the tree breadth first over one snapshot. `found` is both the result and the work queue:
// with 10 the parent of 11 and 12, and 11 the parent of 13, it grows from 10 to 10, 11, 12, 13,
// and then the starting pid is removed.
std::vector<pid_t> descendant_processes(pid_t pid)
{
    std::map<pid_t, ProcEntry> table = read_process_table();
    std::vector<pid_t> found{pid};
    // The loop goes by index and reads size() afresh in each round, because push_back() lengthens
    // the vector and may move its elements.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto &[child, entry] : table)
            if (entry.parent == found[i])
                found.push_back(child);
    found.erase(found.begin());
    return found;
}

Result<Monitor> Monitor::start(const std::string &binary, const JobCommand &command, const StartOptions &options)
{
    Result<Monitor> monitor = std::errc::invalid_argument;
    if (options.mode == StartOptions::Mode::arguments) {
        monitor = start_raw(binary, command.arguments(), std::nullopt, options);
    } else {
        Result<std::string> stream = command.command_stream();
        if (!stream)
            return stream.error();
        monitor = start_raw(binary, {}, *stream, options);
    }
    if (monitor)
        monitor->cgroup_ = command.cgroup_value().value_or(std::string());
    return monitor;
}

Result<Monitor> Monitor::start_raw(const std::string &binary, const std::vector<std::string> &arguments,
                                   const std::optional<std::string> &stdin_bytes, const StartOptions &options)
{
    // Everything the child needs is prepared before the fork: it may only
    // make async-signal-safe calls.
    std::vector<std::string> storage{binary};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<char *> envp;
    std::vector<std::string> env_storage;
    if (options.environment) {
        env_storage = *options.environment;
        for (std::string &s : env_storage)
            envp.push_back(s.data());
        envp.push_back(nullptr);
    }

    // The child's failures come back through `report`, closed on exec: end
    // of file there is an exec that worked, an int the errno of the step
    // that failed.
    int out_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1}, report[2] = {-1, -1};
    int in_fd = -1, err_fd = -1;
    std::vector<int> passed;  // copies of pass_fds, for the child to place
    auto close_all = [&] {
        int saved = errno;
        for (int fd : {out_pipe[0], out_pipe[1], in_pipe[0], in_pipe[1], report[0], report[1], in_fd, err_fd})
            if (fd >= 0)
                ::close(fd);
        for (int fd : passed)
            ::close(fd);
        return errno_code(saved);
    };
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
        return close_all();
    if (options.stdin_fd >= 0) {
        // The caller's own descriptor goes on 0.
    } else if (stdin_bytes) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0)
            return close_all();
    } else if ((in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        return close_all();
    }
    if (options.stderr_path &&
        (err_fd = ::open(options.stderr_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) < 0)
        return close_all();
    // Each passed descriptor is first copied above every number it is to
    // take, so that placing one never overwrites another still to come; so
    // is the report pipe's end, which the child needs after placing them.
    int lowest_spare = 3 + static_cast<int>(options.pass_fds.size());
    for (int fd : options.pass_fds) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest_spare);
        if (copy < 0)
            return close_all();
        passed.push_back(copy);
    }
    if (report[1] < lowest_spare) {
        int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, lowest_spare);
        if (moved < 0)
            return close_all();
        ::close(report[1]);
        report[1] = moved;
    }
    struct rlimit limit {};
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536
                     ? static_cast<int>(limit.rlim_cur)
                     : 65536;

    // No signal handler of the caller may run in the child: everything is
    // blocked across the fork, and the child unblocks only once its
    // handlers are the defaults and child_setup has run (a session of its
    // own, say, out of reach of the terminal's Ctrl-C).
    ChildPlan plan{&options,
                   options.stdin_fd >= 0 ? options.stdin_fd
                   : stdin_bytes         ? in_pipe[0]
                                         : in_fd,
                   out_pipe[1],
                   err_fd,
                   max_fd,
                   report[1],
                   &passed,
                   argv.data(),
                   options.environment ? envp.data() : nullptr};
    pid_t pid = spawn_monitor_child(plan);
    if (pid < 0)
        return close_all();

    for (int p : passed)
        ::close(p);
    passed.clear();
    ::close(report[1]);
    report[1] = -1;
    int child_errno = 0;
    ssize_t got;
    while ((got = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        // The child has _exit()ed or is about to: reaped here, nothing of it
        // is left to the caller.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close_all();
        return errno_code(got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO);
    }
    ::close(report[0]);

    Monitor monitor;
    monitor.pid_ = pid;
    monitor.end_fd_ = open_pidfd(pid);
    monitor.stdout_fd_ = out_pipe[0];
    ::close(out_pipe[1]);
    if (in_fd >= 0)
        ::close(in_fd);
    if (err_fd >= 0)
        ::close(err_fd);
    if (stdin_bytes && options.stdin_fd < 0) {
        ::close(in_pipe[0]);
        ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
        write_input(in_pipe[1], *stdin_bytes, Clock::now() + std::chrono::seconds(10));
        ::close(in_pipe[1]);
    }
    return monitor;
}

Monitor::Monitor(Monitor &&other) noexcept
{
    *this = std::move(other);
}

Monitor &Monitor::operator=(Monitor &&other) noexcept
{
    if (this != &other) {
        reset();
        pid_ = std::exchange(other.pid_, -1);
        end_fd_ = std::exchange(other.end_fd_, -1);
        reaped_elsewhere_ = std::exchange(other.reaped_elsewhere_, false);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stdout_eof_ = other.stdout_eof_;
        status_ = std::exchange(other.status_, std::nullopt);
        stdout_buffer_ = std::move(other.stdout_buffer_);
        cgroup_ = std::move(other.cgroup_);
    }
    return *this;
}

Monitor::~Monitor()
{
    reset();
}

void Monitor::reset() noexcept
{
    kill_descendants_and_reap();
    forget();
}

void Monitor::forget() noexcept
{
    if (stdout_fd_ >= 0)
        ::close(stdout_fd_);
    if (end_fd_ >= 0)
        ::close(end_fd_);
    pid_ = -1;
    end_fd_ = -1;
    stdout_fd_ = -1;
    reaped_elsewhere_ = false;
    status_.reset();
}

pid_t Monitor::detach() noexcept
{
    pid_t pid = status_ || reaped_elsewhere_ ? -1 : pid_;
    forget();
    return pid;
}

void Monitor::kill_descendants_and_reap() noexcept
{
    // A monitor reaped elsewhere is gone, and its pid may be another's.
    if (pid_ <= 0 || status_ || reaped_elsewhere_)
        return;
    std::vector<pid_t> descendants;
    bool contained = !cgroup_.empty();
    try {
        descendants = descendant_processes(pid_);
        for (pid_t child : child_processes(pid_))
            contained = contained || is_keeper(child);
    } catch (...) {
    }
    if (contained) {
        // A contained job ends with its cgroup: its processes die together
        // (the job may have left every process group), and the keeper,
        // which sees the monitor go, kills whatever is left and removes the
        // cgroup. Signalling the keeper would leave both behind.
        if (!cgroup_.empty())
            kill_cgroup_members(cgroup_);
        descendants.clear();
    }
    send_signal(end_fd_, pid_, SIGKILL);
    pid_t own_group = ::getpgrp();
    for (pid_t d : descendants) {
        pid_t group = ::getpgid(d);
        if (group > 0 && group != own_group)
            ::killpg(group, SIGKILL);
        ::kill(d, SIGKILL);
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_)
        status_ = status;
    else if (r < 0 && errno == ECHILD)
        reaped_elsewhere_ = true;
}

void Monitor::kill_tree()
{
    kill_descendants_and_reap();
}

// Does at most one poll and one read. False can mean a timeout, an interrupted poll or end of
// file, so callers look at stdout_eof_ to tell them apart.
bool Monitor::fill_stdout(Timeout timeout)
{
    if (stdout_eof_ || stdout_fd_ < 0)
        return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0)
        return false;
    char chunk[65536];
    ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    if (n > 0) {
        stdout_buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // A read error other than an interruption counts as end of output, so the loops that wait for
    // stdout_eof_ come to an end.
    if (n == 0 || errno != EINTR)
        stdout_eof_ = true;
    return n != 0;
}

int Monitor::take_notification(Notification *note)
{
    std::size_t first = stdout_buffer_.find('\n');
    std::size_t second = first == std::string::npos ? std::string::npos : stdout_buffer_.find('\n', first + 1);
    if (second == std::string::npos)
        return 0;
    std::string port_text = stdout_buffer_.substr(0, first);
    std::string address = stdout_buffer_.substr(first + 1, second - first - 1);
    if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        address.empty())
        return -1;
    note->port = std::atoi(port_text.c_str());
    note->address = address;
    stdout_buffer_.erase(0, second + 1);
    return 1;
}

Result<Notification> Monitor::read_notification(Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Result<std::optional<Notification>> found = poll_notification();
        if (!found)
            return found.error();
        if (*found)
            return std::move(**found);
        if (remaining_ms(deadline) == 0)
            return std::errc::timed_out;
        fill_stdout(Timeout(remaining_ms(deadline)));
    }
}

Result<std::optional<Notification>> Monitor::poll_notification()
{
    Notification note;
    for (;;) {
        int found = take_notification(&note);
        if (found > 0)
            return std::optional<Notification>(std::move(note));
        if (found < 0)
            return Errc::malformed_notification;
        if (stdout_eof_ || stdout_fd_ < 0)
            return Errc::no_notification;
        if (!fill_stdout(Timeout(0)))
            return stdout_eof_ ? Result<std::optional<Notification>>(Errc::no_notification)
                               : Result<std::optional<Notification>>(std::nullopt);
    }
}

std::string Monitor::read_rest_of_stdout(Timeout timeout, bool *complete)
{
    auto deadline = Clock::now() + timeout;
    while (!stdout_eof_ && remaining_ms(deadline) > 0)
        fill_stdout(Timeout(remaining_ms(deadline)));
    if (complete)
        *complete = stdout_eof_;
    // The buffer is handed over and emptied, so after a timeout a further call returns just what
    // came later.
    return std::exchange(stdout_buffer_, std::string());
}

Result<int> Monitor::wait(Timeout timeout)
{
    if (status_)
        return *status_;
    if (reaped_elsewhere_)
        return Errc::reaped_elsewhere;
    if (pid_ <= 0)
        return std::errc::no_child_process;
    auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            if (end_fd_ >= 0)
                ::close(end_fd_);
            end_fd_ = -1;
            if (r < 0) {
                reaped_elsewhere_ = true;
                return Errc::reaped_elsewhere;
            }
            status_ = status;
            return status;
        }
        if (r < 0 && errno != EINTR)
            return errno_code(errno);
        int left = remaining_ms(deadline);
        if (left == 0)
            return std::errc::timed_out;
        if (end_fd_ >= 0) {
            pollfd p{end_fd_, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            // No pidfd: waitpid again after a pause that grows to 20 ms.
            std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
            if (pause < std::chrono::milliseconds(20))
                pause *= 2;
        }
    }
}

bool Monitor::running()
{
    return pid_ > 0 && wait(Timeout(0)).error() == std::errc::timed_out;
}

Status Monitor::kill(int signal_number)
{
    if (status_ || reaped_elsewhere_ || pid_ <= 0)
        return std::errc::no_such_process;
    if (send_signal(end_fd_, pid_, signal_number) != 0)
        return errno_code(errno);
    return {};
}

}  // namespace runwarden::agent
