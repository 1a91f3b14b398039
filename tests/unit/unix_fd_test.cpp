// The Unix descriptor layer: files, pipes, descriptor moves, sockets, and
// passes of the event loop on real pipes and loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "unit_support.h"
#include "monitor_fd.h"
#include "monitor_run.h"
#include "platform.h"

namespace {

// ---------------------------------------------------------------- helpers

bool is_open(int fd)
{
    // F_GETFD only reads the descriptor flags, so the probe changes nothing, and it fails for a
    // number that is not open.
    return fcntl(fd, F_GETFD) != -1;
}

bool is_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    // The error value -1 has every bit set and would look like FD_CLOEXEC, so it is ruled out
    // before the bit is tested.
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

using unit::read_file;

// The default open mode creates the file or empties an old one. The stream is a temporary, so the
// content is flushed and the file closed before the function returns.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path) << content;
}

// Ends the whole test binary if a pass blocks: a hanging pass is a failure.
struct Watchdog {
    // SIGALRM is left at its default action, which ends the process. A process has only one alarm,
    // so two of these must not be nested: the inner destructor would cancel the outer one's timer
    // too.
    Watchdog() { alarm(20); }
    ~Watchdog() { alarm(0); }
};

// Waits for fd to become readable; false at the deadline.
bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // End of file and hang-up also count as readable, because poll() reports them without being
    // asked. A timeout of 0 makes this a pure check, which the tests use before a read() that must
    // not block.
    return poll(&p, 1, timeout_ms) == 1;
}

// Runs body in a forked child and returns what it reported: "ok" or a
// description of what went wrong. The report pipe is moved to descriptor 100
// so the child finds the low numbers free.
std::string run_in_child(const std::function<std::string()> &body)
{
    int report[2];
    if (pipe(report) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // If the write end already is 100, dup2() leaves it alone, and closing it afterwards would
        // lose the report. That is why the original is closed only when its number differs.
        dup2(report[1], 100);
        if (report[1] != 100)
            close(report[1]);
        // Only the returned string reaches the parent. A gtest failure raised inside body is
        // recorded in the child's copy of the test state and is lost, so bodies must return a
        // description for whatever they want to report.
        std::string result = body();
        ssize_t ignored = write(100, result.data(), result.size());
        (void)ignored;
        // _exit() skips static destructors, exit handlers and the fixture's TearDown, so the child
        // neither deletes the parent's directory nor flushes stdio buffers copied by fork().
        _exit(0);
    }
    // The parent must give up its own write end. While it stayed open, read() would never report
    // end of file and the loop below would sit out its 20 seconds even after the child had exited.
    close(report[1]);
    std::string result;
    char chunk[256];
    while (wait_readable(report[0], 20000)) {
        ssize_t n = read(report[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        result.append(chunk, static_cast<size_t>(n));
    }
    close(report[0]);
    // Reached at end of file, on a read error or after the timeout. Killing the child first keeps
    // waitpid() from blocking on a hung body. On a child that has already exited the signal has no
    // effect, as its pid stays reserved until it is reaped.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashes before writing leaves the report empty. This text differs from "ok", so
    // the caller's comparison fails instead of passing unnoticed.
    return result.empty() ? "child reported nothing" : result;
}

// Closes every descriptor from 3 up to (not including) 100.
void close_low_descriptors()
{
    // Stops short of 100, where run_in_child keeps the report pipe, and leaves 0 to 2 to the
    // caller. For a number that is not open close() merely fails, which is ignored.
    for (int fd = 3; fd < 100; fd++)
        close(fd);
}

// Asks the kernel for the local port, which is how a test learns the number chosen after a bind to
// port 0. sockaddr_storage is large enough for either family, and the family field tells which
// layout to read. Returns -1 when fd is not a socket.
int port_of(int fd)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

// A socket bound to a loopback address and port; -1 when it cannot be bound.
int bind_loopback(int family, int port, bool listening)
{
    // SO_REUSEADDR is not set, so a port that another socket holds makes bind() fail. port_is_free
    // and hold_port depend on that failure. Port 0 lets the kernel pick a free port.
    int s = socket(family, SOCK_STREAM, 0);
    if (s == -1)
        return -1;
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // With listening false the socket owns the port but refuses connections, which ConnectedSocket
    // uses for its "refused" row. The socket is closed on failure, so a caller that gets -1 has
    // nothing to clean up.
    if (rc != 0 || (listening && listen(s, 10) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

// True when nothing holds port on either loopback address.
bool port_is_free(int port)
{
    for (int family : {AF_INET, AF_INET6}) {
        // bind_loopback returns -1 both for a missing address family and for a port in use.
        // Creating a bare socket first tells the two apart. The answer holds only for the moment
        // of the call, since nothing stays bound.
        int s = socket(family, SOCK_STREAM, 0);
        if (s == -1)
            continue;  // no such family here: nothing can hold the port on it
        close(s);
        s = bind_loopback(family, port, false);
        if (s == -1)
            return false;
        close(s);
    }
    return true;
}

// A client connected to the listening socket at address (numeric, as the
// monitor reports it: 127.0.0.1, or ::1 when that cannot be bound) and port;
// -1 when it cannot connect.
int connect_loopback(int port, const char *address = "127.0.0.1")
{
    sockaddr_storage a{};
    socklen_t len;
    if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr) == 1) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *in6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address, &in->sin_addr) != 1)
            return -1;
        len = sizeof *in;
    }
    int s = socket(a.ss_family, SOCK_STREAM, 0);
    // The kernel completes the connection from the listener's backlog, so this returns before
    // accept() is called. That lets a single-threaded test connect first and accept, or run a pass
    // of the loop, afterwards.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The port at the other end of a connected socket, either family.
int peer_port_of(int fd)
{
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

// Gives each test a directory of its own and sends the monitor's trace to the file "trace" in it,
// so that tests can check what was logged as well as what was returned. The test groups below are
// aliases of this fixture, except Loop, which derives from it and must call its SetUp first and
// its TearDown last.
class TempDir : public testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so the template has to be a writable array
        // and not a string literal. If it fails, the fatal assertion makes gtest skip the test
        // body.
        char tmpl[] = "/tmp/unix_fd_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        monitor_trc_init((dir + "/trace").c_str(), nullptr, 1);
    }
    void TearDown() override
    {
        // The trace file lies inside the directory, so tracing is ended before the directory is
        // deleted.
        monitor_trc_fini();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The file is read anew on each call and holds the messages since the trace was last
    // initialised. A text found by traced() may therefore come from an earlier row of a table.
    std::string trace() const { return read_file(dir + "/trace"); }
    bool traced(const std::string &text) const { return trace().find(text) != std::string::npos; }
};

// ---------------------------------------------------------------- descriptors

using Descriptors = TempDir;

// With 0 and 1 closed, the kernel would hand out exactly those numbers, and a later setup of
// standard input and output would clobber them. The pipe ends must end up on 3 and 4 with 0 and 1
// closed again. It runs in a child because closing the standard descriptors would damage the test
// runner.
TEST_F(Descriptors, OpenersMoveOffClosedStandardDescriptors)
{
    std::string path = dir + "/out";
    std::string result = run_in_child([&]() -> std::string {
        close_low_descriptors();
        close(0);
        close(1);
        io_des r{};
        io_des w{};
        int error = 0;
        if (platform_open_pipe(&r, &w, 0, nullptr, &error) != 0)
            return "pipe failed";
        if (r.des.pipe != 3 || w.des.pipe != 4)
            return "pipe ends " + std::to_string(r.des.pipe) + " " + std::to_string(w.des.pipe);
        if (is_open(0) || is_open(1))
            return "pipe left 0 or 1 open";
        if (!is_cloexec(3) || !is_cloexec(4))
            return "pipe ends inheritable";
        // Frees 3 and 4 again, so that each following step can expect its descriptor on exactly 3.
        close(3);
        close(4);

        // open() returns the lowest free number, here 0. dup_no_std must then return 3 and close
        // 0: a copy alone is not enough, since is_open(0) counts as a failure.
        int null_fd = open("/dev/null", O_RDONLY);
        int moved = dup_no_std(null_fd);
        if (null_fd != 0 || moved != 3 || is_open(0))
            return "dup_no_std moved " + std::to_string(null_fd) + " to " + std::to_string(moved);
        close(moved);

        io_des f{};
        if (platform_open_file(const_cast<char *>(path.c_str()), 1, 1, 0, 0, &f, &error) != 0)
            return "open file failed " + std::to_string(error);
        if (f.des.file != 3 || is_open(0) || is_open(1) || !is_cloexec(3))
            return "file on " + std::to_string(f.des.file);
        return "ok";
    });
    EXPECT_EQ(result, "ok");
}

// Runs each opener once and applies the same two rules to whatever it hands out. A descriptor
// without close-on-exec would leak into a started program, and a leaked pipe write end would keep
// the pipe's reader from ever seeing end of file.
TEST_F(Descriptors, EverythingHandedOutIsCloseOnExecAndAboveTwo)
{
    int listener = bind_loopback(AF_INET, 0, true);
    ASSERT_NE(listener, -1);
    int listen_port = port_of(listener);
    std::string path = dir + "/file";
    write_file(path, "x");
    char *cpath = const_cast<char *>(path.c_str());

    struct {
        const char *name;
        std::function<std::vector<int>()> open;
    } cases[] = {
        {"file for writing",
         [&] {
             io_des d{};
             int e = 0;
             EXPECT_EQ(platform_open_file(cpath, 1, 1, 0, 0, &d, &e), 0);
             return std::vector<int>{d.des.file};
         }},
        {"file for reading",
         [&] {
             io_des d{};
             int e = 0;
             EXPECT_EQ(platform_open_file(cpath, 0, 0, 0, 0, &d, &e), 0);
             return std::vector<int>{d.des.file};
         }},
        {"pipe",
         [&] {
             io_des r{};
             io_des w{};
             int e = 0;
             EXPECT_EQ(platform_open_pipe(&r, &w, 0, nullptr, &e), 0);
             EXPECT_EQ(r.type, IO_DES_PIPE);
             return std::vector<int>{r.des.pipe, w.des.pipe};
         }},
        {"duplicate",
         [&] {
             int e = 0;
             FILEDES copy = -1;
             // A duplicate made by dup() does not inherit the close-on-exec flag, so the flag has
             // to be set on the copy itself.
             FILEDES source = 2;
             EXPECT_EQ(platform_duplicate_filedes(&copy, &source, &e), 0);
             return std::vector<int>{copy};
         }},
        {"listening socket",
         [&] {
             io_des d{};
             int port = 0;
             char address[1024];
             int e = 0;
             EXPECT_EQ(platform_get_bound_socket(0, 0, &port, address, 1, &d, &e), 0);
             return std::vector<int>{d.des.ssocket};
         }},
        {"connected socket",
         [&] {
             io_des d{};
             int e = 0;
             char host[] = "127.0.0.1";
             // Connects to the listener opened at the top of the test. Nobody accepts this
             // connection; it stays in the backlog until the listener is closed.
             EXPECT_EQ(platform_get_connected_socket(host, listen_port, 1, &d, &e), 0);
             return std::vector<int>{d.des.csocket};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int fd : c.open()) {
            EXPECT_GE(fd, 3);
            EXPECT_TRUE(is_cloexec(fd));
            close(fd);
        }
    }
    close(listener);
}

TEST_F(Descriptors, FileOpenModes)
{
    struct {
        const char *name;
        const char *initial;  // null: the file does not exist
        int writable;
        int append;
        int result;
        const char *after;  // content after writing "new" (or after the failed open)
    } cases[] = {
        {"append keeps the content and writes after it", "old", 1, 1, 0, "oldnew"},
        {"append creates a missing file", nullptr, 1, 1, 0, "new"},
        {"writing without append truncates", "old", 1, 0, 0, "new"},
        {"reading does not write", "old", 0, 0, 0, "old"},
        {"reading a missing file fails and creates nothing", nullptr, 0, 0, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/mode";
        unlink(path.c_str());
        if (c.initial != nullptr)
            write_file(path, c.initial);
        io_des d{};
        int error = 0;
        ASSERT_EQ(platform_open_file(const_cast<char *>(path.c_str()), c.writable, c.append, 0, 0, &d, &error),
                  c.result);
        EXPECT_EQ(d.type, IO_DES_FILE);
        if (c.result != 0) {
            EXPECT_EQ(error, ENOENT);
            EXPECT_EQ(d.des.file, -1);
            EXPECT_NE(access(path.c_str(), F_OK), 0);
            continue;
        }
        ssize_t written = write(d.des.file, "new", 3);
        EXPECT_EQ(written, c.writable ? 3 : -1);
        close(d.des.file);
        EXPECT_EQ(read_file(path), c.after);
    }
}

// Two separate opens have separate file offsets. If each open merely moved to the end, both would
// start at 3, B1 would land on top of A1, A2 would follow at 5, and the file would read "oldB1A2".
// Appending on each write gives "oldA1B1A2", and the second round adds the same six bytes.
TEST_F(Descriptors, AppendedOutputNeverOverwritesAnotherWriter)
{
    std::string path = dir + "/log";
    write_file(path, "old");
    for (int own_rights : {0, 1}) {
        SCOPED_TRACE(own_rights ? "own rights" : "caller's rights");
        io_des a{};
        io_des b{};
        int error = 0;
        ASSERT_EQ(platform_open_file(const_cast<char *>(path.c_str()), 1, 1, 0, own_rights, &a, &error), 0);
        ASSERT_EQ(platform_open_file(const_cast<char *>(path.c_str()), 1, 1, 0, own_rights, &b, &error), 0);
        // Output and error of one job into one file, interleaved.
        ASSERT_EQ(write(a.des.file, "A1", 2), 2);
        ASSERT_EQ(write(b.des.file, "B1", 2), 2);
        ASSERT_EQ(write(a.des.file, "A2", 2), 2);
        close(a.des.file);
        close(b.des.file);
    }
    EXPECT_EQ(read_file(path), "oldA1B1A2A1B1A2");
}

// The umask can only take bits away from 0600. 022 touches none of them, so 0600 stays, while 0277
// contains the owner's write bit 0200 and leaves 0400. Each row uses a new file name because the
// mode is applied only when a file is created.
TEST_F(Descriptors, CreatedFilesAre0600LessTheUmask)
{
    struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{0, 0600}, {022, 0600}, {0277, 0400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.umask);
        std::string path = dir + "/created" + std::to_string(c.umask);
        mode_t old = umask(c.umask);
        io_des d{};
        int error = 0;
        int rc = platform_open_file(const_cast<char *>(path.c_str()), 1, 1, 0, 0, &d, &error);
        // The umask belongs to the whole process. It is put back before the assertion, which may
        // leave the test early and would otherwise pass the mask on to later tests.
        umask(old);
        ASSERT_EQ(rc, 0);
        close(d.des.file);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
}

// ---------------------------------------------------------------- files opened with the monitor's rights

// Opens `path` the two ways the monitor opens a file with its own rights:
// as a stream (trace, echo, diagnostic, exit file) and as an upper-case
// output redirection. The errno of a failure, 0 on success.
struct OwnOpener {
    const char *name;
    std::function<int(const std::string &path)> open;
};

// Both entries create the file when it is missing and write "monitor" on success, so the tests can
// run one table against either. They differ on an existing file: "w+" empties it, while the
// redirection is opened for appending.
const OwnOpener own_openers[] = {
    {"stream",
     [](const std::string &path) {
         FILE *f = platform_open_stream(path.c_str(), "w+", 0600, nullptr);
         if (f == nullptr)
             return errno;
         fputs("monitor", f);
         fclose(f);
         return 0;
     }},
    {"redirection",
     [](const std::string &path) {
         io_des d{};
         int error = 0;
         if (platform_open_file(const_cast<char *>(path.c_str()), 1, 1, 0, 1, &d, &error) != 0)
             return error;
         ssize_t ignored = write(d.des.file, "monitor", 7);
         (void)ignored;
         close(d.des.file);
         return 0;
     }},
};

// Each row puts something at the path the monitor is about to open, in a directory open to all.
// Both openers must fail with the row's errno, ELOOP for links and EPERM for the rest, and must
// neither change the secret file nor create the link's missing target.
TEST_F(Descriptors, PlantedFilesInASharedDirectoryAreRefused)
{
    Watchdog watchdog;  // a FIFO that were opened blocking would hang here
    std::string shared = dir + "/shared";
    std::string secret = dir + "/secret";
    std::string fresh = dir + "/fresh";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    // mkdir() filters its mode through the umask, so the sticky, world-writable mode is set
    // explicitly. The refusals depend on the directory being writable by others.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string trap = shared + "/f";
    const struct {
        const char *name;
        std::function<void()> plant;
        int error;
        bool needs_root;
    } cases[] = {
        {"link to an existing file", [&] { ASSERT_EQ(symlink(secret.c_str(), trap.c_str()), 0); }, ELOOP, false},
        {"link to a new path", [&] { ASSERT_EQ(symlink(fresh.c_str(), trap.c_str()), 0); }, ELOOP, false},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(trap.c_str(), 0666), 0); }, EPERM, false},
        {"directory", [&] { ASSERT_EQ(mkdir(trap.c_str(), 0777), 0); }, EPERM, false},
        {"hard link to a file", [&] { ASSERT_EQ(link(secret.c_str(), trap.c_str()), 0); }, EPERM, false},
        {"file of another user",
         [&] {
             write_file(trap, "theirs");
             ASSERT_EQ(chown(trap.c_str(), 4300, 4300), 0);
         },
         EPERM, true},
    };
    for (const OwnOpener &opener : own_openers) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(opener.name) + ": " + c.name);
            if (c.needs_root && geteuid() != 0)
                continue;  // only root can hand a file to another user
            write_file(secret, "secret");
            // rm -rf is used because one row leaves a directory at this path, which unlink() could
            // not remove.
            ASSERT_EQ(system(("rm -rf '" + trap + "'").c_str()), 0);
            c.plant();
            EXPECT_EQ(opener.open(trap), c.error);
            EXPECT_EQ(read_file(secret), "secret");
            EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "created through the link";
            if (c.needs_root) {
                EXPECT_EQ(read_file(trap), "theirs");
            }
        }
    }
    EXPECT_TRUE(traced("refusing to open " + trap + ": it is a symbolic link")) << trace();
    EXPECT_TRUE(traced("refusing to open " + trap + ": it is not a regular file, in a directory others can write"));
    EXPECT_TRUE(traced("refusing to open " + trap + ": it has several hard links, in a directory others can write"));

    // What the monitor made there itself is used as before.
    ASSERT_EQ(system(("rm -rf '" + trap + "'").c_str()), 0);
    // A regular file with one link that the monitor owns is accepted even in the shared directory.
    // The stream opener runs first and truncates both times, leaving one "monitor"; the
    // redirection then appends two more, which gives three in all.
    for (const OwnOpener &opener : own_openers) {
        SCOPED_TRACE(opener.name);
        EXPECT_EQ(opener.open(trap), 0);
        EXPECT_EQ(opener.open(trap), 0);
    }
    EXPECT_EQ(read_file(trap), "monitormonitormonitor") << "stream truncates, redirection appends";
}

// A link on the way to a file opened with the monitor's rights is followed
// only where no one but the monitor's user or root could have put it: a
// user who may write a directory on the path could otherwise point it at
// one of root's directories, and root would create the file there.
TEST_F(Descriptors, LinksOnTheWayAreFollowedOnlyWhereNoOneElseCouldPlantThem)
{
    std::string target = dir + "/target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    const struct {
        const char *name;
        mode_t dir_mode;
        uid_t link_owner;  // 0: the test's own user
        bool followed;
    } cases[] = {
        {"a link in a directory of our own", 0755, 0, true},
        {"a link in a directory others may write", 0777, 0, false},
        {"our own link in a sticky directory others may write", 01777, 0, true},
        {"another user's link in a sticky directory", 01777, 4300, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.link_owner != 0 && geteuid() != 0)
            continue;  // only root can hand a link to another user
        std::string holder = dir + "/holder";
        ASSERT_EQ(system(("rm -rf '" + holder + "' '" + target + "'/f").c_str()), 0);
        ASSERT_EQ(mkdir(holder.c_str(), 0755), 0);
        ASSERT_EQ(chmod(holder.c_str(), c.dir_mode), 0);
        std::string link = holder + "/l";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        if (c.link_owner != 0) {
            ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        }
        own_file_outcome outcome{};
        FILE *f = platform_open_stream((link + "/f").c_str(), "w+", 0600, &outcome);
        int open_errno = errno;
        EXPECT_EQ(f != nullptr, c.followed) << strerror(open_errno);
        if (f != nullptr)
            fclose(f);
        EXPECT_EQ(access((target + "/f").c_str(), F_OK) == 0, c.followed);
        if (!c.followed) {
            EXPECT_EQ(open_errno, ELOOP);
            EXPECT_STREQ(outcome.refused, "a symbolic link on its way lies in a directory others can write");
        }
    }
    // A chain: our own link leads into a directory where another link was
    // planted; and a link to a directory whose own path holds such a link.
    std::string open_dir = dir + "/open";
    ASSERT_EQ(system(("rm -rf '" + target + "'/f").c_str()), 0);
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(symlink(target.c_str(), (open_dir + "/planted").c_str()), 0);
    ASSERT_EQ(symlink((open_dir + "/planted").c_str(), (dir + "/chain").c_str()), 0);
    for (const std::string &path : {dir + "/chain/f", open_dir + "/planted/../target/f"}) {
        SCOPED_TRACE(path);
        FILE *f = platform_open_stream(path.c_str(), "w+", 0600, nullptr);
        EXPECT_EQ(f, nullptr);
        if (f != nullptr)
            fclose(f);
        EXPECT_NE(access((target + "/f").c_str(), F_OK), 0);
    }
    EXPECT_TRUE(traced("a symbolic link on its way lies in a directory others can write")) << trace();
}

// The counterpart of the previous test: mkdtemp() creates its directory with mode 0700, so no
// other user can plant anything there, and FIFOs and links that are refused in a shared directory
// must work.
TEST_F(Descriptors, PrivateDirectoryKeepsDevicesAndFifosWorking)
{
    Watchdog watchdog;
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // A FIFO opened read-write never waits for a reader.
    FILE *f = platform_open_stream(fifo.c_str(), "w+", 0600, nullptr);
    ASSERT_NE(f, nullptr) << strerror(errno);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "only a regular file is narrowed";

    io_des d{};
    int error = 0;
    char null_device[] = "/dev/null";
    ASSERT_EQ(platform_open_file(null_device, 1, 1, 0, 1, &d, &error), 0) << error;
    EXPECT_EQ(write(d.des.file, "x", 1), 1);
    close(d.des.file);

    // Links the agent made in its own directory are followed, as /dev/stderr
    // is: to an existing file and to one the open creates.
    std::string target = dir + "/target";
    std::string link_to_existing = dir + "/existing-link";
    std::string link_to_new = dir + "/new-link";
    write_file(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link_to_existing.c_str()), 0);
    ASSERT_EQ(symlink((dir + "/made").c_str(), link_to_new.c_str()), 0);
    // The first link leads to a file holding "old", which "w+" must empty through the link. The
    // second points at a name that does not exist yet, and the open must create it.
    for (const std::string &link : {link_to_existing, link_to_new}) {
        FILE *through = platform_open_stream(link.c_str(), "w+", 0600, nullptr);
        ASSERT_NE(through, nullptr) << link << ": " << strerror(errno);
        fclose(through);
    }
    EXPECT_EQ(read_file(target), "") << "the stream through the link was not emptied";
    EXPECT_EQ(access((dir + "/made").c_str(), F_OK), 0) << "the link's target was not created";
}

// A new file gets the requested mode less the umask: 0644 under 077 becomes 0600. An existing file
// keeps only bits present in both its old and the requested mode: 0666 with 0644 gives 0644, 0600
// with 0644 stays 0600, and 0644 with 0600 gives 0600. An old mode is thus narrowed but never
// widened.
TEST_F(Descriptors, OwnStreamModes)
{
    std::string path = dir + "/report";
    const struct {
        const char *name;
        mode_t existing;  // 0: created by the open
        int mode;
        mode_t umask;
        mode_t after;
        int created;
    } cases[] = {
        {"new report, umask 000", 0, 0644, 0, 0644, 1},
        {"new report, umask 077", 0, 0644, 077, 0600, 1},
        {"old report writable by all", 0666, 0644, 0, 0644, 0},
        {"old report tighter than asked", 0600, 0644, 0, 0600, 0},
        {"old trace readable by all", 0644, 0600, 0, 0600, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        if (c.existing != 0) {
            write_file(path, "old");
            // Set explicitly because the mode of a file made by write_file depends on the umask of
            // whoever runs the tests.
            ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
        }
        mode_t saved = umask(c.umask);
        own_file_outcome outcome{};
        FILE *f = platform_open_stream(path.c_str(), "wb", c.mode, &outcome);
        umask(saved);
        ASSERT_NE(f, nullptr) << strerror(errno);
        fclose(f);
        EXPECT_EQ(outcome.created, c.created);
        EXPECT_EQ(outcome.refused, nullptr);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        // Holds for the rows that began with "old" too: an existing file is emptied as well as
        // narrowed.
        EXPECT_EQ(st.st_size, 0);
    }
}

// Removal goes by path, but only while the path still names the file behind the stream. The second
// half moves that file away and puts another in its place; the call must return -1 and leave the
// newcomer alone.
TEST_F(Descriptors, RemovingAStreamFileSparesAReplacement)
{
    std::string path = dir + "/exit";
    FILE *f = platform_open_stream(path.c_str(), "wb", 0644, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(platform_remove_stream_file(path.c_str(), f), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    fclose(f);

    f = platform_open_stream(path.c_str(), "wb", 0644, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(rename(path.c_str(), (dir + "/moved").c_str()), 0);
    write_file(path, "someone else's");
    EXPECT_EQ(platform_remove_stream_file(path.c_str(), f), -1);
    EXPECT_EQ(read_file(path), "someone else's");
    fclose(f);
}

// Under the C locale a letter outside ASCII names the file by the bytes
// given; a path that is not UTF-8 at all fails with 0 and creates nothing.
TEST_F(Descriptors, PathsUnderTheCLocale)
{
    const struct {
        std::string name;
        bool opens;
    } cases[] = {{"caf\xc3\xa9", true}, {"bad\xff", false}};
    for (const auto &c : cases) {
        std::string path = dir + "/" + c.name;
        // Each row runs in a child because the locale variable and the converter set up by
        // i18n_init are process-wide. The bytes c3 a9 are one letter in UTF-8, while ff cannot
        // occur in UTF-8 at all.
        std::string result = run_in_child([&]() -> std::string {
            setenv("LC_ALL", "C", 1);
            if (i18n_init(nullptr, nullptr) != 0)
                return "no converter";
            io_des d{};
            // Starts at -1 so that the 0 expected for the undecodable path shows that the call
            // stored it.
            int error = -1;
            int rc = platform_open_file(const_cast<char *>(path.c_str()), 1, 1, 0, 0, &d, &error);
            if (c.opens)
                return rc == 0 && d.des.file != -1 ? "ok" : "error " + std::to_string(error);
            if (rc != -1)
                return "opened";
            if (error != 0 || d.des.file != -1)
                return "error " + std::to_string(error);
            return "ok";
        });
        EXPECT_EQ(result, "ok") << c.name;
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.opens) << c.name;
    }
}

TEST_F(Descriptors, ChdirHomeFallsBackToTheRoot)
{
    std::string missing = dir + "/missing";
    struct {
        const char *home;
        std::string cwd;
        std::string message;
    } cases[] = {
        {nullptr, "/", "cwd is now /"},
        {"relative/dir", "/", "cwd is now /"},
        {missing.c_str(), "/", "error 2 while changing cwd to " + missing},
        {dir.c_str(), dir, "cwd is now " + dir},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.home != nullptr ? c.home : "unset");
        std::string result = run_in_child([&]() -> std::string {
            proc_execution pe{};
            pe.user.home_dir = const_cast<char *>(c.home);
            int error = 0;
            // The child first enters the test directory, so finding it in "/" afterwards proves
            // that the call moved it. The change stays in the child, and the parent's working
            // directory is untouched.
            if (chdir(dir.c_str()) != 0 || platform_chdir_home(&pe, &error) != 0)
                return "failed";
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) == nullptr || c.cwd != cwd)
                return std::string("cwd ") + cwd;
            return "ok";
        });
        EXPECT_EQ(result, "ok");
        // The child writes to the trace it inherited from the parent, so its message can be read
        // here after it has ended. The 2 in the expected text is ENOENT.
        EXPECT_TRUE(traced(c.message));
    }
}

TEST_F(Descriptors, CloseAndCloneNeverTouchAClosedNumber)
{
    io_des r{};
    io_des w{};
    int error = 0;
    ASSERT_EQ(platform_open_pipe(&r, &w, 0, nullptr, &error), 0);
    io_des clone{};
    // An arbitrary non-zero mark. Cloning must copy the descriptor but leave the target's own
    // reference count as it was.
    clone.reference_count = 7;
    ASSERT_EQ(platform_clone_descriptor(&clone, &w, &error), 0);
    // The clone carries the same number, not a duplicate, so closing through one of the two also
    // closes it for the other. This test therefore closes the number only once.
    EXPECT_EQ(clone.des.pipe, w.des.pipe);
    EXPECT_EQ(clone.reference_count, 7);

    int number = r.des.pipe;
    platform_close_des(&r);
    EXPECT_EQ(r.des.pipe, -1);
    // open() takes the lowest free number, which is the one just released. If the second close
    // below still used the old number, it would close this unrelated descriptor; the stored -1
    // prevents that.
    int reused = open("/dev/null", O_RDONLY);
    ASSERT_EQ(reused, number);
    platform_close_des(&r);
    EXPECT_TRUE(is_open(reused));
    close(reused);

    // With the read end gone, a write fails, as does a read at end of file.
    signal(SIGPIPE, SIG_IGN);
    unsigned done = 0;
    char byte = 'a';
    EXPECT_EQ(platform_pipe_io(&w.des.pipe, &byte, 1, &done, WRITE_ONLY, &error), -1);
    EXPECT_EQ(error, EPIPE);
    ASSERT_EQ(platform_open_pipe(&r, &clone, 0, nullptr, &error), 0);
    // A null pointer stands for an end to leave alone. Only the write end is closed, so the read
    // below meets end of file, which platform_pipe_io reports as -1 just like an error.
    platform_close_pipe(nullptr, &clone.des.pipe);
    EXPECT_EQ(platform_pipe_io(&r.des.pipe, &byte, 1, &done, READ_ONLY, &error), -1);
    platform_close_pipe(&r.des.pipe, &w.des.pipe);
    EXPECT_EQ(r.des.pipe, -1);
    EXPECT_EQ(w.des.pipe, -1);
}

// ---------------------------------------------------------------- sockets

using Sockets = TempDir;

// Holds port on every loopback address this host has; false when some other
// process holds it on one of them.
bool hold_port(int port, std::vector<int> *held)
{
    int v4 = bind_loopback(AF_INET, port, true);
    if (v4 == -1)
        return false;
    // Stored at once, so the caller can close it even if the IPv6 half fails and the function
    // returns false.
    held->push_back(v4);
    int v6 = bind_loopback(AF_INET6, port, true);
    if (v6 != -1) {
        held->push_back(v6);
        return true;
    }
    // The IPv6 bind failed. If not even a socket can be made, the family is missing and holding
    // IPv4 is enough; otherwise the port counts as taken by someone else.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe == -1)
        return true;  // no IPv6 here
    close(probe);
    return false;
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Ports P and P+2 are held, P+1 is free. Wherever in the range the search
// starts (it depends on the process id), it wraps around, finds P+1 and
// tries no port twice; with P+1 held too it tries each port once and fails.
// P is taken below the ephemeral range, where no other test's connection
// or port-0 bind can take P+1 between the check and the search.
TEST_F(Sockets, SearchTriesEveryPortOfTheRangeOnce)
{
    std::vector<int> held;
    int port = -1;
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 50 && port == -1; attempt++) {
        for (int fd : held)
            close(fd);
        held.clear();
        seed = seed * 1103515245u + 12345u;
        int candidate = 20000 + static_cast<int>((seed >> 8) % 12000);
        if (!port_is_free(candidate + 1))
            continue;
        if (hold_port(candidate, &held) && hold_port(candidate + 2, &held))
            port = candidate;
    }
    ASSERT_NE(port, -1);
    auto tries = [&](int p) { return count_of(trace(), "Trying port " + std::to_string(p) + "\n"); };

    io_des sock{};
    int assigned = -1;
    char address[1024] = "";
    int error = 0;
    ASSERT_EQ(platform_get_bound_socket(port, port + 2, &assigned, address, 1, &sock, &error), 0);
    EXPECT_EQ(assigned, port + 1);
    EXPECT_EQ(port_of(sock.des.ssocket), port + 1);
    EXPECT_EQ(sock.type, IO_DES_SSOCKET);
    EXPECT_EQ(tries(port + 1), 1);
    EXPECT_LE(tries(port), 1);
    EXPECT_LE(tries(port + 2), 1);
    if (tries(port) == 1) {
        EXPECT_TRUE(traced("bind(): port " + std::to_string(port) + " on interface 127.0.0.1 already in use"));
    }

    close(sock.des.ssocket);
    ASSERT_TRUE(hold_port(port + 1, &held));
    monitor_trc_init((dir + "/trace").c_str(), nullptr, 1);
    io_des none{};
    EXPECT_EQ(platform_get_bound_socket(port, port + 2, &assigned, address, 1, &none, &error), -1);
    EXPECT_EQ(error, EBUSY);
    for (int p = port; p <= port + 2; p++)
        EXPECT_EQ(tries(p), 1) << p;
    EXPECT_TRUE(traced("could not find a free port"));
    for (int fd : held)
        close(fd);
}

// A negative range is raised to port 0, where the kernel chooses the number. The caller must be
// told that real number, not the 0 it asked for, so the result is compared with what the socket
// itself reports.
TEST_F(Sockets, RangesAreClampedAndPortZeroReportsTheRealPort)
{
    struct {
        int min;
        int max;
    } cases[] = {{0, 0}, {-50, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.min);
        io_des sock{};
        int assigned = -1;
        char address[1024] = "";
        int error = 0;
        ASSERT_EQ(platform_get_bound_socket(c.min, c.max, &assigned, address, 1, &sock, &error), 0);
        EXPECT_GT(assigned, 0);
        EXPECT_EQ(assigned, port_of(sock.des.ssocket));
        // 127.0.0.1 first, ::1 on a host without it.
        EXPECT_TRUE(std::string(address) == "127.0.0.1" || std::string(address) == "::1") << address;
        int client = connect_loopback(assigned, address);
        EXPECT_NE(client, -1);  // it is listening
        close(client);
        close(sock.des.ssocket);
    }
}

// Both ends of 70000 to 80000 lie above the limit and come down to 65535, which leaves a range of
// one port. The outcome is then exact, but only if that port is free on this host.
TEST_F(Sockets, UpperBoundIsClampedTo65535)
{
    if (!port_is_free(65535))
        GTEST_SKIP() << "port 65535 is in use";
    io_des sock{};
    int assigned = -1;
    char address[1024] = "";
    int error = 0;
    ASSERT_EQ(platform_get_bound_socket(70000, 80000, &assigned, address, 1, &sock, &error), 0);
    EXPECT_EQ(assigned, 65535);
    close(sock.des.ssocket);
}

// The limits are not swapped: 5001 to 5000 is an empty range. It ends with the same EBUSY as a
// range whose ports are all held, but without one attempt in the trace.
TEST_F(Sockets, MinAboveMaxTriesNoPort)
{
    io_des sock{};
    int assigned = -1;
    char address[1024] = "";
    int error = 0;
    EXPECT_EQ(platform_get_bound_socket(5001, 5000, &assigned, address, 1, &sock, &error), -1);
    EXPECT_EQ(error, EBUSY);
    EXPECT_EQ(sock.des.ssocket, -1);
    EXPECT_FALSE(traced("Trying port"));
    EXPECT_TRUE(traced("could not find a free port"));
}

TEST_F(Sockets, ConnectedSocket)
{
    int listener = bind_loopback(AF_INET, 0, true);
    ASSERT_NE(listener, -1);
    int open_port = port_of(listener);
    int closed = bind_loopback(AF_INET, 0, false);  // bound, never listening
    int refused_port = port_of(closed);

    struct {
        const char *name;
        const char *host;
        int port;
        int result;
        int error;
    } cases[] = {
        {"success", "127.0.0.1", open_port, 0, 0},
        {"refused", "127.0.0.1", refused_port, -1, ECONNREFUSED},
        {"unresolvable host", "no-such-host.invalid", open_port, -1, 0},
        {"port out of range", "127.0.0.1", 70000, -1, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        io_des d{};
        int error = 0;
        EXPECT_EQ(platform_get_connected_socket(const_cast<char *>(c.host), c.port, 1, &d, &error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(d.type, IO_DES_CSOCKET);
        if (c.result != 0) {
            EXPECT_EQ(d.des.csocket, -1);
            continue;
        }
        EXPECT_GE(d.des.csocket, 3);
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_NE(peer, -1);
        ASSERT_EQ(write(d.des.csocket, "hi", 2), 2);
        char got[2];
        EXPECT_EQ(read(peer, got, 2), 2);
        close(peer);
        close(d.des.csocket);
    }
    close(closed);
    close(listener);
}

// ---------------------------------------------------------------- passes of the loop

struct Event {
    io_op *op;
    int code;
    unsigned bytes;
    // A descriptor handed to the callback belongs to the receiver. Loop::TearDown closes and frees
    // those still listed in events.
    io_des *new_des;
};
// The callback is a plain function, so what it records and how it behaves is kept at namespace
// scope. Loop::SetUp resets these three variables before each test.
std::vector<Event> events;
// What record_cb answers when the loop reports that descriptors have run out: 1 says that nothing
// could be freed, 0 that a descriptor was freed.
int exhausted_result = 1;
io_des *close_on_success = nullptr;  // another operation's descriptor

// Records every result; end of file completes the operation.
int record_cb(int op_code, unsigned bytes, io_des *new_des, io_op *op)
{
    events.push_back({op, op_code, bytes, new_des});
    // Setting complete does not remove the operation here. The loop takes it out of its list at
    // the start of a later pass, so op stays valid until then.
    if (op_code == IO_CB_EOF)
        op->complete = 1;
    // The pointer is cleared after use, so only the first success closes the other operation's
    // descriptor and a later one cannot touch it.
    if (op_code == IO_CB_SUCCESS && close_on_success != nullptr) {
        platform_close_des(close_on_success);
        close_on_success = nullptr;
    }
    return op_code == IO_CB_EXHAUSTED ? exhausted_result : 0;
}

class Loop : public TempDir {
protected:
    proc_execution pe{};
    std::vector<io_buf *> bufs;
    std::vector<int> test_fds;  // ends held by the test
    std::vector<pid_t> children;
    int last_error = 0;

    void SetUp() override
    {
        TempDir::SetUp();
        signal(SIGPIPE, SIG_IGN);
        events.clear();
        exhausted_result = 1;
        close_on_success = nullptr;
        // Here -1 means that no error is recorded; tests check that it is still there after passes
        // that must not fail the job.
        pe.error = -1;
        pe.errorjr = -1;
        // A value-initialised pe holds 0 here, which is a valid descriptor. Without -1, TearDown
        // would close standard input.
        pe.proc.pipe_fds[0] = -1;
        pe.proc.pipe_fds[1] = -1;
    }
    void TearDown() override
    {
        // Operations refer to the buffers, so the lists are emptied before the buffers are freed.
        for (io_op_list *&head : pe.io_ops) {
            while (head != nullptr)
                io_op_list_remove(&head, head);
        }
        free(pe.ops);
        for (io_buf *b : bufs) {
            free(b->data);
            free(b->read_positions);
            // The io_buf itself was created with new in buffer(), unlike the two arrays inside it,
            // which are released with free().
            delete b;
        }
        for (const Event &e : events) {
            if (e.new_des != nullptr) {
                platform_close_des(e.new_des);
                free(e.new_des);
            }
        }
        for (int fd : test_fds)
            close(fd);
        for (int fd : pe.proc.pipe_fds) {
            if (fd != -1)
                close(fd);
        }
        for (pid_t pid : children) {
            // Ends a child that is still running, so that the waitpid() after it cannot block.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // Leaves the fixture as if new, because ControlPipeMessages calls TearDown and SetUp
        // between its rows. Numbers left in these lists would be closed a second time, possibly
        // after being reused.
        pe = proc_execution{};
        bufs.clear();
        test_fds.clear();
        children.clear();
        events.clear();
        TempDir::TearDown();
    }

    io_buf *buffer(int size, const char *name)
    {
        io_buf *b = new io_buf{};
        int error = 0;
        EXPECT_EQ(io_buf_init(b, const_cast<char *>(name), size, &error), 0);
        bufs.push_back(b);
        return b;
    }
    io_des *des(int type, int fd)
    {
        io_des *d = static_cast<io_des *>(calloc(1, sizeof(io_des)));
        d->type = type;
        d->des.file = fd;
        return d;
    }
    io_op *add_op(io_buf *b, io_des *d, int direction)
    {
        io_op *op = static_cast<io_op *>(calloc(1, sizeof(io_op)));
        int error = 0;
        EXPECT_EQ(io_op_init(&pe, op, b, d, record_cb, &pe, direction, &error), 0);
        return op;
    }
    // A pipe: [0] read end, [1] write end; the test closes what it keeps.
    std::vector<int> new_pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        return {fds[0], fds[1]};
    }
    // Bytes put into the buffer by a writer outside the loop.
    void fill(io_buf *b, const std::string &bytes)
    {
        memcpy(b->data + b->write_position, bytes.data(), bytes.size());
        io_buf_write_complete(b, b->writer, static_cast<int>(bytes.size()));
    }
    int pass()
    {
        Watchdog watchdog;
        last_error = 0;
        return fd_loop_pass(&pe, &last_error);
    }
    int count(int code) const
    {
        int n = 0;
        for (const Event &e : events)
            n += e.code == code;
        return n;
    }
    // A child that has exited and is left for the wait to reap.
    pid_t ended_child()
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        children.push_back(pid);
        for (int i = 0; i < 2000; i++) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                break;
            poll(nullptr, 0, 5);
        }
        return pid;
    }
    // A child that runs until the test ends.
    pid_t running_child()
    {
        std::vector<int> hold = new_pipe();
        pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            char c;
            ssize_t ignored = read(hold[0], &c, 1);
            (void)ignored;
            _exit(0);
        }
        close(hold[0]);
        test_fds.push_back(hold[1]);
        children.push_back(pid);
        return pid;
    }
    void start_job(pid_t child)
    {
        std::vector<int> ctrl = new_pipe();
        pe.proc.pipe_fds[0] = ctrl[0];
        pe.proc.pipe_fds[1] = ctrl[1];
        pe.proc.child = child;
        run_enter(&pe, RUN_RUNNING);
    }
};

TEST_F(Loop, FullBufferWriterIsWaitedOnInTheSamePass)
{
    for (bool with_reader : {true, false}) {
        SCOPED_TRACE(with_reader ? "every reader caught up" : "no readers");
        io_buf *b = buffer(8, "full");
        pe.job_std_buffers[1] = b;
        std::vector<int> src = new_pipe();
        test_fds.push_back(src[1]);
        io_op *reader = add_op(b, des(IO_DES_PIPE, src[0]), 1);
        io_op *writer = nullptr;
        if (with_reader) {
            std::vector<int> dst = new_pipe();
            test_fds.push_back(dst[0]);
            writer = add_op(b, des(IO_DES_PIPE, dst[1]), 0);
        }
        // Eight bytes fill the buffer to its end, leaving no room at write_position. As nobody
        // still needs them, the same pass must start again at the front, wait on the source and
        // read "abc", which leaves the position at 3 and not at 8.
        fill(b, "12345678");
        if (writer != nullptr)
            io_buf_read_complete(b, writer->buf_id, 8);
        ASSERT_EQ(write(src[1], "abc", 3), 3);

        EXPECT_EQ(pass(), 0);
        EXPECT_EQ(b->write_position, 3);
        EXPECT_EQ(std::string(b->data, 3), "abc");
        // Completing the operations and running one more pass removes them, so the second round
        // starts with empty lists.
        reader->complete = 1;
        if (writer != nullptr)
            writer->complete = 1;
        pe.job_std_buffers[1] = nullptr;
        pass();
    }
}

TEST_F(Loop, CompletedOperationsAreRemovedAtTheNextPass)
{
    io_buf *b = buffer(64, "out");
    int writer = -1;
    // Registers a writer that never writes by itself. Without one, an output whose buffer is used
    // up would count as finished, as WriteWhoseWriterIsGoneIsFinishedOnceConsumed shows, and would
    // be removed too early.
    io_buf_register_writer(b, &writer, &last_error);
    pe.job_std_buffers[1] = b;
    std::vector<int> read_ends;
    std::vector<int> write_ends;
    std::vector<io_op *> ops;
    for (int i = 0; i < 3; i++) {
        std::vector<int> p = new_pipe();
        read_ends.push_back(p[0]);
        write_ends.push_back(p[1]);
        test_fds.push_back(p[0]);
        ops.push_back(add_op(b, des(IO_DES_PIPE, p[1]), 0));
    }
    fill(b, "data");
    // The middle one of three, so the pass has to unlink an entry that has neighbours on both
    // sides. ops[1] must not be used after that pass.
    ops[1]->complete = 1;

    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(pe.num_io_ops, 2);
    EXPECT_EQ(pe.io_ops[IO_OP_WRITE]->op, ops[0]);
    EXPECT_EQ(pe.io_ops[IO_OP_WRITE]->next->op, ops[2]);
    EXPECT_FALSE(is_open(write_ends[1]));
    for (int i : {0, 2}) {
        char got[8];
        ASSERT_TRUE(wait_readable(read_ends[i], 0));
        EXPECT_EQ(read(read_ends[i], got, sizeof got), 4);
    }

    ops[0]->complete = 1;
    ops[2]->complete = 1;
    io_buf_unregister_writer(b, b->writer);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(pe.io_ops[IO_OP_WRITE], nullptr);
    EXPECT_EQ(pe.num_io_ops, 0);
    EXPECT_TRUE(traced("handle was last in list"));
}

TEST_F(Loop, ControlPipeMessages)
{
    enum Child { NONE, ENDED, RUNNING };
    struct {
        const char *name;
        char byte;
        Child child;
        int cancelled;
        int result;
        int running_after;
        int error_after;
        const char *message;
    } cases[] = {
        {"end of the job", 'j', ENDED, 0, 0, 0, -1, "job has finished -- closing pipes"},
        {"end of a cancelled job", 'j', ENDED, 1, 0, 0, -1, "job has finished -- closing pipes"},
        {"stray SIGCHLD", 'j', RUNNING, 0, 0, 1, -1, "stray SIGCHLD, job still running"},
        {"unknown byte", 'x', RUNNING, 0, -1, 1, ZOR_MON_PIPE_ERR,
         "received unknown message x on internal ctrl pipe -- error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start_job(c.child == ENDED ? ended_child() : running_child());
        pe.cancelled = c.cancelled;
        pe.stats.elapsed_time = static_cast<int64_t>(time(nullptr)) - 5;
        int ctrl_read = pe.proc.pipe_fds[0];
        // A descriptor ready in the same pass is served beside the pipe.
        io_buf *b = buffer(16, "out");
        std::vector<int> src = new_pipe();
        test_fds.push_back(src[1]);
        add_op(b, des(IO_DES_PIPE, src[0]), 1);
        ASSERT_EQ(write(src[1], "out", 3), 3);
        ASSERT_EQ(write(pe.proc.pipe_fds[1], &c.byte, 1), 1);

        EXPECT_EQ(pass(), c.result);
        EXPECT_EQ(pe.proc_running, c.running_after);
        EXPECT_EQ(pe.run_state, c.running_after ? RUN_RUNNING : RUN_DRAINING);
        EXPECT_EQ(pe.error, c.error_after);
        EXPECT_TRUE(traced(c.message));
        if (c.result == 0) {
            EXPECT_EQ(b->write_position, 3);
        }
        if (c.running_after) {
            EXPECT_EQ(pe.proc.pipe_fds[0], ctrl_read);
            EXPECT_TRUE(is_open(ctrl_read));
            EXPECT_EQ(pe.drain_deadline, 0);
            continue;
        }
        EXPECT_EQ(pe.proc.pipe_fds[0], -1);
        EXPECT_EQ(pe.proc.pipe_fds[1], -1);
        EXPECT_FALSE(is_open(ctrl_read));
        EXPECT_GE(pe.stats.elapsed_time, 5);
        EXPECT_LE(pe.stats.elapsed_time, 7);
        if (c.cancelled) {
            int64_t left = pe.drain_deadline - platform_now_ms();
            EXPECT_GT(left, CANCEL_DRAIN_LIMIT_MS - 2000);
            EXPECT_LE(left, CANCEL_DRAIN_LIMIT_MS);
        } else {
            EXPECT_EQ(pe.drain_deadline, 0);
        }
    }
}

TEST_F(Loop, RunningJobWithNothingElseWaitsOnTheControlPipe)
{
    start_job(running_child());
    ASSERT_EQ(write(pe.proc.pipe_fds[1], "j", 1), 1);
    EXPECT_EQ(pass(), 0);  // stray: the job goes on
    // Swaps in a child that has exited, so the same message byte now means a real end. That pass
    // still returns 0, and the next one finds nothing left to wait for and returns 1.
    pe.proc.child = ended_child();
    ASSERT_EQ(write(pe.proc.pipe_fds[1], "j", 1), 1);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(pe.proc_running, 0);
    EXPECT_EQ(pass(), 1);
}

TEST_F(Loop, UndeliveredOutputIsGivenUpAtTheDrainDeadline)
{
    io_buf *b = buffer(16, "out");
    int writer = -1;
    io_buf_register_writer(b, &writer, &last_error);
    pe.job_std_buffers[1] = b;
    std::vector<int> dst = new_pipe();
    test_fds.push_back(dst[0]);
    // Fill the destination so it never becomes writable.
    fcntl(dst[1], F_SETFL, O_NONBLOCK);
    char chunk[4096] = {};
    // In non-blocking mode the loop stops when the pipe is full. The mode is then set back to
    // blocking, and as the read end stays open but unread, the destination neither becomes
    // writable nor fails.
    while (write(dst[1], chunk, sizeof chunk) > 0) {
    }
    fcntl(dst[1], F_SETFL, 0);
    add_op(b, des(IO_DES_PIPE, dst[1]), 0);
    fill(b, "stuck");

    int64_t start = platform_now_ms();
    pe.drain_deadline = start + 100;
    // Nothing is ready, so this pass may only return once the 100 ms are over. It still returns 0;
    // the pass after it sees the expired deadline, drops the five bytes and returns 1.
    EXPECT_EQ(pass(), 0);
    EXPECT_GE(platform_now_ms(), start + 100);
    EXPECT_EQ(pass(), 1);
    EXPECT_TRUE(traced("cancelled job ended, giving up undelivered output"));
}

TEST_F(Loop, InterruptedSelectIsRepeated)
{
    std::string result = run_in_child([this]() -> std::string {
        static int notify[2];
        static volatile sig_atomic_t signals = 0;
        if (pipe(notify) != 0)
            return "pipe failed";
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            signals = signals + 1;
            ssize_t ignored = write(notify[1], "s", 1);
            (void)ignored;
        };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: poll() fails with EINTR
        sigaction(SIGCHLD, &sa, nullptr);

        io_buf *b = buffer(16, "in");
        pe.job_std_buffers[0] = b;
        std::vector<int> src = new_pipe();
        add_op(b, des(IO_DES_PIPE, src[0]), 1);
        pid_t parent = getpid();
        pid_t signaller = fork();
        if (signaller == 0) {
            // Signal only once the parent is blocked in poll() itself, so
            // the signal interrupts that call.
            std::string syscall_path = "/proc/" + std::to_string(parent) + "/syscall";
            bool in_wait = false;
            for (int i = 0; i < 4000 && !in_wait; i++) {
                long number = strtol(read_file(syscall_path).c_str(), nullptr, 10);
                in_wait = number == SYS_ppoll;
#ifdef SYS_poll
                in_wait = in_wait || number == SYS_poll;
#endif
                if (!in_wait)
                    poll(nullptr, 0, 1);
            }
            if (!in_wait)
                _exit(3);
            kill(parent, SIGCHLD);
            if (wait_readable(notify[0], 5000)) {
                ssize_t ignored = write(src[1], "go", 2);
                (void)ignored;
            }
            _exit(0);
        }
        int error = 0;
        int rc = fd_loop_pass(&pe, &error);
        int status = 0;
        waitpid(signaller, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
            return "the pass was never seen blocked in poll()";
        if (rc != 0)
            return "pass returned " + std::to_string(rc) + " error " + std::to_string(pe.errorjr);
        if (signals < 1)
            return "no signal";
        if (b->write_position != 2)
            return "read " + std::to_string(b->write_position);
        return "ok";
    });
    EXPECT_EQ(result, "ok");
}

TEST_F(Loop, WriteToAGonePeerFailsWithTheErrorStored)
{
    int listener = bind_loopback(AF_INET, 0, true);
    ASSERT_NE(listener, -1);
    test_fds.push_back(listener);
    io_des *client = static_cast<io_des *>(calloc(1, sizeof(io_des)));
    int error = 0;
    char host[] = "127.0.0.1";
    ASSERT_EQ(platform_get_connected_socket(host, port_of(listener), 1, client, &error), 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, -1);
    // Lingering for zero seconds makes close() send a reset instead of an orderly end, so later
    // writes from the client fail.
    linger reset{1, 0};  // close with a reset
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(peer);

    io_buf *b = buffer(64, "out");
    int writer = -1;
    io_buf_register_writer(b, &writer, &error);
    pe.job_std_buffers[1] = b;
    add_op(b, client, 0);
    // The first write may still succeed if it gets out before the reset is noticed, so up to 50
    // passes are allowed. The buffer is refilled only when the reset has brought it back to
    // position 0, which keeps the 64 bytes from running past its end.
    for (int i = 0; i < 50 && count(IO_CB_FAILURE) == 0; i++) {
        io_buf_reset(b);
        if (b->write_position == 0)
            fill(b, std::string(64, 'x'));
        ASSERT_EQ(pass(), 0);
    }
    ASSERT_EQ(count(IO_CB_FAILURE), 1);
    // Which of the two errors appears depends on timing. The failure reaches the callback and the
    // error argument, while the pass returns 0 and pe.error stays -1: losing one destination does
    // not fail the job.
    EXPECT_TRUE(last_error == EPIPE || last_error == ECONNRESET) << last_error;
    EXPECT_EQ(pe.error, -1);
}

TEST_F(Loop, FullPipeDoesNotHoldBackAnotherDestination)
{
    constexpr int total = 256 * 1024;
    io_buf *b = buffer(total, "out");
    int writer = -1;
    io_buf_register_writer(b, &writer, &last_error);
    pe.job_std_buffers[1] = b;
    std::vector<int> stalled = new_pipe();
    std::vector<int> drained = new_pipe();
    test_fds.push_back(stalled[0]);
    test_fds.push_back(drained[0]);
    fcntl(drained[0], F_SETFL, O_NONBLOCK);
    io_op *slow = add_op(b, des(IO_DES_PIPE, stalled[1]), 0);
    add_op(b, des(IO_DES_PIPE, drained[1]), 0);
    // A repeating alphabet instead of one letter, so the final comparison also notices pieces that
    // were lost, repeated or out of order.
    std::string data(total, '\0');
    for (int i = 0; i < total; i++)
        data[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    fill(b, data);

    std::string received;
    char chunk[65536];
    for (int i = 0; i < 10000 && received.size() < data.size(); i++) {
        ASSERT_EQ(pass(), 0);
        ssize_t n;
        while ((n = read(drained[0], chunk, sizeof chunk)) > 0)
            received.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
    // Nobody reads the stalled pipe, so its operation cannot have taken everything, yet the other
    // destination has received all 256 KiB. A blocking write to the full pipe would have hung the
    // pass.
    EXPECT_LT(b->read_positions[slow->buf_id], total);
    EXPECT_EQ(count(IO_CB_FAILURE), 0);
}

TEST_F(Loop, WriteWhoseWriterIsGoneIsFinishedOnceConsumed)
{
    io_buf *b = buffer(64, "in");
    pe.job_std_buffers[0] = b;
    std::vector<int> src = new_pipe();
    std::vector<int> dst = new_pipe();
    test_fds.push_back(dst[0]);
    add_op(b, des(IO_DES_PIPE, src[0]), 1);
    add_op(b, des(IO_DES_PIPE, dst[1]), 0);
    ASSERT_EQ(write(src[1], "hello", 5), 5);
    // Closing the only write end lets the loop see end of file after "hello". The callback
    // completes the reading side, and once the five bytes are delivered the output has no writer
    // and no data left, so it ends without the test marking it complete.
    close(src[1]);

    int rc = 0;
    for (int i = 0; i < 10 && rc == 0; i++)
        rc = pass();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(pe.num_io_ops, 0);
    EXPECT_EQ(pe.io_ops[IO_OP_WRITE], nullptr);
    // The destination's write end was closed: its reader sees the end.
    char got[16];
    ASSERT_TRUE(wait_readable(dst[0], 0));
    EXPECT_EQ(read(dst[0], got, sizeof got), 5);
    ASSERT_TRUE(wait_readable(dst[0], 0));
    EXPECT_EQ(read(dst[0], got, sizeof got), 0);
}

// The pass does what the neutral code set on the operation: a paused read
// is not waited on, and a job stream's read is taken again in the same pass,
// relay_rounds times at most, while its destination (a regular file) keeps up.
TEST_F(Loop, PassFollowsWhatTheOperationCarries)
{
    struct {
        const char *name;
        int paused;
        int relay_rounds;
        long long read;       // bytes taken from the stream in one pass
        long long delivered;  // of them written to the file in that pass
    } cases[] = {
        {"paused", 1, 8, 0, 0},
        {"plain transfer", 0, 0, 16, 0},
        {"two rounds", 0, 2, 32, 32},
        {"until the stream runs dry", 0, 8, 64, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start_job(running_child());  // the pass waits on its control pipe
        io_buf *b = buffer(16, "out");
        pe.job_std_buffers[1] = b;
        std::vector<int> src = new_pipe();
        test_fds.push_back(src[1]);
        fcntl(src[0], F_SETFL, O_NONBLOCK);
        io_des *stream = des(IO_DES_PIPE, src[0]);
        stream->nonblocking = 1;
        io_op *reader = add_op(b, stream, 1);
        reader->paused = c.paused;
        reader->relay_rounds = c.relay_rounds;
        int file = open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_NE(file, -1);
        io_des *destination = des(IO_DES_FILE, file);
        destination->regular = 1;
        add_op(b, destination, 0);
        ASSERT_EQ(write(src[1], std::string(64, 'x').data(), 64), 64);

        Watchdog watchdog;
        io_pass one{platform_now_ms() + 50, nullptr};
        EXPECT_EQ(platform_do_io(&pe, &one, &last_error), 0);
        EXPECT_EQ(b->bytes_in, c.read);
        EXPECT_EQ(lseek(file, 0, SEEK_END), c.delivered);
    }
}

TEST_F(Loop, DescriptorClosedByAnEarlierCallbackIsNotServed)
{
    io_buf *b = buffer(16, "out");
    int writer = -1;
    io_buf_register_writer(b, &writer, &last_error);
    pe.job_std_buffers[1] = b;
    std::vector<int> first = new_pipe();
    std::vector<int> second = new_pipe();
    test_fds.push_back(first[0]);
    test_fds.push_back(second[0]);
    io_op *served = add_op(b, des(IO_DES_PIPE, first[1]), 0);
    io_des *victim = des(IO_DES_PIPE, second[1]);
    add_op(b, victim, 0);
    fill(b, "data");
    // Both pipes are writable in the same pass, but the callback for the first one closes the
    // second. The loop must look at the descriptor again before serving it, since what select()
    // reported for it is out of date.
    close_on_success = victim;

    EXPECT_EQ(pass(), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].op, served);
    EXPECT_EQ(pe.num_io_ops, 2);
    EXPECT_EQ(pass(), 1);  // completed for its closed descriptor and removed
    EXPECT_EQ(pe.num_io_ops, 1);
    EXPECT_EQ(pe.io_ops[IO_OP_WRITE]->op, served);
}

// A closed descriptor is never waited on: its operation is removed. A number
// beyond 1023 is waited on like any other, and its destination gets its bytes.
TEST_F(Loop, EveryOpenDescriptorIsWaitedOnWhateverItsNumber)
{
    constexpr int HIGH_FD = 1029;
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    bool high_possible = limit.rlim_max > HIGH_FD + 10;
    rlimit raised = limit;
    if (high_possible && raised.rlim_cur <= HIGH_FD + 10) {
        raised.rlim_cur = HIGH_FD + 11;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    struct {
        const char *name;
        bool high;
    } cases[] = {{"closed descriptor", false}, {"number beyond 1023", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.high && !high_possible)
            continue;
        io_buf *b = buffer(16, "out");
        int writer = -1;
        io_buf_register_writer(b, &writer, &last_error);
        pe.job_std_buffers[1] = b;
        std::vector<int> other = new_pipe();
        test_fds.push_back(other[0]);
        int other_fd = -1;
        if (c.high) {
            other_fd = HIGH_FD;
            ASSERT_EQ(dup2(other[1], other_fd), other_fd);
        }
        close(other[1]);
        std::vector<int> good = new_pipe();
        test_fds.push_back(good[0]);
        add_op(b, des(IO_DES_PIPE, other_fd), 0);
        add_op(b, des(IO_DES_PIPE, good[1]), 0);
        fill(b, "data");

        EXPECT_EQ(pass(), 0);
        EXPECT_EQ(pe.num_io_ops, c.high ? 2 : 1);
        EXPECT_TRUE(wait_readable(good[0], 0));
        if (c.high) {
            char got[8] = {};
            EXPECT_EQ(read(other[0], got, sizeof got), 4);
            EXPECT_STREQ(got, "data");
        }
        for (io_op_list *l = pe.io_ops[IO_OP_WRITE]; l != nullptr; l = l->next)
            l->op->complete = 1;
        pe.job_std_buffers[1] = nullptr;
        pass();
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Loop, AcceptedConnectionReachesTheCallback)
{
    io_des *listener = static_cast<io_des *>(calloc(1, sizeof(io_des)));
    int port = 0;
    char address[1024];
    int error = 0;
    ASSERT_EQ(platform_get_bound_socket(0, 0, &port, address, 1, listener, &error), 0);
    run_enter(&pe, RUN_RUNNING);
    std::vector<int> ctrl = new_pipe();
    pe.proc.pipe_fds[0] = ctrl[0];
    pe.proc.pipe_fds[1] = ctrl[1];
    add_op(nullptr, listener, 0);
    int client = connect_loopback(port, address);
    ASSERT_NE(client, -1);
    test_fds.push_back(client);

    EXPECT_EQ(pass(), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, IO_CB_SUCCESS);
    io_des *accepted = events[0].new_des;
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->type, IO_DES_CSOCKET);
    EXPECT_EQ(accepted->reference_count, 0);
    EXPECT_EQ(accepted->description, nullptr);
    EXPECT_TRUE(is_cloexec(accepted->des.csocket));
    EXPECT_EQ(port_of(client), peer_port_of(accepted->des.csocket));
}

TEST_F(Loop, ExhaustedAcceptDropsAPendingConnectionWhenNothingWasFreed)
{
    for (int freed_nothing : {1, 0}) {
        SCOPED_TRACE(freed_nothing);
        std::string result = run_in_child([&]() -> std::string {
            exhausted_result = freed_nothing;
            io_des *listener = static_cast<io_des *>(calloc(1, sizeof(io_des)));
            int port = 0;
            char address[1024];
            int error = 0;
            if (platform_get_bound_socket(0, 0, &port, address, 1, listener, &error) != 0)
                return "no listener";
            std::vector<int> ctrl = new_pipe();
            run_enter(&pe, RUN_RUNNING);
            pe.proc.pipe_fds[0] = ctrl[0];
            pe.proc.pipe_fds[1] = ctrl[1];
            add_op(nullptr, listener, 0);
            int client = connect_loopback(port, address);
            if (client == -1)
                return "no connection";
            // Use up every descriptor number so that accept() fails.
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 128;
            setrlimit(RLIMIT_NOFILE, &limit);
            while (open("/dev/null", O_RDONLY) != -1) {
            }
            int rc = fd_loop_pass(&pe, &error);
            if (rc != 0)
                return "pass returned " + std::to_string(rc);
            if (count(IO_CB_EXHAUSTED) != 1 || events.size() != 1)
                return "events " + std::to_string(events.size());
            bool pending = wait_readable(listener->des.ssocket, 0);
            if (freed_nothing) {
                char byte;
                if (pending || !wait_readable(client, 5000) || recv(client, &byte, 1, 0) > 0)
                    return "connection not dropped";
            } else if (!pending) {
                return "connection dropped although the callback freed a descriptor";
            }
            return "ok";
        });
        EXPECT_EQ(result, "ok");
    }
}

}  // namespace
