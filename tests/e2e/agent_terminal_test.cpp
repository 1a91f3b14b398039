// runwarden-agent on a real terminal, a tmux window: Ctrl-C cancels the job
// with its grace, so that its TERM trap runs; Ctrl-Z stops the job with the
// agent, its lease kept meanwhile, and fg resumes both; --pty gives the job
// a terminal of its own, so that a program that buffers its output off a
// terminal shows it live, and reads what is typed until Ctrl-D; that
// terminal is the job's controlling terminal (a shell has job control,
// Ctrl-C interrupts its foreground program), every key reaches it, full
// screen programs work, and the caller's terminal comes back as it was.
#include <signal.h>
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
    void type(const std::string &keys) const
    {
        tmux({"send-keys", "-t", "t", "-l", keys});
    }
    void press(const std::string &key) const
    {
        tmux({"send-keys", "-t", "t", key});
    }
    std::string screen() const
    {
        return tmux({"capture-pane", "-p", "-J", "-t", "t", "-S", "-200"}).out;
    }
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
        << "job " << process_state(job) << ", agent " << process_state(agent) << "\n"
        << screen();
    auto keep_alives = [&] {
        std::string trace = read_file(dir.file("run") + "/trace");
        std::size_t n = 0;
        for (std::size_t at = trace.find("Serving NOP"); at != std::string::npos;
             at = trace.find("Serving NOP", at + 1))
            ++n;
        return n;
    };
    std::size_t before = keep_alives();
    EXPECT_TRUE(wait_until([&] { return keep_alives() >= before + 10; }, 60s)) << "no keep-alives while stopped";
    EXPECT_EQ(read_file(dir.file("run") + "/trace").find("lease expired"), std::string::npos);
    type("fg");
    press("Enter");
    EXPECT_TRUE(wait_until([&] { return process_state(job) != 'T' && process_state(agent) != 'T'; }, 30s))
        << "job " << process_state(job) << ", agent " << process_state(agent) << "\n"
        << screen();
    ASSERT_TRUE(release_fifo(fifo, 30s));
    // The shell already said "agent-status=147" for the stop; fg waits for the end.
    EXPECT_TRUE(screen_shows("runwarden-agent: job exited with code 0")) << screen();
}

// Without --pty the terminal is left to the job as timeout --foreground
// leaves it: a line typed while the job runs and not read by it is still
// there for the shell afterwards, and a job that reads the terminal gets
// what is typed.
TEST_F(AgentTerminal, TypeAheadStaysForTheShellAndAReadingJobGetsIt)
{
    run_agent("--quiet", "'" + std::string(job_binary()) + "' sleep 2");
    ASSERT_GT(pids().second, 0) << screen();
    type("echo typed-$((40 + 2))");
    press("Enter");
    EXPECT_TRUE(screen_shows("agent-status=0")) << screen();
    // Only the shell that ran the line shows the sum.
    EXPECT_TRUE(screen_shows("typed-42\n")) << "the shell did not run the typed line\n" << screen();
    run_agent("--quiet", "/bin/sh -c 'read line; echo \"job read [$line]\"'");
    type("hello");
    press("Enter");
    EXPECT_TRUE(screen_shows("job read [hello]")) << screen();
    EXPECT_TRUE(wait_until([&] { return count_of(screen(), "agent-status=0") == 2; }, 30s)) << screen();
    // Started in the background, the agent does not let its job take what
    // the shell reads; brought to the foreground, the job gets its line.
    ::unlink((dir.file("run") + "/started").c_str());
    type("'" + agent_ + "' run --quiet --run-dir '" + dir.file("run") + "' " +
         (::geteuid() == 0 ? "--allow-root " : "") + "-- /bin/sh -c 'read line; echo \"late read [$line]\"' &");
    press("Enter");
    ASSERT_GT(pids().second, 0) << screen();
    type("echo shell-$((2 + 3))");
    press("Enter");
    EXPECT_TRUE(screen_shows("shell-5\n")) << screen();
    type("fg");
    press("Enter");
    type("world");
    press("Enter");
    EXPECT_TRUE(screen_shows("late read [world]")) << screen();
}

TEST_F(AgentTerminal, PtyGivesTheJobATerminalAndItsOutputComesLive)
{
    // sed buffers its output unless it writes to a terminal: each line
    // shows while it still runs only because it does.
    run_agent("--pty", "/bin/sh -c 'for n in 0 1 2; do [ -t $n ] && echo fd $n is a terminal; done; "
                       "exec sed s/^/echo:/'");
    ASSERT_TRUE(wait_until(
        [&] {
            std::string s = screen();
            return s.find("fd 2 is a terminal") != std::string::npos || s.find("agent-status=1") != std::string::npos;
        },
        30s))
        << screen();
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

// True when the process's group is the foreground group of its terminal.
bool in_foreground(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, group = 0, session = 0, tty = 0, foreground = 0;
    fields >> state >> ppid >> group >> session >> tty >> foreground;
    return group > 0 && group == foreground;
}

TEST_F(AgentTerminal, PtyShellHasJobControlAndCtrlCReachesItsForegroundProgram)
{
    type("stty -g > '" + dir.file("modes-before") + "'");
    press("Enter");
    run_agent("--pty --quiet", "/bin/bash --norc --noprofile -i");
    auto [agent, shell] = pids();
    ASSERT_GT(shell, 0) << screen();
    // What the screen is to show is never typed as such: the echo of the
    // command line must not pass for its output.
    type("stty -a | sed -n 's/.*intr = \\([\\^].\\).*/intr-is-\\1/p'; "
         "set -o | sed -n 's/^monitor[[:space:]]*\\(o[nf]*\\)/jc-\\1/p'");
    press("Enter");
    EXPECT_TRUE(screen_shows("intr-is-^C")) << screen();
    EXPECT_TRUE(screen_shows("jc-on")) << screen();
    type("sleep 1000 & sleep 1001");
    press("Enter");
    std::optional<pid_t> sleeping = descendant_named(shell, "sleep", 30s);
    ASSERT_TRUE(sleeping);
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> running = runwarden::agent::descendant_processes(shell);
            return running.size() == 2 && in_foreground(running[0]) != in_foreground(running[1]);
        },
        30s))
        << screen();
    press("C-c");
    type("echo after-$((6*7))");
    press("Enter");
    ASSERT_TRUE(screen_shows("after-42")) << screen();
    // The agent and its shell go on; Ctrl-Z stops the shell's foreground
    // program, and the shell's fg resumes it.
    EXPECT_NE(process_state(agent), 0);
    type("fg");
    press("Enter");
    ASSERT_TRUE(wait_until([&] { return in_foreground(*sleeping); }, 30s)) << screen();
    press("C-z");
    EXPECT_TRUE(wait_until([&] { return process_state(*sleeping) == 'T'; }, 30s)) << screen();
    type("fg");
    press("Enter");
    ASSERT_TRUE(wait_until([&] { return in_foreground(*sleeping) && process_state(*sleeping) != 'T'; }, 30s))
        << screen();
    press("C-c");
    EXPECT_TRUE(wait_until([&] { return process_state(*sleeping) == 0; }, 30s)) << screen();
    type("exit 3");
    press("Enter");
    ASSERT_TRUE(screen_shows("agent-status=3")) << screen();
    EXPECT_EQ(screen().find("no job control"), std::string::npos) << screen();
    type("stty -g > '" + dir.file("modes-after") + "'");
    press("Enter");
    ASSERT_TRUE(wait_until([&] { return !read_file(dir.file("modes-after")).empty(); }, 30s));
    EXPECT_EQ(read_file(dir.file("modes-after")), read_file(dir.file("modes-before")));
}

// An agent killed outright cannot give its terminal back itself: its
// guard does.
TEST_F(AgentTerminal, PtyTerminalComesBackWhenTheAgentIsKilled)
{
    std::string pane = tmux({"display", "-p", "-t", "t", "#{pane_tty}"}).out;
    pane = pane.substr(0, pane.find('\n'));
    auto modes = [&] { return run_program({"/bin/stty", "-g", "-F", pane}, "", 30s).out; };
    std::string before = modes();
    ASSERT_FALSE(before.empty());
    std::string fifo = dir.file("hold");
    make_fifo(fifo);
    run_agent("--pty --quiet", "'" + std::string(job_binary()) + "' block '" + fifo + "'");
    auto [agent, job] = pids();
    ASSERT_GT(job, 0) << screen();
    ASSERT_TRUE(wait_until([&] { return modes() != before; }, 30s)) << "the terminal never became raw";
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return modes() == before; }, 30s)) << modes();
    EXPECT_TRUE(wait_until([&] { return process_state(job) == 0; }, 30s)) << "the guard did not end the job";
}

// Every byte typed reaches the job, in a line longer than the kernel's
// canonical limit too, for a reader that takes its terminal byte by byte.
TEST_F(AgentTerminal, PtyPassesALongLineWholeToAByteReader)
{
    run_agent("--pty --quiet", "/bin/sh -c 'stty -icanon -echo min 1; echo read\"\"ing; "
                               "dd bs=1 count=6001 status=none | wc -c | sed s/^/count-/'");
    ASSERT_TRUE(screen_shows("reading")) << screen();
    std::string line(6000, 'x');
    for (std::size_t i = 0; i < line.size(); i += 1000)
        type(line.substr(i, 1000));
    press("Enter");
    EXPECT_TRUE(screen_shows("count-6001")) << screen();
    EXPECT_TRUE(screen_shows("agent-status=0")) << screen();
}

// Full-screen programs: less pages on one key, vi edits and saves a file.
TEST_F(AgentTerminal, PtyRunsFullScreenPrograms)
{
    std::string pages = dir.file("pages"), edited = dir.file("edited");
    std::string numbers;
    for (int n = 1; n <= 300; ++n)
        numbers += "line-" + std::to_string(n) + "\n";
    ASSERT_TRUE(write_file(pages, numbers));
    for (const char *program : {"/usr/bin/less", "/usr/bin/vi"})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (scripts/setup.sh check installs it)";

    run_agent("--pty --quiet", "/usr/bin/less '" + pages + "'");
    ASSERT_TRUE(screen_shows("line-40")) << screen();
    EXPECT_EQ(screen().find("line-60"), std::string::npos) << screen();
    type(" ");
    EXPECT_TRUE(screen_shows("line-60")) << screen();
    type("q");
    ASSERT_TRUE(screen_shows("agent-status=0")) << screen();

    type("clear");
    press("Enter");
    run_agent("--pty --quiet", "/usr/bin/vi -u NONE '" + edited + "'");
    ASSERT_TRUE(screen_shows("[New")) << screen();
    type("iwritten in vi");
    press("Escape");
    type(":wq");
    press("Enter");
    EXPECT_TRUE(screen_shows("agent-status=0")) << screen();
    EXPECT_EQ(read_file(edited), "written in vi\n");
}

}  // namespace
}  // namespace e2e
