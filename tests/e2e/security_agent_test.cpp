// runwarden-agent run by root next to a hostile user: its queries (ping,
// cancel, status, report) read nothing the user planted and send nothing
// anywhere, and its run directory never lies under a path the user could
// write. The user is a numeric owner (files are chowned to it); no account
// is needed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

class SecurityAgent : public AgentE2eTest {
protected:
    void SetUp() override
    {
        AgentE2eTest::SetUp();
        if (IsSkipped())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the checks are root's";
    }
    RunResult agent(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{agent_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, "", 30s);
    }
    static void give_to_user(const std::string &path)
    {
        ASSERT_EQ(::lchown(path.c_str(), job_uid, job_gid), 0) << path << ": " << std::strerror(errno);
    }
};

// A run directory as the agent leaves it: a control file naming a port the
// "user" listens on, and a job identifier. Each case turns one thing into
// a trap; every query refuses, names what it refused, and the listener
// never sees a connection (which would carry the identifier file's line).
TEST_F(SecurityAgent, RootsQueriesRefuseWhatAnotherUserCouldPlant)
{
    ASSERT_TRUE(write_file(dir.file("secret"), "root-only-secret\n", 0600));
    struct Case {
        const char *title;
        std::function<void(const std::string &run)> plant;
        const char *says;
    };
    const Case cases[] = {
        {"directory owned by the user", [](const std::string &run) { give_to_user(run); }, "belongs to uid 4300"},
        {"directory writable by others", [](const std::string &run) { ::chmod(run.c_str(), 0777); },
         "may be written by group or others"},
        {"identifier is a link to root's file",
         [this](const std::string &run) {
             ::unlink((run + "/job-id").c_str());
             ASSERT_EQ(::symlink(dir.file("secret").c_str(), (run + "/job-id").c_str()), 0);
         },
         "job-id is a symbolic link"},
        {"control file owned by the user", [](const std::string &run) { give_to_user(run + "/control"); },
         "control is owned by uid 4300"},
        {"identifier is a FIFO",
         [](const std::string &run) {
             ::unlink((run + "/job-id").c_str());
             make_fifo(run + "/job-id");
         },
         "job-id is not a regular file"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        TcpSink listener;
        std::string run = dir.file("run-" + std::to_string(n++));
        ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
        // A control file naming a process that does hold the port (the
        // test's own): only the planted file itself may stop the query.
        ASSERT_TRUE(write_file(run + "/control",
                               "CONTROL_PORT=" + std::to_string(listener.port()) +
                                   "\nCONTROL_ADDRESS=127.0.0.1\nMONITOR_PID=" + std::to_string(::getpid()) +
                                   "\nMONITOR_START=0\n",
                               0600));
        ASSERT_TRUE(write_file(run + "/job-id", "0123456789abcdef\n", 0600));
        c.plant(run);
        for (const std::vector<std::string> &query :
             {std::vector<std::string>{"ping", "--run-dir", run}, {"cancel", "--run-dir", run}, {"status", run}}) {
            SCOPED_TRACE(query[0]);
            RunResult r = agent(query);
            EXPECT_FALSE(r.timed_out);
            EXPECT_NE(r.exit_code(), 0) << r.out << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
        EXPECT_FALSE(listener.accepted()) << "a query connected to the user's port";
        EXPECT_EQ(listener.data(), "");
    }
    // An exit file given to `report` is held to the same rule.
    std::string planted = dir.file("planted-exit");
    ASSERT_EQ(::symlink(dir.file("secret").c_str(), planted.c_str()), 0);
    RunResult r = agent({"report", planted});
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find(planted + " is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("root-only-secret"), std::string::npos);
}

// A --run-dir below a directory the user can write (the user could move it
// away and put its own in its place) is refused before anything runs; a
// TMPDIR the user can write is not where root's run directory goes.
TEST_F(SecurityAgent, RootsRunDirectoryIsNeverBelowAPathAnotherUserCanWrite)
{
    std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    give_to_user(shared);
    RunResult refused =
        agent({"run", "--allow-root", "--run-dir", shared + "/run", "--", "/bin/sh", "-c", "touch " + dir.file("ran")});
    EXPECT_EQ(refused.exit_code(), 125) << refused.err;
    EXPECT_NE(refused.err.find("is not safe for root: " + shared + " is owned by uid 4300"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(file_exists(dir.file("ran")));

    std::vector<std::string> argv{agent_binary(), "run", "--allow-root", "--keep-run-dir", "--", "/bin/true"};
    ::setenv("TMPDIR", shared.c_str(), 1);
    RunResult r = run_program(argv, "", 60s);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::size_t at = r.err.find("run directory /run/runwarden-agent/runwarden-agent.");
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string run = r.err.substr(at + 14, r.err.find(',', at) - at - 14);
    struct stat st;
    ASSERT_EQ(::lstat(run.c_str(), &st), 0) << run;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    remove_tree(run);
    EXPECT_EQ(::rmdir(shared.c_str()), 0) << "something was left in the user's TMPDIR";
}

// A listener on 127.0.0.1:`port`, as any local user may open once the port
// is free; what it received is read without blocking.
class PortSquatter {
public:
    explicit PortSquatter(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    }
    ~PortSquatter()
    {
        for (int c : accepted_)
            ::close(c);
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    // Connections made so far and every byte they sent.
    std::string received(int *connections)
    {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            accepted_.push_back(c);
        std::string bytes;
        char buf[256];
        for (int c : accepted_)
            for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
                bytes.append(buf, static_cast<std::size_t>(n));
        *connections = static_cast<int>(accepted_.size());
        return bytes;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::vector<int> accepted_;
};

// The job may kill its monitor and another user take the freed port: root's
// queries look at the monitor's process first, send nothing there, and say
// the monitor was killed.
TEST_F(SecurityAgent, QueriesSendNothingToAListenerOnADeadMonitorsPort)
{
    std::string run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(run + "/job-id", job_id + "\n", 0600));
    make_fifo(dir.file("hold"));
    JobCommand command = job_command({"block", dir.file("hold")});
    command.exit_file(run + "/exit").trace(run + "/trace").control_file(run + "/control");
    Monitor monitor = Monitor::start(monitor_binary(), command, default_options()).value();
    std::optional<Notification> note = monitor.read_notification(30s);
    ASSERT_TRUE(note);
    // While the monitor lives, the check lets the query through.
    RunResult alive = agent({"ping", "--run-dir", run});
    EXPECT_EQ(alive.exit_code(), 0) << alive.err;
    std::optional<pid_t> job = descendant_named(monitor.pid(), "job", 10s);
    monitor.kill(SIGKILL);
    ASSERT_TRUE(monitor.wait(10s));
    if (job)
        ::kill(*job, SIGKILL);
    PortSquatter squatter(note->port);
    ASSERT_TRUE(squatter.listening()) << "port " << note->port;
    for (const std::vector<std::string> &query : {std::vector<std::string>{"status", "--run-dir", run},
                                                  {"ping", "--run-dir", run},
                                                  {"cancel", "--run-dir", run},
                                                  {"report", run + "/exit"}}) {
        SCOPED_TRACE(query[0]);
        RunResult r = agent(query);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.exit_code(), 0) << r.out << r.err;
        if (query[0] != "report") {
            EXPECT_NE(r.out.find("ended without a report: the monitor was killed"), std::string::npos)
                << r.out << r.err;
        }
        int connections = 0;
        EXPECT_EQ(squatter.received(&connections), "");
        EXPECT_EQ(connections, 0) << "a query connected to the squatter's port";
    }
}

// --report-file below a link another user put on the way: refused, naming
// the link, and nothing is written where it points.
TEST_F(SecurityAgent, ReportFileIsNeverWrittenThroughALinkOnItsPath)
{
    std::string users = dir.file("users"), victim = dir.file("victim");
    ASSERT_EQ(::mkdir(users.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (users + "/reports").c_str()), 0);
    give_to_user(users + "/reports");
    give_to_user(users);
    RunResult r = agent({"run", "--allow-root", "--report-file", users + "/reports/sub/../r.json", "--", "/bin/true"});
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find(users + "/reports is a symbolic link"), std::string::npos) << r.err;
    r = agent({"run", "--allow-root", "--report-file", users + "/reports/r.json", "--", "/bin/true"});
    EXPECT_NE(r.exit_code(), 0);
    EXPECT_NE(r.err.find(users + "/reports is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(::rmdir(victim.c_str()), 0) << "something was written through the link";
}

}  // namespace
}  // namespace e2e
