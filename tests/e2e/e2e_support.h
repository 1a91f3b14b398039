// Helpers shared by the end-to-end tests: temporary directories, running
// programs with a deadline, files, payloads, loopback TCP peers, the mount
// namespace used by the identity tests, and the common job command.
#ifndef RUNWARDEN_E2E_SUPPORT_H
#define RUNWARDEN_E2E_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <runwarden/agent.h>
#include <runwarden/agent_internal.h>

namespace e2e {

using namespace std::chrono_literals;
using runwarden::agent::ControlConnection;
using runwarden::agent::ExitReport;
using runwarden::agent::JobCommand;
using runwarden::agent::Monitor;
using runwarden::agent::Notification;
using runwarden::agent::Opener;
using runwarden::agent::StartOptions;
using runwarden::agent::Timeout;

// Paths of the programs under test; null when the build has not made them.
const char *monitor_binary();
const char *launcher_binary();
const char *job_binary();
const char *agent_binary();
// The agent where other users can execute it, with the monitor and the
// launcher beside it (copies when the build directory is out of their reach).
const char *agent_binary_for_other_users();

// ---------------------------------------------------------------- files

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data, mode_t mode = 0644);
bool file_exists(const std::string &path);
std::optional<mode_t> file_mode(const std::string &path);  // permission bits
void remove_tree(const std::string &path);

// ---------------------------------------------------------------- processes

struct RunResult {
    int status = -1;         // raw wait status
    bool timed_out = false;  // killed at the deadline
    std::string out, err;
    int exit_code() const;  // the exit status, or -1 when not exited
};

// A raw wait status as a shell's $? shows it: the exit code, or 128 plus
// the signal that ended the process; -1 for anything else.
int shell_status(int status);

// Runs argv[0] with `input` on its standard input and both outputs
// captured; kills it at the deadline and always reaps it.
RunResult run_program(const std::vector<std::string> &argv, const std::string &input, Timeout timeout);

// Polls `condition` until it holds or the timeout passes.
bool wait_until(const std::function<bool()> &condition, Timeout timeout);
// Waits until the file is not empty and its size has not changed for
// `steady_for` (a relay that has stalled); false when `timeout` passes first.
bool wait_for_steady_size(const std::string &path, Timeout steady_for, Timeout timeout);

// True when `pid` no longer runs (gone, or a zombie not yet reaped).
bool process_gone(pid_t pid);
// The state letter of a process (R, S, T...), or 0 when it is gone.
char process_state(pid_t pid);
// The running processes whose command line holds `argument` (a job's FIFO,
// say), leaving out those running the program `except` (its /proc comm).
std::vector<pid_t> processes_with_argument(const std::string &argument, const char *except = nullptr);
// The pid of a descendant of `root` running the program `name` (its /proc
// comm), once there; a forked child that has not yet executed anything does
// not count. Nothing when the timeout passes first.
std::optional<pid_t> descendant_named(pid_t root, const std::string &name, Timeout timeout);

// A FIFO that a job blocks on; release() writes the line the job waits for,
// as soon as the job has opened the FIFO (false at the timeout).
void make_fifo(const std::string &path);
bool release_fifo(const std::string &path, Timeout timeout);

// ---------------------------------------------------------------- payloads

// The fixture job's pseudo-random bytes for a seed (same generator).
std::string random_payload(std::uint64_t seed, std::size_t size);
// What "job emit SEED BYTES both" writes on stdout and on stderr.
std::string both_stdout_payload(std::uint64_t seed, std::size_t size);
std::string both_stderr_payload(std::uint64_t seed, std::size_t size);
std::uint64_t checksum(const std::string &data);  // FNV-1a, for messages
// How often `what` occurs in `text` (trace lines, say), not overlapping.
std::size_t count_of(const std::string &text, const std::string &what);
// Checks `actual` equals `expected` and names the first differing offset.
::testing::AssertionResult same_bytes(const std::string &expected, const std::string &actual);

// ---------------------------------------------------------------- TCP peers

// A listening socket on 127.0.0.1 whose accepted connections are served by
// a thread; the destructor stops the thread and closes everything.
class TcpPeer {
public:
    virtual ~TcpPeer();
    int port() const { return port_; }
    // Sets the receive buffer the connection will have (before it is
    // made); the size the kernel granted, which bounds what it accepts
    // beyond what the peer read.
    int set_receive_buffer(int bytes);
    // True once the served connection has ended (peer's EOF or our close).
    bool wait_done(Timeout timeout);
    bool accepted() const { return accepted_; }

protected:
    TcpPeer();
    void start();
    void stop();  // ends the thread; derived destructors call it first
    virtual void serve(int fd) = 0;
    bool stopping() const { return stop_; }
    int stop_fd() const { return stop_pipe_[0]; }

private:
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stop_{false}, done_{false}, accepted_{false};
    std::thread thread_;
};

// Receives one connection until end of file; may close early after
// `close_after` bytes, read nothing at all, or read slowly (a pause of 20 ms
// after each read of at most 16 KiB).
class TcpSink : public TcpPeer {
public:
    enum class Mode { read_all, close_early, read_nothing, read_slowly };
    explicit TcpSink(Mode mode = Mode::read_all, std::size_t close_after = 0);
    ~TcpSink() override;
    std::string data();  // what was received so far

private:
    void serve(int fd) override;
    Mode mode_;
    std::size_t close_after_;
    std::mutex mutex_;
    std::string data_;
};

// Sends `payload` to one connection and then closes it.
class TcpSource : public TcpPeer {
public:
    explicit TcpSource(std::string payload);
    ~TcpSource() override;

private:
    void serve(int fd) override;
    std::string payload_;
};

// Sockets holding one port on both 127.0.0.1 and ::1.
class PortHolder {
public:
    PortHolder();
    ~PortHolder();
    int port() const { return port_; }
    bool holding() const { return port_ > 0; }

private:
    int fd4_ = -1, fd6_ = -1, port_ = 0;
};

// A loopback port on which nothing listens (checked when chosen).
int unused_port();

// ---------------------------------------------------------------- namespace

// A writable cgroup v2 mount, from /proc/self/mountinfo; empty with the
// reason in *why when there is none the test may use (not root, none mounted).
std::string cgroup2_mount(std::string *why);

// A new cgroup `prefix-PID-TEST` under that mount for the running test;
// empty with the reason in *why when it cannot be made.
std::string make_test_cgroup(const std::string &prefix, std::string *why);

// Kills what is in the cgroup `path`, waits until it is empty and removes
// it (a failure when it cannot); nothing when it does not exist.
void remove_cgroup(const std::string &path);

// A private mount namespace with fixture user and group databases, entered
// in the monitor's process between fork and exec.
struct NamespaceSetup {
    std::string passwd = std::string(FIXTURE_DIR) + "/../e2e/fixtures/passwd";
    std::string group = std::string(FIXTURE_DIR) + "/../e2e/fixtures/group";
    std::string tmpfs_dir;          // mounts a 1 MiB tmpfs there when set
    std::optional<uid_t> drop_uid;  // the monitor then runs as this user
    gid_t drop_gid = 0;
};

// Starts the monitor inside the namespace. Empty with `skip_reason` set
// when the namespace cannot be made here (not root, no mount rights).
std::optional<Monitor> start_in_namespace(const NamespaceSetup &setup, const JobCommand &command, StartOptions options,
                                          std::string *skip_reason);

// Fixture accounts (see tests/e2e/fixtures/passwd and group).
constexpr uid_t job_uid = 4300;
constexpr gid_t job_gid = 4300;
constexpr gid_t team_gid = 4310;
constexpr const char *fixture_home = "/tmp/runwarden-e2e-home";

// ---------------------------------------------------------------- probe

// What "job probe" printed.
struct Probe {
    std::map<std::string, std::string> values;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string get(const std::string &key) const;
    std::optional<std::string> env_value(const std::string &name) const;
};
Probe parse_probe(const std::string &text);

// ---------------------------------------------------------------- runs

struct Outcome {
    std::optional<int> wait_status;  // empty when the monitor hung
    std::optional<Notification> notification;
    std::string stdout_rest;  // stdout after the notification
    ExitReport report;
    std::string trace;
    std::string stderr_text;
    int exit_status() const;  // -1 unless exited normally
};

// Base of the end-to-end tests: a temporary directory per test, the
// programs' presence checked, and the common command.
class E2eTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Fails the test when a program of the run wrote a sanitizer report.
    void TearDown() override;

    // Launcher, -r when running as root, trace, exit file and job id in the
    // temporary directory, the fixture job with `job_args`.
    JobCommand job_command(const std::vector<std::string> &job_args) const;
    StartOptions default_options() const;

    // Starts, reads the notification, waits and collects everything.
    Outcome run(const JobCommand &command, StartOptions options);
    Outcome run(const JobCommand &command) { return run(command, default_options()); }
    Outcome collect(Monitor &monitor, Timeout timeout = 60s);

    // Lets the fixture users reach the temporary directory and gives them
    // the home directory their passwd entry names.
    void prepare_for_fixture_users() const;

    std::string trace_path() const { return dir.file("trace"); }
    std::string exit_path() const { return dir.file("exit"); }

    TempDir dir;
    const std::string job_id = "e2e-job-7f3a";
};

// The tests of runwarden-agent: skipped where the agent is not built.
class AgentE2eTest : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (IsSkipped())
            return;
        if (!agent_binary())
            GTEST_SKIP() << "runwarden-agent is not built";
    }
};

// Skips the calling test when the monitor or the launcher is not built.
#define E2E_REQUIRE_PROGRAMS()                                                                                         \
    do {                                                                                                               \
        if (!::e2e::monitor_binary() || !::e2e::launcher_binary())                                                     \
            GTEST_SKIP() << "runwarden or runwarden-launcher is not built yet";                                        \
    } while (0)

// ---------------------------------------------------------------- namespace, then a step of the test's

// A step run in the monitor's process after it entered the namespace and
// before it executes the monitor: 0, or an errno that makes the start a skip
// naming `what`. Async-signal-safe calls only.
struct NamespaceStep {
    int (*run)(void *context) = nullptr;
    void *context = nullptr;
    const char *what = "the test's set-up step";
};

// start_in_namespace with `step` added at the end of the set-up.
std::optional<Monitor> start_in_namespace_then(const NamespaceSetup &setup, const NamespaceStep &step,
                                               const JobCommand &command, StartOptions options,
                                               std::string *skip_reason);

// Any program (runwarden-agent, say) started inside the namespace with
// these arguments and /dev/null as its standard input.
std::optional<Monitor> start_program_in_namespace(const NamespaceSetup &setup, const std::string &program,
                                                  const std::vector<std::string> &arguments, StartOptions options,
                                                  std::string *skip_reason);

}  // namespace e2e

#endif
