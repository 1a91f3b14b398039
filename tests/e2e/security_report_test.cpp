// The exit report and the command stream against what a job or the agent's
// input can do to them: a job that lowers its monitor's file-size limit, a
// job that fills the file system holding the exit file, a command stream of
// 100 MB, and a stream in a regular file with the job's input behind it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include "e2e_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runwarden::agent::file_target;
using runwarden::agent::parse_exit_file;

constexpr const char *job_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// In the monitor's process before exec: the descriptor in *context becomes
// its standard input.
void stdin_from(void *context)
{
    int fd = *static_cast<const int *>(context);
    if (::dup2(fd, 0) != 0)
        ::_exit(127);
}

// The program's path in the usual directories, or empty.
std::string find_program(const std::string &name)
{
    for (const char *d : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        std::string path = std::string(d) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// A tmpfs of 1 MiB at `dir`, in a mount namespace of the test process's own,
// which the programs it starts inherit; unmounted on destruction.
class PrivateTmpfs {
public:
    explicit PrivateTmpfs(const std::string &dir) : dir_(dir)
    {
        if (::geteuid() != 0) {
            skip_reason_ = "needs root to mount a tmpfs in a private mount namespace";
            return;
        }
        if (::mkdir(dir.c_str(), 0755) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            skip_reason_ = std::string("cannot mount a private tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~PrivateTmpfs()
    {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs &) = delete;
    PrivateTmpfs &operator=(const PrivateTmpfs &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &skip_reason() const { return skip_reason_; }

private:
    std::string dir_;
    std::string skip_reason_;
    bool mounted_ = false;
};

class SecurityReport : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        E2E_REQUIRE_PROGRAMS();
    }

    // Starts the monitor without arguments, its standard input being `fd`.
    Monitor start_with_stdin(int fd)
    {
        stdin_fd_ = fd;
        StartOptions options = default_options();
        options.child_setup = stdin_from;
        options.child_context = &stdin_fd_;
        return Monitor::start_raw(monitor_binary(), {}, std::nullopt, options).value();
    }

    int stdin_fd_ = -1;
};

// The job runs as the monitor's user after the switch and may lower its
// monitor's file-size limit. A lowered soft limit is raised again for the
// report; under a lowered hard limit the report cannot be written, the run
// ends with 239, and the file holds the bare reservation, never a report cut
// at a line's end that would read as complete.
TEST_F(SecurityReport, FileSizeLimitLoweredByTheJob)
{
    const std::string prlimit = find_program("prlimit");
    if (prlimit.empty())
        GTEST_SKIP() << "prlimit is not installed";
    prepare_for_fixture_users();
    const struct {
        const char *name;
        const char *limits;  // prlimit's soft:hard
        int status;
    } cases[] = {
        {"soft limit only", "0:", 0},
        {"both limits at zero", "0", 239},
        {"both limits inside the report", "40", 239},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(exit_path());
        remove_tree(dir.file("seen"));
        // The launcher executes the job in its place: the job's parent is
        // the monitor, which the test checks through what the job saw.
        const std::string script =
            prlimit + " --pid $PPID --fsize=" + c.limits + "; echo $? $PPID > " + dir.file("seen") + "; exit 7";
        JobCommand command = job_command({"-c", script}).executable("/bin/sh").user("e2ejob").env(job_path);
        std::string skip_reason;
        std::optional<Monitor> monitor = start_in_namespace(NamespaceSetup{}, command, default_options(), &skip_reason);
        if (!monitor)
            GTEST_SKIP() << skip_reason;
        Outcome o = collect(*monitor);
        ASSERT_TRUE(o.wait_status) << "monitor hung";
        std::istringstream seen(read_file(dir.file("seen")));
        int prlimit_status = -1;
        pid_t parent = 0;
        seen >> prlimit_status >> parent;
        ASSERT_EQ(prlimit_status, 0) << "prlimit failed in the job";
        ASSERT_EQ(parent, monitor->pid()) << "the job's parent is not the monitor";

        EXPECT_EQ(o.exit_status(), c.status) << o.trace;
        // The trace's last line says the status and why. Under a hard limit
        // below the trace's size the trace takes no line either: such a run
        // looks like a killed monitor (see ReportTooLongForAFullFileSystem).
        if (c.status == 0) {
            std::optional<runwarden::agent::MonitorExit> last =
                runwarden::agent::monitor_exit_from_trace(o.trace.substr(o.trace.rfind('\n', o.trace.size() - 2) + 1));
            ASSERT_TRUE(last) << o.trace;
            EXPECT_EQ(last->status, 0);
        }
        if (c.status == 0) {
            EXPECT_EQ(o.report.status(), "ok");
            EXPECT_EQ(o.report.exit_code(), 7);
        } else {
            EXPECT_TRUE(o.report.reservation_only) << read_file(exit_path());
            EXPECT_EQ(o.report.size, 1024u);
        }
    }
}

// The job fills the file system that holds the exit file. The report takes
// the place of the reservation made at the start, so it needs no new space
// and is still written whole.
TEST_F(SecurityReport, FullFileSystemUnderTheExitFile)
{
    PrivateTmpfs small(dir.file("small"));
    if (!small.mounted())
        GTEST_SKIP() << small.skip_reason();
    const std::string exit_file = dir.file("small/exit");
    const std::string script = "cat /dev/zero > " + dir.file("small/fill") + "; exit 5";
    JobCommand command = job_command({"-c", script}).executable("/bin/sh").env(job_path).exit_file(exit_file);
    Monitor monitor = Monitor::start(monitor_binary(), command, default_options()).value();
    Outcome o = collect(monitor);
    ASSERT_TRUE(o.wait_status) << "monitor hung";

    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.file("small").c_str(), &fs), 0);
    EXPECT_EQ(fs.f_bavail, 0u) << "the job did not fill the file system";
    EXPECT_EQ(o.exit_status(), 0) << o.trace;
    runwarden::agent::ExitReport report = parse_exit_file(exit_file).value_or(ExitReport{});
    EXPECT_EQ(report.status(), "ok") << read_file(exit_file);
    EXPECT_EQ(report.exit_code(), 5);
    EXPECT_TRUE(report.malformed.empty());
    EXPECT_EQ(report.size, 1024u);
}

// A report longer than the reservation (many destinations) needs new space,
// which a full file system does not have: the run ends with 239, the file
// holds the bare reservation, and the trace's last line says why, so that
// runwarden-agent tells this from a killed monitor.
TEST_F(SecurityReport, ReportTooLongForAFullFileSystem)
{
    PrivateTmpfs small(dir.file("small"));
    if (!small.mounted())
        GTEST_SKIP() << small.skip_reason();
    const std::string exit_file = dir.file("small/exit");
    const std::string script = "cat /dev/zero > " + dir.file("small/fill") + "; exit 5";
    JobCommand command = job_command({"-c", script}).executable("/bin/sh").env(job_path).exit_file(exit_file);
    // Past the 4 KiB page that the reservation's file already holds.
    for (int i = 0; i < 48; i++)
        command.output(file_target(
            dir.file("an-output-file-with-a-name-long-enough-to-need-room-of-its-own-" + std::to_string(i))));
    Monitor monitor = Monitor::start(monitor_binary(), command, default_options()).value();
    Outcome o = collect(monitor);
    ASSERT_TRUE(o.wait_status) << "monitor hung";
    EXPECT_EQ(o.exit_status(), 239) << o.trace;
    runwarden::agent::ExitReport report = parse_exit_file(exit_file).value_or(ExitReport{});
    EXPECT_TRUE(report.reservation_only) << read_file(exit_file);
    std::string last_line = o.trace.substr(o.trace.rfind('\n', o.trace.size() - 2) + 1);
    std::optional<runwarden::agent::MonitorExit> last = runwarden::agent::monitor_exit_from_trace(last_line);
    ASSERT_TRUE(last) << o.trace;
    EXPECT_EQ(last->status, 239);
    EXPECT_EQ(last->reason, "the report could not be written whole");
    // runwarden-agent reads the trace beside the exit file, as in its run
    // directory: both copied into one (the full file system takes no trace).
    if (agent_binary() == nullptr)
        return;
    ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir.file("run/exit"), read_file(exit_file), 0644));
    ASSERT_TRUE(write_file(dir.file("run/trace"), o.trace, 0600));
    RunResult told = run_program({agent_binary(), "report", dir.file("run/exit")}, "", 60s);
    EXPECT_EQ(told.exit_code(), 125);
    EXPECT_NE(told.err.find("the monitor ended without a report: it could not write it (exit status 239: "
                            "the report could not be written whole)"),
              std::string::npos)
        << told.err;
}

// A command stream far beyond any command is refused after its first 4 MiB,
// whether it comes through a pipe (read a byte at a time) or from a regular
// file (read in blocks): status 255, one line on standard error, and nothing
// written, not even the echo the stream's own -t would have asked for.
TEST_F(SecurityReport, HugeCommandStreamIsRefused)
{
    const std::string head = "runwarden\n-t\n" + trace_path() + "\n-m\n" + exit_path() + "\n";
    const std::size_t total = 100u << 20;
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "regular file" : "pipe");
        std::optional<int> status;
        if (from_file) {
            // Sparse: the 100 MB after the head are NUL bytes, one endless line.
            const std::string path = dir.file("stream");
            ASSERT_TRUE(write_file(path, head));
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(total)), 0);
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            Monitor monitor = start_with_stdin(fd);
            ::close(fd);
            status = monitor.wait(60s);
        } else {
            int p[2];
            ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
            Monitor monitor = start_with_stdin(p[0]);
            ::close(p[0]);
            ::fcntl(p[1], F_SETFL, O_NONBLOCK);
            // Argument lines until the monitor stops reading (EPIPE) or all
            // 100 MB went in.
            const std::string lines = [] {
                std::string chunk;
                while (chunk.size() < 65536)
                    chunk += "-A\n" + std::string(61, 'x') + "\n";
                return chunk;
            }();
            std::string pending = head;
            std::size_t sent = 0;
            auto deadline = Clock::now() + 120s;
            while (sent < total && Clock::now() < deadline) {
                if (pending.empty())
                    pending = lines;
                pollfd w{p[1], POLLOUT, 0};
                if (::poll(&w, 1, 1000) <= 0)
                    continue;
                ssize_t n = ::write(p[1], pending.data(), pending.size());
                if (n < 0 && errno == EAGAIN)
                    continue;
                if (n <= 0)
                    break;
                pending.erase(0, static_cast<std::size_t>(n));
                sent += static_cast<std::size_t>(n);
            }
            ::close(p[1]);
            EXPECT_LT(sent, total) << "the monitor read the whole stream";
            status = monitor.wait(60s);
        }
        ASSERT_TRUE(status) << "monitor hung";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 255) << "wait status " << *status;
        EXPECT_EQ(read_file(dir.file("monitor.stderr")), "runwarden: command stream too long\n");
        EXPECT_FALSE(file_exists(trace_path() + "_cmd"));
        EXPECT_FALSE(file_exists(trace_path()));
        EXPECT_FALSE(file_exists(exit_path()));
    }
}

// The agent may hand the monitor a regular file holding the command stream
// and then the job's input. The stream is read in blocks, so the monitor
// reads past its end; it sets the file back, and the job reads exactly what
// follows the empty line, wherever among the blocks that falls.
// The job inherits a regular file as the same open file: it could seek
// back to the stream. A stream without a job identifier is read to its
// empty line and the job reads what follows it.
TEST_F(SecurityReport, JobReadsWhatFollowsTheCommandStreamInARegularFile)
{
    const std::string input = "first line for the job\n" + random_payload(11, 100000);
    for (bool long_stream : {false, true}) {
        SCOPED_TRACE(long_stream ? "stream over several blocks" : "short stream");
        remove_tree(dir.file("out"));
        JobCommand command;
        command.launcher(launcher_binary()).trace(trace_path()).exit_file(exit_path()).executable(job_binary());
        command.arg("cat").combined(file_target(dir.file("out")));
        if (::geteuid() == 0)
            command.allow_root();
        if (long_stream)
            command.env("FILLER=" + std::string(100000, 'v'));
        const std::string path = dir.file("stdin");
        ASSERT_TRUE(write_file(path, command.command_stream().value() + input));
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Monitor monitor = start_with_stdin(fd);
        ::close(fd);
        Outcome o = collect(monitor, 30s);
        ASSERT_EQ(o.exit_status(), 0) << o.trace;
        EXPECT_EQ(o.report.exit_code(), 0);
        EXPECT_TRUE(same_bytes(input, read_file(dir.file("out"))));
    }
}

// With a job identifier, such a stream is refused before anything runs: a
// job reading its standard input from offset 0 would find the identifier.
// With -i the job reads another file, and the stream is taken.
TEST_F(SecurityReport, StreamFileWithAJobIdentifierNeverReachesTheJob)
{
    for (bool own_input : {false, true}) {
        SCOPED_TRACE(own_input ? "with -i" : "standard input inherited");
        remove_tree(dir.file("out"));
        remove_tree(exit_path());
        ASSERT_TRUE(write_file(dir.file("in"), "the job's own input\n"));
        JobCommand command = job_command({}).executable("/bin/sh").arg("-c").arg("tail -c +1 /proc/self/fd/0");
        command.combined(file_target(dir.file("out")));
        if (own_input)
            command.input(file_target(dir.file("in")));
        const std::string path = dir.file("stdin");
        ASSERT_TRUE(write_file(path, command.command_stream().value() + "after the stream\n", 0600));
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Monitor monitor = start_with_stdin(fd);
        ::close(fd);
        Outcome o = collect(monitor, 30s);
        std::string out = file_exists(dir.file("out")) ? read_file(dir.file("out")) : "";
        EXPECT_EQ(out.find(job_id), std::string::npos) << out;
        if (own_input) {
            EXPECT_EQ(o.exit_status(), 0) << o.stderr_text;
            EXPECT_EQ(out, "the job's own input\n");
        } else {
            EXPECT_EQ(o.exit_status(), 254);
            EXPECT_NE(o.stderr_text.find("a command stream from a regular file cannot carry -d"), std::string::npos)
                << o.stderr_text;
            EXPECT_FALSE(file_exists(exit_path())) << "nothing runs";
        }
    }
}

}  // namespace
}  // namespace e2e
