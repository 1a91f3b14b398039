// What an agent or a job can do to the monitor from outside, and what it
// must survive: signals from the job's user, cancels at awkward moments,
// job input behind the command stream, standard descriptors the agent closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runwarden::agent::file_target;
using runwarden::agent::socket_target;

class Robustness : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        E2E_REQUIRE_PROGRAMS();
    }
};

// Any process of the job's user may send the monitor SIGCHLD, as fast as it
// likes; the monitor stays responsive and still reports the job.
TEST_F(Robustness, SigchldFloodDoesNotFreezeTheMonitor)
{
    const std::string fifo = dir.file("hold");
    make_fifo(fifo);
    Monitor monitor = Monitor::start(monitor_binary(), job_command({"block", fifo}), default_options()).value();
    std::optional<Notification> n = monitor.read_notification(30s);
    ASSERT_TRUE(n);
    auto until = Clock::now() + 2s;
    long sent = 0;
    while (Clock::now() < until && ::kill(monitor.pid(), SIGCHLD) == 0)
        sent++;
    ASSERT_GT(sent, 1000);

    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ping(job_id, 10s)) << "monitor unresponsive after " << sent << " SIGCHLDs";
    ASSERT_TRUE(release_fifo(fifo, 10s));
    Outcome o = collect(monitor, 30s);
    ASSERT_TRUE(o.wait_status) << "monitor hung after " << sent << " SIGCHLDs";
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.exit_code(), 0);
}

// A cancel served after the job itself has ended, while a background process
// of its group still writes towards a destination that takes nothing, must
// not hold the report back for ever.
TEST_F(Robustness, CancelAfterTheJobEndedIsNotHeldByAStalledDestination)
{
    TcpSink sink(TcpSink::Mode::read_nothing);
    const std::string script = "(exec '" + std::string(job_binary()) + "' emit 7 67108864 out &); exit 0";
    JobCommand command = job_command({});
    command.executable("/bin/sh")
        .args({"-c", script})
        .output(socket_target("127.0.0.1", sink.port()))
        .output(file_target(dir.file("a")));
    Monitor monitor = Monitor::start(monitor_binary(), command, default_options()).value();
    std::optional<Notification> n = monitor.read_notification(30s);
    ASSERT_TRUE(n);
    ASSERT_TRUE(wait_until([&] { return read_file(trace_path()).find("job has finished") != std::string::npos; }, 30s))
        << "the job (the shell) did not end";
    // The relay has stalled once the file copy stops growing.
    ASSERT_TRUE(wait_for_steady_size(dir.file("a"), 500ms, 30s)) << "the relay never stalled";
    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ping(job_id, 10s));
    ASSERT_TRUE(c->cancel());
    ASSERT_TRUE(monitor.wait(30s)) << "the report waited for a destination that takes nothing";
    ExitReport r = runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{});
    EXPECT_EQ(r.status(), "canceled");
}

// Without -i the job keeps the monitor's standard input; what follows the
// command stream's empty line there is the job's, byte for byte.
TEST_F(Robustness, JobReadsWhatFollowsTheCommandStream)
{
    const std::string input = "first line for the job\n" + random_payload(11, 100000);
    JobCommand command = job_command({"cat"}).combined(file_target(dir.file("out")));
    Monitor monitor =
        Monitor::start_raw(monitor_binary(), {}, command.command_stream().value() + input, default_options()).value();
    Outcome o = collect(monitor, 30s);
    ASSERT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.exit_code(), 0);
    EXPECT_EQ(read_file(dir.file("out")), input);
}

void close_standard_error(void *)
{
    ::close(2);
}

// Without -t the trace goes to standard error; when the agent started the
// monitor with that closed, no trace line may land on a descriptor that later
// takes the number 2 (the control socket, for one), and the run still ends
// with its report.
TEST_F(Robustness, ClosedStandardErrorWithoutTraceFile)
{
    JobCommand command;
    command.launcher(launcher_binary())
        .exit_file(exit_path())
        .job_id(job_id)
        .executable(job_binary())
        .args({"exit", "4"});
    if (::geteuid() == 0)
        command.allow_root();
    StartOptions options = default_options();
    options.stderr_path.reset();
    options.child_setup = close_standard_error;
    Monitor monitor = Monitor::start(monitor_binary(), command, options).value();
    std::optional<Notification> n = monitor.read_notification(30s);
    EXPECT_TRUE(n);
    std::optional<int> status = monitor.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    ExitReport r = runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{});
    EXPECT_EQ(r.status(), "ok");
    EXPECT_EQ(r.exit_code(), 4);
}

// A starter that leaves many descriptors open, or a run with many
// destinations, puts the run's descriptors past 1023: each is served like any
// other, every destination gets every byte and the report tells how the job
// ended. Under a descriptor limit the run cannot live with, it fails before
// the job starts, with the limit named as its reason.
TEST_F(Robustness, DescriptorsPast1023AreServedAndALimitFailsBeforeTheJob)
{
    struct Case {
        const char *name;
        int limit;
        int leaked;
        int destinations;
        std::size_t size;
        bool runs;
    } cases[] = {
        {"a starter that leaks 1030 descriptors", 4096, 1030, 1, 300000, true},
        {"1100 file destinations", 4096, 0, 1100, 20000, true},
        {"1100 file destinations under a limit of 1024", 1024, 0, 1100, 20000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(exit_path().c_str());
        std::vector<std::string> outputs;
        JobCommand command = job_command({"emit", "11", std::to_string(c.size), "out"});
        for (int i = 0; i < c.destinations; ++i) {
            outputs.push_back(dir.file("out." + std::to_string(i)));
            ::unlink(outputs.back().c_str());
            command.output(file_target(outputs.back()));
        }
        // The descriptors are leaked by the starter the way a careless agent
        // does: inherited, not close-on-exec.
        std::string script = "ulimit -n " + std::to_string(c.limit) + " || exit 100; i=0; while [ $i -lt " +
                             std::to_string(c.leaked) +
                             " ]; do exec {fd}</dev/null; i=$((i+1)); done; exec \"$0\" \"$@\"";
        std::vector<std::string> argv = {"/bin/bash", "-c", script, monitor_binary()};
        for (const std::string &a : command.arguments())
            argv.push_back(a);
        RunResult r = run_program(argv, "", 120s);
        if (r.exit_code() == 100)
            GTEST_SKIP() << "cannot set a descriptor limit of " << c.limit;
        ASSERT_FALSE(r.timed_out);
        ExitReport report = runwarden::agent::parse_exit_report(read_file(exit_path()));
        std::string trace = read_file(trace_path());
        if (!c.runs) {
            EXPECT_EQ(r.exit_code(), 253) << trace;
            EXPECT_FALSE(report.job_run());
            EXPECT_EQ(report.mon_error_name(), "ZOR_MON_STDOUT_OPEN_ERR");
            EXPECT_EQ(report.reason(), EMFILE);
            EXPECT_FALSE(report.has("JOB_PID"));
            continue;
        }
        EXPECT_EQ(r.exit_code(), 0) << trace;
        EXPECT_TRUE(report.job_run()) << trace;
        EXPECT_EQ(report.status(), "ok");
        EXPECT_EQ(report.exit_code(), 0);
        EXPECT_FALSE(report.has("JOB_MON_ERROR"));
        const std::string expected = random_payload(11, c.size);
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            SCOPED_TRACE(outputs[i]);
            std::string line = report.get("JOB_DESTINATION_" + std::to_string(i + 1)).value_or("");
            EXPECT_EQ(line.rfind("output,file," + std::to_string(c.size) + ",complete,0,", 0), 0u) << line;
            ASSERT_TRUE(same_bytes(expected, read_file(outputs[i])));
        }
    }
}

// A loop that fails once the job runs (here the job's user shrinks the
// monitor's descriptor limit below what poll() is given) can relay nothing
// more: the job, which would block on its full pipe, is killed, and the
// report says that it ran, how it ended and what failed.
TEST_F(Robustness, FailureAfterTheSpawnIsAddedToTheJobsReport)
{
    if (::access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs prlimit(1)";
    JobCommand command = job_command({});
    command.executable("/bin/sh").args({"-c", "prlimit --pid $PPID --nofile=1:1 || exit 100; exec cat /dev/zero"});
    command.output(file_target(dir.file("out")));
    Outcome o = run(command);
    ASSERT_TRUE(o.wait_status) << o.trace;
    if (o.report.exit_code() == 100)
        GTEST_SKIP() << "the job may not change its monitor's limits here";
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_TRUE(o.report.job_run()) << o.trace;
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.signal(), 9);
    EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_IO_ERR");
    EXPECT_EQ(o.report.reason(), EINVAL);
    EXPECT_TRUE(o.report.has("JOB_PID"));
    std::optional<long long> elapsed = o.report.number("JOB_ELAPSED_TIME");
    ASSERT_TRUE(elapsed);
    EXPECT_LT(*elapsed, 60) << "the elapsed time is a duration, not the start time";
    EXPECT_NE(o.trace.find("the loop failed while the job runs"), std::string::npos) << o.trace;
}

}  // namespace
}  // namespace e2e
