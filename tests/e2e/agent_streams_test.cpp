// runwarden-agent as transparent as the shell: the job gets the agent's own
// standard streams, so loops that read their input keep every line, output
// and error that are one file stay in order, a closed pipe ends the job at
// once, and no port of the agent's can be reached by anyone.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "../fixtures/lines.h"
#include "e2e_support.h"

namespace e2e {
namespace {

class AgentStreams : public AgentE2eTest {
protected:
    // A bash script in which `agent ARGS` is `runwarden-agent run --quiet ARGS`.
    RunResult bash(const std::string &script, Timeout timeout = 60s) const
    {
        std::string agent = std::string("agent() { '") + agent_binary() + "' run --quiet" +
                            (::geteuid() == 0 ? " --allow-root" : "") + " \"$@\"; }\n";
        return run_program({"/bin/bash", "-c", agent + script}, "", timeout);
    }
};

// The TCP sockets process pid holds: its inode's state ("0A" listening)
// and remote port, from the kernel's tables.
struct TcpSocket {
    std::string state;
    int remote_port;
};

std::vector<TcpSocket> tcp_sockets(pid_t pid)
{
    std::map<std::string, TcpSocket> table;
    for (const char *name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(name);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            int port = static_cast<int>(std::strtol(remote.substr(remote.find(':') + 1).c_str(), nullptr, 16));
            table["socket:[" + inode + "]"] = {state, port};
        }
    }
    std::vector<TcpSocket> found;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = ::opendir(fds.c_str())) {
        while (dirent *e = ::readdir(d)) {
            char target[128];
            ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            auto at = n > 0 ? table.find(std::string(target, static_cast<std::size_t>(n))) : table.end();
            if (at != table.end())
                found.push_back(at->second);
        }
        ::closedir(d);
    }
    return found;
}

// A loop that runs the agent once per line of its input runs every line,
// as it does under sh: the job reads the loop's input itself and the agent
// takes nothing of it (a pipe, and a here-document, which bash makes a
// pipe when it is small).
TEST_F(AgentStreams, ReadLoopsKeepEveryLine)
{
    struct Case {
        const char *name, *script;
    } cases[] = {
        {"a pipe", "printf 'a\\nb\\nc\\n' | while read x; do agent -- sh -c \"sleep 0.2; echo $x\"; done"},
        {"a here-document", "while read x; do agent -- sh -c \"sleep 0.2; echo $x\"; done <<EOF\na\nb\nc\nEOF"},
        {"the job reads a line of it", "printf 'a\\nb\\nc\\n' | { agent -- sh -c 'read y; echo got $y'; cat; }"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = bash(c.script);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.name) == "the job reads a line of it" ? "got a\nb\nc\n" : "a\nb\nc\n") << r.err;
    }
}

// Output and error that are one open file at the agent (2>&1) reach it in
// the order the job wrote them, also with an --output file beside, where
// the file holds that order too.
TEST_F(AgentStreams, AlternatingLinesStayInOrder)
{
    constexpr long count = 1000;
    std::string expected;
    for (long n = 0; n < count; ++n)
        expected += fixture_line('o', n) + fixture_line('e', n);
    std::string lines = std::string("'") + FIXTURE_LINES + "' " + std::to_string(count);
    std::string file = dir.file("both"), log = dir.file("log");
    struct Case {
        const char *name;
        std::string script, read_back;
    } cases[] = {
        {"2>&1 | cat", "agent -- " + lines + " 2>&1 | cat", ""},
        {"> F 2>&1", "agent -- " + lines + " > '" + file + "' 2>&1", file},
        {"--output F beside 2>&1 | cat", "agent --output '" + log + "' -- " + lines + " 2>&1 | cat", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = bash(c.script);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_TRUE(same_bytes(expected, c.read_back.empty() ? r.out : read_file(c.read_back)));
    }
    EXPECT_TRUE(same_bytes(expected, read_file(log))) << "the --output file";
}

// `run -- yes | head -1`: the job writes the pipe itself and dies of its
// own SIGPIPE the moment head has gone, long before any grace, and the
// agent ends as the job did (141).
TEST_F(AgentStreams, ClosedPipeEndsTheJobAtOnce)
{
    auto start = std::chrono::steady_clock::now();
    RunResult r = bash("agent --kill-after 30 -- yes | head -n 1; exit ${PIPESTATUS[0]}");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code(), 141) << r.err;
    EXPECT_EQ(r.out, "y\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the job waited for the grace";
}

// While a job runs, the agent listens on no TCP port and holds no socket
// but its control connection, with or without an output file beside the
// live copy; the monitor's control socket is the run's only listener (and
// obeys only the job's identifier).
TEST_F(AgentStreams, AgentListensOnNoPort)
{
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "with --output" : "live only");
        std::string run = dir.file(with_file ? "run-file" : "run-live");
        std::vector<std::string> args{"run", "--quiet", "--run-dir", run};
        if (::geteuid() == 0)
            args.push_back("--allow-root");
        if (with_file)
            args.insert(args.end(), {"--output", dir.file("out")});
        args.insert(args.end(), {"--", job_binary(), "sleep", "3"});
        StartOptions options;
        options.stderr_path = dir.file("agent.stderr");
        Monitor agent = Monitor::start_raw(agent_binary(), args, std::nullopt, options).value();
        ASSERT_TRUE(wait_until([&] { return file_exists(run + "/control"); }, 30s))
            << read_file(dir.file("agent.stderr"));
        std::optional<pid_t> monitor = descendant_named(agent.pid(), "runwarden", 30s);
        ASSERT_TRUE(monitor);
        // Once connected, the agent's only TCP socket is its connection to
        // the control port: no listener, nothing accepted from anyone.
        std::optional<runwarden::agent::ControlFile> control = runwarden::agent::read_control_file(run + "/control");
        ASSERT_TRUE(control) << read_file(run + "/control");
        int control_port = control->port;
        std::vector<TcpSocket> agents;
        ASSERT_TRUE(wait_until([&] { return !(agents = tcp_sockets(agent.pid())).empty(); }, 30s));
        for (const TcpSocket &t : agents) {
            EXPECT_NE(t.state, "0A") << "the agent listens";
            EXPECT_EQ(t.remote_port, control_port) << "a socket of the agent's that is not its control connection";
        }
        std::vector<TcpSocket> monitors = tcp_sockets(*monitor);
        EXPECT_EQ(std::count_if(monitors.begin(), monitors.end(), [](const TcpSocket &t) { return t.state == "0A"; }),
                  1)
            << "the scan finds the control socket";
        std::optional<int> status = agent.wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(shell_status(*status), 0) << read_file(dir.file("agent.stderr"));
    }
}

// A job of another user gets copies, never the agent's own descriptors,
// which a process of that user could keep after the run (and so read what
// is typed to the shell, or write into its pipeline later); its input and
// output still arrive whole.
TEST_F(AgentStreams, AnotherUsersJobGetsCopies)
{
    const char *agent = agent_binary_for_other_users();
    if (agent == nullptr)
        GTEST_SKIP() << "no copy of the programs that the fixture user can reach";
    std::string out = "'" + dir.file("out") + "'";
    std::string script = "printf 'in\\n' | { readlink /proc/self/fd/0 > '" + dir.file("given") + "'; '" + agent +
                         "' run --quiet --user e2ejob --cwd / -- /bin/sh -c 'readlink /proc/self/fd/0 /proc/self/fd/1; "
                         "cat' > " +
                         out + "; echo \"agent=$?\" >> " + out + "; }";
    StartOptions options;
    options.stderr_path = dir.file("agent.stderr");
    std::string skip;
    std::optional<Monitor> a = start_program_in_namespace(NamespaceSetup{}, "/bin/sh", {"-c", script}, options, &skip);
    if (!a)
        GTEST_SKIP() << skip;
    std::optional<int> status = a->wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the agent did not end";
    std::istringstream lines(read_file(dir.file("out")));
    std::string job_in, job_out, copied, result;
    std::getline(lines, job_in);
    std::getline(lines, job_out);
    std::getline(lines, copied);
    std::getline(lines, result);
    EXPECT_EQ(copied, "in") << read_file(dir.file("agent.stderr"));
    EXPECT_EQ(result, "agent=0") << read_file(dir.file("agent.stderr"));
    EXPECT_EQ(job_in.rfind("pipe:[", 0), 0u) << job_in;
    EXPECT_NE(job_in + "\n", read_file(dir.file("given"))) << "the job holds the agent's own input";
    EXPECT_EQ(job_out.rfind("pipe:[", 0), 0u) << "the job holds the agent's own output: " << job_out;

    // The copy of a pipe or a socket takes from it only what the job read:
    // read loops keep every line for another user's job too.
    std::string define = std::string("agent() { '") + agent + "' run --quiet --user e2ejob --cwd / \"$@\"; }; ";
    std::string loop = "while read x; do agent -- sh -c \"sleep 0.2; echo $x\"; done";
    struct Case {
        const char *name;
        std::string script, expected;
        const char *told = "";  // in the agent's standard error; nothing when empty
    } cases[] = {
        {"a pipe", "printf 'a\\nb\\nc\\n' | " + loop, "a\nb\nc\n"},
        {"the job reads a line of it", "printf 'a\\nb\\nc\\n' | { agent -- sh -c 'read y; echo got $y'; cat; }",
         "got a\nb\nc\n"},
        {"a socket",
         "python3 -c 'import socket, subprocess, sys\n"
         "a, b = socket.socketpair()\na.sendall(b\"a\\nb\\nc\\n\")\na.shutdown(socket.SHUT_WR)\n"
         "sys.exit(subprocess.call([\"/bin/bash\", \"-c\", sys.argv[1]], stdin=b))' '" +
             define + loop + "'",
         "a\nb\nc\n"},
        // The copy's reader closing it ends the job by SIGPIPE, told by the
        // status alone under --quiet, as under a shell.
        {"a closed pipe", "agent -- yes | head -n 1; echo \"status ${PIPESTATUS[0]}\"", "y\nstatus 141\n"},
        // A copy that cannot be written (a full device) ends the job's
        // writing as that file would have, and the loss is told.
        {"a full device", "agent -- yes > /dev/full; echo \"status $?\"", "status 141\n",
         "writing failed: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string run =
            "{ " + define + c.script + "; } > '" + dir.file("loop") + "' 2> '" + dir.file("loop.err") + "'";
        std::optional<Monitor> m =
            start_program_in_namespace(NamespaceSetup{}, "/bin/bash", {"-c", run}, options, &skip);
        ASSERT_TRUE(m) << skip;
        std::optional<int> done = m->wait(60s);
        ASSERT_TRUE(done && WIFEXITED(*done)) << "the loop did not end";
        EXPECT_EQ(read_file(dir.file("loop")), c.expected) << read_file(dir.file("agent.stderr"));
        std::string err = read_file(dir.file("loop.err"));
        if (*c.told == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.told), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace e2e
