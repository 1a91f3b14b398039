// The job's standard streams as the monitor wires them: every combination
// of redirections checked byte for byte with several MiB of random data,
// destinations that fail while the job runs, and the set-up failures.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "../fixtures/lines.h"
#include "e2e_support.h"

namespace e2e {
namespace {

using runwarden::agent::file_target;
using runwarden::agent::socket_target;

constexpr std::size_t stream_bytes = 3 << 20;  // per stream of "emit ... both"
constexpr std::size_t input_bytes = 5 << 20;
constexpr std::uint64_t seed = 42;

// What a destination must hold at the end of the run.
enum class Content {
    out,    // the job's stdout exactly
    err,    // the job's stderr exactly
    both,   // both streams, interleaved in any order
    input,  // the input payload (the job is "cat")
};

::testing::AssertionResult holds(Content content, const std::string &data, const std::string &input)
{
    switch (content) {
    case Content::out:
        return same_bytes(both_stdout_payload(seed, stream_bytes), data);
    case Content::err:
        return same_bytes(both_stderr_payload(seed, stream_bytes), data);
    case Content::input:
        return same_bytes(input, data);
    case Content::both: {
        // The job's stdout bytes are below 0x80 and its stderr bytes from
        // 0x80 up, so each stream can be taken back out of the mixture.
        std::string out, err;
        for (char c : data)
            (static_cast<unsigned char>(c) < 0x80 ? out : err) += c;
        ::testing::AssertionResult r = same_bytes(both_stdout_payload(seed, stream_bytes), out);
        if (!r)
            return r << " (stdout part)";
        r = same_bytes(both_stderr_payload(seed, stream_bytes), err);
        return r ? r : r << " (stderr part)";
    }
    }
    return ::testing::AssertionFailure() << "unknown content";
}

// One redirection of a wiring: option letter, who opens it, and its target
// ("sink" and "source" are the test's loopback peers, other names files in
// the temporary directory).
struct Redirection {
    char option;  // 'i', 'o', 'e' or 'b'
    Opener by;
    std::string target;
    std::optional<Content> expect;  // for output redirections
};

struct Wiring {
    const char *name;
    std::vector<Redirection> redirections;
    bool job_reads_input;  // "cat" instead of "emit"
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const Wiring &w, std::ostream *os)
{
    *os << w.name;
}

constexpr Opener user = Opener::user;
constexpr Opener mon = Opener::monitor;

const Wiring wirings[] = {
    {"one user-level combined file (direct)", {{'b', user, "a", Content::both}}, false},
    {"one monitor-level combined file (direct)", {{'b', mon, "a", Content::both}}, false},
    {"one combined socket (direct)", {{'b', user, "sink", Content::both}}, false},
    {"two combined", {{'b', user, "a", Content::both}, {'b', mon, "b", Content::both}}, false},
    {"output only", {{'o', user, "a", Content::out}}, false},
    {"output and error", {{'o', user, "a", Content::out}, {'e', user, "b", Content::err}}, false},
    {"monitor-level output and error", {{'o', mon, "a", Content::out}, {'e', mon, "b", Content::err}}, false},
    {"combined plus output", {{'b', user, "a", Content::both}, {'o', user, "b", Content::out}}, false},
    {"combined plus error to a socket", {{'b', mon, "a", Content::both}, {'e', user, "sink", Content::err}}, false},
    {"output file plus output socket", {{'o', user, "a", Content::out}, {'o', user, "sink", Content::out}}, false},
    {"input from a file", {{'i', user, "in", std::nullopt}, {'o', user, "a", Content::input}}, true},
    {"input from a file, output combined", {{'i', user, "in", std::nullopt}, {'b', user, "a", Content::input}}, true},
    {"input from a socket while writing output",
     {{'i', user, "source", std::nullopt}, {'o', user, "a", Content::input}, {'e', user, "b", std::nullopt}},
     true},
    {"two inputs, only the first used",
     {{'i', user, "in", std::nullopt}, {'i', user, "other", std::nullopt}, {'o', user, "a", Content::input}},
     true},
};

class Wirings : public E2eTest, public ::testing::WithParamInterface<Wiring> {};

TEST_P(Wirings, EveryDestinationGetsItsBytes)
{
    const Wiring &w = GetParam();
    std::string input = random_payload(seed + 100, input_bytes);
    ASSERT_TRUE(write_file(dir.file("in"), input));
    ASSERT_TRUE(write_file(dir.file("other"), random_payload(seed + 200, 1000)));
    std::unique_ptr<TcpSink> sink;
    std::unique_ptr<TcpSource> source;
    JobCommand command =
        job_command(w.job_reads_input
                        ? std::vector<std::string>{"cat"}
                        : std::vector<std::string>{"emit", std::to_string(seed), std::to_string(stream_bytes), "both"});
    for (const Redirection &r : w.redirections) {
        std::string target;
        if (r.target == "sink") {
            sink = std::make_unique<TcpSink>();
            target = socket_target("127.0.0.1", sink->port());
        } else if (r.target == "source") {
            source = std::make_unique<TcpSource>(input);
            target = socket_target("127.0.0.1", source->port());
        } else {
            target = file_target(dir.file(r.target));
        }
        switch (r.option) {
        case 'i':
            command.input(target);
            break;
        case 'o':
            command.output(target, r.by);
            break;
        case 'e':
            command.error(target, r.by);
            break;
        default:
            command.combined(target, r.by);
            break;
        }
    }
    Outcome o = run(command);
    ASSERT_TRUE(o.wait_status) << "monitor hung";
    EXPECT_EQ(o.exit_status(), 0) << o.trace;
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.exit_code(), 0);
    EXPECT_EQ(o.stdout_rest, "") << "job output leaked onto the monitor's stdout";
    for (const Redirection &r : w.redirections) {
        if (!r.expect)
            continue;
        SCOPED_TRACE("destination " + r.target);
        std::string data;
        if (r.target == "sink") {
            ASSERT_TRUE(sink->wait_done(30s)) << "socket destination not closed by the monitor";
            data = sink->data();
        } else {
            data = read_file(dir.file(r.target));
        }
        EXPECT_TRUE(holds(*r.expect, data, input));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Wirings, ::testing::ValuesIn(wirings),
                         [](const ::testing::TestParamInfo<Wiring> &param_info) {
                             std::string name;
                             for (const char *c = param_info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// ---------------------------------------------------------------- single cases

class Wiring1 : public E2eTest {};

// Without redirections the job writes to the monitor's own stdout and
// stderr; the job is held until the agent has read the notification, so its
// bytes follow the two lines.
TEST_F(Wiring1, JobKeepsTheMonitorsOutput)
{
    make_fifo(dir.file("hold"));
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"block", dir.file("hold"), "emit", std::to_string(seed),
                                                  std::to_string(stream_bytes), "both"}),
                                     default_options())
                          .value();
    ASSERT_TRUE(monitor.read_notification(30s));
    ASSERT_TRUE(release_fifo(dir.file("hold"), 30s));
    bool complete = false;
    std::string out = monitor.read_rest_of_stdout(60s, &complete);
    EXPECT_TRUE(complete);
    ASSERT_TRUE(monitor.wait(60s));
    EXPECT_TRUE(same_bytes(both_stdout_payload(seed, stream_bytes), out));
    EXPECT_TRUE(same_bytes(both_stderr_payload(seed, stream_bytes), read_file(dir.file("monitor.stderr"))));
    EXPECT_EQ(runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{}).exit_code(), 0);
}

// Output files are appended to, never truncated, and created 0600 less the
// umask.
TEST_F(Wiring1, OutputFilesAppendAndHonourTheUmask)
{
    const std::string old = "old line\n";
    ASSERT_TRUE(write_file(dir.file("existing"), old, 0640));
    mode_t saved = ::umask(0244);
    Outcome o = run(job_command({"emit", std::to_string(seed), "100000", "out"})
                        .output(file_target(dir.file("existing")))
                        .output(file_target(dir.file("new")), Opener::monitor));
    ::umask(saved);
    ASSERT_EQ(o.exit_status(), 0) << o.trace;
    EXPECT_TRUE(same_bytes(old + random_payload(seed, 100000), read_file(dir.file("existing"))));
    EXPECT_TRUE(same_bytes(random_payload(seed, 100000), read_file(dir.file("new"))));
    EXPECT_EQ(file_mode(dir.file("existing")), 0640);
    EXPECT_EQ(file_mode(dir.file("new")), 0400);
}

// The run waits for every holder of the job's output, a grandchild too.
TEST_F(Wiring1, GrandchildHoldingOutputKeepsTheRunGoing)
{
    make_fifo(dir.file("grandchild"));
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"grandchild", dir.file("grandchild"), dir.file("grandchild.pid"),
                                                  "emit", std::to_string(seed), "200000", "out"})
                                         .output(file_target(dir.file("a"))),
                                     default_options())
                          .value();
    ASSERT_TRUE(monitor.read_notification(30s));
    ASSERT_TRUE(wait_until([&] { return read_file(dir.file("a")).size() >= 200000; }, 30s));
    // The job has written everything and exited; its grandchild still holds
    // the output pipe, so the monitor is still relaying.
    ASSERT_FALSE(monitor.wait(300ms)) << "run ended while the grandchild held the job's output";
    ASSERT_TRUE(release_fifo(dir.file("grandchild"), 30s));
    ASSERT_TRUE(monitor.wait(30s)) << "run did not end after the grandchild was released";
    EXPECT_EQ(WEXITSTATUS(*monitor.wait(0ms)), 0);
    EXPECT_TRUE(same_bytes(random_payload(seed, 200000), read_file(dir.file("a"))));
    EXPECT_EQ(runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{}).exit_code(), 0);
}

// A socket destination that goes away is given up; the file destination of
// the same stream gets everything and the report is intact.
TEST_F(Wiring1, SinkClosingEarlyIsGivenUp)
{
    // More than loopback's socket buffers can take (4 MiB to send, up to
    // 32 MiB to receive here): otherwise the kernel may accept the whole
    // stream before the sink closes, and nothing is lost to give up.
    constexpr std::size_t bytes = 48 << 20;
    TcpSink sink(TcpSink::Mode::close_early, 64 * 1024);
    Outcome o = run(job_command({"emit", std::to_string(seed), std::to_string(bytes), "out"})
                        .output(socket_target("127.0.0.1", sink.port()))
                        .output(file_target(dir.file("a")))
                        .diagnostic_file(dir.file("diag")));
    ASSERT_TRUE(o.wait_status) << "monitor hung";
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.exit_code(), 0);
    std::string full = random_payload(seed, bytes);
    EXPECT_TRUE(same_bytes(full, read_file(dir.file("a"))));
    std::string got = sink.data();
    EXPECT_EQ(full.compare(0, got.size(), got), 0) << "socket got bytes that are not a prefix of the output";
    // The diagnostic file names the lost destination and what it missed.
    std::string diag = read_file(dir.file("diag"));
    std::string head = "destination 127.0.0.1:" + std::to_string(sink.port()) + " was given up after ";
    ASSERT_EQ(diag.compare(0, head.size(), head), 0) << diag;
    long long missed = std::atoll(diag.substr(diag.find(": ") + 2).c_str());
    EXPECT_GE(missed, 1);
    EXPECT_LE(missed, static_cast<long long>(bytes - got.size())) << diag;
    // The report says the same: the socket given up with its errno and
    // what it got, the file complete.
    std::optional<std::string> lost = o.report.get("JOB_DESTINATION_1");
    ASSERT_TRUE(lost) << read_file(exit_path());
    std::string lost_head = "output,csock," + std::to_string(bytes - missed) + ",given_up,";
    EXPECT_EQ(lost->compare(0, lost_head.size(), lost_head), 0) << *lost;
    std::string lost_tail = ",127.0.0.1:" + std::to_string(sink.port());
    std::string errno_text = lost->substr(lost_head.size(), lost->size() - lost_head.size() - lost_tail.size());
    EXPECT_TRUE(errno_text == std::to_string(EPIPE) || errno_text == std::to_string(ECONNRESET)) << *lost;
    EXPECT_EQ(o.report.get("JOB_DESTINATION_2"),
              "output,file," + std::to_string(bytes) + ",complete,0," + dir.file("a"));
}

// A destination that reads nothing stalls the output, but a cancel is still
// served and the run reported once the drain limit has passed. The healthy
// file's ledger is what the file holds, and neither destination is complete:
// the job's pipe still held output when the drain gave up.
TEST_F(Wiring1, StalledSinkDoesNotBlockACancel)
{
    TcpSink sink(TcpSink::Mode::read_nothing);
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"emit", std::to_string(seed), std::to_string(64 << 20), "out"})
                                         .output(socket_target("127.0.0.1", sink.port()))
                                         .output(file_target(dir.file("a"))),
                                     default_options())
                          .value();
    std::optional<Notification> n = monitor.read_notification(30s);
    ASSERT_TRUE(n);
    ASSERT_TRUE(wait_until([&] { return sink.accepted(); }, 30s));
    // Wait for the relay to stall: the file copy stops growing.
    ASSERT_TRUE(wait_for_steady_size(dir.file("a"), 500ms, 30s)) << "the relay never stalled";
    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ping(job_id, 10s)) << "monitor unresponsive while a destination stalls";
    ASSERT_TRUE(c->cancel());
    ASSERT_TRUE(monitor.wait(30s)) << "cancelled run did not end with a stalled destination";
    ExitReport r = runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{});
    EXPECT_EQ(r.status(), "canceled");
    EXPECT_EQ(r.get("JOB_RELAY_CUT"), "cancel");
    std::vector<runwarden::agent::DestinationReport> d = r.destinations();
    ASSERT_EQ(d.size(), 2u) << read_file(exit_path());
    EXPECT_NE(d[0].state, "complete");
    std::string got = read_file(dir.file("a"));
    EXPECT_EQ(d[1].bytes, static_cast<long long>(got.size()));
    EXPECT_TRUE(same_bytes(random_payload(seed, got.size()), got));
    EXPECT_EQ(d[1].state, "undelivered");
    ASSERT_TRUE(d[1].stream_bytes);
    EXPECT_GT(*d[1].stream_bytes, d[1].bytes);
}

// Each write of the job of up to the pipe's atomic size reaches a combined
// destination whole, also beside separate destinations, where the two
// streams come through two buffers: no line of one stream is cut by bytes of
// the other, for a file and for a socket.
TEST_F(Wiring1, CombinedBesideSeparateKeepsEveryWriteWhole)
{
    constexpr long lines = 100000;
    const char *fixture = FIXTURE_LINES;
    for (bool to_socket : {false, true}) {
        SCOPED_TRACE(to_socket ? "combined socket" : "combined file");
        remove_tree(dir.file("both"));
        remove_tree(dir.file("out"));
        std::unique_ptr<TcpSink> sink;
        JobCommand command = job_command({std::to_string(lines)});
        command.executable(fixture).output(file_target(dir.file("out")));
        if (to_socket) {
            sink = std::make_unique<TcpSink>();
            command.combined(socket_target("127.0.0.1", sink->port()));
        } else {
            command.combined(file_target(dir.file("both")), Opener::monitor);
        }
        Outcome o = run(command);
        ASSERT_TRUE(o.wait_status) << "monitor hung";
        ASSERT_EQ(o.exit_status(), 0) << o.trace;
        ASSERT_EQ(o.report.exit_code(), 0);
        std::string both;
        if (to_socket) {
            ASSERT_TRUE(sink->wait_done(30s));
            both = sink->data();
        } else {
            both = read_file(dir.file("both"));
        }
        long next[2] = {0, 0};
        long broken = 0;
        std::string first_broken;
        std::size_t at = 0;
        while (at < both.size()) {
            std::size_t end = both.find('\n', at);
            std::string line = both.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            at = end == std::string::npos ? both.size() : end + 1;
            int stream = line[0] == 'e' ? 1 : 0;
            if (line == fixture_line(stream ? 'e' : 'o', next[stream])) {
                ++next[stream];
                continue;
            }
            if (broken++ == 0)
                first_broken = line.substr(0, 80);
        }
        EXPECT_EQ(broken, 0) << "lines cut by the other stream, the first: " << first_broken;
        EXPECT_EQ(next[0], lines);
        EXPECT_EQ(next[1], lines);
        std::string out;
        for (long n = 0; n < lines; ++n)
            out += fixture_line('o', n);
        EXPECT_TRUE(same_bytes(out, read_file(dir.file("out"))));
    }
}

// ---------------------------------------------------------------- set-up failures

class WiringSetup : public E2eTest {};

TEST_F(WiringSetup, UnopenableTargets)
{
    int closed_port = unused_port();
    ASSERT_GT(closed_port, 0);
    const std::string missing = dir.file("missing/file");
    const std::string nowhere = socket_target("127.0.0.1", closed_port);
    struct Case {
        const char *name;
        std::function<void(JobCommand &)> add;
        const char *error;
    } cases[] = {
        {"output file", [&](JobCommand &c) { c.output(file_target(missing)); }, "ZOR_MON_STDOUT_OPEN_ERR"},
        {"monitor-level output file", [&](JobCommand &c) { c.output(file_target(missing), Opener::monitor); },
         "ZOR_MON_STDOUT_OPEN_ERR"},
        {"error file", [&](JobCommand &c) { c.error(file_target(missing)); }, "ZOR_MON_STDERR_OPEN_ERR"},
        {"direct combined file", [&](JobCommand &c) { c.combined(file_target(missing)); }, "ZOR_MON_STDOUT_OPEN_ERR"},
        {"input file", [&](JobCommand &c) { c.input(file_target(missing)); }, "ZOR_MON_STDIN_OPEN_ERR"},
        {"output socket nobody listens on", [&](JobCommand &c) { c.output(nowhere); }, "ZOR_MON_STDOUT_OPEN_ERR"},
        {"input socket nobody listens on", [&](JobCommand &c) { c.input(nowhere); }, "ZOR_MON_STDIN_OPEN_ERR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JobCommand command = job_command({"probe", dir.file("probe")});
        c.add(command);
        Outcome o = run(command);
        EXPECT_EQ(o.exit_status(), 253) << o.trace;
        EXPECT_FALSE(o.notification);
        EXPECT_FALSE(o.report.job_run());
        EXPECT_EQ(o.report.mon_error_name(), c.error);
        EXPECT_TRUE(o.report.reason().has_value()) << "no system error reported";
        EXPECT_FALSE(file_exists(dir.file("probe"))) << "job ran";
    }
}

// ---------------------------------------------------------------- namespace

class WiringAsUser : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (IsSkipped())
            return;
        prepare_for_fixture_users();
    }

    std::optional<Outcome> run_in_namespace(const JobCommand &command, const NamespaceSetup &setup)
    {
        std::optional<Monitor> monitor = start_in_namespace(setup, command, default_options(), &skip_reason);
        if (!monitor)
            return std::nullopt;
        return collect(*monitor);
    }

    std::string skip_reason;
};

// A file only root may write: the monitor opens it with its own rights
// before becoming the job user; the job user cannot.
TEST_F(WiringAsUser, MonitorLevelVersusUserLevel)
{
    ASSERT_EQ(::mkdir(dir.file("root-only").c_str(), 0700), 0);
    const std::string target = dir.file("root-only/out");
    for (Opener by : {Opener::monitor, Opener::user}) {
        SCOPED_TRACE(by == Opener::monitor ? "monitor level" : "user level");
        remove_tree(exit_path());
        std::optional<Outcome> o = run_in_namespace(
            job_command({"emit", std::to_string(seed), "100000", "out"}).user("e2ejob").output(file_target(target), by),
            NamespaceSetup{});
        if (!o)
            GTEST_SKIP() << skip_reason;
        if (by == Opener::monitor) {
            EXPECT_EQ(o->exit_status(), 0) << o->trace;
            EXPECT_EQ(o->report.exit_code(), 0);
            EXPECT_TRUE(same_bytes(random_payload(seed, 100000), read_file(target)));
        } else {
            EXPECT_EQ(o->exit_status(), 253) << o->trace;
            EXPECT_EQ(o->report.mon_error_name(), "ZOR_MON_STDOUT_OPEN_ERR");
            EXPECT_EQ(o->report.reason(), EACCES);
        }
    }
}

// One destination runs out of space: it is given up, the other destination
// of the same stream gets everything, and the job's exit code is reported.
TEST_F(WiringAsUser, FullFilesystemDestinationIsGivenUp)
{
    ASSERT_EQ(::mkdir(dir.file("small").c_str(), 0777), 0);
    NamespaceSetup setup;
    setup.tmpfs_dir = dir.file("small");
    std::optional<Outcome> o =
        run_in_namespace(job_command({"emit", std::to_string(seed), std::to_string(stream_bytes), "out"})
                             .output(file_target(dir.file("small/out")))
                             .output(file_target(dir.file("big")))
                             .diagnostic_file(dir.file("diag")),
                         setup);
    if (!o)
        GTEST_SKIP() << skip_reason;
    ASSERT_TRUE(o->wait_status) << "monitor hung";
    EXPECT_EQ(o->exit_status(), 0) << o->trace;
    EXPECT_EQ(o->report.status(), "ok");
    EXPECT_EQ(o->report.exit_code(), 0);
    EXPECT_TRUE(same_bytes(random_payload(seed, stream_bytes), read_file(dir.file("big"))));
    EXPECT_NE(o->trace.find("giving up on this operation"), std::string::npos) << o->trace;
    // The diagnostic file says what did not fit into the 1 MiB file system
    // (the file itself is in the monitor's mount namespace only).
    std::string diag = read_file(dir.file("diag"));
    std::string head = "destination " + dir.file("small/out") + " was given up after 11 failed writes: ";
    ASSERT_EQ(diag.compare(0, head.size(), head), 0) << diag;
    long long missed = std::atoll(diag.c_str() + head.size());
    EXPECT_GE(missed, static_cast<long long>(stream_bytes - (1 << 20))) << diag;
    EXPECT_LT(missed, static_cast<long long>(stream_bytes)) << diag;
}

}  // namespace
}  // namespace e2e
