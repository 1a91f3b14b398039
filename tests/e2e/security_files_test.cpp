// Files the monitor opens with its own rights: traps that the job's user
// plants where it can write are refused and their targets left alone; in a
// directory only root can write the same paths work as before; reports are
// never writable by others; output destinations sharing a file append.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

using runwarden::agent::file_target;

// One place where the monitor opens a file with its own rights.
struct OwnPath {
    const char *name;
    const char *file;  // the name of the file in its directory
    // Puts the file (`path`, in directory `dir`) into the command.
    std::function<void(JobCommand &, const std::string &dir, const std::string &path)> place;
    int refused_status;         // the monitor's exit status when it is refused
    const char *refused_error;  // the report's error name then, or null
};

const std::vector<OwnPath> &own_paths()
{
    static const std::vector<OwnPath> paths = {
        {"trace", "trace", [](JobCommand &c, const std::string &, const std::string &p) { c.trace(p); }, 0, nullptr},
        {"echo", "trace_cmd", [](JobCommand &c, const std::string &d, const std::string &) { c.trace(d + "/trace"); },
         0, nullptr},
        {"diagnostic", "diag", [](JobCommand &c, const std::string &, const std::string &p) { c.diagnostic_file(p); },
         0, nullptr},
        {"exit file", "exit", [](JobCommand &c, const std::string &, const std::string &p) { c.exit_file(p); }, 239,
         nullptr},
        {"control file", "control", [](JobCommand &c, const std::string &, const std::string &p) { c.control_file(p); },
         253, "ZOR_MON_FILE_ERR"},
        {"-O", "out",
         [](JobCommand &c, const std::string &, const std::string &p) { c.output(file_target(p), Opener::monitor); },
         253, "ZOR_MON_STDOUT_OPEN_ERR"},
        {"-E", "err",
         [](JobCommand &c, const std::string &, const std::string &p) { c.error(file_target(p), Opener::monitor); },
         253, "ZOR_MON_STDERR_OPEN_ERR"},
        {"-B", "both",
         [](JobCommand &c, const std::string &, const std::string &p) { c.combined(file_target(p), Opener::monitor); },
         253, "ZOR_MON_STDOUT_OPEN_ERR"},
    };
    return paths;
}

class SecurityFiles : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (IsSkipped())
            return;
        prepare_for_fixture_users();
        // Only root may read or write here: what the traps point at.
        ASSERT_EQ(::mkdir(root_only().c_str(), 0700), 0);
    }

    std::string root_only() const { return dir.file("root-only"); }
    std::string secret() const { return root_only() + "/secret"; }
    std::string fresh() const { return root_only() + "/fresh"; }

    // Runs the command as the job user in the fixture namespace, with the
    // trace and the report read where this command puts them.
    std::optional<Outcome> run_as_job_user(JobCommand command)
    {
        command.user("e2ejob");
        ::unlink(exit_path().c_str());
        ::unlink(trace_path().c_str());
        std::optional<Monitor> monitor = start_in_namespace(NamespaceSetup{}, command, default_options(), &skip_reason);
        if (!monitor)
            return std::nullopt;
        Outcome o = collect(*monitor);
        // Read only regular files: a trap may be a FIFO or lead elsewhere.
        auto regular = [](const std::string &path) {
            struct stat st;
            return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        };
        const std::optional<std::string> &trace = command.trace_value();
        o.trace = trace && regular(*trace) ? read_file(*trace) : std::string();
        const std::optional<std::string> &report = command.exit_file_value();
        o.report = report && regular(*report) ? runwarden::agent::parse_exit_file(*report).value_or(ExitReport{})
                                              : ExitReport{};
        return o;
    }

    std::string skip_reason;
};

// A trap the job's user sets at a path, and what the monitor says of it.
enum class Plant { link_to_secret, link_to_fresh, own_file, fifo, hard_link };

struct Trap {
    const char *name;
    Plant plant;
    int error;           // what the report gives as the reason
    const char *reason;  // what the trace gives
};

const Trap traps[] = {
    {"link to an existing root file", Plant::link_to_secret, ELOOP, "it is a symbolic link"},
    {"link to a new path in a root-only directory", Plant::link_to_fresh, ELOOP, "it is a symbolic link"},
    {"file pre-created by the job user", Plant::own_file, EPERM,
     "it belongs to another user, in a directory others can write"},
    {"FIFO of the job user", Plant::fifo, EPERM, "it is not a regular file, in a directory others can write"},
    {"hard link to a root file", Plant::hard_link, EPERM, "it has several hard links, in a directory others can write"},
};

TEST_F(SecurityFiles, TrapsInDirectoriesTheJobUserCanWriteAreRefused)
{
    const struct {
        const char *name;
        gid_t group;
        mode_t mode;
    } dirs[] = {
        {"root:e2ejob 0775", job_gid, 0775},
        {"sticky 1777", 0, 01777},
    };
    std::string shared = dir.file("shared");
    for (const auto &d : dirs) {
        for (const OwnPath &place : own_paths()) {
            for (const Trap &trap : traps) {
                SCOPED_TRACE(std::string(d.name) + ", " + place.name + ", " + trap.name);
                remove_tree(shared);
                ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
                ASSERT_EQ(::chown(shared.c_str(), 0, d.group), 0);
                ASSERT_EQ(::chmod(shared.c_str(), d.mode), 0);
                std::string path = shared + "/" + place.file;
                remove_tree(fresh());
                ASSERT_TRUE(write_file(secret(), "root's secret\n", 0640));
                switch (trap.plant) {
                case Plant::link_to_secret:
                    ASSERT_EQ(::symlink(secret().c_str(), path.c_str()), 0);
                    break;
                case Plant::link_to_fresh:
                    ASSERT_EQ(::symlink(fresh().c_str(), path.c_str()), 0);
                    break;
                case Plant::own_file:
                    ASSERT_TRUE(write_file(path, "the job user's\n"));
                    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
                    break;
                case Plant::fifo:
                    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
                    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
                    break;
                case Plant::hard_link:
                    ASSERT_EQ(::link(secret().c_str(), path.c_str()), 0);
                    break;
                }
                // The job user made it (a hard link keeps root's file's owner).
                if (trap.plant != Plant::hard_link) {
                    ASSERT_EQ(::lchown(path.c_str(), job_uid, job_gid), 0);
                }

                JobCommand command = job_command({"exit", "0"});
                place.place(command, shared, path);
                std::optional<Outcome> o = run_as_job_user(command);
                if (!o)
                    GTEST_SKIP() << skip_reason;
                ASSERT_TRUE(o->wait_status) << "monitor hung";
                EXPECT_EQ(o->exit_status(), place.refused_status) << o->trace << o->stderr_text;

                std::string refusal = "refusing to open " + path + ": " + trap.reason;
                if (std::string(place.name) == "trace") {
                    EXPECT_NE(o->stderr_text.find("runwarden: trace file " + path + " refused: " + trap.reason),
                              std::string::npos)
                        << o->stderr_text;
                } else {
                    EXPECT_NE(o->trace.find(refusal), std::string::npos) << o->trace;
                }
                if (place.refused_status == 0) {
                    EXPECT_EQ(o->report.status(), "ok");
                    EXPECT_EQ(o->report.exit_code(), 0);
                } else if (place.refused_error != nullptr) {
                    EXPECT_FALSE(o->report.job_run());
                    EXPECT_EQ(o->report.mon_error_name(), place.refused_error);
                    EXPECT_EQ(o->report.reason(), trap.error);
                }

                // Nothing the trap leads to was touched.
                EXPECT_EQ(read_file(secret()), "root's secret\n");
                EXPECT_EQ(file_mode(secret()), std::optional<mode_t>(0640));
                EXPECT_FALSE(file_exists(fresh()));
                struct stat st;
                ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                if (trap.plant == Plant::own_file) {
                    EXPECT_EQ(read_file(path), "the job user's\n");
                    EXPECT_EQ(st.st_uid, job_uid);
                    EXPECT_EQ(st.st_mode & 07777, 0666u);
                } else if (trap.plant == Plant::fifo) {
                    EXPECT_TRUE(S_ISFIFO(st.st_mode));
                    EXPECT_EQ(st.st_mode & 07777, 0666u);
                }
            }
        }
    }
}

// In a directory only root can write, an old file of root's at each path is
// used as before: streams start afresh, redirections append; a device works.
TEST_F(SecurityFiles, RootOnlyDirectoryWorksAsBefore)
{
    std::string safe = dir.file("safe");
    ASSERT_EQ(::mkdir(safe.c_str(), 0755), 0);
    for (const OwnPath &place : own_paths()) {
        SCOPED_TRACE(place.name);
        std::string path = safe + "/" + place.file;
        ASSERT_TRUE(write_file(path, "old\n", 0600));
        JobCommand command = job_command({"emit", "5", "100", "both"});
        place.place(command, safe, path);
        std::optional<Outcome> o = run_as_job_user(command);
        if (!o)
            GTEST_SKIP() << skip_reason;
        EXPECT_EQ(o->exit_status(), 0) << o->trace << o->stderr_text;
        EXPECT_EQ(o->report.status(), "ok");
        EXPECT_EQ(o->report.exit_code(), 0);
        std::string content = read_file(path);
        bool redirection = place.name[0] == '-';
        EXPECT_EQ(content.compare(0, 4, "old\n") == 0, redirection) << "streams start afresh, redirections append";
        EXPECT_EQ(o->trace.find("refusing"), std::string::npos) << o->trace;
    }
    std::optional<Outcome> o =
        run_as_job_user(job_command({"emit", "5", "100", "out"}).output(file_target("/dev/null"), Opener::monitor));
    if (!o)
        GTEST_SKIP() << skip_reason;
    EXPECT_EQ(o->exit_status(), 0) << o->trace;
    EXPECT_EQ(o->report.exit_code(), 0);
}

// runwarden(1)'s agent session: trace, report and the job's output in a
// spool directory only root may write, as SECURITY asks. The output is
// opened with the monitor's rights (-B); with the job user's (-b) it could
// not be made there.
TEST_F(SecurityFiles, SpoolDirectoryOfTheManualsSessionTakesTheOutput)
{
    std::string spool = root_only();
    for (Opener by : {Opener::monitor, Opener::user}) {
        SCOPED_TRACE(by == Opener::monitor ? "-B" : "-b");
        std::string output = spool + (by == Opener::monitor ? "/output-B" : "/output-b");
        JobCommand command = job_command({"emit", "5", "100", "out"})
                                 .input(file_target("/dev/null"))
                                 .combined(file_target(output), by)
                                 .cwd(dir.path())
                                 .trace(spool + "/trace")
                                 .exit_file(spool + "/exit");
        std::optional<Outcome> o = run_as_job_user(command);
        if (!o)
            GTEST_SKIP() << skip_reason;
        if (by == Opener::monitor) {
            EXPECT_EQ(o->report.status(), "ok") << o->trace;
            EXPECT_EQ(read_file(output).size(), 100u);
        } else {
            EXPECT_EQ(o->report.mon_error_name(), "ZOR_MON_STDOUT_OPEN_ERR") << o->trace;
        }
    }
}

// Whatever the umask, nobody but the monitor may write the report, and the
// trace, echo and diagnostic files stay private.
TEST_F(SecurityFiles, UmaskZeroLeavesNothingWritableByOthers)
{
    const struct {
        const char *name;
        std::optional<mode_t> existing;  // an old report of root's
        mode_t report_mode;
    } cases[] = {
        {"new report", std::nullopt, 0644},
        {"old report writable by all", 0666, 0644},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"exit", "trace", "trace_cmd", "diag"})
            remove_tree(dir.file(name));
        if (c.existing) {
            ASSERT_TRUE(write_file(exit_path(), "JOB_RUN=true\n"));
            ASSERT_EQ(::chmod(exit_path().c_str(), *c.existing), 0);
        }
        mode_t saved = ::umask(0);
        Monitor monitor = Monitor::start(monitor_binary(), job_command({"exit", "0"}).diagnostic_file(dir.file("diag")),
                                         default_options())
                              .value();
        ::umask(saved);
        Outcome o = collect(monitor);
        EXPECT_EQ(o.exit_status(), 0) << o.trace;
        EXPECT_EQ(o.report.exit_code(), 0);
        EXPECT_EQ(file_mode(exit_path()), std::optional<mode_t>(c.report_mode));
        for (const char *name : {"trace", "trace_cmd", "diag"})
            EXPECT_EQ(file_mode(dir.file(name)), std::optional<mode_t>(0600)) << name;
    }
}

// Two destinations on one file, as one log for output and error: every
// byte of both streams arrives, each stream in its order.
TEST_F(SecurityFiles, TwoDestinationsOnOneFileKeepAllBytes)
{
    constexpr std::size_t size = 200000;
    for (Opener by : {Opener::user, Opener::monitor}) {
        SCOPED_TRACE(by == Opener::user ? "-o and -e" : "-O and -E");
        std::string log = dir.file(by == Opener::user ? "user.log" : "monitor.log");
        Outcome o = run(job_command({"emit", "11", std::to_string(size), "both"})
                            .output(file_target(log), by)
                            .error(file_target(log), by));
        EXPECT_EQ(o.exit_status(), 0) << o.trace;
        EXPECT_EQ(o.report.exit_code(), 0);
        std::string content = read_file(log), out, err;
        for (char ch : content)
            (static_cast<unsigned char>(ch) & 0x80 ? err : out) += ch;
        EXPECT_TRUE(same_bytes(both_stdout_payload(11, size), out));
        EXPECT_TRUE(same_bytes(both_stderr_payload(11, size), err));
    }
}

// ---------------------------------------------------------------- full filesystem

// Prepared before the fork; the child only reads it.
struct FullTmpfs {
    const char *mount_point;
    const char *existing;  // an empty file made before the filesystem fills, or null
    const char *filler;
};

// Mounts a one-page tmpfs in a private mount namespace and fills it, so
// that the report's reservation cannot be written. Runs between fork and
// exec: async-signal-safe calls only.
void enter_full_tmpfs(void *context)
{
    const FullTmpfs *c = static_cast<const FullTmpfs *>(context);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", c->mount_point, "tmpfs", 0, "size=4k,mode=0755") != 0)
        ::_exit(125);
    if (c->existing != nullptr) {
        int fd = ::open(c->existing, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            ::_exit(125);
        ::close(fd);
    }
    int fd = ::open(c->filler, O_WRONLY | O_CREAT | O_EXCL, 0600);
    char block[512] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
}

TEST_F(SecurityFiles, FailedReservationRemovesOnlyAFileItCreated)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
    std::string small = dir.file("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
    std::string report = small + "/exit";
    std::string filler = small + "/filler";
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "old empty report" : "no report before");
        FullTmpfs context{small.c_str(), existed ? report.c_str() : nullptr, filler.c_str()};
        StartOptions options = default_options();
        options.child_setup = enter_full_tmpfs;
        options.child_context = &context;
        ::unlink(trace_path().c_str());
        Monitor monitor =
            Monitor::start(monitor_binary(), job_command({"exit", "0"}).exit_file(report), options).value();
        Outcome o = collect(monitor);
        ASSERT_TRUE(o.wait_status) << "monitor hung";
        if (o.exit_status() == 125)
            GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
        EXPECT_EQ(o.exit_status(), 239) << o.trace;
        EXPECT_FALSE(o.notification) << "the job ran without a report";
        EXPECT_NE(
            o.trace.find("cannot reserve 1024 bytes in exit file " + report + " (" + std::to_string(ENOSPC) + ")"),
            std::string::npos)
            << o.trace;
        EXPECT_EQ(o.trace.find("removed exit file " + report) != std::string::npos, !existed) << o.trace;
    }
}

}  // namespace
}  // namespace e2e
