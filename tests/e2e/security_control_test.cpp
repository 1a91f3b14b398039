// The control channel against other local users: a storm of connections
// that never authenticate leaves the trace small, and an agent still gets in
// while someone else holds connections until the descriptors run out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "e2e_support.h"

namespace e2e {
namespace {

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

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class SecurityControl : public E2eTest {
protected:
    void TearDown() override
    {
        if (monitor && monitor->running())
            release_fifo(fifo(), 2s);
        monitor.reset();
        E2eTest::TearDown();
    }

    std::string fifo() const { return dir.file("hold"); }

    // Starts the monitor with a job that runs until the test releases it.
    void start(StartOptions options)
    {
        make_fifo(fifo());
        monitor.emplace(Monitor::start(monitor_binary(), job_command({"block", fifo()}), options));
        std::optional<Notification> n = monitor->read_notification(30s);
        ASSERT_TRUE(n) << "no notification; trace:\n" << read_file(trace_path());
        note = *n;
    }

    std::optional<ControlConnection> connect()
    {
        return ControlConnection::connect(note.address, note.port, 10s);
    }

    // A new connection whose ping is answered.
    bool agent_gets_in()
    {
        std::optional<ControlConnection> c = connect();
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

    Outcome finish()
    {
        EXPECT_TRUE(release_fifo(fifo(), 30s));
        Outcome o = collect(*monitor);
        EXPECT_TRUE(o.wait_status) << "monitor did not end";
        return o;
    }

    std::optional<Monitor> monitor;
    Notification note;
};

// Today every cycle would add some 2.5 KB of trace: 2,000 of them about 5 MB.
TEST_F(SecurityControl, ConnectionStormKeepsTheTraceBounded)
{
    E2E_REQUIRE_PROGRAMS();
    start(default_options());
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

// Another client holds connections until the monitor has no descriptor (or
// none select() can take) for a new one: the oldest of them is closed to
// make room, and every agent gets in.
TEST_F(SecurityControl, AgentGetsInWhileTheDescriptorTableIsFull)
{
    E2E_REQUIRE_PROGRAMS();
    struct Case {
        const char *name;
        rlim_t limit;
        int held;
    } cases[] = {
        {"descriptor limit 64", 64, 120},
        {"beyond FD_SETSIZE", 4096, 1100},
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
        start(options);
        ASSERT_EQ(descriptor_limit(monitor->pid()), static_cast<long>(c.limit));

        std::vector<ControlConnection> held;
        for (int i = 0; i < c.held; ++i) {
            std::optional<ControlConnection> h = connect();
            ASSERT_TRUE(h) << "connection " << i;
            held.push_back(std::move(*h));
        }
        EXPECT_TRUE(held.front().wait_closed(30s)) << "the oldest held connection was not closed";
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            for (int i = 0; i < 10; ++i) {
                std::optional<ControlConnection> h = connect();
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

}  // namespace
}  // namespace e2e
