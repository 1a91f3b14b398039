// runwarden-agent on a real terminal, a tmux window: Ctrl-C cancels the job
// with its grace, so that its TERM trap runs; Ctrl-Z stops the job with the
// agent, its lease kept meanwhile, and fg resumes both; --pty gives the job
// a terminal of its own, so that a program that buffers its output off a
// terminal shows it live, and reads what is typed until Ctrl-D.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "e2e_support.h"

namespace e2e {
namespace {

std::optional<std::string> find_tmux()
{
    for (const char *path : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
        if (::access(path, X_OK) == 0)
            return std::string(path);
    return std::nullopt;
}

// The state letter of a process (R, S, T...), or 0 when it is gone.
char process_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

class AgentTerminal : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (IsSkipped())
            return;
#ifdef RUNWARDEN_AGENT_BIN
        agent_ = RUNWARDEN_AGENT_BIN;
#else
        GTEST_SKIP() << "runwarden-agent is not built";
#endif
        std::optional<std::string> found = find_tmux();
        if (!found)
            GTEST_SKIP() << "tmux is not installed: these tests need a real terminal (apt-get install tmux)";
        tmux_ = *found;
        socket_ = dir.file("tmux.sock");
        RunResult r = tmux({"new-session", "-d", "-s", "t", "-x", "160", "-y", "50", "/bin/sh"});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        started_ = true;
    }
    void TearDown() override
    {
        if (started_)
            tmux({"kill-server"});
        E2eTest::TearDown();
    }

    RunResult tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {tmux_, "-S", socket_});
        return run_program(args, "", 30s);
    }
    void type(const std::string &keys) const { tmux({"send-keys", "-t", "t", "-l", keys}); }
    void press(const std::string &key) const { tmux({"send-keys", "-t", "t", key}); }
    std::string screen() const { return tmux({"capture-pane", "-p", "-J", "-t", "t", "-S", "-200"}).out; }
    bool screen_shows(const std::string &text, Timeout timeout = 30s) const
    {
        return wait_until([&] { return screen().find(text) != std::string::npos; }, timeout);
    }

    // Types the agent's command line, with "--allow-root" as root, and the
    // exit status echoed after it.
    void run_agent(const std::string &options, const std::string &job)
    {
        std::string line = "'" + agent_ + "' run " + (::geteuid() == 0 ? "--allow-root " : "") + "--run-dir '" +
                           dir.file("run") + "' " + options + " -- " + job + "; echo agent-status=$?";
        type(line);
        press("Enter");
    }
    // The agent's pid and the job's from the run directory, once known.
    std::pair<pid_t, pid_t> pids() const
    {
        std::pair<pid_t, pid_t> found{0, 0};
        wait_until(
            [&] {
                std::istringstream in(read_file(dir.file("run") + "/started"));
                double when = 0;
                long agent = 0, job = 0;
                in >> when >> agent >> job;
                found = {static_cast<pid_t>(agent), static_cast<pid_t>(job)};
                return job > 0;
            },
            30s);
        return found;
    }

    std::string agent_, tmux_, socket_;
    bool started_ = false;
};

TEST_F(AgentTerminal, CtrlCRunsTheJobsTermTrap)
{
    std::string script = dir.file("trap.sh"), trapped = dir.file("trapped");
    ASSERT_TRUE(write_file(script, "trap 'echo trapped > \"$1\"; exit 7' TERM\necho trap-set\n"
                                   "while :; do sleep 0.1; done\n"));
    run_agent("", "/bin/sh '" + script + "' '" + trapped + "'");
    ASSERT_TRUE(screen_shows("trap-set")) << screen();
    press("C-c");
    // The agent ends by SIGINT, as the job would have without it: the shell
    // abandons the rest of the command line and shows 130.
    EXPECT_TRUE(screen_shows("runwarden-agent: job cancelled on SIGINT")) << screen();
    type("echo after=$?");
    press("Enter");
    EXPECT_TRUE(screen_shows("after=130")) << screen();
    EXPECT_EQ(screen().find("\nagent-status="), std::string::npos) << screen();
    EXPECT_EQ(read_file(trapped), "trapped\n");
}

// While the agent is stopped its guard keeps the lease: keep-alives go on
// reaching the monitor, and the job outlives many leases.
TEST_F(AgentTerminal, CtrlZStopsTheJobAndFgResumesIt)
{
    std::string fifo = dir.file("hold");
    make_fifo(fifo);
    run_agent("--lease 1s", "'" + std::string(job_binary()) + "' block '" + fifo + "'");
    auto [agent, job] = pids();
    ASSERT_GT(job, 0) << screen();
    press("C-z");
    EXPECT_TRUE(wait_until([&] { return process_state(job) == 'T' && process_state(agent) == 'T'; }, 30s))
        << "job " << process_state(job) << ", agent " << process_state(agent) << "\n" << screen();
    auto keep_alives = [&] {
        std::string trace = read_file(dir.file("run") + "/trace");
        std::size_t n = 0;
        for (std::size_t at = trace.find("Serving NOP"); at != std::string::npos; at = trace.find("Serving NOP", at + 1))
            ++n;
        return n;
    };
    std::size_t before = keep_alives();
    EXPECT_TRUE(wait_until([&] { return keep_alives() >= before + 10; }, 60s)) << "no keep-alives while stopped";
    EXPECT_EQ(read_file(dir.file("run") + "/trace").find("lease expired"), std::string::npos);
    type("fg");
    press("Enter");
    EXPECT_TRUE(wait_until([&] { return process_state(job) != 'T' && process_state(agent) != 'T'; }, 30s))
        << "job " << process_state(job) << ", agent " << process_state(agent) << "\n" << screen();
    ASSERT_TRUE(release_fifo(fifo, 30s));
    // The shell already said "agent-status=147" for the stop; fg waits for the end.
    EXPECT_TRUE(screen_shows("runwarden-agent: job exited with code 0")) << screen();
}

TEST_F(AgentTerminal, PtyGivesTheJobATerminalAndItsOutputComesLive)
{
    // sed buffers its output unless it writes to a terminal: each line
    // shows while it still runs only because it does.
    run_agent("--pty", "/bin/sh -c 'for n in 0 1 2; do [ -t $n ] && echo fd $n is a terminal; done; "
                       "exec sed s/^/echo:/'");
    ASSERT_TRUE(wait_until([&] {
        std::string s = screen();
        return s.find("fd 2 is a terminal") != std::string::npos || s.find("agent-status=1") != std::string::npos;
    }, 30s)) << screen();
    std::string shown = screen();
    if (shown.find("Illegal seek") != std::string::npos)
        GTEST_SKIP() << "this runwarden cannot open a terminal as a file target (lseek on it fails)";
    EXPECT_NE(shown.find("fd 0 is a terminal\nfd 1 is a terminal\nfd 2 is a terminal"), std::string::npos) << shown;
    type("hello");
    press("Enter");
    EXPECT_TRUE(screen_shows("echo:hello")) << screen();
    EXPECT_EQ(screen().find("agent-status=0"), std::string::npos) << "the job ended before its input did";
    press("C-d");
    EXPECT_TRUE(screen_shows("agent-status=0")) << screen();
}

}  // namespace
}  // namespace e2e
