// Limits on the job's cgroup (-L, and the agent's --memory-max and the
// like) and the report of what the job ran into. The tests that need the
// kernel to enforce a limit need a cgroup v2 hierarchy with the memory, pids
// and cpu controllers: `make vm-check` boots a guest with one where the host
// has none. They skip elsewhere, and fail instead with
// RUNWARDEN_LIMITS_REQUIRED set (as in the guest), so a run that tested
// nothing cannot pass there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "e2e_support.h"

namespace e2e {
namespace {

bool limits_required()
{
    return std::getenv("RUNWARDEN_LIMITS_REQUIRED") != nullptr;
}

bool lists(const std::string &list, const std::string &word)
{
    return (" " + list + " ").find(" " + word + " ") != std::string::npos ||
           (" " + list).find(" " + word + "\n") != std::string::npos;
}

long long number(const ExitReport &report, const std::string &key)
{
    std::optional<long long> n = report.number(key);
    return n ? *n : -1;
}

// A parent cgroup for the test's jobs, with nothing enabled in its
// subtree_control: the monitor enables what the limits need.
class Limits : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (IsSkipped())
            return;
        std::string why;
        if (!make_parent(&why)) {
            if (limits_required())
                FAIL() << why;
            GTEST_SKIP() << why << " (make vm-check runs these tests in a guest that has one)";
        }
    }

    void TearDown() override
    {
        if (!parent.empty()) {
            for (const char *name : {"job", "inner/job", "inner"})
                remove_cgroup(parent + "/" + name);
            remove_cgroup(parent);
        }
        E2eTest::TearDown();
    }

    bool make_parent(std::string *why)
    {
        std::string mount = cgroup2_mount(why);
        if (mount.empty())
            return false;
        std::string available = read_file(mount + "/cgroup.subtree_control");
        for (const char *c : {"memory", "pids", "cpu"}) {
            if (!lists(available, c)) {
                *why = "the cgroup v2 hierarchy at " + mount + " does not offer the " + c + " controller";
                return false;
            }
        }
        parent = make_test_cgroup("runwarden-limits", why);
        return !parent.empty();
    }

    std::string job_cgroup() const { return parent + "/job"; }

    JobCommand limited(const std::vector<std::string> &job_args, const std::vector<std::string> &limits)
    {
        JobCommand command = job_command(job_args).cgroup(job_cgroup());
        for (const std::string &l : limits)
            command.cgroup_limit(l);
        return command.output(runwarden::agent::file_target(dir.file("out")));
    }

    // "runwarden-agent run --cgroup PARENT --run-dir DIR OPTIONS -- job ARGS"
    RunResult agent(const std::vector<std::string> &options, const std::vector<std::string> &job_args)
    {
        std::vector<std::string> argv{agent_binary(), "run", "--run-dir", dir.file("run"), "--cgroup", parent};
        if (::geteuid() == 0)
            argv.push_back("--allow-root");
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(job_binary());
        argv.insert(argv.end(), job_args.begin(), job_args.end());
        return run_program(argv, "", 300s);
    }
    ExitReport agent_report() const
    {
        return runwarden::agent::parse_exit_file(dir.file("run/exit")).value_or(ExitReport{});
    }

    std::string parent;
};

#define REQUIRE_AGENT()                                                                                                \
    do {                                                                                                               \
        if (!agent_binary())                                                                                           \
            GTEST_SKIP() << "runwarden-agent is not built";                                                            \
    } while (0)

// 512 MiB wanted under a 64 MiB limit: the kernel kills the job, and the
// report, the agent's line, its JSON and its status say so.
TEST_F(Limits, OutOfMemoryKillIsReportedAsSuch)
{
    REQUIRE_AGENT();
    RunResult r = agent({"--memory-max", "64M"}, {"allocate", "512"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code(), 137) << r.err;
    // A task being killed for memory may still charge a little past the
    // limit, so the peak can exceed it.
    EXPECT_NE(r.err.find("job was killed by the kernel: out of memory at the 64 MiB limit, peak 6"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("allocated"), std::string::npos) << "the job got its memory: " << r.out;

    ExitReport report = agent_report();
    EXPECT_EQ(report.get("JOB_SIGNAL"), std::optional<std::string>("9"));
    EXPECT_EQ(report.get("JOB_OOM_KILLED"), std::optional<std::string>("true"));
    EXPECT_GE(number(report, "JOB_OOM_KILLS"), 1);
    EXPECT_GE(number(report, "JOB_MEM_MAX_HITS"), 1);
    EXPECT_EQ(number(report, "JOB_MEM_LIMIT"), 64 << 20);
    // JOB_MEM_USAGE is memory.peak in KiB (the trace shows what was read),
    // which reached the limit.
    std::string trace = read_file(dir.file("run/trace"));
    std::size_t at = trace.find(": memory.peak ");
    ASSERT_NE(at, std::string::npos) << trace;
    long long peak = std::atoll(trace.c_str() + at + std::strlen(": memory.peak "));
    EXPECT_EQ(number(report, "JOB_MEM_USAGE"), peak / 1024) << trace;
    EXPECT_GE(peak, 64 << 20) << trace;

    // The JSON of the same report carries the same facts.
    RunResult json = run_program({agent_binary(), "report", dir.file("run/exit"), "--json"}, "", 30s);
    EXPECT_EQ(json.exit_code(), 137) << json.err;
    for (const std::string &field : {std::string("\"oom_killed\":true"), std::string("\"memory_limit_bytes\":67108864"),
                                     "\"oom_kills\":" + std::to_string(number(report, "JOB_OOM_KILLS")),
                                     "\"max_rss_kib\":" + std::to_string(peak / 1024)})
        EXPECT_NE(json.out.find(field), std::string::npos) << field << " in " << json.out;
}

// SIGKILL from someone else under the same limit is no OOM kill.
TEST_F(Limits, OrdinaryKillIsNotCalledOutOfMemory)
{
    Outcome o = run(limited({"kill", "9"}, {"memory.max=64M"}));
    EXPECT_EQ(o.report.get("JOB_SIGNAL"), std::optional<std::string>("9")) << o.trace;
    EXPECT_EQ(o.report.get("JOB_OOM_KILLS"), std::optional<std::string>("0"));
    EXPECT_EQ(o.report.get("JOB_OOM_KILLED"), std::optional<std::string>("false"));
    EXPECT_EQ(number(o.report, "JOB_MEM_LIMIT"), 64 << 20);
    // The monitor enabled the controller the limit needs, and said so.
    EXPECT_NE(o.trace.find("enabled the memory controller in " + parent + "/cgroup.subtree_control"), std::string::npos)
        << o.trace;
    EXPECT_FALSE(file_exists(job_cgroup())) << o.trace;
}

// Without -L the report has no limit lines, and with the memory controller on
// JOB_MEM_USAGE is the cgroup's peak: here that of a process the job never
// waited for, which its own resident size would not show.
TEST_F(Limits, WithoutLimitsTheReportKeepsItsLinesAndCountsTheCgroupsPeak)
{
    ASSERT_TRUE(write_file(parent + "/cgroup.subtree_control", "+memory"));
    std::string script = "mkfifo " + dir.file("done") + "; (" + job_binary() + " allocate 32 >/dev/null; echo x >" +
                         dir.file("done") + ") & read x <" + dir.file("done");
    Outcome o = run(job_command({"-c", script}).executable("/bin/sh").cgroup(job_cgroup()));
    EXPECT_EQ(o.report.get("JOB_EXIT_CODE"), std::optional<std::string>("0")) << o.trace;
    EXPECT_GE(number(o.report, "JOB_MEM_USAGE"), 32 << 10) << o.trace;
    std::vector<std::string> keys;
    for (const auto &[key, value] : o.report.entries)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"JOB_RUN", "JOB_STATUS", "JOB_ABEND", "JOB_EXIT_CODE", "JOB_ELAPSED_TIME",
                                              "JOB_CPU_USAGE", "JOB_MEM_USAGE", "JOB_REPORT_VERSION", "JOB_PID",
                                              "JOB_START_TIME", "JOB_END_TIME", "JOB_ELAPSED_MS"}));
}

// The job's user cannot lift its own limits or leave the cgroup.
TEST_F(Limits, JobCannotLiftItsLimits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the job as another user needs root";
    ::chmod(dir.path().c_str(), 0777);
    std::string cg = job_cgroup();
    std::string script = "echo max > " + cg + "/memory.max && echo lifted; echo $$ > " + parent +
                         "/cgroup.procs && echo left; echo +pids > " + cg +
                         "/cgroup.subtree_control && echo enabled; "
                         "cat " +
                         cg + "/memory.max";
    Outcome o = run(job_command({"-c", script})
                        .executable("/bin/sh")
                        .user("nobody")
                        .cgroup(cg)
                        .cgroup_limit("memory.max=64M")
                        .output(runwarden::agent::file_target(dir.file("out"))));
    EXPECT_EQ(o.report.get("JOB_EXIT_CODE"), std::optional<std::string>("0")) << o.trace;
    EXPECT_EQ(read_file(dir.file("out")), "67108864\n");
    EXPECT_EQ(number(o.report, "JOB_MEM_LIMIT"), 64 << 20);
}

// A fork bomb is held at pids.max, and the report counts the refusals.
TEST_F(Limits, ForkBombIsHeldAtPidsMax)
{
    Outcome o = run(limited({"forkbomb", job_cgroup() + "/pids.current"}, {"pids.max=20"}));
    EXPECT_EQ(o.report.get("JOB_EXIT_CODE"), std::optional<std::string>("0")) << o.trace;
    EXPECT_EQ(read_file(dir.file("out")), "held at 20\n");
    EXPECT_GE(number(o.report, "JOB_PIDS_MAX_HITS"), 1) << o.trace;
    // Nothing of the bomb outlives the job.
    EXPECT_FALSE(file_exists(job_cgroup())) << o.trace;
}

// Half a CPU: the job's second of CPU time is throttled, and the report
// and the agent's JSON say for how long.
TEST_F(Limits, CpuQuotaThrottlesTheJob)
{
    REQUIRE_AGENT();
    auto started = std::chrono::steady_clock::now();
    RunResult r = agent({"--cpus", "0.5", "--json"}, {"burn", "1000"});
    double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    ExitReport report = agent_report();
    long long throttled = number(report, "JOB_CPU_THROTTLED_TIME");
    EXPECT_GT(throttled, 0) << r.out;
    EXPECT_NE(r.out.find("\"cpu_throttled_ms\":" + std::to_string(throttled)), std::string::npos) << r.out;
    RecordProperty("cpu_ms", std::to_string(number(report, "JOB_CPU_USAGE")));
    RecordProperty("wall_s", std::to_string(wall_s));
    RecordProperty("throttled_ms", std::to_string(throttled));
}

// What the job reads from a disk is counted (io.stat), here past the page
// cache. Needs a disk to read: vm-check's guest names one.
TEST_F(Limits, BlockDeviceReadsAreCounted)
{
    const char *disk = std::getenv("RUNWARDEN_LIMITS_DISK");
    if (disk == nullptr)
        GTEST_SKIP() << "no disk named by RUNWARDEN_LIMITS_DISK (vm-check's guest has one)";
    std::string script = std::string("dd if=") + disk + " of=/dev/null bs=64k count=16 iflag=direct 2>/dev/null";
    Outcome o = run(
        job_command({"-c", script}).executable("/bin/sh").cgroup(job_cgroup()).cgroup_limit("io.weight=default 100"));
    EXPECT_EQ(o.report.get("JOB_EXIT_CODE"), std::optional<std::string>("0")) << o.trace;
    EXPECT_GE(number(o.report, "JOB_IO_READ_BYTES"), 1 << 20) << o.trace;
    EXPECT_EQ(number(o.report, "JOB_IO_WRITE_BYTES"), 0);
}

// A limit the run cannot set fails it before the job starts: reported as a
// monitor failure with the errno, the trace naming the cause, no job run and
// no cgroup left.
TEST_F(Limits, LimitsThatCannotBeSetFailBeforeTheJob)
{
    ASSERT_EQ(::mkdir((parent + "/inner").c_str(), 0755), 0) << std::strerror(errno);
    const struct {
        const char *name;
        std::string cgroup;
        std::string limit;
        const char *error;
        int reason;
        std::string traced;
    } cases[] = {
        {"value the kernel refuses", job_cgroup(), "memory.max=lots", "ZOR_MON_BAD_ARGS", EINVAL,
         "-L memory.max=lots: the kernel refused the value"},
        {"file of no limit", job_cgroup(), "cgroup.procs=1", "ZOR_MON_BAD_ARGS", EINVAL,
         "-L cannot set 'cgroup.procs'"},
        // inner's own parent does not enable pids for it, so inner cannot.
        {"controller the parent cannot enable", parent + "/inner/job", "pids.max=20", "ZOR_MON_CREATE_PROCESS_ERR", -1,
         "-L pids.max=20 needs the pids controller, which the parent cgroup " + parent + "/inner does not enable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string marker = dir.file("started");
        Outcome o = run(job_command({"probe", marker}).cgroup(c.cgroup).cgroup_limit(c.limit));
        EXPECT_EQ(o.report.get("JOB_RUN"), std::optional<std::string>("false")) << o.trace;
        EXPECT_EQ(o.report.mon_error_name(), std::optional<std::string>(c.error));
        if (c.reason != -1) {
            EXPECT_EQ(o.report.reason(), std::optional<int>(c.reason));
        } else {
            EXPECT_TRUE(o.report.reason()) << "no errno in the report";
        }
        EXPECT_NE(o.trace.find(c.traced), std::string::npos) << o.trace;
        EXPECT_FALSE(file_exists(marker)) << "the job ran";
        EXPECT_FALSE(file_exists(c.cgroup)) << "the cgroup was left";
    }
}

// What needs no controller: the options that cannot work without a cgroup.
class LimitsWithoutCgroup : public E2eTest {};

TEST_F(LimitsWithoutCgroup, LimitWithoutCgroupFailsBeforeTheJob)
{
    std::string marker = dir.file("started");
    Outcome o = run(job_command({"probe", marker}).cgroup_limit("memory.max=64M"));
    EXPECT_EQ(o.report.get("JOB_RUN"), std::optional<std::string>("false")) << o.trace;
    EXPECT_EQ(o.report.mon_error_name(), std::optional<std::string>("ZOR_MON_BAD_ARGS"));
    EXPECT_EQ(o.report.reason(), std::optional<int>(EINVAL));
    EXPECT_NE(o.trace.find("-L memory.max=64M needs -G"), std::string::npos) << o.trace;
    EXPECT_FALSE(file_exists(marker)) << "the job ran";
}

TEST_F(LimitsWithoutCgroup, AgentLimitOptionsNeedCgroup)
{
    REQUIRE_AGENT();
    for (const std::vector<std::string> &options : std::vector<std::vector<std::string>>{
             {"--memory-max", "512M"}, {"--pids-max", "20"}, {"--cpus", "1.5"}, {"--cgroup-set", "io.weight=50"}}) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> argv{agent_binary(), "run"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--", job_binary(), "exit", "0"});
        RunResult r = run_program(argv, "", 30s);
        EXPECT_EQ(r.exit_code(), 125) << "a bad option of run";
        EXPECT_NE(r.err.find(options[0] + " needs --cgroup"), std::string::npos) << r.err;
    }
}

// The agent's units become the control files' values: what it passes as -L
// shows in the monitor's command echo (the run fails afterwards, at a parent
// that does not exist, so no controller is needed).
TEST_F(LimitsWithoutCgroup, AgentUnitsBecomeControlFileValues)
{
    REQUIRE_AGENT();
    const struct {
        std::vector<std::string> options;
        std::string setting;  // empty: refused by the agent
    } cases[] = {
        {{"--memory-max", "512M"}, "memory.max=536870912"},
        {{"--memory-max", "1.5G"}, "memory.max=1610612736"},
        {{"--memory-max", "2k"}, "memory.max=2048"},
        {{"--memory-high", "4096"}, "memory.high=4096"},
        {{"--swap-max", "max"}, "memory.swap.max=max"},
        {{"--swap-max", "0"}, "memory.swap.max=0"},
        {{"--pids-max", "20"}, "pids.max=20"},
        {{"--cpus", "1.5"}, "cpu.max=150000 100000"},
        {{"--cpus", "0.5"}, "cpu.max=50000 100000"},
        {{"--io-weight", "50"}, "io.weight=default 50"},
        {{"--cgroup-set", "memory.oom.group=1"}, "memory.oom.group=1"},
        {{"--memory-max", "12X"}, ""},
        {{"--memory-max", "-1"}, ""},
        {{"--memory-max", ".5G"}, ""},
        {{"--memory-max", ""}, ""},
        {{"--cpus", "0"}, ""},
        {{"--cpus", "0.001"}, ""},
        {{"--cpus", "1e3"}, ""},
        {{"--pids-max", "0"}, ""},
        {{"--io-weight", "10001"}, ""},
        {{"--cgroup-set", "cgroup.procs=1"}, ""},
        {{"--cgroup-set", "=1"}, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::string run_dir = dir.file("run" + std::to_string(n++));
        std::vector<std::string> argv{agent_binary(), "run",      "--run-dir",
                                      run_dir,        "--cgroup", dir.file("no-such-parent")};
        if (::geteuid() == 0)
            argv.push_back("--allow-root");
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", job_binary(), "exit", "0"});
        RunResult r = run_program(argv, "", 30s);
        EXPECT_EQ(r.exit_code(), 125) << r.err;
        std::string echo = read_file(run_dir + "/trace_cmd");
        if (c.setting.empty()) {
            EXPECT_NE(r.err.find(c.options[0] + ": "), std::string::npos) << r.err;
            EXPECT_EQ(echo, "") << "the monitor was started";
        } else {
            EXPECT_NE(echo.find("\n-L\n" + c.setting + "\n"), std::string::npos) << echo;
            EXPECT_NE(r.err.find("cannot create the job's cgroup " + dir.file("no-such-parent")), std::string::npos)
                << r.err;
        }
    }
}

}  // namespace
}  // namespace e2e
