// What an agent or a job can do to the monitor from outside, and what it
// must survive: signals from the job's user, cancels at awkward moments,
// job input behind the command stream, standard descriptors the agent closed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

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
    ASSERT_TRUE(wait_until([&] { return read_file(trace_path()).find("job has finished") != std::string::npos; },
                           30s))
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
    command.launcher(launcher_binary()).exit_file(exit_path()).job_id(job_id).executable(job_binary()).args(
        {"exit", "4"});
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

}  // namespace
}  // namespace e2e
