// Helpers shared by the end-to-end tests.
#include "e2e_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a timeout that poll accepts. Time already past gives 0, which callers read
// as expired; a remainder under one millisecond is cut to 0 and counts as expired too.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cap keeps the cast to int in range: a deadline hours away gives 1000000, and a loop that
    // computes the value again each round just polls more than once.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000000));
}

// A peer that goes away must show as a failed write, not end the test
// binary. Started programs get the default disposition back.
const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

namespace {

// True when every directory above path may be searched by other users and
// the file itself executed by them: the fixture users run these programs.
bool others_can_execute(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        return false;
    // Climbs one directory per round: "/a/b/prog" checks "/a/b", then "/a", then "/", whose length
    // of 1 ends the loop. A relative path runs out of slashes and gives false, so reachable()
    // copies such a program.
    for (std::string dir = path; dir.size() > 1;) {
        std::size_t slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        if (slash == std::string::npos || ::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

// A directory of this test process, readable by everybody, for programs
// whose build directory other users cannot reach (a checkout under /root);
// removed when the process ends.
const std::string &shared_program_dir()
{
    // The static initialiser runs once, so later calls share one directory. If it throws, the next
    // call tries again.
    static const std::string dir = [] {
        char name[] = "/tmp/runwarden-programs-XXXXXX";
        // mkdtemp creates the directory with mode 0700, which would shut the fixture users out,
        // hence the chmod.
        if (!::mkdtemp(name) || ::chmod(name, 0755) != 0)
            throw std::runtime_error(std::string("shared program directory: ") + std::strerror(errno));
        std::string made = name;
        // atexit takes a plain function, so the handler can't capture the path and reads this
        // static instead. The string is built before the handler is registered, so it is destroyed
        // after the handler has run.
        static std::string removed_at_exit = made;
        std::atexit([] { remove_tree(removed_at_exit); });
        return made;
    }();
    return dir;
}

// path itself when other users can execute it there, else a copy of it in
// the shared directory (made once per program).
const char *reachable(const char *path)
{
    // Maps the original path to its copy. Entries are not erased and map nodes do not move, so the
    // returned c_str() pointers stay valid until the map is destroyed at exit.
    static std::map<std::string, std::string> copies;
    if (path == nullptr || others_can_execute(path))
        return path;
    auto found = copies.find(path);
    if (found != copies.end())
        return found->second.c_str();
    // The copy keeps the base name: "/root/build/prog" becomes "prog" in the shared directory.
    // Programs that look for each other by name in their own directory depend on this.
    std::string copy = shared_program_dir() + "/" + std::string(path).substr(std::string(path).rfind('/') + 1);
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closing before the check flushes the buffered bytes, so a full disk shows up in the state of
    // out.
    out.close();
    if (!in || !out || ::chmod(copy.c_str(), 0755) != 0)
        throw std::runtime_error("cannot copy " + std::string(path) + " to " + copy);
    return copies.emplace(path, copy).first->second.c_str();
}

}  // namespace

// Null when the build does not define RUNWARDEN_BIN, so callers must check before using the path.
// The result may be a copy in the shared directory instead of the built file.
const char *monitor_binary()
{
#ifdef RUNWARDEN_BIN
    return reachable(RUNWARDEN_BIN);
#else
    return nullptr;
#endif
}

const char *launcher_binary()
{
#ifdef RUNWARDEN_LAUNCHER_BIN
    return reachable(RUNWARDEN_LAUNCHER_BIN);
#else
    return nullptr;
#endif
}

const char *job_binary()
{
    return reachable(FIXTURE_JOB);
}

// Gives the built path as it is, without the copy that agent_binary_for_other_users() may make, so
// other users may be unable to run it.
const char *agent_binary()
{
#ifdef RUNWARDEN_AGENT_BIN
    return RUNWARDEN_AGENT_BIN;
#else
    return nullptr;
#endif
}

const char *agent_binary_for_other_users()
{
#ifdef RUNWARDEN_AGENT_BIN
    // The copies of monitor and launcher first: the agent finds them beside
    // itself.
    if (monitor_binary() == nullptr || launcher_binary() == nullptr)
        return nullptr;
    return reachable(RUNWARDEN_AGENT_BIN);
#else
    return nullptr;
#endif
}

// ---------------------------------------------------------------- files

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/runwarden-e2e-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = name;
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

void remove_tree(const std::string &path)
{
    ::nftw(
        path.c_str(),
        [](const char *entry, const struct stat *, int, struct FTW *) { return ::remove(entry) == 0 ? 0 : 0; }, 16,
        FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// A file that can't be opened gives an empty string, just like an empty file; use file_exists() to
// tell them apart. A read error part way returns what was read so far.
std::string read_file(const std::string &path)
{
    // Plain reads: a file under /proc of a process that ends meanwhile fails
    // with ESRCH, which stdio streams would turn into an exception.
    std::string content;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[65536];
    // Reads until end of file instead of asking for the size first, because files under /proc
    // report a size of 0.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Replaces the content and returns true when every byte was written and close succeeded. Empty
// data leaves an empty file and also counts as success.
bool write_file(const std::string &path, const std::string &data, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from where the last call
    // stopped.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // The result is taken here, but the steps below still run, so a short write also gets its mode
    // set and its descriptor closed. The fchmod is needed because open applies the umask and
    // leaves the mode of an existing file alone.
    bool ok = done == data.size();
    ::fchmod(fd, mode);
    return ::close(fd) == 0 && ok;
}

// lstat looks at the link itself, so a dangling symbolic link counts as existing.
bool file_exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Follows symbolic links, unlike file_exists(). The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits: a regular file with st_mode 0100644 gives 0644.
std::optional<mode_t> file_mode(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st.st_mode & 07777;
}

// ---------------------------------------------------------------- processes

int RunResult::exit_code() const
{
    return !timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Turns a wait status into the number a shell would show: exit 3 gives 3, death by signal 9 gives
// 128 + 9 = 137. A status that is neither gives -1.
int shell_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Runs argv[0], a path since execv does not search PATH, feeds it input and collects both output
// streams. One poll loop serves the three pipes, so a program that fills one pipe while another
// waits can't deadlock the test.
RunResult run_program(const std::vector<std::string> &argv, const std::string &input, Timeout timeout)
{
    // execv wants pointers to writable characters, so the arguments are copied. args points into
    // storage, which must not change before the exec.
    std::vector<std::string> storage(argv);
    std::vector<char *> args;
    for (std::string &a : storage)
        args.push_back(a.data());
    args.push_back(nullptr);
    // Close-on-exec keeps the pipe ends out of the new program. The dup2 copies on 0, 1 and 2 do
    // not carry the flag and survive.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child restores SIGPIPE because an ignored signal stays ignored across exec. If the exec
    // fails it exits with 127, which the caller sees as the exit code; _exit skips the exit
    // handlers inherited from the test process, among them the one that removes the shared program
    // directory.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    RunResult result;
    auto deadline = Clock::now() + timeout;
    std::size_t written = 0;
    int in_fd = in[1];
    // Without input the pipe is closed at once, so a program that reads its stdin sees end of file
    // instead of waiting.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = out[0], err_fd = err[0];
    // Runs until both output pipes reach end of file, not until the program exits. A descendant
    // that inherited a pipe therefore keeps the loop going up to the deadline.
    while (out_fd >= 0 || err_fd >= 0) {
        // poll skips entries with a negative descriptor, so a pipe closed earlier stays in the
        // array as -1 and is never reported.
        pollfd p[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        int ms = remaining_ms(deadline);
        if (ms == 0) {
            result.timed_out = true;
            break;
        }
        if (::poll(p, 3, ms) < 0 && errno != EINTR)
            break;
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? out_fd : err_fd;
            // POLLHUP can arrive while output is still in the pipe, so a hang-up is also read. The
            // descriptor is closed when read returns 0 or a real error.
            if (fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0)
                    (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A reader that went away shows as EPIPE: SIGPIPE is ignored.
            ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // EAGAIN means that the pipe is full; the rest goes out in a later round. Once the
            // input is used up, closing the pipe gives the program its end of file.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            ::close(fd);
    if (result.timed_out)
        ::kill(pid, SIGKILL);
    // Reaps the child, killed or not, so no zombie stays behind, and stores the raw status that
    // exit_code() and shell_status() decode.
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

// The condition is tested before the clock, so it runs at least once, even with a zero timeout.
// The timeout is checked between tests and does not interrupt a condition that takes long.
bool wait_until(const std::function<bool()> &condition, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Waits until the file has kept the same size for steady_for. A missing or empty file restarts the
// measurement, so a writer that has not begun is not taken for one that has finished.
bool wait_for_steady_size(const std::string &path, Timeout steady_for, Timeout timeout)
{
    std::size_t last = 0;
    auto since = Clock::now();
    return wait_until(
        [&] {
            // The variables outside the lambda carry the last size and the time of its last change
            // from one poll to the next.
            std::size_t now = read_file(path).size();
            if (now != last || now == 0) {
                last = now;
                since = Clock::now();
                return false;
            }
            return Clock::now() - since >= steady_for;
        },
        timeout);
}

char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool process_gone(pid_t pid)
{
    char state = process_state(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

// Polls until a descendant of root has this name and returns the first match, or nothing at the
// timeout. The kernel cuts comm to 15 characters, so a longer name can't match.
std::optional<pid_t> descendant_named(pid_t root, const std::string &name, Timeout timeout)
{
    std::optional<pid_t> found;
    wait_until(
        [&] {
            for (pid_t p : runwarden::agent::descendant_processes(root))
                if (read_file("/proc/" + std::to_string(p) + "/comm") == name + "\n") {
                    found = p;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

// Finds processes with an argument exactly equal to the given one, not merely containing it.
// Processes whose comm equals except are left out; a null except leaves out none. Without a
// readable /proc the result is empty.
std::vector<pid_t> processes_with_argument(const std::string &argument, const char *except)
{
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    while (dirent *entry = proc ? ::readdir(proc.get()) : nullptr) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps the numeric entries, which are the processes; names such as "self" parse as 0 and
        // are skipped.
        if (pid <= 0 || *end != '\0')
            continue;
        std::string at_proc = std::string("/proc/") + entry->d_name;
        if (except != nullptr && read_file(at_proc + "/comm") == std::string(except) + "\n")
            continue;
        std::string cmdline = read_file(at_proc + "/cmdline");
        // Arguments are separated by NUL bytes. For "sh\0-c\0x\0" the rounds start at 0, 3 and 6.
        // The min covers a last argument without a NUL, where find returns npos.
        for (std::size_t at = 0; at < cmdline.size();) {
            std::size_t stop = std::min(cmdline.find('\0', at), cmdline.size());
            if (cmdline.compare(at, stop - at, argument) == 0 && !process_gone(static_cast<pid_t>(pid))) {
                found.push_back(static_cast<pid_t>(pid));
                // Stops at the first match, so a process that has the argument twice is listed
                // once.
                break;
            }
            at = stop + 1;
        }
    }
    return found;
}

// The chmod repeats the mode because mkfifo applies the umask, and other users must be able to
// open the FIFO as well.
void make_fifo(const std::string &path)
{
    if (::mkfifo(path.c_str(), 0666) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    ::chmod(path.c_str(), 0666);
}

bool release_fifo(const std::string &path, Timeout timeout)
{
    // Opening for writing without blocking fails while no reader has the
    // FIFO open; once it succeeds the line stays in the FIFO for the reader.
    int fd = -1;
    if (!wait_until([&] { return (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, timeout))
        return false;
    bool ok = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return ok;
}

// ---------------------------------------------------------------- payloads

std::string random_payload(std::uint64_t seed, std::size_t size)
{
    // splitmix64, eight bytes per step, low byte first: as the fixture job.
    std::uint64_t state = seed;
    std::string out(size, '\0');
    // The same seed gives the same bytes, and a shorter payload is the beginning of a longer one.
    // Expected data can thus be computed again instead of stored.
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // The second test cuts the last step short: with size 10 the second step writes 2 bytes.
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            out[i + k] = static_cast<char>((z >> (8 * k)) & 0xff);
    }
    return out;
}

// Clears the top bit of each byte, while both_stderr_payload() sets it. When both streams end up
// mixed in one place, the top bit tells which stream a byte came from: 0xC1 becomes 0x41 here, and
// 0x41 becomes 0xC1 there.
std::string both_stdout_payload(std::uint64_t seed, std::size_t size)
{
    std::string out = random_payload(seed, size);
    for (char &c : out)
        c = static_cast<char>(static_cast<unsigned char>(c) & 0x7f);
    return out;
}

std::string both_stderr_payload(std::uint64_t seed, std::size_t size)
{
    // The next seed makes the two streams differ in more than the top bit, so for one test don't
    // use neighbouring seeds where payloads must be unrelated.
    std::string out = random_payload(seed + 1, size);
    for (char &c : out)
        c = static_cast<char>(static_cast<unsigned char>(c) | 0x80);
    return out;
}

std::uint64_t checksum(const std::string &data)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended into the
    // upper bits of h. The result depends on the order of the bytes as well as their values; the
    // multiplication wraps modulo 2^64.
    for (unsigned char c : data)
        h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The searched text must not be
// empty, because the search moves on by its length.
std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

::testing::AssertionResult same_bytes(const std::string &expected, const std::string &actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
        ++i;
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes (checksum " << std::hex
                                         << checksum(expected) << "), got " << std::dec << actual.size()
                                         << " bytes (checksum " << std::hex << checksum(actual) << std::dec
                                         << "); first difference at offset " << i;
}

// ---------------------------------------------------------------- TCP peers

TcpPeer::TcpPeer()
{
    // stop() writes to this pipe to wake a thread that sits in poll without a timeout; a flag
    // alone would not be noticed there.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Listening
    // begins in the constructor, so clients can connect as soon as the port is known, even before
    // the thread accepts.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
}

int TcpPeer::set_receive_buffer(int bytes)
{
    int granted = 0;
    socklen_t len = sizeof granted;
    if (::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0 ||
        ::getsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0)
        throw std::runtime_error(std::string("SO_RCVBUF: ") + std::strerror(errno));
    return granted;
}

// Serves one connection and then ends the thread. The derived constructors call this, not the base
// constructor, because the thread calls their serve() and that needs their members in place.
void TcpPeer::start()
{
    thread_ = std::thread([this] {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        while (!stop_) {
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                break;
            // Stop is looked at before the listener, so a connection that arrives together with
            // the stop request is not accepted.
            if (p[1].revents)
                break;
            if (p[0].revents & POLLIN) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                accepted_ = true;
                serve(fd);
                ::close(fd);
                // Set after the connection is closed, so once wait_done() returns true the peer
                // has finished with its data.
                done_ = true;
                break;
            }
        }
    });
}

// Sets the flag, wakes the thread, then joins it. The byte is not read by the thread, so the pipe
// stays readable for serve() and the accept loop alike. Calling it again is allowed: the derived
// destructors do so before the base destructor, and the second time there is nothing to join.
void TcpPeer::stop()
{
    stop_ = true;
    if (stop_pipe_[1] >= 0)
        (void)!::write(stop_pipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
}

TcpPeer::~TcpPeer()
{
    // The thread polls these descriptors, so it must have ended before they are closed.
    stop();
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            ::close(fd);
}

// Stays false until the timeout if no client ever connected.
bool TcpPeer::wait_done(Timeout timeout)
{
    return wait_until([this] { return done_.load(); }, timeout);
}

TcpSink::TcpSink(Mode mode, std::size_t close_after) : mode_(mode), close_after_(close_after)
{
    start();
}

TcpSink::~TcpSink()
{
    stop();
}

std::string TcpSink::data()
{
    // Returns a copy under the lock, because the thread may be appending. While the connection is
    // open, it is a snapshot of what has arrived so far.
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

void TcpSink::serve(int fd)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    if (mode_ == Mode::read_nothing) {
        // Hold the connection open, reading nothing, until the test ends.
        while (!stopping() && ::poll(&p[1], 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    std::vector<char> chunk(65536);
    while (!stopping()) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        std::size_t want = mode_ == Mode::read_slowly ? 16384 : chunk.size();
        if (mode_ == Mode::read_slowly)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (mode_ == Mode::close_early) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (data_.size() >= close_after_)
                return;
            want = std::min(want, close_after_ - data_.size());
        }
        ssize_t n = ::recv(fd, chunk.data(), want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        data_.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

TcpSource::TcpSource(std::string payload) : payload_(std::move(payload))
{
    start();
}

TcpSource::~TcpSource()
{
    stop();
}

// Sends the payload once and returns; the caller then closes the connection, which the client sees
// as end of file. An empty payload gives a connection that closes at once.
void TcpSource::serve(int fd)
{
    std::size_t done = 0;
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd(), POLLIN, 0}};
    while (!stopping() && done < payload_.size()) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents)
            return;
        // MSG_NOSIGNAL turns a client that has gone into an error return, without relying on the
        // process-wide SIGPIPE setting.
        ssize_t n = ::send(fd, payload_.data() + done, payload_.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Keeps one port number occupied on both loopback addresses until destruction, so other programs
// can't listen there. After 50 failed attempts port_ is still 0.
PortHolder::PortHolder()
{
    // The kernel picks a free IPv4 port; it must also be free on ::1.
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
        int fd4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd4 < 0 || ::bind(fd4, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::getsockname(fd4, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            if (fd4 >= 0)
                ::close(fd4);
            continue;
        }
        int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        // Copied in network byte order as getsockname gave it, so no conversion is needed.
        b.sin6_port = a.sin_port;
        // If the port is taken on ::1, both sockets are closed below and the next attempt starts
        // with a new IPv4 port.
        if (fd6 >= 0 && ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
            ::bind(fd6, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0) {
            ::listen(fd4, 1);
            ::listen(fd6, 1);
            // The members are set on success alone, so the destructor has nothing to close for
            // attempts that failed.
            fd4_ = fd4;
            fd6_ = fd6;
            port_ = ntohs(a.sin_port);
            break;
        }
        ::close(fd4);
        if (fd6 >= 0)
            ::close(fd6);
    }
}

PortHolder::~PortHolder()
{
    for (int fd : {fd4_, fd6_})
        if (fd >= 0)
            ::close(fd);
}

int unused_port()
{
    // Bind to find a free port, then release it; nothing listens there
    // unless another process takes it in between, which a connect refused
    // check below rules out.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0)
            continue;
        bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        ::close(fd);
        if (!ok)
            continue;
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool refused =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
        if (probe >= 0)
            ::close(probe);
        if (refused)
            return ntohs(a.sin_port);
    }
    return 0;
}

// ---------------------------------------------------------------- cgroups

std::string cgroup2_mount(std::string *why)
{
    // why must not be null: it receives the reason whenever the result is empty, here and in
    // make_test_cgroup().
    if (::geteuid() != 0) {
        *why = "containment tests need root";
        return "";
    }
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        // The number of optional fields before " - " varies from line to line, so the file system
        // type is found from this separator. The trailing space in the comparison makes it match
        // the whole type.
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        // The mount point is the fifth field: in "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2
        // rw" it is /sys/fs/cgroup.
        std::istringstream fields(line);
        std::string id, parent, devno, root, mount_point;
        fields >> id >> parent >> devno >> root >> mount_point;
        // Root passes the permission bits, but a hierarchy mounted read-only still fails here, as
        // in many containers. The search then goes on with the next mount.
        if (::access(mount_point.c_str(), W_OK) == 0)
            return mount_point;
    }
    *why = "no writable cgroup v2 hierarchy on this machine";
    return "";
}

// The process id and the test name keep the directories of parallel and successive tests apart.
// Call it from a running test: outside one, gtest has no current test info.
std::string make_test_cgroup(const std::string &prefix, std::string *why)
{
    std::string mount = cgroup2_mount(why);
    if (mount.empty())
        return "";
    std::string path = mount + "/" + prefix + "-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (::mkdir(path.c_str(), 0755) != 0) {
        *why = "cannot create a cgroup under " + mount + ": " + std::strerror(errno);
        return "";
    }
    return path;
}

// Kills what still runs in the cgroup and removes it. A path that does not exist is ignored, so it
// can be called when a test has already cleaned up.
void remove_cgroup(const std::string &path)
{
    if (!file_exists(path))
        return;
    write_file(path + "/cgroup.kill", "1");
    // The kill takes effect asynchronously, and rmdir refuses a cgroup that still has processes,
    // so wait until the kernel reports it as unpopulated.
    wait_until([&] { return read_file(path + "/cgroup.events").find("populated 0") != std::string::npos; }, 10s);
    if (::rmdir(path.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << path << ": " << std::strerror(errno);
}

// ---------------------------------------------------------------- namespace

namespace {

// Prepared before the fork; the child only reads it.
struct NamespaceContext {
    // Write end of the report pipe. Being close-on-exec, it closes by itself when the exec
    // succeeds.
    int report_fd;
    const char *passwd;
    const char *group;
    // Null when no tmpfs is wanted.
    const char *tmpfs_dir;
    // When false, uid and gid are not looked at.
    bool drop;
    uid_t uid;
    gid_t gid;
};

void report_and_exit(int fd, const char *step, int error)
{
    // Async-signal-safe formatting: step, ": ", strerror is not safe, so
    // the number.
    char text[256];
    // The step is cut at 200 characters; with 15 for the separator and at most 15 digits the text
    // stays below 256.
    std::size_t n = 0;
    for (const char *c = step; *c && n < 200; ++c)
        text[n++] = *c;
    const char *sep = " failed, errno ";
    for (const char *c = sep; *c; ++c)
        text[n++] = *c;
    char digits[16];
    int d = 0;
    unsigned value = static_cast<unsigned>(error);
    // Digits come out lowest first and are copied backwards below: 13 is stored as '3', '1' and
    // written as "13". The do loop makes an error of 0 print one digit.
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && d < 15);
    while (d)
        text[n++] = digits[--d];
    (void)!::write(fd, text, n);
    ::_exit(125);
}

// Runs in the child before exec. The order matters: the mounts need root and a namespace of their
// own, so the namespace comes first and the change of user last. A failing step reports through
// the pipe and ends the child, so the program is not started in a half-made namespace.
void enter_namespace(void *context)
{
    const NamespaceContext *c = static_cast<const NamespaceContext *>(context);
    if (::unshare(CLONE_NEWNS) != 0)
        report_and_exit(c->report_fd, "unshare(CLONE_NEWNS)", errno);
    // A new namespace starts with the propagation settings of the old one. Without this step the
    // mounts below could show up in the host's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        report_and_exit(c->report_fd, "making / private", errno);
    if (::mount(c->passwd, "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        report_and_exit(c->report_fd, "bind-mounting the fixture passwd", errno);
    if (::mount(c->group, "/etc/group", nullptr, MS_BIND, nullptr) != 0)
        report_and_exit(c->report_fd, "bind-mounting the fixture group", errno);
    if (c->tmpfs_dir && ::mount("tmpfs", c->tmpfs_dir, "tmpfs", 0, "size=1m,mode=0777") != 0)
        report_and_exit(c->report_fd, "mounting a 1 MiB tmpfs", errno);
    if (c->drop) {
        // Supplementary groups and the group id go first, because after setuid the process no
        // longer has the right to change them.
        if (::setgroups(0, nullptr) != 0)
            report_and_exit(c->report_fd, "setgroups", errno);
        if (::setgid(c->gid) != 0)
            report_and_exit(c->report_fd, "setgid", errno);
        if (::setuid(c->uid) != 0)
            report_and_exit(c->report_fd, "setuid", errno);
    }
}

}  // namespace

std::optional<Monitor> start_in_namespace(const NamespaceSetup &setup, const JobCommand &command, StartOptions options,
                                          std::string *skip_reason)
{
    return start_in_namespace_then(setup, NamespaceStep{}, command, options, skip_reason);
}

// ---------------------------------------------------------------- probe

std::string Probe::get(const std::string &key) const
{
    // A missing key and a key with an empty value both give an empty string; look in values to
    // tell them apart.
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

std::optional<std::string> Probe::env_value(const std::string &name) const
{
    for (const std::string &entry : env)
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

// Splits the output of the probing job into environment entries, arguments and plain values. Lines
// without "=" are skipped, and for a repeated plain key the last value wins.
Probe parse_probe(const std::string &text)
{
    Probe probe;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // Splits at the first "=", so the value may contain more of them: "env=HOME=/x" gives the
        // entry "HOME=/x".
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "env")
            probe.env.push_back(value);
        else if (key.compare(0, 4, "argv") == 0 && value.size() >= 2)
            probe.argv.push_back(value.substr(1, value.size() - 2));
        else
            probe.values[key] = value;
    }
    return probe;
}

// ---------------------------------------------------------------- runs

int Outcome::exit_status() const
{
    // -1 stands for a wait that timed out as well as for a death by signal; wait_status tells them
    // apart.
    return wait_status && WIFEXITED(*wait_status) ? WEXITSTATUS(*wait_status) : -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

void E2eTest::SetUp()
{
    E2E_REQUIRE_PROGRAMS();
    if (sanitized_build) {
        // Sanitizer reports of the programs started by the test land in the
        // temporary directory, where TearDown finds them: the monitor closes
        // its stderr early.
        std::string options = "log_path=" + dir.file("sanitizer");
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        ::setenv("UBSAN_OPTIONS", (options + ":print_stacktrace=1").c_str(), 1);
    }
}

void E2eTest::TearDown()
{
    // The sanitizer runtime adds a dot and the process id to log_path, so the reports are found by
    // the prefix "sanitizer." in the directory that SetUp named.
    DIR *d = ::opendir(dir.path().c_str());
    if (!d)
        return;
    while (dirent *entry = ::readdir(d)) {
        if (std::strncmp(entry->d_name, "sanitizer.", 10) != 0)
            continue;
        // Only findings count: a process killed by the test while its leak
        // check ran leaves a note about thread registers, not an error.
        std::string report = read_file(dir.file(entry->d_name));
        if (report.find("ERROR:") != std::string::npos || report.find("runtime error") != std::string::npos)
            ADD_FAILURE() << "sanitizer report from a program of the run:\n" << report;
    }
    ::closedir(d);
}

// Builds the command that most tests start from, with trace and exit file where collect() looks
// for them. Without a launcher it names a path that does not exist.
JobCommand E2eTest::job_command(const std::vector<std::string> &job_args) const
{
    JobCommand command;
    command.launcher(launcher_binary() ? launcher_binary() : "/nonexistent/runwarden-launcher")
        .trace(trace_path())
        .exit_file(exit_path())
        .job_id(job_id)
        .executable(job_binary())
        .args(job_args);
    if (::geteuid() == 0)
        command.allow_root();
    return command;
}

// The temporary directory starts with mode 0700, and programs running as fixture users must be
// able to create files in it. The home directory gets a chmod as well, since mkdir applies the
// umask and does nothing to a directory that already exists.
void E2eTest::prepare_for_fixture_users() const
{
    ::chmod(dir.path().c_str(), 0777);
    ::mkdir(fixture_home, 0755);
    ::chmod(fixture_home, 0755);
}

StartOptions E2eTest::default_options() const
{
    StartOptions options;
    // collect() reads this same file, so a test that changes stderr_path gets no monitor output in
    // stderr_text.
    options.stderr_path = dir.file("monitor.stderr");
    return options;
}

Outcome E2eTest::collect(Monitor &monitor, Timeout timeout)
{
    Outcome outcome;
    auto deadline = Clock::now() + timeout;
    outcome.notification = monitor.read_notification(Timeout(remaining_ms(deadline)));
    outcome.stdout_rest = monitor.read_rest_of_stdout(Timeout(remaining_ms(deadline)));
    outcome.wait_status = monitor.wait(Timeout(remaining_ms(deadline)));
    outcome.report = runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{});
    outcome.trace = read_file(trace_path());
    outcome.stderr_text = read_file(dir.file("monitor.stderr"));
    return outcome;
}

Outcome E2eTest::run(const JobCommand &command, StartOptions options)
{
    Monitor monitor = Monitor::start(monitor_binary(), command, options).value();
    return collect(monitor);
}

// ---------------------------------------------------------------- namespace, then a step of the test's

namespace {

struct NamespaceThenContext {
    NamespaceContext namespace_context;
    // Borrowed from the caller, as are the strings in namespace_context.
    const NamespaceStep *step;
};

void enter_namespace_then(void *context)
{
    const NamespaceThenContext *c = static_cast<const NamespaceThenContext *>(context);
    // A step taken after this call runs inside the namespace and, when drop_uid is set, already as
    // the fixture user.
    enter_namespace(const_cast<NamespaceContext *>(&c->namespace_context));
    // The step returns 0 or an errno value; a step without a function counts as done.
    int error = c->step->run ? c->step->run(c->step->context) : 0;
    if (error != 0)
        report_and_exit(c->namespace_context.report_fd, c->step->what, error);
}

// Enters the namespace, takes `step` and starts what `start` starts there.
std::optional<Monitor> start_with_namespace(const NamespaceSetup &setup, const NamespaceStep &step,
                                            StartOptions options, std::string *skip_reason,
                                            const std::function<Monitor(const StartOptions &)> &start)
{
    if (::geteuid() != 0) {
        *skip_reason = "needs root to enter a private mount namespace with fixture users";
        return std::nullopt;
    }
    // Carries the failure text from the child to the test. An exec in the child closes its write
    // end, so success sends nothing.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *skip_reason = "pipe failed";
        return std::nullopt;
    }
    // Lives on this stack frame while options points to it, which is enough because start()
    // launches the child before this function returns.
    NamespaceThenContext context{{report[1], setup.passwd.c_str(), setup.group.c_str(),
                                  setup.tmpfs_dir.empty() ? nullptr : setup.tmpfs_dir.c_str(),
                                  setup.drop_uid.has_value(), setup.drop_uid.value_or(0), setup.drop_gid},
                                 &step};
    options.child_setup = enter_namespace_then;
    options.child_context = &context;
    std::optional<Monitor> monitor;
    try {
        // The write end must stay open here for the child to inherit. It is closed right after,
        // because otherwise the read loop would never see end of file.
        monitor = start(options);
    } catch (...) {
        ::close(report[0]);
        ::close(report[1]);
        throw;
    }
    ::close(report[1]);
    // The report pipe closes at exec: end of file with nothing in it means
    // the namespace was entered, every step was taken and the monitor runs.
    std::string reason;
    char chunk[256];
    pollfd p{report[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        ssize_t n = ::read(report[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        reason.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    if (!reason.empty()) {
        // The child has already given up with a report, so this just reaps it before the test is
        // skipped.
        monitor->wait(10s);
        *skip_reason = "cannot set up the private mount namespace: " + reason;
        return std::nullopt;
    }
    return monitor;
}

}  // namespace

std::optional<Monitor> start_in_namespace_then(const NamespaceSetup &setup, const NamespaceStep &step,
                                               const JobCommand &command, StartOptions options,
                                               std::string *skip_reason)
{
    return start_with_namespace(setup, step, options, skip_reason, [&](const StartOptions &o) {
        return Monitor::start(monitor_binary(), command, o).value();
    });
}

std::optional<Monitor> start_program_in_namespace(const NamespaceSetup &setup, const std::string &program,
                                                  const std::vector<std::string> &arguments, StartOptions options,
                                                  std::string *skip_reason)
{
    return start_with_namespace(setup, NamespaceStep{}, options, skip_reason, [&](const StartOptions &o) {
        return Monitor::start_raw(program, arguments, std::nullopt, o).value();
    });
}

}  // namespace e2e
