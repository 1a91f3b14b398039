// The job's whole life under the monitor: a cancel's grace (-k), the lease
// (-K), containment in a cgroup of its own (-G), and a job that dies with
// its monitor. Shell jobs write their pids and trap marks into files of the
// test's directory, so the test can see which processes are left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <fstream>
#include <linux/magic.h>
#include <sstream>

#include "e2e_support.h"

namespace e2e {
namespace {

// The pids listed one per line in a file.
std::vector<pid_t> pids_in(const std::string &path)
{
    std::vector<pid_t> pids;
    std::istringstream in(read_file(path));
    long pid = 0;
    while (in >> pid)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

bool all_gone(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        if (!process_gone(pid))
            return false;
    return true;
}

void kill_all(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        if (!process_gone(pid))
            ::kill(pid, SIGKILL);
}

class Life : public E2eTest {
protected:
    void TearDown() override
    {
        monitor.reset();
        kill_all(pids_in(dir.file("pids")));
        if (!cgroup_parent.empty()) {
            // What a failing test left (the monitor's teardown above also
            // ends the process that would have removed it): children first.
            for (const char *name : {"job", "exists"})
                remove_cgroup(cgroup_parent + "/" + name);
            remove_cgroup(cgroup_parent);
        }
        E2eTest::TearDown();
    }

    // A shell job running `script` in the test's directory.
    JobCommand shell_job(const std::string &script, const std::vector<std::string> &options = {})
    {
        JobCommand command = job_command({"-c", "cd " + dir.path() + " || exit 1; " + script}).executable("/bin/sh");
        for (const std::string &o : options)
            command.raw(o);
        return command;
    }

    void start(const JobCommand &command)
    {
        monitor.emplace(Monitor::start(monitor_binary(), command, default_options()).value());
        std::optional<Notification> n = monitor->read_notification(30s);
        ASSERT_TRUE(n) << "no notification; trace:\n" << read_file(trace_path());
        note = *n;
    }

    ControlConnection authenticated()
    {
        std::optional<ControlConnection> c = ControlConnection::connect(note.address, note.port, 10s);
        if (!c)
            throw std::runtime_error("cannot connect to the control socket");
        EXPECT_TRUE(c->ping(job_id, 10s));
        return std::move(*c);
    }

    // A cancel, and a ping whose answer shows the monitor has served it.
    static void cancel(ControlConnection &c, const std::string &id)
    {
        ASSERT_TRUE(c.cancel());
        ASSERT_TRUE(c.ping(id, 10s));
    }

    bool wait_for_file(const std::string &name)
    {
        return wait_until([&] { return file_exists(dir.file(name)); }, 30s);
    }
    // The number in a file the job writes with echo: read once its line is
    // whole (the shell creates the file before it writes into it).
    pid_t pid_from(const std::string &name)
    {
        std::string text;
        wait_until(
            [&] {
                text = read_file(dir.file(name));
                return !text.empty() && text.back() == '\n';
            },
            30s);
        return static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    }

    // Creates the parent of the test's cgroups; skips when there is none.
    bool make_cgroup_parent(std::string *why)
    {
        cgroup_parent = make_test_cgroup("runwarden-e2e", why);
        return !cgroup_parent.empty();
    }
    std::string job_cgroup() const { return cgroup_parent + "/job"; }

    std::optional<Monitor> monitor;
    Notification note;
    std::string cgroup_parent;
};

#define REQUIRE_CGROUP()                                                                                               \
    do {                                                                                                               \
        std::string why;                                                                                               \
        if (!make_cgroup_parent(&why))                                                                                 \
            GTEST_SKIP() << why;                                                                                       \
    } while (0)

// ---------------------------------------------------------------- grace

// SIGTERM first: the job's trap runs and its exit is still reported as
// canceled.
TEST_F(Life, GracefulCancelRunsTheJobsTrap)
{
    E2E_REQUIRE_PROGRAMS();
    start(shell_job("trap 'echo trapped > trap; exit 7' TERM; sleep 300 & echo $! >> pids; touch ready; wait",
                    {"-k", "30"}));
    ASSERT_TRUE(wait_for_file("ready"));
    ControlConnection c = authenticated();
    ASSERT_TRUE(c.cancel());
    Outcome o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status) << "monitor did not end after the cancel";
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_EQ(read_file(dir.file("trap")), "trapped\n") << o.trace;
    EXPECT_EQ(o.report.status(), "canceled");
    // The report tells the trap's own exit beside the cancel.
    EXPECT_EQ(o.report.get("JOB_CANCEL_CAUSE"), "agent");
    EXPECT_EQ(o.report.get("JOB_CANCEL_KILLED"), "false");
    EXPECT_EQ(o.report.number("JOB_CANCEL_EXIT_CODE"), 7);
    EXPECT_FALSE(o.report.has("JOB_CANCEL_SIGNAL"));
    EXPECT_NE(o.trace.find("SIGTERM now, SIGKILL in 30 s"), std::string::npos) << o.trace;
}

// A job that ignores SIGTERM is still there right after the cancel and is
// killed once the grace is over.
TEST_F(Life, JobIgnoringTermIsKilledAfterTheGrace)
{
    E2E_REQUIRE_PROGRAMS();
    start(shell_job("trap '' TERM; echo $$ > job; while :; do sleep 1; done", {"-k", "3"}));
    ASSERT_TRUE(wait_for_file("job"));
    pid_t job = pid_from("job");
    ControlConnection c = authenticated();
    cancel(c, job_id);
    EXPECT_FALSE(process_gone(job)) << "killed before the grace was over";
    EXPECT_TRUE(wait_until([&] { return process_gone(job); }, 3s + 5s)) << "still running after the grace";
    Outcome o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.status(), "canceled");
    EXPECT_NE(o.trace.find("grace period of 3 s is over, killing the job"), std::string::npos) << o.trace;
    EXPECT_EQ(o.report.get("JOB_CANCEL_KILLED"), "true");
    EXPECT_EQ(o.report.number("JOB_CANCEL_SIGNAL"), 9);
}

TEST_F(Life, SecondCancelDuringTheGraceKillsAtOnce)
{
    E2E_REQUIRE_PROGRAMS();
    start(shell_job("trap '' TERM; echo $$ > job; while :; do sleep 1; done", {"-k", "3600"}));
    ASSERT_TRUE(wait_for_file("job"));
    pid_t job = pid_from("job");
    ControlConnection c = authenticated();
    cancel(c, job_id);
    EXPECT_FALSE(process_gone(job));
    ASSERT_TRUE(c.cancel());
    Outcome o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status) << "the second cancel did not end the job";
    EXPECT_TRUE(process_gone(job));
    EXPECT_EQ(o.report.status(), "canceled");
}

// ---------------------------------------------------------------- status

// The read-only status command, through the states of a run: running (with
// the lease's time left), in a cancel's grace (from when until when), and
// ended while a descendant still holds its output open (draining).
TEST_F(Life, StatusTellsRunningGraceAndEnded)
{
    E2E_REQUIRE_PROGRAMS();
    using State = runwarden::agent::JobStatus::State;
    start(shell_job("echo $$ > job; trap 'touch termed' TERM; touch ready; while :; do sleep 0.1; done",
                    {"-k", "3600", "-K", "3600"}));
    ASSERT_TRUE(wait_for_file("ready"));
    ControlConnection c = authenticated();
    std::optional<runwarden::agent::JobStatus> s = c.status(10s);
    ASSERT_TRUE(s) << read_file(trace_path());
    EXPECT_EQ(s->state, State::running);
    EXPECT_EQ(s->get("pid"), pid_from("job"));
    EXPECT_GE(s->get("elapsed_ms").value_or(-1), 0);
    EXPECT_FALSE(s->get("grace_until"));
    std::optional<long long> lease_left = s->get("lease_left_ms");
    ASSERT_TRUE(lease_left);
    EXPECT_LE(*lease_left, 3600 * 1000);
    EXPECT_GT(*lease_left, 0);

    cancel(c, job_id);
    ASSERT_TRUE(wait_for_file("termed"));
    s = c.status(10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, State::grace);
    std::optional<long long> since = s->get("grace_since"), until = s->get("grace_until");
    ASSERT_TRUE(since && until);
    // The two ends are converted from the monotonic clock at the same
    // moment: only their rounding may differ.
    EXPECT_NEAR(static_cast<double>(*until - *since), 3600 * 1000.0, 2.0);
    ASSERT_TRUE(c.cancel());
    Outcome o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.get("JOB_CANCEL_KILLED"), "true");

    // Ended, its output still open in a descendant.
    ::unlink(dir.file("ready").c_str());
    start(shell_job("sleep 300 & echo $! >> pids; touch ready; exit 3")
              .output(runwarden::agent::file_target(dir.file("out"))));
    ASSERT_TRUE(wait_for_file("ready"));
    ControlConnection d = authenticated();
    ASSERT_TRUE(wait_until(
        [&] {
            s = d.status(10s);
            return s && s->state == State::ended;
        },
        30s));
    EXPECT_EQ(s->flags, std::vector<std::string>{"draining"});
    EXPECT_GE(s->get("elapsed_ms").value_or(-1), 0);
    kill_all(pids_in(dir.file("pids")));
    o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.exit_code(), 3);
}

// ---------------------------------------------------------------- lease

TEST_F(Life, SilentAgentLosesTheJobWhenTheLeaseRunsOut)
{
    E2E_REQUIRE_PROGRAMS();
    std::string out = dir.file("out");
    int64_t before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    start(shell_job("echo hello; exec sleep 300", {"-K", "2"}).output(runwarden::agent::file_target(out)));
    ControlConnection c = authenticated();
    Outcome o = collect(*monitor, 60s);
    ASSERT_TRUE(o.wait_status) << "the lease did not end the job";
    EXPECT_EQ(o.report.status(), "canceled");
    EXPECT_NE(o.trace.find("lease expired"), std::string::npos) << o.trace;
    // The report's account: who cancelled, which process, when, and what
    // reached the destination.
    EXPECT_EQ(o.report.get("JOB_CANCEL_CAUSE"), "lease");
    // Without a grace a cancel kills at once.
    EXPECT_EQ(o.report.get("JOB_CANCEL_KILLED"), "true");
    EXPECT_EQ(o.report.number("JOB_CANCEL_SIGNAL"), SIGKILL);
    EXPECT_GT(o.report.number("JOB_PID").value_or(0), 0);
    std::optional<long long> start_time = o.report.number("JOB_START_TIME");
    std::optional<long long> end_time = o.report.number("JOB_END_TIME");
    ASSERT_TRUE(start_time && end_time) << read_file(exit_path());
    EXPECT_GE(*start_time, before);
    EXPECT_GE(*end_time, *start_time);
    EXPECT_GE(o.report.number("JOB_ELAPSED_MS").value_or(-1), 0);
    EXPECT_EQ(o.report.get("JOB_DESTINATIONS"), "1");
    EXPECT_EQ(o.report.get("JOB_DESTINATION_1"), "output,file,6,complete,0," + out);
    EXPECT_EQ(read_file(out), "hello\n");
}

TEST_F(Life, AgentThatKeepsPingingKeepsTheJob)
{
    E2E_REQUIRE_PROGRAMS();
    make_fifo(dir.file("hold"));
    start(job_command({"block", dir.file("hold")}).raw("-K").raw("2"));
    ControlConnection c = authenticated();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(c.ping(job_id, 10s)) << "monitor gone while the agent kept pinging";
    }
    ASSERT_TRUE(c.keep_alive());
    EXPECT_TRUE(monitor->running());
    ASSERT_TRUE(release_fifo(dir.file("hold"), 30s));
    Outcome o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_EQ(o.trace.find("lease expired"), std::string::npos) << o.trace;
}

// ---------------------------------------------------------------- the monitor's end

TEST_F(Life, JobDiesWithItsMonitor)
{
    E2E_REQUIRE_PROGRAMS();
    start(shell_job("echo $$ > job; echo $$ >> pids; while :; do sleep 1; done"));
    ASSERT_TRUE(wait_for_file("job"));
    pid_t job = pid_from("job");
    monitor->kill(SIGKILL);
    EXPECT_TRUE(wait_until([&] { return process_gone(job); }, 1s)) << "the job outlived its monitor";
}

// ---------------------------------------------------------------- containment

// Three ways out of the process group: a new session, a double fork holding
// standard output, and one with every standard stream closed. Each appends
// its pid to "pids".
std::string escaping_daemons()
{
    return ": >> pids; setsid sh -c 'echo $$ >> pids; exec sleep 300' & "
           "(sh -c 'echo $$ >> pids; exec sleep 300' &) ; "
           "(sh -c 'echo $$ >> pids; exec sleep 300' </dev/null >/dev/null 2>&1 &) ; "
           "while [ $(wc -l < pids) -lt 3 ]; do sleep 0.1; done; echo delivered; ";
}

TEST_F(Life, CancelReachesEveryProcessOfTheCgroup)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    start(shell_job(escaping_daemons() + "touch ready; sleep 300", {"-G", job_cgroup()}));
    ASSERT_TRUE(wait_for_file("ready"));
    std::vector<pid_t> pids = pids_in(dir.file("pids"));
    ASSERT_EQ(pids.size(), 3u);
    ControlConnection c = authenticated();
    ASSERT_TRUE(c.cancel());
    EXPECT_TRUE(wait_until([&] { return all_gone(pids); }, 2s)) << "a process of the job survived the cancel";
    Outcome o = collect(*monitor, 30s);
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.status(), "canceled");
    EXPECT_FALSE(file_exists(job_cgroup())) << o.trace;
}

// The job ends by itself: what it left is killed, the output already
// written is delivered, and the run does not wait for the daemon that
// holds standard output.
TEST_F(Life, NothingOfTheJobOutlivesItsReport)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    Outcome o = run(shell_job(escaping_daemons() + "exit 3", {"-G", job_cgroup()})
                        .output(runwarden::agent::file_target(dir.file("out"))));
    ASSERT_TRUE(o.wait_status) << "the run waited for the daemons";
    std::vector<pid_t> pids = pids_in(dir.file("pids"));
    EXPECT_EQ(pids.size(), 3u);
    EXPECT_TRUE(all_gone(pids)) << "a process of the job outlived the report";
    EXPECT_EQ(o.report.exit_code(), 3);
    EXPECT_EQ(read_file(dir.file("out")), "delivered\n");
    EXPECT_FALSE(file_exists(job_cgroup())) << o.trace;
}

// The job user has no rights on the hierarchy: the monitor creates, enters
// and removes the cgroup with its own.
TEST_F(Life, JobUserIsContainedWithoutRightsOnTheHierarchy)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    prepare_for_fixture_users();
    JobCommand command =
        shell_job(escaping_daemons() + "cat /proc/self/cgroup > cgroup; id -u > uid", {"-G", job_cgroup()})
            .user("e2ejob");
    std::string why;
    std::optional<Monitor> started = start_in_namespace(NamespaceSetup{}, command, default_options(), &why);
    if (!started)
        GTEST_SKIP() << why;
    Outcome o = collect(*started);
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.exit_code(), 0) << o.trace;
    EXPECT_EQ(read_file(dir.file("uid")), std::to_string(job_uid) + "\n");
    std::string relative = job_cgroup().substr(cgroup2_mount(&why).size());
    EXPECT_NE(read_file(dir.file("cgroup")).find("0::" + relative + "\n"), std::string::npos)
        << read_file(dir.file("cgroup"));
    std::vector<pid_t> pids = pids_in(dir.file("pids"));
    EXPECT_EQ(pids.size(), 3u);
    EXPECT_TRUE(all_gone(pids));
    EXPECT_FALSE(file_exists(job_cgroup())) << o.trace;
}

// A monitor killed outright: the job's process goes with it, and what left
// the group is killed and its cgroup removed all the same.
TEST_F(Life, ContainedJobDiesWithItsMonitor)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    start(shell_job(escaping_daemons() + "echo $$ >> pids; touch ready; sleep 300", {"-G", job_cgroup()}));
    ASSERT_TRUE(wait_for_file("ready"));
    std::vector<pid_t> pids = pids_in(dir.file("pids"));
    ASSERT_EQ(pids.size(), 4u);
    monitor->kill(SIGKILL);
    EXPECT_TRUE(wait_until([&] { return all_gone(pids); }, 10s)) << "a process of the job outlived its monitor";
    EXPECT_TRUE(wait_until([&] { return !file_exists(job_cgroup()); }, 10s)) << "the cgroup was left behind";
}

// The client library's clean-up of a contained job, the destructor's and
// kill_tree()'s: the job's processes, double-forked and in sessions of
// their own, go, and the keeper, left alone, removes the cgroup. Each run
// starts afresh; every one of them, 20 for each way, must leave nothing.
TEST_F(Life, LibraryCleanUpEndsAContainedJobThroughItsCgroup)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    for (int trial = 0; trial < 40; ++trial) {
        bool destructor = trial % 2 == 0;
        SCOPED_TRACE(std::string(destructor ? "~Monitor" : "kill_tree()") + ", trial " + std::to_string(trial));
        remove_tree(dir.file("pids"));
        remove_tree(dir.file("ready"));
        start(shell_job(escaping_daemons() + "echo $$ >> pids; touch ready; sleep 300", {"-G", job_cgroup()}));
        ASSERT_TRUE(wait_for_file("ready"));
        std::vector<pid_t> pids = pids_in(dir.file("pids"));
        ASSERT_EQ(pids.size(), 4u);
        if (destructor) {
            monitor.reset();
        } else {
            monitor->kill_tree();
            EXPECT_TRUE(monitor->wait(0s)) << "kill_tree() reaps the monitor";
        }
        EXPECT_TRUE(wait_until([&] { return all_gone(pids); }, 10s)) << "a process of the job survived";
        ASSERT_TRUE(wait_until([&] { return !file_exists(job_cgroup()); }, 10s)) << "the cgroup was left behind";
        monitor.reset();
    }
}

// The grace signal reaches a process that left the group, and the job's
// own process waits for that process's trap.
TEST_F(Life, GraceSignalReachesWhatLeftTheGroup)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    start(shell_job("setsid sh -c 'trap \"touch daemon-trapped; exit 0\" TERM; echo $$ >> pids; sleep 300 & wait' & "
                    "trap 'while [ ! -e daemon-trapped ]; do sleep 0.1; done; exit 7' TERM; "
                    "while [ ! -s pids ]; do sleep 0.1; done; touch ready; sleep 300 & wait",
                    {"-k", "60", "-G", job_cgroup()}));
    ASSERT_TRUE(wait_for_file("ready"));
    ControlConnection c = authenticated();
    ASSERT_TRUE(c.cancel());
    Outcome o = collect(*monitor, 60s);
    ASSERT_TRUE(o.wait_status);
    EXPECT_TRUE(file_exists(dir.file("daemon-trapped"))) << o.trace;
    EXPECT_EQ(o.report.status(), "canceled");
    EXPECT_FALSE(file_exists(job_cgroup()));
}

// The processor time of a child nobody waited for is in the report.
TEST_F(Life, CpuUsageCountsAnOrphansWork)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    std::string burn = std::string(job_binary()) + " burn 1000";
    Outcome o = run(shell_job("( (" + burn + "; touch burnt) & ) ; while [ ! -e burnt ]; do sleep 0.1; done",
                              {"-G", job_cgroup()}));
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.exit_code(), 0) << o.trace;
    std::optional<long long> cpu = o.report.number("JOB_CPU_USAGE");
    ASSERT_TRUE(cpu);
    EXPECT_GE(*cpu, 1000);
    EXPECT_FALSE(file_exists(job_cgroup()));
}

// A job user's job stops its monitor (it runs as that user): at once,
// before or after the notification, or when a cancel's grace starts; the keeper, which the job cannot signal, ends
// the job once the deadline has passed and continues the monitor, which then
// writes the report.
TEST_F(Life, StoppedMonitorDoesNotExtendTheJobsDeadline)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    prepare_for_fixture_users();
    struct Case {
        const char *title;
        std::string script;
        std::vector<std::string> options;
        bool cancel;
        const char *keeper_line;
    };
    const Case cases[] = {
        {"lease", "echo $$ >> pids; kill -STOP $PPID; sleep 300", {"-K", "2"}, false, "the lease ran out"},
        {"grace",
         "echo $$ >> pids; trap 'kill -STOP $PPID' TERM; touch ready; while :; do sleep 0.2; done",
         {"-k", "2"},
         true,
         "the cancel's grace ended"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        ::unlink(dir.file("ready").c_str());
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-G", job_cgroup()});
        std::string why;
        std::optional<Monitor> started =
            start_in_namespace(NamespaceSetup{}, shell_job(c.script, options).user("e2ejob"), default_options(), &why);
        if (!started)
            GTEST_SKIP() << why;
        if (c.cancel) {
            // The cancel needs the notification, which a monitor stopped at
            // once would never send.
            std::optional<Notification> n = started->read_notification(30s);
            ASSERT_TRUE(n) << read_file(trace_path());
            ASSERT_TRUE(wait_for_file("ready"));
            note = *n;
            ControlConnection conn = authenticated();
            // No ping after it: the job may stop the monitor before that is
            // answered.
            ASSERT_TRUE(conn.cancel());
        }
        // The job would sleep for minutes; the deadline is seconds away.
        Outcome o = collect(*started, 20s);
        ASSERT_TRUE(o.wait_status) << "the stopped monitor kept its job alive; trace:\n" << read_file(trace_path());
        EXPECT_EQ(o.report.status(), "canceled") << o.trace;
        EXPECT_NE(o.trace.find(c.keeper_line), std::string::npos) << o.trace;
        EXPECT_NE(o.trace.find("the cgroup's keeper killed the job"), std::string::npos) << o.trace;
        EXPECT_EQ(o.report.get("JOB_CANCEL_CAUSE"), c.cancel ? "agent" : "keeper");
        EXPECT_EQ(o.report.get("JOB_CANCEL_KILLED"), "true");
        EXPECT_TRUE(all_gone(pids_in(dir.file("pids"))));
        EXPECT_FALSE(file_exists(job_cgroup())) << o.trace;
    }
}

// A parent the job user may write (a delegated subtree) would let the job
// move itself into a sibling cgroup and outlive the cancel: refused before
// the job starts, whether the directory or its cgroup.procs is the user's.
TEST_F(Life, ParentTheJobUserCanWriteIsRefused)
{
    E2E_REQUIRE_PROGRAMS();
    REQUIRE_CGROUP();
    prepare_for_fixture_users();
    for (const char *owned : {"", "/cgroup.procs"}) {
        SCOPED_TRACE(*owned ? "cgroup.procs" : "directory");
        std::string target = cgroup_parent + owned;
        ASSERT_EQ(::chown(target.c_str(), job_uid, job_gid), 0) << std::strerror(errno);
        std::string why;
        std::optional<Monitor> started = start_in_namespace(
            NamespaceSetup{}, shell_job("touch ran", {"-G", job_cgroup()}).user("e2ejob"), default_options(), &why);
        if (!started)
            GTEST_SKIP() << why;
        Outcome o = collect(*started);
        ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
        ASSERT_TRUE(o.wait_status);
        EXPECT_EQ(o.exit_status(), 255);
        EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_CREATE_PROCESS_ERR") << o.trace;
        EXPECT_EQ(o.report.reason(), EPERM);
        EXPECT_NE(o.trace.find("could move itself out of the job's cgroup"), std::string::npos) << o.trace;
        EXPECT_FALSE(file_exists(dir.file("ran"))) << "the job ran";
        EXPECT_FALSE(file_exists(job_cgroup()));
    }
}

// A job that clears its parent-death signal and kills its monitor runs on
// without -G; with -G the keeper kills it with the rest of the cgroup.
TEST_F(Life, OnlyTheCgroupHoldsAJobThatKillsItsMonitor)
{
    E2E_REQUIRE_PROGRAMS();
    for (bool contained : {false, true}) {
        SCOPED_TRACE(contained ? "with -G" : "without -G");
        if (contained)
            REQUIRE_CGROUP();
        std::string fifo = dir.file(contained ? "hold-g" : "hold");
        make_fifo(fifo);
        JobCommand command = job_command({"orphan", "block", fifo});
        if (contained)
            command.raw("-G").raw(job_cgroup());
        Monitor m = Monitor::start(monitor_binary(), command, default_options()).value();
        ASSERT_TRUE(m.wait(30s)) << "the job did not kill its monitor";
        bool gone = wait_until([&] { return processes_with_argument(fifo).empty(); }, contained ? 10s : 1s);
        for (pid_t p : processes_with_argument(fifo))
            ::kill(p, SIGKILL);
        EXPECT_EQ(gone, contained) << read_file(trace_path());
        if (contained) {
            EXPECT_NE(read_file(trace_path()).find("keeper: the monitor is gone"), std::string::npos);
            EXPECT_TRUE(wait_until([&] { return !file_exists(job_cgroup()); }, 10s));
        }
    }
}

// A cgroup that cannot be made fails the run before the job starts.
TEST_F(Life, ImpossibleCgroupFailsTheRunWithoutStartingTheJob)
{
    E2E_REQUIRE_PROGRAMS();
    std::string why;
    bool hierarchy = make_cgroup_parent(&why);
    ASSERT_TRUE(write_file(dir.file("plain-file"), ""));
    struct Case {
        std::string title, path;
        int error;
        bool needs_hierarchy;
    };
    std::vector<Case> cases = {
        {"missing parent", dir.file("no-such-dir/job"), ENOENT, false},
        {"parent is no cgroup", dir.file("job"), ENOTSUP, false},
        {"parent is a file", dir.file("plain-file/job"), ENOTDIR, false},
        {"path exists", cgroup_parent + "/exists", EEXIST, true},
        {"a link on the way", dir.file("link") + "/job", ELOOP, true},
        {"a .. component", cgroup_parent + "/exists/../job", EINVAL, true},
    };
    if (hierarchy) {
        ASSERT_EQ(::mkdir((cgroup_parent + "/exists").c_str(), 0755), 0);
        ASSERT_EQ(::symlink(cgroup_parent.c_str(), dir.file("link").c_str()), 0);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        if (c.needs_hierarchy && !hierarchy)
            continue;
        Outcome o = run(shell_job("touch ran", {"-G", c.path}));
        ASSERT_TRUE(o.wait_status);
        EXPECT_EQ(o.exit_status(), 255);
        EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_CREATE_PROCESS_ERR") << o.trace;
        EXPECT_EQ(o.report.reason(), c.error);
        EXPECT_FALSE(file_exists(dir.file("ran"))) << "the job ran";
        EXPECT_FALSE(o.report.job_run());
    }
    if (!hierarchy)
        std::cout << "[  NOTE    ] existing-path case not run: " << why << "\n";
}

}  // namespace
}  // namespace e2e
