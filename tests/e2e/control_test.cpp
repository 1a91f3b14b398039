// The control channel, through the agent library, while a job is held
// running on a FIFO: notification, authentication, command framing,
// cancel, and a monitor that stays responsive and small under abuse, also
// from other local users.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "e2e_support.h"

namespace e2e {
namespace {

// Resident memory figures of a process from /proc, in KiB; -1 if unknown.
long memory_kib(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine keeps freed memory resident.
constexpr long memory_growth_limit_kib = 256 * 1024;
#else
constexpr long memory_growth_limit_kib = 16 * 1024;
#endif

// The monitor's peak resident memory has not grown far beyond `rss_before`.
void expect_memory_bounded(pid_t pid, long rss_before)
{
    long hwm = memory_kib(pid, "VmHWM");
    if (rss_before <= 0 || hwm <= 0) {
        ADD_FAILURE() << "no memory figures in /proc/" << pid << "/status";
        return;
    }
    EXPECT_LT(hwm - rss_before, memory_growth_limit_kib) << "monitor grew by " << hwm - rss_before << " KiB";
}

class Control : public E2eTest {
protected:
    void TearDown() override
    {
        if (monitor && monitor->running())
            release_fifo(fifo(), 2s);
        monitor.reset();
        E2eTest::TearDown();
    }

    std::string fifo() const { return dir.file("hold"); }

    // A job that runs until the test releases it.
    JobCommand held_job(std::vector<std::string> before = {})
    {
        if (!file_exists(fifo()))
            make_fifo(fifo());
        before.push_back("block");
        before.push_back(fifo());
        return job_command(before);
    }

    // Starts the monitor and reads its notification.
    void start(const JobCommand &command, StartOptions options)
    {
        monitor.emplace(Monitor::start(monitor_binary(), command, options).value());
        std::optional<Notification> n = monitor->read_notification(30s);
        ASSERT_TRUE(n) << "no notification; trace:\n" << read_file(trace_path());
        note = *n;
    }
    void start(const JobCommand &command) { start(command, default_options()); }

    ControlConnection connect()
    {
        std::optional<ControlConnection> c = ControlConnection::connect(note.address, note.port, 10s);
        if (!c)
            throw std::runtime_error("cannot connect to the control socket");
        return std::move(*c);
    }

    // A connection that has pinged successfully.
    ControlConnection authenticated()
    {
        ControlConnection c = connect();
        EXPECT_TRUE(c.ping(job_id, 10s));
        return c;
    }

    // Releases the job and collects the run.
    Outcome finish()
    {
        EXPECT_TRUE(release_fifo(fifo(), 30s));
        Outcome o = collect(*monitor);
        EXPECT_TRUE(o.wait_status) << "monitor did not end";
        return o;
    }

    // Nothing more arrives on the connection within a short while and it
    // stays open: the monitor accepted what was sent.
    static void expect_still_open(ControlConnection &c, const std::string &id)
    {
        EXPECT_TRUE(c.ping(id, 10s)) << "connection closed or ping unanswered";
    }

    std::optional<Monitor> monitor;
    Notification note;
};

TEST_F(Control, NotificationNamesAReachableLoopbackPort)
{
    start(held_job());
    EXPECT_GT(note.port, 0);
    EXPECT_LT(note.port, 65536);
    EXPECT_TRUE(note.address == "127.0.0.1" || note.address == "::1") << note.address;
    ControlConnection c = authenticated();
    Outcome o = finish();
    EXPECT_EQ(o.stdout_rest, "") << "stdout must hold the two lines only";
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.exit_code(), 0);
}

TEST_F(Control, PortFromTheRequestedRange)
{
    int port = unused_port();
    ASSERT_GT(port, 0);
    start(held_job().port_range(port, port));
    EXPECT_EQ(note.port, port);
    ControlConnection c = authenticated();
}

TEST_F(Control, UnauthenticatedCommandsAreRefused)
{
    start(held_job());
    for (const char *command :
         {"ZOR_MON_NOP\n", "ZOR_MON_CANCEL_JOB\n", "ZOR_MON_STATUS\n", "\n", "HELLO\n", "ZOR_MON_NOP\r\n"}) {
        SCOPED_TRACE(command);
        ControlConnection c = connect();
        ASSERT_TRUE(c.send(command));
        ControlConnection::Received got = c.receive(1, 10s);
        EXPECT_TRUE(got.closed) << "monitor kept an unauthenticated connection";
        EXPECT_EQ(got.data, "") << "an unauthenticated peer was answered";
    }
    // The refused cancel did not reach the job.
    EXPECT_TRUE(monitor->running());
    Outcome o = finish();
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.exit_code(), 0);
}

TEST_F(Control, ValidPingIsAnsweredAndKeepsTheConnection)
{
    start(held_job());
    ControlConnection c = connect();
    ASSERT_TRUE(c.send("ZOR_MON_PING" + job_id + "\n"));
    ControlConnection::Received reply = c.receive(job_id.size() + 1, 10s);
    EXPECT_EQ(reply.data, job_id + "\n");
    EXPECT_FALSE(reply.closed);
    EXPECT_TRUE(c.keep_alive());
    EXPECT_TRUE(c.send("ZOR_MON_NOP with more after the prefix\n"));
    expect_still_open(c, job_id);
}

TEST_F(Control, BadPingsAndCommandsCloseTheConnection)
{
    start(held_job());
    const std::string id = job_id;
    struct Case {
        const char *name;
        bool authenticate_first;
        std::string bytes;
    } cases[] = {
        {"identifier without its last byte", false, "ZOR_MON_PING" + id.substr(0, id.size() - 1) + "\n"},
        {"identifier with one byte more", false, "ZOR_MON_PING" + id + "x\n"},
        {"nothing after the prefix", false, "ZOR_MON_PING\n"},
        {"another identifier", false, "ZOR_MON_PINGsomething-else\n"},
        {"same length, first byte differs", false, "ZOR_MON_PINGX" + id.substr(1) + "\n"},
        {"carriage return before the newline", false, "ZOR_MON_PING" + id + "\r\n"},
        {"NUL byte and more after the identifier", false, "ZOR_MON_PING" + id + std::string("\0junk\n", 6)},
        {"lower-case prefix", false, "zor_mon_ping" + id + "\n"},
        {"wrong ping after a valid one", true, "ZOR_MON_PINGnope\n"},
        {"empty line after authentication", true, "\n"},
        {"unknown command after authentication", true, "ZOR_MON_SHUTDOWN\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ControlConnection conn = c.authenticate_first ? authenticated() : connect();
        ASSERT_TRUE(conn.send(c.bytes));
        ControlConnection::Received r = conn.receive(1, 10s);
        EXPECT_TRUE(r.closed) << "connection kept";
        EXPECT_EQ(r.data, "") << "nothing is sent before closing";
    }
    EXPECT_TRUE(monitor->running());
    ControlConnection good = authenticated();
}

TEST_F(Control, CommandFraming)
{
    start(held_job());
    {
        SCOPED_TRACE("ping and keep-alive in one piece");
        ControlConnection c = connect();
        ASSERT_TRUE(c.send("ZOR_MON_PING" + job_id + "\nZOR_MON_NOP\n"));
        EXPECT_EQ(c.receive(job_id.size() + 1, 10s).data, job_id + "\n");
        expect_still_open(c, job_id);
    }
    {
        SCOPED_TRACE("two pings in one piece, answered in order");
        ControlConnection c = connect();
        ASSERT_TRUE(c.send("ZOR_MON_PING" + job_id + "\nZOR_MON_PING" + job_id + "\n"));
        EXPECT_EQ(c.receive(2 * (job_id.size() + 1), 10s).data, job_id + "\n" + job_id + "\n");
    }
    {
        SCOPED_TRACE("ping split inside its prefix");
        ControlConnection c = connect();
        ASSERT_TRUE(c.send("ZOR_MON_PI"));
        ControlConnection::Received early = c.receive(1, 300ms);
        EXPECT_EQ(early.data, "");
        EXPECT_FALSE(early.closed);
        ASSERT_TRUE(c.send("NG" + job_id + "\n"));
        EXPECT_EQ(c.receive(job_id.size() + 1, 10s).data, job_id + "\n");
    }
    {
        SCOPED_TRACE("keep-alive with a carriage return");
        ControlConnection c = authenticated();
        ASSERT_TRUE(c.send("ZOR_MON_NOP\r\n"));
        expect_still_open(c, job_id);
    }
}

TEST_F(Control, ConnectionsAuthenticateSeparately)
{
    start(held_job());
    ControlConnection first = authenticated();
    ControlConnection second = connect();
    ASSERT_TRUE(second.cancel());
    EXPECT_TRUE(second.wait_closed(10s)) << "second connection used the first one's authentication";
    EXPECT_TRUE(monitor->running());
    expect_still_open(first, job_id);
    ControlConnection third = authenticated();
    expect_still_open(first, job_id);
}

// A cancel kills the job's whole process group, a grandchild included, and
// the run ends with a cancelled report.
TEST_F(Control, CancelEndsTheProcessGroup)
{
    make_fifo(dir.file("grandchild"));
    start(held_job({"grandchild", dir.file("grandchild"), dir.file("grandchild.pid")}));
    ASSERT_TRUE(wait_until([&] { return !read_file(dir.file("grandchild.pid")).empty(); }, 30s));
    pid_t grandchild = static_cast<pid_t>(std::stol(read_file(dir.file("grandchild.pid"))));
    ControlConnection c = authenticated();
    ASSERT_TRUE(c.cancel());
    Outcome o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status) << "monitor did not end after the cancel";
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_TRUE(o.report.job_run());
    EXPECT_EQ(o.report.status(), "canceled");
    EXPECT_FALSE(o.report.has("JOB_ABEND"));
    EXPECT_FALSE(o.report.has("JOB_EXIT_CODE"));
    EXPECT_TRUE(o.report.has("JOB_ELAPSED_TIME"));
    EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 10s)) << "grandchild survived the cancel";
    if (!process_gone(grandchild))
        ::kill(grandchild, SIGKILL);
}

TEST_F(Control, ManyConnectionsLeaveJobAndAgentUnaffected)
{
    start(held_job());
    ControlConnection agent = authenticated();
    long rss_before = memory_kib(monitor->pid(), "VmRSS");
    {
        std::vector<ControlConnection> held;
        for (int i = 0; i < 200; ++i) {
            held.push_back(connect());
            if (i % 3 == 1)
                EXPECT_TRUE(held.back().ping(job_id, 10s));
            else if (i % 3 == 2)
                held.back().send("ZOR_MON_PIN");
        }
        expect_still_open(agent, job_id);
    }
    for (int i = 0; i < 200; ++i) {
        ControlConnection c = connect();
        if (i % 2)
            c.send("ZOR_MON_PING" + job_id + "\nZOR_MON_NO");
    }
    expect_still_open(agent, job_id);
    expect_memory_bounded(monitor->pid(), rss_before);
    Outcome o = finish();
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.exit_code(), 0);
}

// A command that never ends is cut off; the monitor stays small and keeps
// serving other connections.
TEST_F(Control, EndlessCommandIsCutOff)
{
    start(held_job());
    long rss_before = memory_kib(monitor->pid(), "VmRSS");
    for (bool authenticate : {false, true}) {
        SCOPED_TRACE(authenticate ? "authenticated" : "unauthenticated");
        ControlConnection c = authenticate ? authenticated() : connect();
        std::string megabyte(1 << 20, 'A');
        c.send(megabyte, 10s);  // may fail once the monitor has closed
        EXPECT_TRUE(c.wait_closed(10s)) << "monitor kept reading a command without newline";
    }
    ControlConnection other = authenticated();
    expect_memory_bounded(monitor->pid(), rss_before);
}

// The longest valid ping is allowed even when it is beyond the usual limit.
TEST_F(Control, LongIdentifier)
{
    std::string long_id(6000, 'k');
    long_id += "-end";
    start(held_job().job_id(long_id));
    ControlConnection c = connect();
    EXPECT_TRUE(c.ping(long_id, 10s));
    ControlConnection too_long = connect();
    too_long.send("ZOR_MON_PING" + long_id + std::string(70000, 'x'), 10s);
    EXPECT_TRUE(too_long.wait_closed(10s));
    expect_still_open(c, long_id);
}

// Pings sent in one piece get every reply, in order, even when the replies
// do not fit the connection's buffer at once; the connection stays open.
TEST_F(Control, PingBurstGetsEveryReply)
{
    const std::string id = "0123456789abcdef0123456789abcdef";
    start(held_job().job_id(id));
    for (int count : {32, 200}) {
        SCOPED_TRACE(count);
        ControlConnection c = connect();
        std::string pings;
        for (int i = 0; i < count; ++i)
            pings += "ZOR_MON_PING" + id + "\n";
        ASSERT_TRUE(c.send(pings + "ZOR_MON_NOP\n", 10s));
        std::string expected;
        for (int i = 0; i < count; ++i)
            expected += id + "\n";
        ControlConnection::Received r = c.receive(expected.size(), 10s);
        EXPECT_FALSE(r.closed);
        EXPECT_TRUE(r.data == expected) << r.data.size() << " of " << expected.size() << " bytes of replies";
        expect_still_open(c, id);
    }
}

// A client that pings without reading is no longer read: the monitor stays
// small, serves the others, and keeps the connection, whose replies flow
// again once it reads.
TEST_F(Control, PingFloodWithoutReading)
{
    start(held_job());
    long rss_before = memory_kib(monitor->pid(), "VmRSS");
    ControlConnection flood = connect();
    std::string pings;
    for (int i = 0; i < 4096; ++i)
        pings += "ZOR_MON_PING" + job_id + "\n";
    // Stop when the monitor no longer takes the bytes (it may close or
    // simply stop reading); about 20 MiB of pings at most.
    for (int round = 0; round < 200; ++round)
        if (!flood.send(pings, 2s))
            break;
    ControlConnection other = authenticated();
    expect_still_open(other, job_id);
    expect_memory_bounded(monitor->pid(), rss_before);
    ControlConnection::Received r = flood.receive(job_id.size() + 1, 10s);
    EXPECT_FALSE(r.closed) << "a connection that did not read was closed";
    EXPECT_EQ(r.data, job_id + "\n");
    Outcome o = finish();
    EXPECT_EQ(o.report.exit_code(), 0);
}

TEST_F(Control, NoIdentifierRefusesEveryPing)
{
    for (bool empty_id : {false, true}) {
        SCOPED_TRACE(empty_id ? "empty -d" : "no -d");
        if (!file_exists(fifo()))
            make_fifo(fifo());
        JobCommand command;
        command.launcher(launcher_binary())
            .trace(trace_path())
            .exit_file(exit_path())
            .executable(job_binary())
            .args({"block", fifo()})
            .allow_root(::geteuid() == 0);
        StartOptions options = default_options();
        if (empty_id) {
            // Only the command line can carry an empty value.
            command.job_id("");
            options.mode = StartOptions::Mode::arguments;
        }
        start(command, options);
        for (const std::string &ping :
             {std::string("ZOR_MON_PING\n"), "ZOR_MON_PING" + job_id + "\n", std::string("ZOR_MON_PING(null)\n")}) {
            ControlConnection c = connect();
            ASSERT_TRUE(c.send(ping));
            ControlConnection::Received r = c.receive(1, 10s);
            EXPECT_TRUE(r.closed) << ping;
            EXPECT_EQ(r.data, "");
        }
        Outcome o = finish();
        EXPECT_EQ(o.report.exit_code(), 0);
        monitor.reset();
    }
}

// A signal command reaches the job's handler and the job goes on: the run
// ends with the job's own exit status, not as a cancel. Numbers that are not
// signals, and the command without authentication, close the connection and
// signal nobody.
TEST_F(Control, SignalCommandDeliversWithoutCancelling)
{
    const std::string noted = dir.file("noted");
    start(held_job({"note", "10", noted}));
    ASSERT_TRUE(wait_until([&] { return file_exists(noted); }, 30s)) << "the job's handler is not in place";
    struct Case {
        const char *name;
        bool authenticate_first;
        std::string bytes;
    } refused[] = {
        {"without authentication", false, "ZOR_MON_SIGNAL_JOB10\n"},
        {"no number", true, "ZOR_MON_SIGNAL_JOB\n"},
        {"zero", true, "ZOR_MON_SIGNAL_JOB0\n"},
        {"beyond the last signal", true, "ZOR_MON_SIGNAL_JOB" + std::to_string(NSIG) + "\n"},
        {"leading zero", true, "ZOR_MON_SIGNAL_JOB010\n"},
        {"sign", true, "ZOR_MON_SIGNAL_JOB+10\n"},
        {"negative", true, "ZOR_MON_SIGNAL_JOB-1\n"},
        {"blank before", true, "ZOR_MON_SIGNAL_JOB 10\n"},
        {"text after", true, "ZOR_MON_SIGNAL_JOB10x\n"},
        {"NUL after", true, std::string("ZOR_MON_SIGNAL_JOB10\0\n", 22)},
        {"four digits", true, "ZOR_MON_SIGNAL_JOB1000\n"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        ControlConnection conn = c.authenticate_first ? authenticated() : connect();
        ASSERT_TRUE(conn.send(c.bytes));
        EXPECT_TRUE(conn.wait_closed(10s)) << "connection kept";
    }
    EXPECT_EQ(read_file(noted), "") << "a refused command signalled the job";

    // One at a time: a second signal sent before the first is handled would
    // merge with it.
    ControlConnection c = authenticated();
    ASSERT_TRUE(c.signal_job(10));
    EXPECT_TRUE(wait_until([&] { return read_file(noted) == "10\n"; }, 10s)) << read_file(noted);
    ASSERT_TRUE(c.send("ZOR_MON_SIGNAL_JOB10\r\n"));
    EXPECT_TRUE(wait_until([&] { return read_file(noted) == "10\n10\n"; }, 10s)) << read_file(noted);
    expect_still_open(c, job_id);
    EXPECT_TRUE(monitor->running());
    Outcome o = finish();
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.exit_code(), 0);
    EXPECT_NE(o.trace.find("signal 10 delivered to the job's process group"), std::string::npos) << o.trace;
}

// ---------------------------------------------------------------- other local users

// Soft (and, where lower, hard) descriptor limit set in the monitor's
// process before it starts.
void limit_descriptors(void *context)
{
    rlim_t wanted = *static_cast<const rlim_t *>(context);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = wanted;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
        limit.rlim_max = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The soft "Max open files" of a process, or -1.
long descriptor_limit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line))
        if (line.compare(0, 14, "Max open files") == 0)
            return std::atol(line.c_str() + 14);
    return -1;
}

// The control channel against other local users: a storm of connections
// that never authenticate leaves the trace small, and an agent still gets in
// while someone else holds connections until the descriptors run out.
class SecurityControl : public Control {
protected:
    std::optional<ControlConnection> try_connect() { return ControlConnection::connect(note.address, note.port, 10s); }

    // A new connection whose ping is answered.
    bool agent_gets_in()
    {
        std::optional<ControlConnection> c = try_connect();
        return c && c->ping(job_id, 10s);
    }

    // Connects and closes `cycles` times from a child process, as another
    // user when the test runs as root; every third connection sends a
    // refused command first and every third a wrong ping. True when every
    // cycle connected.
    bool storm(int cycles)
    {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (note.address.find(':') != std::string::npos) {
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&address);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(static_cast<uint16_t>(note.port));
            if (::inet_pton(AF_INET6, note.address.c_str(), &a6->sin6_addr) != 1)
                return false;
            length = sizeof *a6;
        } else {
            auto *a4 = reinterpret_cast<sockaddr_in *>(&address);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(static_cast<uint16_t>(note.port));
            if (::inet_pton(AF_INET, note.address.c_str(), &a4->sin_addr) != 1)
                return false;
            length = sizeof *a4;
        }
        static const char refused[] = "HELLO\n";
        static const char wrong_ping[] = "ZOR_MON_PINGnot-the-identifier\n";
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only system calls from here on: the child of a test process.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(4301) != 0 || ::setuid(4301) != 0))
                ::_exit(2);
            for (int i = 0; i < cycles; ++i) {
                int s = ::socket(address.ss_family, SOCK_STREAM, 0);
                if (s == -1 || ::connect(s, reinterpret_cast<sockaddr *>(&address), length) != 0)
                    ::_exit(1);
                if (i % 3 == 1)
                    (void)!::write(s, refused, sizeof refused - 1);
                else if (i % 3 == 2)
                    (void)!::write(s, wrong_ping, sizeof wrong_ping - 1);
                ::close(s);
            }
            ::_exit(0);
        }
        if (pid < 0)
            return false;
        int status = 0;
        bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// Today every cycle would add some 2.5 KB of trace: 2,000 of them about 5 MB.
TEST_F(SecurityControl, ConnectionStormKeepsTheTraceBounded)
{
    E2E_REQUIRE_PROGRAMS();
    start(held_job(), default_options());
    ASSERT_TRUE(agent_gets_in());
    auto trace_size = [&] { return read_file(trace_path()).size(); };
    std::size_t before = trace_size();

    ASSERT_TRUE(storm(2000));
    EXPECT_TRUE(agent_gets_in()) << "agent shut out after the storm";
    std::size_t after_first = trace_size();
    ASSERT_TRUE(storm(2000));
    EXPECT_TRUE(agent_gets_in()) << "agent shut out after the second storm";
    std::size_t after_second = trace_size();

    EXPECT_LT(after_first - before, 400u * 1024) << "the first storm grew the trace too much";
    EXPECT_LT(after_second - after_first, 16u * 1024) << "a storm beyond the allowance is still traced";
    std::string trace = read_file(trace_path());
    EXPECT_LE(count_of(trace, "accept operation on accepting-socket successful"), 64u);
    EXPECT_EQ(count_of(trace, "further ones are only counted"), 1u);

    Outcome o = finish();
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.report.exit_code(), 0);
}

// Another client holds connections until the monitor has no descriptor for a
// new one (also where the numbers run past 1023): the oldest of them is
// closed to make room, and every agent gets in.
TEST_F(SecurityControl, AgentGetsInWhileTheDescriptorTableIsFull)
{
    E2E_REQUIRE_PROGRAMS();
    struct Case {
        const char *name;
        rlim_t limit;
        int held;
    } cases[] = {
        {"descriptor limit 64", 64, 120},
        {"descriptor limit 1100", 1100, 1200},
    };
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (own.rlim_cur < static_cast<rlim_t>(c.held) + 200) {
            rlimit raised = own;
            raised.rlim_cur = static_cast<rlim_t>(c.held) + 200;
            if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < raised.rlim_cur) {
                if (::geteuid() != 0)
                    GTEST_SKIP() << "needs " << raised.rlim_cur << " descriptors, the hard limit is "
                                 << raised.rlim_max;
                raised.rlim_max = raised.rlim_cur;
            }
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
        }
        StartOptions options = default_options();
        rlim_t limit = c.limit;
        options.child_setup = limit_descriptors;
        options.child_context = &limit;
        start(held_job(), options);
        ASSERT_EQ(descriptor_limit(monitor->pid()), static_cast<long>(c.limit));

        std::vector<ControlConnection> held;
        for (int i = 0; i < c.held; ++i) {
            std::optional<ControlConnection> h = try_connect();
            ASSERT_TRUE(h) << "connection " << i;
            held.push_back(std::move(*h));
        }
        EXPECT_TRUE(held.front().wait_closed(30s)) << "the oldest held connection was not closed";
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            for (int i = 0; i < 10; ++i) {
                std::optional<ControlConnection> h = try_connect();
                ASSERT_TRUE(h);
                held.push_back(std::move(*h));
            }
            EXPECT_TRUE(agent_gets_in());
        }
        held.clear();
        Outcome o = finish();
        EXPECT_EQ(o.exit_status(), 0);
        EXPECT_EQ(o.report.status(), "ok");
        monitor.reset();
        ::unlink(fifo().c_str());
    }
    ::setrlimit(RLIMIT_NOFILE, &own);
}

// ---------------------------------------------------------------- reattach

using runwarden::agent::ControlFile;
using runwarden::agent::JobStatus;
using runwarden::agent::MonitorPresence;

class Reattach : public E2eTest {};

// An agent that dies right after starting the monitor, before it has read
// the notification, leaves only its choices behind; the control file the
// monitor wrote before the job started is enough for the next agent to
// find it, keep to the job's own timeout and cancel it there, long before
// the lease would.
TEST_F(Reattach, MonitorStartedJustBeforeTheAgentDiedIsFound)
{
    E2E_REQUIRE_PROGRAMS();
    make_fifo(dir.file("hold"));
    const std::string control = dir.file("control");
    auto started = std::chrono::steady_clock::now();
    pid_t pid;
    {
        Monitor first =
            Monitor::start(monitor_binary(), job_command({"block", dir.file("hold")}).lease(60).control_file(control),
                           default_options())
                .value();
        pid = first.detach();  // the agent is gone: nobody reads the notification
    }
    ASSERT_GT(pid, 0);
    std::optional<ControlFile> file;
    ASSERT_TRUE(wait_until([&] { return (file = runwarden::agent::read_control_file(control)).has_value(); }, 30s));
    EXPECT_EQ(file->monitor_pid, pid);
    runwarden::agent::Result<ControlConnection> c = runwarden::agent::reattach(*file, job_id, 10s);
    ASSERT_TRUE(c) << c.error().message();
    std::optional<JobStatus> status = c->status(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, JobStatus::State::running);
    // The job's own timeout, 2 s after the start.
    std::this_thread::sleep_until(started + 2s);
    ASSERT_TRUE(c->cancel());
    EXPECT_TRUE(c->wait_closed(30s));
    int wait_status = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &wait_status, WNOHANG) == pid; }, 30s));
    ExitReport report = runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{});
    EXPECT_EQ(report.status(), "canceled");
    EXPECT_EQ(report.get("JOB_CANCEL_CAUSE"), "agent");
    EXPECT_LT(report.number("JOB_ELAPSED_MS").value_or(60000), 10000) << "the job ran on towards its lease";
    // An ended monitor's file leads nowhere.
    EXPECT_EQ(runwarden::agent::monitor_presence(*file), MonitorPresence::gone);
    EXPECT_EQ(runwarden::agent::reattach(*file, job_id, 2s).error(), runwarden::agent::Errc::monitor_gone);
}

// The control file's four lines, whole and nothing else.
TEST(ControlFileText, OnlyTheFourLinesWholeAreAMonitor)
{
    using runwarden::agent::parse_control_file;
    const std::string good = "CONTROL_PORT=40113\nCONTROL_ADDRESS=127.0.0.1\nMONITOR_PID=4242\nMONITOR_START=88\n";
    std::optional<ControlFile> f = parse_control_file(good + "LATER_KEY=1\n");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->port, 40113);
    EXPECT_EQ(f->address, "127.0.0.1");
    EXPECT_EQ(f->monitor_pid, 4242);
    EXPECT_EQ(f->monitor_start, 88u);
    EXPECT_TRUE(parse_control_file("CONTROL_PORT=1\nCONTROL_ADDRESS=::1\nMONITOR_PID=1\nMONITOR_START=0\n"));
    for (std::size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(parse_control_file(good.substr(0, cut))) << cut;
    for (const char *bad : {"CONTROL_PORT=040113\n", "CONTROL_PORT=70000\n", "CONTROL_PORT=0\n", "CONTROL_PORT=+1\n"})
        EXPECT_FALSE(parse_control_file(bad + good.substr(good.find('\n') + 1))) << bad;
    EXPECT_FALSE(parse_control_file("CONTROL_PORT=1\nCONTROL_ADDRESS=localhost\nMONITOR_PID=1\nMONITOR_START=0\n"));
    EXPECT_FALSE(parse_control_file("CONTROL_PORT=1\nCONTROL_ADDRESS=127.0.0.1\nMONITOR_PID=0\nMONITOR_START=0\n"));
}

}  // namespace
}  // namespace e2e
