// The client library's failures and its event-loop forms, against the real
// monitor: a start that fails says why, a monitor reaped by someone else is
// seen as ended and never signalled, and one poll() loop drives a run from
// its start to its report with no blocking call and no timer. (A detached
// monitor reattached: Reattach in control_test.cpp.)
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"

namespace e2e {
namespace {

using runwarden::agent::Errc;
using runwarden::agent::PendingConnection;
using runwarden::agent::PendingRequest;
using runwarden::agent::Result;

class Client : public E2eTest {
protected:
    std::string fifo() const { return dir.file("hold"); }

    // A job that runs until the test releases it.
    JobCommand held_job()
    {
        if (!file_exists(fifo()))
            make_fifo(fifo());
        return job_command({"block", fifo()});
    }
};

// Waits on one descriptor for the loop below; false when the deadline passed.
bool ready(int fd, short events, Timeout timeout)
{
    pollfd p{fd, events, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    return n > 0;
}

TEST_F(Client, StartFailuresCarryTheirErrno)
{
    E2E_REQUIRE_PROGRAMS();
    std::string unexecutable = dir.file("not-executable");
    ASSERT_TRUE(write_file(unexecutable, "#!/bin/sh\n"));
    ::chmod(unexecutable.c_str(), 0600);
    StartOptions refused_limit = default_options();
    refused_limit.limits.push_back({RLIMIT_NOFILE, 64, 32});  // soft above hard
    struct Case {
        const char *what;
        std::string binary;
        StartOptions options;
        std::error_code expected;
    } cases[] = {
        {"missing binary", dir.file("missing"), default_options(),
         std::make_error_code(std::errc::no_such_file_or_directory)},
        {"no execute permission", unexecutable, default_options(), std::make_error_code(std::errc::permission_denied)},
        {"a directory", dir.path(), default_options(), std::make_error_code(std::errc::permission_denied)},
        {"refused limit", monitor_binary(), refused_limit, std::make_error_code(std::errc::invalid_argument)},
    };
    for (const Case &c : cases) {
        Result<Monitor> m = Monitor::start(c.binary, job_command({"exit", "0"}), c.options);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.expected) << c.what << ": " << m.error().message();
        EXPECT_THROW(m.value(), std::system_error) << c.what;
    }
    // Every child of those starts was reaped before the call returned.
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    JobCommand unsendable = job_command({"exit", "0"});
    unsendable.arg("two\nlines");
    EXPECT_EQ(Monitor::start(monitor_binary(), unsendable, default_options()).error(), Errc::unsendable_argument);
}

TEST_F(Client, MonitorReapedByTheApplicationIsSeenAsEnded)
{
    E2E_REQUIRE_PROGRAMS();
    Monitor monitor = Monitor::start(monitor_binary(), job_command({"exit", "0"}), default_options()).value();
    ASSERT_TRUE(monitor.read_notification(30s));
    int status = 0;
    ASSERT_EQ(::waitpid(monitor.pid(), &status, 0), monitor.pid());  // as a SIGCHLD handler would
    Result<int> waited = monitor.wait(10s);
    EXPECT_EQ(waited.error(), Errc::reaped_elsewhere);
    EXPECT_FALSE(monitor.running());
    EXPECT_EQ(monitor.end_fd(), -1);
    EXPECT_EQ(monitor.kill(SIGKILL).error(), std::errc::no_such_process);
}

// Start, notification, connection with its ping, status, a signal, a
// keep-alive, a cancel and the reap, each moved on only when poll() says its
// descriptor is ready.
TEST_F(Client, EveryNonBlockingOperationCompletesFromTheLoop)
{
    E2E_REQUIRE_PROGRAMS();
    Monitor monitor = Monitor::start(monitor_binary(), held_job(), default_options()).value();
    if (monitor.end_fd() < 0)
        GTEST_SKIP() << "this kernel has no pidfd";
    // Each operation is moved on first (what is there already is taken) and
    // waited for only while it is under way.
    std::optional<Notification> note;
    for (;;) {
        Result<std::optional<Notification>> polled = monitor.poll_notification();
        ASSERT_TRUE(polled) << polled.error().message();
        if ((note = *polled))
            break;
        ASSERT_TRUE(ready(monitor.stdout_fd(), POLLIN, 30s)) << "no notification";
    }
    EXPECT_FALSE(ready(monitor.end_fd(), POLLIN, Timeout(0)));
    EXPECT_EQ(monitor.wait(Timeout(0)).error(), std::errc::timed_out);

    Result<PendingConnection> pending = PendingConnection::start(note->address, note->port, job_id, 10s);
    ASSERT_TRUE(pending) << pending.error().message();
    Result<bool> connected = pending->advance();  // on loopback it may be done already
    while (connected && !*connected) {
        ASSERT_TRUE(ready(pending->fd(), pending->events(), 10s));
        connected = pending->advance();
    }
    ASSERT_TRUE(connected) << connected.error().message();
    ControlConnection control = pending->take();

    auto complete = [](PendingRequest request) -> Result<PendingRequest> {
        for (;;) {
            Result<bool> done = request.advance();
            if (!done)
                return done.error();
            if (*done)
                return request;
            if (!ready(request.fd(), request.events(), 10s))
                return std::errc::timed_out;
        }
    };
    Result<PendingRequest> status = complete(PendingRequest::status(control, 10s));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->reply().state, runwarden::agent::JobStatus::State::running);
    EXPECT_GT(status->reply().get("pid").value_or(0), 0);
    EXPECT_TRUE(complete(PendingRequest::signal_job(control, SIGCONT, 10s)));
    EXPECT_TRUE(complete(PendingRequest::keep_alive(control, 10s)));
    // Still served after both: a second status answers.
    EXPECT_TRUE(complete(PendingRequest::status(control, 10s)));
    EXPECT_TRUE(complete(PendingRequest::cancel(control, 10s)));

    ASSERT_TRUE(ready(monitor.end_fd(), POLLIN, 30s)) << "the pidfd did not become readable";
    Result<int> reaped = monitor.wait(Timeout(0));
    ASSERT_TRUE(reaped) << reaped.error().message();
    EXPECT_TRUE(WIFEXITED(*reaped) && WEXITSTATUS(*reaped) == 0);
    EXPECT_EQ(runwarden::agent::parse_exit_file(exit_path()).value().status(), std::optional<std::string>("canceled"));
}

}  // namespace
}  // namespace e2e
