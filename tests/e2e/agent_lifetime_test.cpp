// runwarden-agent and the job's whole life: a cancel gives the job its
// grace and a second signal ends it at once, the lease ends the job of an
// agent killed with its guard, a monitor killed without a report leaves
// nothing of the job behind, and --cgroup contains every process the job
// starts.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e_support.h"

namespace e2e {
namespace {

// A cgroup directory of the test's under the v2 hierarchy, the parent the
// agent is given; what the test leaves in it is killed and removed.
class CgroupParent {
public:
    // Empty with `*why` set when there is no writable cgroup v2 hierarchy.
    static std::unique_ptr<CgroupParent> make(std::string *why)
    {
        std::string mount = cgroup2_mount(why);
        if (mount.empty())
            return nullptr;
        std::string path = mount + "/runwarden-e2e-" + std::to_string(::getpid());
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            *why = "cannot create a cgroup under " + mount + ": " + std::strerror(errno);
            return nullptr;
        }
        return std::unique_ptr<CgroupParent>(new CgroupParent(path));
    }
    ~CgroupParent()
    {
        for (const std::string &child : children()) {
            write_file(path_ + "/" + child + "/cgroup.kill", "1");
            wait_until([&] { return ::rmdir((path_ + "/" + child).c_str()) == 0 || errno == ENOENT; }, 10s);
        }
        ::rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    // The cgroups under it.
    std::vector<std::string> children() const
    {
        std::vector<std::string> found;
        std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(path_.c_str()), ::closedir);
        while (dirent *entry = d ? ::readdir(d.get()) : nullptr)
            if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
                found.push_back(entry->d_name);
        return found;
    }

private:
    explicit CgroupParent(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

class AgentLifetime : public AgentE2eTest {
protected:
    void SetUp() override
    {
        AgentE2eTest::SetUp();
        if (IsSkipped())
            return;
        make_fifo(fifo());
    }
    void TearDown() override
    {
        for (pid_t p : processes_with_argument(fifo(), "runwarden-agent"))
            ::kill(p, SIGKILL);
        E2eTest::TearDown();
    }

    std::string run_dir(const std::string &run) const { return dir.file(run); }
    std::string fifo() const { return dir.file("hold"); }
    std::string agent_err(const std::string &run) const { return read_file(dir.file(run + ".stderr")); }

    // "runwarden-agent run" in the background with these options and job,
    // its standard error in RUN.stderr.
    Monitor start_agent(const std::string &run, const std::vector<std::string> &options,
                        const std::vector<std::string> &job)
    {
        std::vector<std::string> argv{"run", "--run-dir", run_dir(run)};
        if (::geteuid() == 0)
            argv.push_back("--allow-root");
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), job.begin(), job.end());
        StartOptions start;
        start.stderr_path = dir.file(run + ".stderr");
        return Monitor::start_raw(agent_binary(), argv, std::nullopt, start).value();
    }
    // A shell job: `script` with the fixture job as $0 and the FIFO as $1.
    std::vector<std::string> shell_job(const std::string &script) const
    {
        return {"/bin/sh", "-c", script, job_binary(), fifo()};
    }
    // Once the monitor has printed where it listens and the agent pinged.
    bool wait_started(const std::string &run) const
    {
        // The monitor writes the control file before the job starts; its
        // trace tells when the agent's ping was served.
        return wait_until([&] { return count_of(trace(run), "ping command served") > 0; }, 30s);
    }
    // The child of the agent running `program` (the monitor, the guard).
    static std::optional<pid_t> child_named(pid_t agent, const std::string &program)
    {
        for (pid_t p : runwarden::agent::child_processes(agent))
            if (read_file("/proc/" + std::to_string(p) + "/comm") == program + "\n")
                return p;
        return std::nullopt;
    }
    std::string trace(const std::string &run) const { return read_file(run_dir(run) + "/trace"); }
    std::optional<std::string> report_status(const std::string &run) const
    {
        return runwarden::agent::parse_exit_file(run_dir(run) + "/exit").value_or(ExitReport{}).status();
    }
};

// A signal is a graceful cancel: the job's TERM trap runs and its exit is
// the cancel's. A job that ignores SIGTERM under an hour's grace is killed
// at once by a second signal, with the report kept.
TEST_F(AgentLifetime, CancelGivesTheGraceAndASecondSignalKillsAtOnce)
{
    std::string trapped = dir.file("trapped"), ready = dir.file("ready");
    struct Case {
        const char *title;
        const char *trap;
        std::vector<std::string> options;
        int signals;
        const char *says;
    } cases[] = {
        {"one SIGINT: the trap runs", "trap 'echo trapped > \"$2\"; exit 7' TERM", {}, 1, "job cancelled on SIGINT"},
        {"two SIGINTs: killed in the grace",
         "trap '' TERM",
         {"--kill-after", "1h"},
         2,
         "second SIGINT: the job is killed at once"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string run = "run-" + std::to_string(n++);
        ::unlink(ready.c_str());
        ::unlink(trapped.c_str());
        std::string script = std::string(c.trap) + "; : > \"$3\"; while :; do sleep 0.1; done";
        Monitor a = start_agent(run, c.options, {"/bin/sh", "-c", script, "sh", fifo(), trapped, ready});
        ASSERT_TRUE(wait_started(run) && wait_until([&] { return file_exists(ready); }, 30s)) << agent_err(run);
        for (int s = 0; s < c.signals; ++s) {
            ASSERT_TRUE(
                wait_until([&] { return count_of(trace(run), "Serving cancel command") == std::size_t(s); }, 30s));
            a.kill(SIGINT);
        }
        std::optional<int> status = a.wait(60s);
        ASSERT_TRUE(status) << "the agent did not end\n" << agent_err(run);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status << "\n" << agent_err(run);
        EXPECT_NE(agent_err(run).find(c.says), std::string::npos) << agent_err(run);
        EXPECT_EQ(report_status(run), std::optional<std::string>("canceled")) << agent_err(run);
        EXPECT_EQ(read_file(trapped), c.signals == 1 ? "trapped\n" : "");
    }
}

// The guard cancels the job of a killed agent gracefully, but not when the
// monitor and the job are being killed too (a batch system's kill of every
// process of the job, one after another): a TERM trap the kill would cut
// short is not started.
TEST_F(AgentLifetime, GuardStartsNoCancelThatAKillFromOutsideCutsShort)
{
    std::string trapped = dir.file("trapped"), ready = dir.file("ready");
    for (bool swept : {false, true}) {
        SCOPED_TRACE(swept ? "agent, monitor and job killed" : "agent killed");
        std::string run = swept ? "swept" : "alone";
        ::unlink(trapped.c_str());
        ::unlink(ready.c_str());
        Monitor a = start_agent(
            run, {},
            {"/bin/sh", "-c", "trap ': > \"$1\"; exit 1' TERM; : > \"$2\"; sleep 1000 & wait", "sh", trapped, ready});
        ASSERT_TRUE(wait_started(run) && wait_until([&] { return file_exists(ready); }, 30s)) << agent_err(run);
        std::optional<pid_t> monitor = child_named(a.pid(), "runwarden");
        std::optional<pid_t> guard = child_named(a.pid(), "runwarden-agent");
        std::optional<pid_t> job = descendant_named(a.pid(), "sh", 10s);
        ASSERT_TRUE(monitor && guard && job);
        a.kill(SIGKILL);
        if (swept) {
            std::this_thread::sleep_for(30ms);
            ::kill(*monitor, SIGKILL);
            ::killpg(*job, SIGKILL);
        }
        ASSERT_TRUE(a.wait(30s));
        ASSERT_TRUE(wait_until([&] { return process_gone(*guard); }, 60s)) << "the guard did not end";
        EXPECT_TRUE(process_gone(*job));
        EXPECT_EQ(file_exists(trapped), !swept);
        if (!process_gone(*monitor))
            ::kill(*monitor, SIGKILL);
    }
}

// A batch system suspends a job with SIGSTOP to the agent's process group,
// which the agent cannot see: its guard stops the job with it and keeps the
// lease, so that a suspension many leases long does not cancel the job, and
// the SIGCONT that resumes the agent resumes the job.
TEST_F(AgentLifetime, SuspendedFromOutsidePastTheLease)
{
    Monitor a = start_agent("run", {"--lease", "1s"}, {job_binary(), "block", fifo()});
    ASSERT_TRUE(wait_started("run")) << agent_err("run");
    std::optional<pid_t> job = descendant_named(a.pid(), "job", 10s);
    ASSERT_TRUE(job);
    ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
    EXPECT_TRUE(wait_until([&] { return process_state(*job) == 'T'; }, 30s)) << "the job was not stopped";
    auto keep_alives = [&] { return count_of(trace("run"), "Serving NOP"); };
    std::size_t before = keep_alives();
    EXPECT_TRUE(wait_until([&] { return keep_alives() >= before + 8; }, 60s)) << "no keep-alives while stopped";
    ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return process_state(*job) != 'T'; }, 30s)) << "the job was not continued";
    ASSERT_TRUE(release_fifo(fifo(), 30s));
    std::optional<int> status = a.wait(30s);
    ASSERT_TRUE(status) << "the agent did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << agent_err("run");
    EXPECT_EQ(trace("run").find("lease expired"), std::string::npos) << trace("run");
    EXPECT_EQ(report_status("run"), std::optional<std::string>("ok"));
}

// A forwarded signal reaches the job once for each time it was sent: sent
// to the agent alone, the agent passes it on; sent to every process of the
// job (as batch systems signal a job's cgroup or additional group), the job
// has its copy from the sender, and the agent adds none.
TEST_F(AgentLifetime, ForwardedSignalArrivesOncePerSignal)
{
    std::string noted = dir.file("noted"), later = dir.file("later");
    for (bool everyone : {false, true}) {
        SCOPED_TRACE(everyone ? "to every process of the job" : "to the agent");
        std::string run = everyone ? "everyone" : "agent";
        ::unlink(noted.c_str());
        ::unlink(later.c_str());
        Monitor a = start_agent(run, {}, {job_binary(), "note", "10", noted, "note", "12", later, "block", fifo()});
        ASSERT_TRUE(wait_started(run) && wait_until([&] { return file_exists(later); }, 30s)) << agent_err(run);
        std::optional<pid_t> monitor = child_named(a.pid(), "runwarden");
        std::optional<pid_t> guard = child_named(a.pid(), "runwarden-agent");
        std::optional<pid_t> job = descendant_named(a.pid(), "job", 10s);
        ASSERT_TRUE(monitor && guard && job);
        std::vector<pid_t> to{a.pid()};
        if (everyone)
            to.insert(to.end(), {*guard, *monitor, *job});
        for (pid_t p : to)
            ASSERT_EQ(::kill(p, SIGUSR1), 0) << p;
        // A SIGUSR2 to the agent alone, sent once the job has its SIGUSR1,
        // is passed on after whatever the agent passes on of the SIGUSR1.
        ASSERT_TRUE(wait_until([&] { return !read_file(noted).empty(); }, 30s));
        ASSERT_EQ(::kill(a.pid(), SIGUSR2), 0);
        ASSERT_TRUE(wait_until([&] { return read_file(later) == "12\n"; }, 30s)) << read_file(later);
        EXPECT_EQ(count_of(trace(run), "signal 10 delivered"), everyone ? 0u : 1u) << trace(run);
        EXPECT_EQ(read_file(noted), "10\n");
        ASSERT_TRUE(release_fifo(fifo(), 30s));
        std::optional<int> status = a.wait(30s);
        ASSERT_TRUE(status) << "the agent did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << agent_err(run);
    }
}

// The cancel on SIGTERM: sent to the agent alone, the monitor gives the job
// its SIGTERM; sent to every process of the job (a batch system's qdel or
// scancel), the job has it already, and the grace starts without a second
// one that would start its clean-up again.
TEST_F(AgentLifetime, TermSentToEveryProcessReachesTheJobOnce)
{
    std::string noted = dir.file("noted"), ready = dir.file("ready");
    std::string script = "trap 'echo trapped >> " + noted + "; sleep 1; echo finished >> " + noted +
                         "; exit 0' TERM; touch " + ready + "; while :; do sleep 0.1 & wait; done";
    for (bool everyone : {false, true}) {
        SCOPED_TRACE(everyone ? "to every process of the job" : "to the agent");
        std::string run = everyone ? "everyone" : "agent";
        ::unlink(noted.c_str());
        ::unlink(ready.c_str());
        Monitor a = start_agent(run, {"--kill-after", "20"}, {"/bin/sh", "-c", script});
        ASSERT_TRUE(wait_started(run) && wait_until([&] { return file_exists(ready); }, 30s)) << agent_err(run);
        std::optional<pid_t> monitor = child_named(a.pid(), "runwarden");
        std::optional<pid_t> guard = child_named(a.pid(), "runwarden-agent");
        std::optional<pid_t> job = descendant_named(a.pid(), "sh", 10s);
        ASSERT_TRUE(monitor && guard && job);
        std::vector<pid_t> to{a.pid()};
        if (everyone)
            to.insert(to.end(), {*guard, *monitor, *job});
        for (pid_t p : to)
            ASSERT_EQ(::kill(p, SIGTERM), 0) << p;
        std::optional<int> status = a.wait(30s);
        ASSERT_TRUE(status) << "the agent did not end";
        EXPECT_EQ(read_file(noted), "trapped\nfinished\n");
        EXPECT_EQ(shell_status(*status), 143) << agent_err(run);
        EXPECT_EQ(count_of(trace(run), "it has had its SIGTERM"), everyone ? 1u : 0u) << trace(run);
        EXPECT_EQ(report_status(run), std::optional<std::string>("canceled"));
    }
}

// An agent killed together with its guard cannot cancel: the lease does.
TEST_F(AgentLifetime, LeaseEndsTheJobOfAKilledAgentAndGuard)
{
    Monitor a = start_agent("run", {"--lease", "2s", "--kill-after", "1s"}, {job_binary(), "block", fifo()});
    ASSERT_TRUE(wait_started("run")) << agent_err("run");
    std::optional<pid_t> monitor = child_named(a.pid(), "runwarden");
    std::optional<pid_t> guard = child_named(a.pid(), "runwarden-agent");
    ASSERT_TRUE(monitor && guard);
    ::kill(*guard, SIGKILL);
    a.kill(SIGKILL);
    ASSERT_TRUE(a.wait(30s));
    EXPECT_TRUE(wait_until([&] { return processes_with_argument(fifo(), "runwarden-agent").empty(); }, 30s))
        << "the job still runs";
    EXPECT_TRUE(wait_until([&] { return report_status("run") == std::optional<std::string>("canceled"); }, 30s));
    EXPECT_NE(trace("run").find("lease expired"), std::string::npos) << trace("run");
    if (!process_gone(*monitor))
        ::kill(*monitor, SIGKILL);
}

// A restarted agent: after the first was killed with its guard, a second
// agent process finds the run from its run directory alone, asks the
// status, renews the lease and cancels; the report names it as the cause.
TEST_F(AgentLifetime, SecondAgentReattachesFromTheRunDirectory)
{
    Monitor a = start_agent("run", {"--lease", "30s"}, {job_binary(), "block", fifo()});
    ASSERT_TRUE(wait_started("run")) << agent_err("run");
    std::optional<pid_t> monitor = child_named(a.pid(), "runwarden");
    std::optional<pid_t> guard = child_named(a.pid(), "runwarden-agent");
    ASSERT_TRUE(monitor && guard);
    ::kill(*guard, SIGKILL);
    a.kill(SIGKILL);
    ASSERT_TRUE(a.wait(30s));
    auto agent = [&](const std::string &command) {
        return run_program({agent_binary(), command, "--run-dir", run_dir("run")}, "", 60s);
    };

    RunResult status = agent("status");
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    std::vector<pid_t> held = processes_with_argument(fifo(), "runwarden-agent");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(status.out.rfind("running: job pid " + std::to_string(held[0]) + ", for ", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("lease runs out in "), std::string::npos) << status.out;
    EXPECT_NE(trace("run").find("status command served: running pid=" + std::to_string(held[0])), std::string::npos)
        << trace("run");

    RunResult json = run_program({agent_binary(), "status", "--json", "--run-dir", run_dir("run")}, "", 60s);
    EXPECT_EQ(json.exit_code(), 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"state\":\"running\",\"job_pid\":" + std::to_string(held[0]) + ",\"elapsed_ms\":", 0),
              0u)
        << json.out;
    EXPECT_NE(json.out.find(",\"lease_left_ms\":"), std::string::npos) << json.out;

    std::size_t pings = count_of(trace("run"), "ping command served");
    RunResult ping = agent("ping");
    EXPECT_EQ(ping.exit_code(), 0) << ping.err;
    EXPECT_GT(count_of(trace("run"), "ping command served"), pings) << "the lease was not renewed";

    RunResult cancel = agent("cancel");
    EXPECT_EQ(cancel.exit_code(), 0) << cancel.err;
    EXPECT_TRUE(wait_until([&] { return report_status("run") == std::optional<std::string>("canceled"); }, 30s));
    ExitReport report = runwarden::agent::parse_exit_file(run_dir("run") + "/exit").value_or(ExitReport{});
    EXPECT_EQ(report.get("JOB_CANCEL_CAUSE"), "agent");
    EXPECT_EQ(report.number("JOB_PID"), held[0]);
    EXPECT_TRUE(wait_until([&] { return process_gone(*monitor); }, 30s));
    status = agent("status");
    EXPECT_EQ(status.exit_code(), 1);
    EXPECT_EQ(status.out.rfind("ended: ", 0), 0u) << status.out;
    json = run_program({agent_binary(), "status", "--json", "--run-dir", run_dir("run")}, "", 60s);
    EXPECT_EQ(json.out.rfind("{\"state\":\"ended\",\"report\":{\"outcome\":\"canceled\"", 0), 0u) << json.out;
    if (!process_gone(*monitor))
        ::kill(*monitor, SIGKILL);
}

// A monitor killed under the agent ends the job's own process with it;
// the agent kills the rest of the job's process group and says so.
TEST_F(AgentLifetime, MonitorKilledWithoutReportLeavesNoJob)
{
    Monitor a = start_agent("run", {}, shell_job("\"$0\" block \"$1\" & exec \"$0\" block \"$1\""));
    ASSERT_TRUE(wait_started("run") &&
                wait_until([&] { return processes_with_argument(fifo(), "runwarden-agent").size() == 2; }, 30s))
        << agent_err("run");
    std::optional<pid_t> monitor = child_named(a.pid(), "runwarden");
    ASSERT_TRUE(monitor);
    ::kill(*monitor, SIGKILL);
    std::optional<int> status = a.wait(30s);
    ASSERT_TRUE(status) << "the agent did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 125) << *status;
    EXPECT_TRUE(wait_until([&] { return processes_with_argument(fifo(), "runwarden-agent").empty(); }, 10s))
        << "the job still runs";
    EXPECT_NE(agent_err("run").find("the monitor ended without a report: killed what was left of the job "
                                    "(process group "),
              std::string::npos)
        << agent_err("run");
}

// With --cgroup no process of the job outlives the run, however it left
// the job's process group or session and whatever it holds open: when the
// job ends by itself, when it is cancelled, and when its monitor is killed.
// The cgroup is gone afterwards.
// In the agent's process before exec: into the cgroup named by `context`.
void enter_cgroup(void *context)
{
    int fd = ::open(static_cast<const char *>(context), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1)
        ::_exit(121);
    ::close(fd);
}

// In the agent's process before exec: the user and group nobody.
void become_nobody(void *)
{
    gid_t none[1] = {65534};
    if (::setgroups(1, none) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(122);
}

// --cgroup self puts the job's cgroup under the agent's own one. Where the
// agent may not create the job's cgroup, the message names the cgroup and
// the reason, and no launcher.
TEST_F(AgentLifetime, CgroupSelfAndARefusedCgroup)
{
    std::string why;
    std::unique_ptr<CgroupParent> parent = CgroupParent::make(&why);
    if (!parent)
        GTEST_SKIP() << why;
    std::string mount = cgroup2_mount(&why);
    std::string procs = parent->path() + "/cgroup.procs";
    std::string seen = dir.file("cgroup");
    std::vector<std::string> argv{"run",       "--allow-root",
                                  "--run-dir", run_dir("self"),
                                  "--cgroup",  "self",
                                  "--",        "/bin/sh",
                                  "-c",        "cat /proc/self/cgroup > \"$0\"",
                                  seen};
    StartOptions start;
    start.stderr_path = dir.file("self.stderr");
    start.child_setup = enter_cgroup;
    start.child_context = const_cast<char *>(procs.c_str());
    Monitor a = Monitor::start_raw(agent_binary(), argv, std::nullopt, start).value();
    std::optional<int> status = a.wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir.file("self.stderr"));
    std::string own = parent->path().substr(mount.size());
    EXPECT_NE(read_file(seen).find("0::" + own + "/runwarden-agent-"), std::string::npos) << read_file(seen);
    EXPECT_EQ(parent->children(), std::vector<std::string>()) << "the job's cgroup is left";

    prepare_for_fixture_users();
    ASSERT_EQ(::mkdir(dir.file("nobody").c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.file("nobody").c_str(), 65534, 65534), 0);
    struct Case {
        std::string cgroup, says;
    } cases[] = {
        {parent->path(), "cannot create the job's cgroup " + parent->path() + "/runwarden-agent-"},
        {"self", "--cgroup self: cannot create the job's cgroup under the agent's own cgroup"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cgroup);
        std::string run = dir.file("nobody/run-" + std::to_string(n++));
        StartOptions as_nobody;
        as_nobody.stderr_path = dir.file("nobody.stderr");
        as_nobody.child_setup = become_nobody;
        Monitor b =
            Monitor::start_raw(agent_binary_for_other_users(),
                               {"run", "--run-dir", run, "--cgroup", c.cgroup, "--", "true"}, std::nullopt, as_nobody)
                .value();
        std::optional<int> refused = b.wait(60s);
        std::string err = read_file(dir.file("nobody.stderr"));
        ASSERT_TRUE(refused && WIFEXITED(*refused)) << err;
        EXPECT_EQ(WEXITSTATUS(*refused), 125) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
        EXPECT_EQ(err.find("launcher"), std::string::npos) << err;
    }
}

// With --cgroup a forwarded signal reaches every process of the job's
// cgroup, also one that left the job's session and process group.
TEST_F(AgentLifetime, ForwardedSignalReachesTheWholeCgroup)
{
    std::string why;
    std::unique_ptr<CgroupParent> parent = CgroupParent::make(&why);
    if (!parent)
        GTEST_SKIP() << why;
    std::string away = dir.file("away"), home = dir.file("home");
    Monitor a = start_agent("run", {"--cgroup", parent->path()},
                            shell_job("setsid \"$0\" note 10 '" + away + "' block \"$1\" & exec \"$0\" note 10 '" +
                                      home + "' block \"$1\""));
    ASSERT_TRUE(wait_started("run") && wait_until([&] { return file_exists(away) && file_exists(home); }, 30s))
        << agent_err("run");
    a.kill(SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return read_file(away) == "10\n" && read_file(home) == "10\n"; }, 10s))
        << "away: " << read_file(away) << " home: " << read_file(home);
    EXPECT_TRUE(a.running());
    a.kill(SIGTERM);
    std::optional<int> status = a.wait(60s);
    ASSERT_TRUE(status) << agent_err("run");
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    EXPECT_EQ(parent->children(), std::vector<std::string>()) << "the job's cgroup is left";
}

TEST_F(AgentLifetime, CgroupLeavesNothingBehind)
{
    std::string why;
    std::unique_ptr<CgroupParent> parent = CgroupParent::make(&why);
    if (!parent)
        GTEST_SKIP() << why;
    // A daemon in a session of its own holding standard output, and one
    // double-forked with every standard stream closed.
    const std::string daemons = "setsid \"$0\" block \"$1\" & (\"$0\" block \"$1\" <&- >&- 2>&- &); ";
    enum class End { itself, cancel, monitor_killed };
    struct Case {
        const char *title;
        End end;
        std::string last;
        int status;
        const char *says;
    } cases[] = {
        {"the job ends by itself", End::itself, "exit 3", 3, nullptr},
        {"the job is cancelled", End::cancel, "exec \"$0\" block \"$1\"", 143, "job cancelled on SIGTERM"},
        // Whichever clears the cgroup first, the monitor's own helper or the
        // agent, nothing is left.
        {"the monitor is killed", End::monitor_killed, "exec \"$0\" block \"$1\"", 125,
         "the monitor ended without a report"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string run = "run-" + std::to_string(n++);
        Monitor a = start_agent(run, {"--cgroup", parent->path(), "--kill-after", "2s"}, shell_job(daemons + c.last));
        if (c.end != End::itself) {
            ASSERT_TRUE(wait_started(run) &&
                        wait_until([&] { return processes_with_argument(fifo(), "runwarden-agent").size() >= 3; }, 30s))
                << agent_err(run);
            if (c.end == End::cancel) {
                a.kill(SIGTERM);
            } else {
                std::optional<pid_t> monitor = child_named(a.pid(), "runwarden");
                ASSERT_TRUE(monitor);
                ::kill(*monitor, SIGKILL);
            }
        }
        std::optional<int> status = a.wait(60s);
        ASSERT_TRUE(status) << "the agent did not end\n" << agent_err(run);
        EXPECT_EQ(shell_status(*status), c.status) << *status << "\n" << agent_err(run);
        EXPECT_EQ(processes_with_argument(fifo(), "runwarden-agent"), std::vector<pid_t>())
            << "a process of the job is left";
        EXPECT_EQ(parent->children(), std::vector<std::string>()) << "the job's cgroup is left";
        if (c.says) {
            EXPECT_NE(agent_err(run).find(c.says), std::string::npos) << agent_err(run);
        }
        EXPECT_NE(trace(run).find(parent->path() + "/runwarden-agent-"), std::string::npos)
            << "the cgroup is named after the run";
    }
}

// A job that stops its monitor keeps the monitor from serving the timeout's
// cancel: the agent, which the job cannot stop, kills the job itself, with
// its cgroup or by its process group, and the run ends as a timeout.
TEST_F(AgentLifetime, JobThatStopsItsMonitorStillEndsOnTheTimeout)
{
    std::string why;
    std::unique_ptr<CgroupParent> parent = CgroupParent::make(&why);
    std::string go = dir.file("go");
    make_fifo(go);
    struct Case {
        const char *title;
        bool cgroup;
        const char *killed;
    } cases[] = {
        {"process group", false, "killed the job itself (process group "},
        {"cgroup", true, "killed the job itself (every process of cgroup "},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        if (c.cgroup && !parent) {
            std::cout << "[  NOTE    ] cgroup case not run: " << why << "\n";
            continue;
        }
        std::string run = "run-" + std::to_string(n++);
        std::vector<std::string> options{"--timeout", "2s", "--kill-after", "1s"};
        if (c.cgroup)
            options.insert(options.end(), {"--cgroup", parent->path()});
        // The job stops its monitor once the agent is connected.
        Monitor a = start_agent(
            run, options,
            {"/bin/sh", "-c", "read x < \"$2\"; kill -STOP $PPID; exec \"$0\" block \"$1\"", job_binary(), fifo(), go});
        ASSERT_TRUE(wait_started(run) &&
                    wait_until([&] { return count_of(trace(run), "ping command served") > 0; }, 30s))
            << agent_err(run);
        ASSERT_TRUE(release_fifo(go, 30s));
        // The job would block for ever; the agent's deadline is seconds away.
        std::optional<int> status = a.wait(30s);
        ASSERT_TRUE(status) << "the agent did not end\n" << agent_err(run);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 124) << *status << "\n" << agent_err(run);
        // Within 1 s after the 1 s grace: the job is gone by the grace's end + 2 s.
        EXPECT_NE(agent_err(run).find("the monitor did not confirm the cancel within 2 s"), std::string::npos)
            << agent_err(run);
        EXPECT_NE(agent_err(run).find(c.killed), std::string::npos) << agent_err(run);
        EXPECT_TRUE(wait_until([&] { return processes_with_argument(fifo(), "runwarden-agent").empty(); }, 10s))
            << "the job still runs";
        if (parent) {
            EXPECT_EQ(parent->children(), std::vector<std::string>()) << "the job's cgroup is left";
        }
    }
}

// A job that stops its monitor before the agent could ping it: the cancel
// cannot even be sent, and the job is still gone by the grace's end + 2 s
// (2 s timeout, 1 s grace: 5 s after the start).
TEST_F(AgentLifetime, JobThatStopsItsMonitorBeforeTheFirstPingIsGoneByTheDeadline)
{
    auto start = std::chrono::steady_clock::now();
    Monitor a = start_agent("run", {"--timeout", "2s", "--kill-after", "1s"},
                            shell_job("kill -STOP $PPID; exec \"$0\" block \"$1\""));
    ASSERT_TRUE(wait_until([&] { return !processes_with_argument(fifo(), "runwarden-agent").empty(); }, 10s))
        << agent_err("run");
    EXPECT_TRUE(wait_until([&] { return processes_with_argument(fifo(), "runwarden-agent").empty(); },
                           std::chrono::duration_cast<Timeout>(start + 5s - std::chrono::steady_clock::now())))
        << "the job outlived its deadline\n"
        << agent_err("run");
    std::optional<int> status = a.wait(30s);
    ASSERT_TRUE(status) << agent_err("run");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 124) << *status << "\n" << agent_err("run");
}

}  // namespace
}  // namespace e2e
