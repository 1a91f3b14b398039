// File destinations as logs: tagged, timestamped lines (-F format=cri),
// rotation at a size (-F max=, keep=), reopening by path after a rotation
// done outside (ZOR_MON_REOPEN), and the status reply's live figures.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "../fixtures/lines.h"
#include "e2e_support.h"

namespace e2e {
namespace {

using runwarden::agent::file_target;

class Logs : public E2eTest {
protected:
    void check_busy_status(const std::string &cgroup);

    void TearDown() override
    {
        if (monitor && monitor->running() && file_exists(dir.file("hold")))
            release_fifo(dir.file("hold"), 2s);
        monitor.reset();
        if (!cgroup_parent.empty()) {
            remove_cgroup(cgroup_parent + "/job");
            remove_cgroup(cgroup_parent);
        }
        E2eTest::TearDown();
    }

    JobCommand shell_job(const std::string &script)
    {
        return job_command({"-c", "cd " + dir.path() + " || exit 1; " + script}).executable("/bin/sh");
    }

    // Starts the monitor and returns a connection that has pinged it; empty
    // (with a failure recorded) when either step does not work.
    std::optional<ControlConnection> start_connected(const JobCommand &command)
    {
        monitor.emplace(Monitor::start(monitor_binary(), command, default_options()).value());
        std::optional<Notification> n = monitor->read_notification(30s);
        std::optional<ControlConnection> c;
        if (n)
            c = ControlConnection::connect(n->address, n->port, 10s);
        if (!c || !c->ping(job_id, 10s)) {
            ADD_FAILURE() << "no authenticated control connection; trace:\n" << read_file(trace_path());
            return std::nullopt;
        }
        return c;
    }

    std::optional<Monitor> monitor;
    std::string cgroup_parent;
};

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// 2,000 lines written alternately to output and error, each read by the
// monitor before the next is written, then a last line without a newline:
// one file, every line in the format, times never going back, the job's
// order, the last line marked P.
TEST_F(Logs, CriTagsEveryLineInTheJobsOrder)
{
    E2E_REQUIRE_PROGRAMS();
    constexpr long count = 1000;
    JobCommand command = job_command({std::to_string(count), "paced", "the end"});
    command.executable(FIXTURE_LINES).combined(file_target(dir.file("log"))).raw("-F").raw("format=cri");
    Outcome o = run(command);
    ASSERT_TRUE(o.wait_status) << "monitor hung";
    ASSERT_EQ(o.report.exit_code(), 0) << o.trace;

    std::vector<std::string> lines = split_lines(read_file(dir.file("log")));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * count + 1));
    const std::regex form(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z) (stdout|stderr) ([FP]) (.*))");
    std::string last_time;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << "line " << i << ": " << lines[i];
        // The fixed-width form sorts as the times do.
        EXPECT_GE(m[1].str(), last_time) << "line " << i;
        last_time = m[1].str();
        if (i + 1 == lines.size()) {
            EXPECT_EQ(m[2], "stdout");
            EXPECT_EQ(m[3], "P");
            EXPECT_EQ(m[4], "the end");
            continue;
        }
        bool error = i % 2 == 1;
        std::string text = fixture_line(error ? 'e' : 'o', static_cast<long>(i / 2));
        text.pop_back();
        ASSERT_EQ(m[2], error ? "stderr" : "stdout") << "line " << i << " out of order";
        ASSERT_EQ(m[3], "F") << "line " << i;
        ASSERT_EQ(m[4], text) << "line " << i;
    }
    // The ledger counts the job's bytes, not the tags.
    std::size_t job_bytes = std::string("the end").size();
    for (long n = 0; n < count; ++n)
        job_bytes += fixture_line('o', n).size() + fixture_line('e', n).size();
    EXPECT_EQ(o.report.get("JOB_DESTINATION_1"),
              "combined,file," + std::to_string(job_bytes) + ",complete,0," + dir.file("log"));
}

// 10 MB of numbered lines into FILE with max=1M, keep=2: FILE at most 1 MiB,
// FILE.1 and FILE.2 beside it and nothing older, the last line in FILE, and
// every file made of whole lines that follow on from the older file; raw
// and cri alike.
TEST_F(Logs, RotationKeepsLinesWholeAndTheNewestInFile)
{
    E2E_REQUIRE_PROGRAMS();
    constexpr long count = 65000;  // about 10 MB on each stream
    for (const char *format : {"raw", "cri"}) {
        SCOPED_TRACE(format);
        std::string log = dir.file(std::string("log-") + format);
        JobCommand command = job_command({std::to_string(count)});
        command.executable(FIXTURE_LINES).output(file_target(log));
        command.raw("-F").raw(std::string("format=") + format).raw("-F").raw("max=1M").raw("-F").raw("keep=2");
        Outcome o = run(command);
        ASSERT_TRUE(o.wait_status) << "monitor hung";
        ASSERT_EQ(o.report.exit_code(), 0) << o.trace;
        EXPECT_FALSE(file_exists(log + ".3"));
        long expected = -1;  // the first number of the oldest file is unknown
        for (const std::string &path : {log + ".2", log + ".1", log}) {
            std::string text = read_file(path);
            ASSERT_FALSE(text.empty()) << path;
            EXPECT_LE(text.size(), std::size_t{1} << 20) << path;
            ASSERT_EQ(text.back(), '\n') << path << " ends inside a line";
            for (std::string line : split_lines(text)) {
                if (std::string(format) == "cri") {
                    ASSERT_EQ(line.compare(30, 10, " stdout F "), 0) << line;
                    line = line.substr(40);
                }
                long n = std::strtol(line.c_str() + 1, nullptr, 10);
                if (expected >= 0) {
                    ASSERT_EQ(n, expected) << path << ": a line missing or cut";
                }
                ASSERT_EQ(line + "\n", fixture_line('o', n)) << path;
                expected = n + 1;
            }
        }
        EXPECT_EQ(expected, count) << "the last line is not in the file";
    }
}

// A rotation done outside: the file renamed and a new one created mid-run
// (as logrotate's create does), then the reopen command. The old and the new
// file together hold every byte once.
TEST_F(Logs, ReopenAfterRenameLosesNothing)
{
    E2E_REQUIRE_PROGRAMS();
    make_fifo(dir.file("hold"));
    std::string log = dir.file("job.log");
    std::optional<ControlConnection> c =
        start_connected(shell_job("i=0; while [ $i -lt 3000 ]; do echo first $i; i=$((i+1)); done; read x < hold; "
                                  "i=0; while [ $i -lt 3000 ]; do echo second $i; i=$((i+1)); done")
                            .output(file_target(log)));
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(log), "\n") == 3000; }, 30s));
    ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_TRUE(write_file(log, "", 0640));
    std::optional<std::pair<int, int>> counts = c->reopen(10s);
    ASSERT_TRUE(counts) << read_file(trace_path());
    EXPECT_EQ(*counts, std::make_pair(1, 0));
    ASSERT_TRUE(release_fifo(dir.file("hold"), 10s));
    Outcome o = collect(*monitor, 60s);
    ASSERT_TRUE(o.wait_status);
    ASSERT_EQ(o.report.exit_code(), 0) << o.trace;

    std::string first, second;
    for (int i = 0; i < 3000; ++i) {
        first += "first " + std::to_string(i) + "\n";
        second += "second " + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(same_bytes(first, read_file(log + ".1")));
    EXPECT_TRUE(same_bytes(second, read_file(log)));
    EXPECT_EQ(file_mode(log), 0640u) << "the new file is the one created outside";
}

// A file opened with the monitor's rights, in a directory only root may
// write, for a job of another user: it rotates and is reopened with those
// rights (the opener), and every line is in one of the files, in order.
TEST_F(Logs, FileOfTheMonitorsRightsRotatesAndReopensWithThem)
{
    E2E_REQUIRE_PROGRAMS();
    if (::geteuid() != 0)
        GTEST_SKIP() << "running the job as another user needs root";
    prepare_for_fixture_users();
    std::string root_only = dir.file("root-only");
    ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
    make_fifo(dir.file("hold"));
    ::chmod(dir.file("hold").c_str(), 0666);
    std::string log = root_only + "/job.log";
    // About 5 KiB in each phase: one rotation in each.
    JobCommand command =
        job_command({"-c", "i=0; while [ $i -lt 600 ]; do echo line $i; i=$((i+1)); done; read x < " +
                               dir.file("hold") + "; while [ $i -lt 1200 ]; do echo line $i; i=$((i+1)); done"})
            .executable("/bin/sh")
            .user("e2ejob")
            .output(file_target(log), runwarden::agent::Opener::monitor)
            .raw("-F")
            .raw("max=4K")
            .raw("-F")
            .raw("keep=5");
    std::string skip;
    monitor = start_in_namespace(NamespaceSetup{}, command, default_options(), &skip);
    if (!monitor)
        GTEST_SKIP() << skip;
    std::optional<Notification> n = monitor->read_notification(30s);
    ASSERT_TRUE(n) << read_file(trace_path());
    std::optional<ControlConnection> c = ControlConnection::connect(n->address, n->port, 10s);
    ASSERT_TRUE(c && c->ping(job_id, 10s));
    auto lines_in = [](const std::string &path) { return count_of(read_file(path), "\n"); };
    ASSERT_TRUE(wait_until([&] { return lines_in(log + ".1") + lines_in(log) == 600; }, 30s))
        << read_file(trace_path());
    ASSERT_EQ(::rename(log.c_str(), (log + ".moved").c_str()), 0);
    EXPECT_EQ(c->reopen(10s), std::make_pair(1, 0)) << read_file(trace_path());
    ASSERT_TRUE(release_fifo(dir.file("hold"), 10s));
    Outcome o = collect(*monitor, 60s);
    ASSERT_TRUE(o.wait_status);
    ASSERT_EQ(o.report.exit_code(), 0) << o.trace;

    // Oldest first: phase one's rotated part and its rest, then phase two's.
    std::string all;
    for (const char *suffix : {".2", ".moved", ".1", ""})
        all += read_file(log + suffix);
    std::string expected;
    for (int i = 0; i < 1200; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_TRUE(same_bytes(expected, all));
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the new file is not the monitor's own";
    EXPECT_LE(st.st_size, 4096);
    EXPECT_FALSE(file_exists(log + ".3"));
}

// The status of a busy job: its CPU time and memory, and each destination's
// bytes, growing between two calls; with a cgroup, its path.
void Logs::check_busy_status(const std::string &cgroup)
{
    JobCommand command = shell_job("while :; do echo busy busy busy; done")
                             .output(file_target(dir.file("out")))
                             .error(file_target(dir.file("err")));
    if (!cgroup.empty())
        command.cgroup(cgroup);
    std::optional<ControlConnection> connected = start_connected(command);
    ASSERT_TRUE(connected);
    ControlConnection &c = *connected;
    std::optional<runwarden::agent::JobStatus> before, after;
    ASSERT_TRUE(wait_until(
        [&] {
            before = c.status(10s);
            return before && before->get("cpu_ms").value_or(0) > 0;
        },
        30s))
        << read_file(trace_path());
    auto bytes = [](const runwarden::agent::JobStatus &s, int n) {
        std::string word = s.text("dest" + std::to_string(n)).value_or("");
        std::size_t comma = word.find(',', word.find(',') + 1);
        return comma == std::string::npos ? -1 : std::atoll(word.c_str() + comma + 1);
    };
    ASSERT_TRUE(wait_until(
        [&] {
            after = c.status(10s);
            return after && after->get("cpu_ms") > before->get("cpu_ms") && bytes(*after, 1) > bytes(*before, 1);
        },
        30s));
    EXPECT_GT(after->get("memory_kb").value_or(0), 0);
    EXPECT_GE(after->get("memory_peak_kb").value_or(0), after->get("memory_kb").value_or(1));
    EXPECT_EQ(after->text("dest1").value_or("").rfind("output,file,", 0), 0u);
    EXPECT_EQ(after->text("dest2"), "error,file,0,open");
    EXPECT_EQ(after->text("cgroup"), cgroup.empty() ? std::nullopt : std::optional<std::string>(cgroup));
    ASSERT_TRUE(c.cancel());
    Outcome o = collect(*monitor, 60s);
    ASSERT_TRUE(o.wait_status);
    EXPECT_EQ(o.report.status(), "canceled");
}

TEST_F(Logs, StatusShowsWhatTheJobUsesAndEachDestinationGot)
{
    E2E_REQUIRE_PROGRAMS();
    check_busy_status("");
}

TEST_F(Logs, StatusOfAContainedJobNamesItsCgroup)
{
    E2E_REQUIRE_PROGRAMS();
    std::string why;
    cgroup_parent = make_test_cgroup("runwarden-logs", &why);
    if (cgroup_parent.empty())
        GTEST_SKIP() << why;
    check_busy_status(cgroup_parent + "/job");
}

}  // namespace
}  // namespace e2e
