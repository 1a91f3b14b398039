// What the report's ledger says about each destination, and that no
// destination can hold a run without end: the stall limit (-S), the drain
// limit after the job's end (-T), FIFOs without a peer, a socket's peer that
// closes early, and command-stream arguments holding a zero byte.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "e2e_support.h"

namespace e2e {
namespace {

using runwarden::agent::DestinationReport;
using runwarden::agent::file_target;
using runwarden::agent::socket_target;

class Ledger : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (IsSkipped())
            return;
        E2E_REQUIRE_PROGRAMS();
    }

    static std::optional<DestinationReport> destination(const ExitReport &r, int number)
    {
        for (const DestinationReport &d : r.destinations())
            if (d.number == number)
                return d;
        return std::nullopt;
    }

    const std::uint64_t seed = 24;
};

// A socket peer that never reads is given up once it has taken nothing for
// the stall limit: the job ends by itself, the file beside it gets every
// byte, and the status names the stalled destination before the limit.
TEST_F(Ledger, StalledSocketIsGivenUpAtTheStallLimit)
{
    constexpr std::size_t bytes = 16 << 20;
    TcpSink sink(TcpSink::Mode::read_nothing);
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"emit", std::to_string(seed), std::to_string(bytes), "out"})
                                         .output(socket_target("127.0.0.1", sink.port()))
                                         .output(file_target(dir.file("a")))
                                         .diagnostic_file(dir.file("diag"))
                                         .stall_limit(3),
                                     default_options())
                          .value();
    std::optional<Notification> n = monitor.read_notification(30s);
    ASSERT_TRUE(n);
    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ping(job_id, 10s));
    std::optional<runwarden::agent::JobStatus> named;
    ASSERT_TRUE(wait_until(
        [&] {
            auto answer = c->status(10s);
            if (!answer)
                return false;
            named = *answer;
            return named->get("stalled_destination").has_value();
        },
        30s))
        << "the status never named the stalled destination";
    EXPECT_EQ(named->get("stalled_destination"), 1);
    EXPECT_GE(named->get("stalled_ms").value_or(0), 1000);
    EXPECT_LT(named->get("stalled_ms").value_or(0), 3000);
    c.reset();

    Outcome o = collect(monitor, 60s);
    ASSERT_TRUE(o.wait_status) << "a stalled destination held the run";
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.exit_code(), 0);
    EXPECT_TRUE(same_bytes(random_payload(seed, bytes), read_file(dir.file("a"))));
    std::optional<DestinationReport> socket = destination(o.report, 1), file = destination(o.report, 2);
    ASSERT_TRUE(socket && file) << read_file(exit_path());
    EXPECT_EQ(socket->state, "stalled");
    EXPECT_EQ(socket->stream_bytes, static_cast<long long>(bytes));
    EXPECT_LT(socket->bytes, static_cast<long long>(bytes));
    EXPECT_EQ(file->state, "complete");
    EXPECT_EQ(file->bytes, static_cast<long long>(bytes));
    EXPECT_NE(o.trace.find("stall limit of 3 s reached"), std::string::npos) << o.trace;
    std::string diag = read_file(dir.file("diag"));
    EXPECT_NE(diag.find("destination 127.0.0.1:" + std::to_string(sink.port()) + " stalled"), std::string::npos)
        << diag;
}

// A FIFO whose reader reads nothing holds only its own stream: the monitor
// writes it without blocking, so it still answers its agent while the FIFO
// is full, and the stall limit gives the FIFO up.
TEST_F(Ledger, FullFifoHoldsOnlyItsOwnStream)
{
    constexpr std::size_t bytes = 4 << 20;
    make_fifo(dir.file("fifo"));
    int reader = ::open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"emit", std::to_string(seed), std::to_string(bytes), "out"})
                                         .output(file_target(dir.file("fifo")))
                                         .output(file_target(dir.file("a")))
                                         .stall_limit(3),
                                     default_options())
                          .value();
    std::optional<Notification> n = monitor.read_notification(30s);
    ASSERT_TRUE(n);
    ASSERT_TRUE(wait_until([&] { return read_file(dir.file("a")).size() >= 65536; }, 30s));
    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ping(job_id, 2s)) << "the monitor is held by a full FIFO";
    c.reset();
    Outcome o = collect(monitor, 60s);
    ::close(reader);
    ASSERT_TRUE(o.wait_status) << "a full FIFO held the run";
    EXPECT_EQ(o.report.exit_code(), 0);
    EXPECT_TRUE(same_bytes(random_payload(seed, bytes), read_file(dir.file("a"))));
    std::optional<DestinationReport> fifo = destination(o.report, 1);
    ASSERT_TRUE(fifo) << read_file(exit_path());
    EXPECT_EQ(fifo->state, "stalled");
    EXPECT_EQ(fifo->bytes, 0) << "counted what the reader never read";
    EXPECT_GT(fifo->queued.value_or(0), 0);
}

// A destination exempt from the stall limit is waited for as without it.
TEST_F(Ledger, ExemptDestinationIsWaitedFor)
{
    TcpSink sink(TcpSink::Mode::read_nothing);
    Monitor monitor =
        Monitor::start(monitor_binary(),
                       job_command({"emit", std::to_string(seed), std::to_string(16 << 20), "out"})
                           .output(runwarden::agent::without_stall_limit(socket_target("127.0.0.1", sink.port())))
                           .output(file_target(dir.file("a")))
                           .stall_limit(1),
                       default_options())
            .value();
    ASSERT_TRUE(monitor.read_notification(30s));
    ASSERT_TRUE(wait_for_steady_size(dir.file("a"), 500ms, 30s)) << "the relay never stalled";
    EXPECT_FALSE(monitor.wait(2500ms)) << "an exempt destination was given up";
}

// A descendant that keeps the job's output open does not hold the report
// past the drain limit: the trace names it, and the ledger tells the cut.
TEST_F(Ledger, DaemonisingGrandchildIsCutAtTheDrainLimit)
{
    make_fifo(dir.file("hold"));
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"grandchild", dir.file("hold"), dir.file("grandchild.pid"), "emit",
                                                  std::to_string(seed), "1000", "out"})
                                         .output(file_target(dir.file("a")))
                                         .drain_limit(2),
                                     default_options())
                          .value();
    ASSERT_TRUE(monitor.read_notification(30s));
    auto status = monitor.wait(30s);
    auto ended = std::chrono::system_clock::now();
    ASSERT_TRUE(status) << "the grandchild held the report";
    EXPECT_TRUE(release_fifo(dir.file("hold"), 10s));
    ExitReport r = runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{});
    ASSERT_TRUE(r.number("JOB_END_TIME")) << read_file(exit_path());
    long long after_end = std::chrono::duration_cast<std::chrono::milliseconds>(ended.time_since_epoch()).count() -
                          *r.number("JOB_END_TIME");
    EXPECT_LT(after_end, 3000) << "the report came " << after_end << " ms after the job's end";
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.get("JOB_RELAY_CUT"), "drain_limit");
    std::optional<DestinationReport> file = destination(r, 1);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->state, "complete");
    EXPECT_EQ(file->bytes, 1000);
    std::string grandchild = read_file(dir.file("grandchild.pid"));
    std::string trace = read_file(trace_path());
    EXPECT_NE(trace.find("still held open by pid " + std::to_string(std::atol(grandchild.c_str()))), std::string::npos)
        << trace;
}

// A FIFO without a peer fails the set-up at once, naming the path and the
// cause, where the open would otherwise wait for ever: a destination without
// a reader at once, an input without a writer after the bounded wait.
TEST_F(Ledger, FifoWithoutPeerIsANamedError)
{
    make_fifo(dir.file("fifo"));
    struct Case {
        const char *name;
        JobCommand command;
        const char *error;
        const char *traced;
        Timeout within;
    } cases[] = {
        {"output", job_command({"exit", "0"}).output(file_target(dir.file("fifo"))), "ZOR_MON_STDOUT_OPEN_ERR",
         "it is a FIFO that no process has open for reading (ENXIO)", 1s},
        {"monitor-level error", job_command({"exit", "0"}).error(file_target(dir.file("fifo")), Opener::monitor),
         "ZOR_MON_STDERR_OPEN_ERR", "it is a FIFO that no process has open for reading (ENXIO)", 1s},
        {"input", job_command({"cat"}).input(file_target(dir.file("fifo"))), "ZOR_MON_STDIN_OPEN_ERR",
         "it is a FIFO that no process opened for writing within", 30s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Monitor monitor = Monitor::start(monitor_binary(), c.command, default_options()).value();
        ASSERT_TRUE(monitor.wait(c.within)) << "the open waited for the FIFO's peer";
        Outcome o = collect(monitor, 10s);
        EXPECT_EQ(o.exit_status(), 253);
        EXPECT_EQ(o.report.mon_error_name(), c.error);
        EXPECT_EQ(o.report.reason(), ENXIO);
        EXPECT_NE(o.trace.find("cannot open " + dir.file("fifo") + ": " + c.traced), std::string::npos) << o.trace;
    }
}

// A peer that reads 1,000,000 bytes and closes: the ledger counts what its
// kernel acknowledged (what it read, and at most its receive buffer more),
// not what the monitor's own kernel took, and states the send queue the
// close left.
TEST_F(Ledger, SinkClosingEarlyIsCountedByWhatItsPeerTook)
{
    constexpr std::size_t read_bytes = 1000000;
    constexpr std::size_t bytes = 48 << 20;
    TcpSink sink(TcpSink::Mode::close_early, read_bytes);
    int window = sink.set_receive_buffer(4096);
    Outcome o = run(job_command({"emit", std::to_string(seed), std::to_string(bytes), "out"})
                        .output(socket_target("127.0.0.1", sink.port()))
                        .diagnostic_file(dir.file("diag")));
    ASSERT_TRUE(o.wait_status) << "monitor hung";
    ASSERT_TRUE(sink.wait_done(10s));
    EXPECT_EQ(sink.data().size(), read_bytes);
    std::optional<DestinationReport> d = destination(o.report, 1);
    ASSERT_TRUE(d) << read_file(exit_path());
    EXPECT_EQ(d->state, "given_up");
    EXPECT_GE(d->bytes, static_cast<long long>(read_bytes));
    EXPECT_LE(d->bytes, static_cast<long long>(read_bytes) + window) << "counted what the peer never took";
    ASSERT_TRUE(d->queued);
    EXPECT_GE(*d->queued, 0);
    EXPECT_EQ(d->stream_bytes, static_cast<long long>(bytes));
    // The diagnostic file's count agrees with the ledger's.
    std::string diag = read_file(dir.file("diag"));
    std::size_t at = diag.find(": ");
    ASSERT_NE(at, std::string::npos) << diag;
    EXPECT_EQ(std::atoll(diag.c_str() + at + 2), static_cast<long long>(bytes) - d->bytes) << diag;
}

// A peer that takes the job's output slowly, after the job has ended, is
// waited for while its queue drains: the ledger counts every byte it took,
// and the run is complete.
TEST_F(Ledger, SlowPeerIsWaitedForAndCountedWhole)
{
    constexpr std::size_t bytes = 2 << 20;
    TcpSink sink(TcpSink::Mode::read_slowly);
    sink.set_receive_buffer(16384);
    Outcome o = run(job_command({"emit", std::to_string(seed), std::to_string(bytes), "out"})
                        .output(socket_target("127.0.0.1", sink.port())));
    ASSERT_TRUE(o.wait_status) << "monitor hung";
    ASSERT_TRUE(sink.wait_done(30s));
    EXPECT_TRUE(same_bytes(random_payload(seed, bytes), sink.data()));
    std::optional<DestinationReport> d = destination(o.report, 1);
    ASSERT_TRUE(d) << read_file(exit_path());
    EXPECT_EQ(d->state, "complete");
    EXPECT_EQ(d->bytes, static_cast<long long>(bytes));
    EXPECT_EQ(d->queued, 0);
}

// A zero byte in a command-stream argument would cut it short: the command
// is refused as any other malformed one, naming the argument.
TEST_F(Ledger, ZeroByteInAnArgumentIsRefused)
{
    struct Case {
        const char *option;
        std::string value;
        std::string shown;
    } cases[] = {
        {"-o", "file," + dir.file("a") + std::string(1, '\0') + "b", "file," + dir.file("a")},
        {"-f", std::string("/bin/echo") + '\0' + "junk", "/bin/echo"},
        {"-A", std::string("x") + '\0' + "y", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        std::string stream = "runwarden\n-l\n" + std::string(launcher_binary()) + "\n-m\n" + exit_path() + "\n-r\n" +
                             c.option + "\n" + c.value + "\n\n";
        StartOptions options = default_options();
        Monitor monitor = Monitor::start_raw(monitor_binary(), {}, stream, options).value();
        auto status = monitor.wait(30s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 254) << *status;
        std::string said = read_file(dir.file("monitor.stderr"));
        EXPECT_NE(said.find("argument 7 holds a zero byte after '" + c.shown + "'"), std::string::npos) << said;
        EXPECT_FALSE(file_exists(dir.file("a")));
    }
}

}  // namespace
}  // namespace e2e
