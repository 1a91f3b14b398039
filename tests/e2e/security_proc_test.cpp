// What an untrusted job user cannot get from a monitor that an agent starts
// as root: the caller's identity, the agent's descriptors, a cancel that
// misses, or a report of a job that never ran.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "e2e_support.h"

namespace e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif

// ---------------------------------------------------------------- identity

// The ids and groups the agent left the monitor with.
struct CallerIds {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
};

int take_caller_ids(void *context)
{
    const CallerIds *ids = static_cast<const CallerIds *>(context);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(ids->rgid, ids->egid, ids->sgid) != 0 ||
        ::setresuid(ids->ruid, ids->euid, ids->suid) != 0)
        return errno;
    return 0;
}

class CallerIdentity : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (!IsSkipped())
            prepare_for_fixture_users();
    }
};

// The job's identity follows the effective ids the monitor was started
// with; no real or saved id, group or capability of the caller survives.
TEST_F(CallerIdentity, JobGetsExactlyTheResultingIdentity)
{
    constexpr uid_t U = job_uid;
    constexpr gid_t G = job_gid;
    const std::string all_job =
        std::to_string(U) + " " + std::to_string(U) + " " + std::to_string(U) + " " + std::to_string(U);
    struct Case {
        const char *name;
        CallerIds caller;
        const char *user;  // -u, or none
        bool allow_root;
        int status;
        const char *error;  // report's error name; none: the job ran
        std::string uids, gids, groups;
    } cases[] = {
        {"real ids of the user, effective root, -u",
         {U, 0, 0, G, 0, 0},
         "e2ejob",
         false,
         0,
         nullptr,
         all_job,
         all_job,
         "4300 4310"},
        {"real ids of the user, effective root, no -u",
         {U, 0, 0, G, 0, 0},
         nullptr,
         false,
         252,
         "ZOR_MON_ROOT_NOT_ALLOWED",
         "",
         "",
         ""},
        {"real ids of the user, effective root, no -u, -r",
         {U, 0, 0, G, 0, 0},
         nullptr,
         true,
         0,
         nullptr,
         "0 0 0 0",
         "0 0 0 0",
         "0"},
        // Root's saved id is left, but the effective one has no rights to
        // replace the groups: refused rather than passed on.
        {"effective ids of the user, real and saved root",
         {0, U, 0, 0, G, 0},
         "e2ejob",
         false,
         252,
         "ZOR_MON_SETGID_ERROR",
         "",
         "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Such a monitor may not read its own /proc/self/maps, which the
        // sanitizer runtime needs before main.
        if (sanitized_build && c.caller.euid != c.caller.ruid && c.caller.euid != 0) {
            std::printf("[  NOTE    ] %s: not run in a sanitizer build (the runtime cannot start undumpable)\n",
                        c.name);
            continue;
        }
        remove_tree(exit_path());
        remove_tree(dir.file("probe"));
        JobCommand command = job_command({"probe", dir.file("probe")}).allow_root(c.allow_root);
        if (c.user)
            command.user(c.user);
        CallerIds caller = c.caller;
        NamespaceStep step{take_caller_ids, &caller, "taking the caller's ids"};
        std::string why;
        std::optional<Monitor> monitor = start_in_namespace_then({}, step, command, default_options(), &why);
        if (!monitor)
            GTEST_SKIP() << why;
        Outcome o = collect(*monitor);
        ASSERT_EQ(o.exit_status(), c.status) << o.trace;
        if (c.error) {
            EXPECT_FALSE(o.report.job_run());
            EXPECT_EQ(o.report.mon_error_name(), c.error);
            EXPECT_FALSE(file_exists(dir.file("probe")));
            continue;
        }
        EXPECT_EQ(o.report.exit_code(), 0);
        Probe p = parse_probe(read_file(dir.file("probe")));
        EXPECT_EQ(p.get("status_uid"), c.uids);
        EXPECT_EQ(p.get("status_gid"), c.gids);
        EXPECT_EQ(p.get("status_groups"), c.groups);
        if (c.uids != "0 0 0 0") {
            EXPECT_EQ(p.get("status_capeff"), "0000000000000000");
            // The job user may not trace its monitor or read its memory.
            EXPECT_EQ(p.get("parent_environ"), "refused");
        }
    }
}

// A user id and group id that no entry names, as container runtimes pass
// them: the job runs with exactly those ids and no supplementary group,
// with home "/"; without a group there is none to take, and the run is
// refused.
TEST_F(CallerIdentity, NumericIdentityWithoutAnEntry)
{
    ::chmod(dir.path().c_str(), 0777);
    for (bool with_group : {true, false}) {
        SCOPED_TRACE(with_group ? "-u 4471 -g 4471" : "-u 4471 alone");
        remove_tree(exit_path());
        remove_tree(dir.file("probe"));
        JobCommand command = job_command({"probe", dir.file("probe")}).user("4471").cwd(dir.path());
        if (with_group)
            command.group("4471");
        std::string why;
        std::optional<Monitor> monitor = start_in_namespace(NamespaceSetup{}, command, default_options(), &why);
        if (!monitor)
            GTEST_SKIP() << why;
        Outcome o = collect(*monitor);
        if (!with_group) {
            EXPECT_EQ(o.exit_status(), 252) << o.trace;
            EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_INVALID_GROUP_NAME");
            EXPECT_NE(o.trace.find("user id 4471 has no entry: its group must be given"), std::string::npos);
            continue;
        }
        ASSERT_EQ(o.exit_status(), 0) << o.trace;
        EXPECT_EQ(o.report.exit_code(), 0) << o.trace;
        Probe p = parse_probe(read_file(dir.file("probe")));
        EXPECT_EQ(p.get("status_uid"), "4471 4471 4471 4471");
        EXPECT_EQ(p.get("status_gid"), "4471 4471 4471 4471");
        EXPECT_EQ(p.get("status_groups"), "");
        EXPECT_EQ(p.env_value("HOME"), "/");
        EXPECT_EQ(p.env_value("USER"), std::nullopt);
    }
}

// ---------------------------------------------------------------- descriptors

struct HeldDescriptors {
    const char *path;
};

// Leaves a root-only file open on 7 and on a high number, both inherited
// across exec, as a careless agent would.
void hold_root_only_file(void *context)
{
    const HeldDescriptors *held = static_cast<const HeldDescriptors *>(context);
    int fd = ::open(held->path, O_RDONLY);
    if (fd < 0 || ::dup2(fd, 7) != 7 || ::dup2(fd, 900) != 900)
        ::_exit(125);
    if (fd != 7 && fd != 900)
        ::close(fd);
}

class Descriptors : public E2eTest {};

TEST_F(Descriptors, JobStartsWithOnlyTheStandardThree)
{
    ASSERT_TRUE(write_file(dir.file("root-only"), "secret\n", 0600));
    HeldDescriptors held{nullptr};
    std::string path = dir.file("root-only");
    held.path = path.c_str();
    StartOptions options = default_options();
    options.child_setup = hold_root_only_file;
    options.child_context = &held;
    Monitor monitor = Monitor::start(monitor_binary(), job_command({"probe", dir.file("probe")}), options).value();
    Outcome o = collect(monitor);
    ASSERT_EQ(o.exit_status(), 0) << o.trace;
    Probe p = parse_probe(read_file(dir.file("probe")));
    EXPECT_EQ(p.get("fds"), "") << "the job inherited the agent's descriptors";
    for (const char *fd : {"fd0", "fd1", "fd2"})
        EXPECT_NE(p.get(fd), "closed") << fd;
}

// ---------------------------------------------------------------- cancel

class Cancel : public E2eTest {};

// The job joins the group of a helper it started: its own group is then
// empty, and only a signal to the job itself ends it.
TEST_F(Cancel, ReachesAJobThatLeftItsGroup)
{
    const std::string ready = dir.file("ready");
    Monitor monitor =
        Monitor::start(monitor_binary(), job_command({"regroup", ready, "sleep", "300"}), default_options()).value();
    std::optional<Notification> n = monitor.read_notification(30s);
    ASSERT_TRUE(n);
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 30s)) << "the job never left its group";
    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->ping(job_id, 10s));
    ASSERT_TRUE(c->cancel());
    std::optional<int> status = monitor.wait(30s);
    ASSERT_TRUE(status) << "the cancel did not end the job";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ExitReport r = runwarden::agent::parse_exit_file(exit_path()).value_or(ExitReport{});
    EXPECT_EQ(r.status(), "canceled");
    std::string trace = read_file(trace_path());
    EXPECT_NE(trace.find("error " + std::to_string(ESRCH) + " from killpg"), std::string::npos) << trace;
    EXPECT_NE(trace.find("job successfully killed"), std::string::npos) << trace;
}

// ---------------------------------------------------------------- exec failures

// Fixes the system's limit for execv at its usual 2 MiB (a quarter of the
// stack limit), whatever limit the test runs with.
void usual_stack_limit(void *)
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_STACK, &limit) != 0)
        ::_exit(125);
    limit.rlim_cur = 8u << 20;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur)
        ::_exit(125);
    if (::setrlimit(RLIMIT_STACK, &limit) != 0)
        ::_exit(125);
}

class ExecFailure : public E2eTest {};

// A launcher that cannot be executed is a monitor error, not a job that
// exited with 127: the job never ran.
TEST_F(ExecFailure, ReportedAsTheMonitorsError)
{
    struct Case {
        const char *name;
        std::function<void(JobCommand &)> change;
        const char *error;
        int reason;  // 0: no reason lines
        const char *trace;
    } cases[] = {
        {"one argument of 200 KiB", [](JobCommand &c) { c.arg(std::string(200 << 10, 'a')); },
         "ZOR_MON_CREATE_PROCESS_ERR", E2BIG, "cannot execute the launcher"},
        {"300,000 arguments",
         [](JobCommand &c) {
             for (int i = 0; i < 300000; ++i)
                 c.arg("x");
         },
         "ZOR_MON_CREATE_PROCESS_ERR", E2BIG, "more than the system's limit"},
        {"missing launcher, check skipped",
         [&](JobCommand &c) { c.launcher(dir.file("no-such-launcher")).skip_check(); }, "ZOR_MON_CREATE_PROCESS_ERR",
         ENOENT, "cannot execute the launcher"},
        {"argument that cannot be converted", [](JobCommand &c) { c.arg("ok").arg("\xff"); },
         "ZOR_MON_STRING_CONVERSION", 0, "failed to convert string"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(exit_path());
        JobCommand command = job_command({"exit", "0"});
        c.change(command);
        StartOptions options = default_options();
        options.child_setup = usual_stack_limit;
        Outcome o = run(command, options);
        EXPECT_EQ(o.exit_status(), 255) << o.stderr_text;
        EXPECT_FALSE(o.notification);
        EXPECT_FALSE(o.report.job_run());
        EXPECT_FALSE(o.report.has("JOB_EXIT_CODE"));
        EXPECT_EQ(o.report.mon_error_name(), c.error);
        if (c.reason != 0) {
            EXPECT_EQ(o.report.reason(), c.reason);
        } else {
            EXPECT_FALSE(o.report.has("JOB_MON_REASON"));
        }
        EXPECT_NE(o.trace.find(c.trace), std::string::npos) << o.trace.substr(0, 4000);
    }
}

}  // namespace
}  // namespace e2e
