// The trace and diagnostic files, failure recording and the exit property
// file. The module keeps its streams in statics: every test opens its own
// trace first.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "unit_support.h"
#include "monitor.h"
#include "monitor_run.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

// The source path handed to the trace calls. The expected trace lines spell it out again, so a
// change here must be made there too.
constexpr char here[] = "src/unit_probe.cpp";

using unit::read_file;

// getline drops the newline and yields nothing after a final one, so an empty trace gives 0 lines
// and a single finished line gives 1. The level checks count on both.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        lines.push_back(line);
    return lines;
}

class MonitorLib : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/rw_lib_test_XXXXXX";
        char *made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        trace_ = dir_ + "/trace";
        // Level 1 writes log lines but no debug lines. Tests that need another level or a
        // diagnostic file open the trace again themselves.
        monitor_trc_init(trace_.c_str(), nullptr, 1);
    }
    void TearDown() override
    {
        // The module lets go of its streams before their directory is removed, so nothing stays
        // open into the next test.
        monitor_trc_fini();
        fs::remove_all(dir_);
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    // Reads the file while the module still has it open, so the tests rely on each line reaching
    // the file as soon as it is logged.
    std::string trace() const { return read_file(trace_); }

    std::string dir_;
    std::string trace_;
};

// ---------------------------------------------------------------- exit property file

// A report as the file holds it: the outcome's lines, the version that
// follows every outcome, the reservation's rest.
std::string padded(const std::string &lines, const std::string &after_version = "")
{
    std::string report =
        lines + "JOB_REPORT_VERSION=" + std::to_string(EXIT_FILE_REPORT_VERSION) + "\n" + after_version;
    return report + std::string(report.size() < 1024 ? 1024 - report.size() : 0, '#');
}

struct ReportCase {
    const char *name;
    int error;
    int errorjr;
    int abend;
    int exit_info;
    std::string report;
    std::string after_version = "";
    bool after_spawn = false;  // the failure came once the job ran
};

// The record of a run as the tables name it: the job outcomes (-1,
// ZOR_MON_JOB_CANCELED, ZOR_MON_JOB_UNKNOWN) and a failure after the spawn
// belong to a job that was spawned; ZOR_MON_JOB_CANCELED stands for a
// cancel, which the record keeps apart from its error.
void set_outcome(proc_execution *pe, int error, bool after_spawn = false)
{
    bool job = error == -1 || error == ZOR_MON_JOB_CANCELED || error == ZOR_MON_JOB_UNKNOWN;
    pe->run_state = job || after_spawn ? RUN_ENDED : RUN_NOT_STARTED;
    pe->cancelled = error == ZOR_MON_JOB_CANCELED;
    pe->error = pe->cancelled ? -1 : error;
}

TEST_F(MonitorLib, ExitFileReportForEachOutcome)
{
    const std::string eacces = strerror(13);
    const ReportCase cases[] = {
        {"exit code", -1, -1, 0, 3,
         "JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=false\nJOB_EXIT_CODE=3\n"
         "JOB_ELAPSED_TIME=1099511627776\nJOB_CPU_USAGE=345\nJOB_MEM_USAGE=6789\n"},
        {"signal", -1, 0, 1, 15,
         "JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=true\nJOB_SIGNAL=15\n"
         "JOB_ELAPSED_TIME=1099511627776\nJOB_CPU_USAGE=345\nJOB_MEM_USAGE=6789\n"},
        {"canceled", ZOR_MON_JOB_CANCELED, -1, 1, 9,
         "JOB_RUN=true\nJOB_STATUS=canceled\n"
         "JOB_ELAPSED_TIME=1099511627776\nJOB_CPU_USAGE=345\nJOB_MEM_USAGE=6789\n",
         "JOB_CANCEL_CAUSE=unknown\nJOB_CANCEL_KILLED=false\n"},
        {"unknown", ZOR_MON_JOB_UNKNOWN, 10, 0, 0, "JOB_RUN=true\nJOB_STATUS=unknown\n"},
        {"failure without a system cause", ZOR_MON_ROOT_NOT_ALLOWED, 0, 0, 0,
         "JOB_RUN=false\nJOB_MON_ERROR=3\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_ROOT_NOT_ALLOWED\n"},
        {"failure without a companion value", ZOR_MON_CWD_ERR, -1, 0, 0,
         "JOB_RUN=false\nJOB_MON_ERROR=0\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_CWD_ERR\n"},
        {"failure with a reason", ZOR_MON_SETGID_ERROR, 13, 0, 0,
         ("JOB_RUN=false\nJOB_MON_ERROR=4\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_SETGID_ERROR\n"
          "JOB_MON_REASON=13\nJOB_MON_REASON_DESCRIPTION=" +
          eacces + "\n")},
        {"last code", ZOR_MON_INTERNAL_ERROR, 0, 0, 0,
         "JOB_RUN=false\nJOB_MON_ERROR=36\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_INTERNAL_ERROR\n"},
        {"loop failure after the spawn", ZOR_MON_IO_ERR, ENOMEM, 0, 3,
         ("JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=false\nJOB_EXIT_CODE=3\n"
          "JOB_ELAPSED_TIME=1099511627776\nJOB_CPU_USAGE=345\nJOB_MEM_USAGE=6789\n"
          "JOB_MON_ERROR=8\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_IO_ERR\nJOB_MON_REASON=" +
          std::to_string(ENOMEM) + "\nJOB_MON_REASON_DESCRIPTION=" + strerror(ENOMEM) + "\n"),
         "", true},
        {"status unknown after a loop failure", ZOR_MON_JOB_UNKNOWN, ECHILD, 0, 0, "JOB_RUN=true\nJOB_STATUS=unknown\n",
         "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string exit_file = path("exit");
        int error = 0;
        ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
        EXPECT_EQ(read_file(exit_file), std::string(1024, '#'));

        proc_execution pe;
        memset(&pe, 0, sizeof pe);
        set_outcome(&pe, c.error, c.after_spawn);
        pe.errorjr = c.errorjr;
        pe.stats.abend = c.abend;
        pe.stats.exit_info.exit_code = c.exit_info;
        pe.stats.elapsed_time = int64_t{1} << 40;
        pe.stats.cpu_time = 345;
        pe.stats.mem_usage = 6789;
        EXPECT_EQ(monitor_write_exit_file(&pe), 0);

        std::string written = read_file(exit_file);
        EXPECT_EQ(written, padded(c.report, c.after_version));
        EXPECT_EQ(written.size(), 1024u);
    }
    std::string expected = "last error is " + std::to_string(ZOR_MON_SETGID_ERROR) + ", last errorjr is 13\n";
    EXPECT_NE(trace().find(expected), std::string::npos);
}

// The cgroup's counters after -L: present only where counted, the OOM
// verdict only for a SIGKILL while the cgroup counted an OOM kill, and even
// the longest such report stays within the 1024-byte reservation.
TEST_F(MonitorLib, ExitFileReportsTheCgroupCounters)
{
    const long long huge = LLONG_MAX;
    const struct {
        const char *name;
        int error, abend, exit_info;
        cgroup_counts counts;
        const char *lines;  // what follows JOB_MEM_USAGE
    } cases[] = {
        {"oom kill",
         -1,
         1,
         9,
         {1, 1, 38, 0, -1, -1, -1, -1, 67108864},
         "JOB_MEM_LIMIT=67108864\nJOB_OOM_KILLS=1\nJOB_OOM_KILLED=true\nJOB_MEM_MAX_HITS=38\nJOB_MEM_HIGH_HITS=0\n"},
        {"kill -9 without an oom kill",
         -1,
         1,
         9,
         {1, 0, 0, 0, -1, -1, -1, -1, -1},
         "JOB_OOM_KILLS=0\nJOB_OOM_KILLED=false\nJOB_MEM_MAX_HITS=0\nJOB_MEM_HIGH_HITS=0\n"},
        {"exit after a child's oom kill",
         -1,
         0,
         1,
         {1, 2, 5, 0, -1, -1, -1, -1, -1},
         "JOB_OOM_KILLS=2\nJOB_OOM_KILLED=false\nJOB_MEM_MAX_HITS=5\nJOB_MEM_HIGH_HITS=0\n"},
        {"canceled: no verdict",
         ZOR_MON_JOB_CANCELED,
         1,
         9,
         {1, 1, 1, 0, 3, 2500, 10, 20, -1},
         "JOB_OOM_KILLS=1\nJOB_MEM_MAX_HITS=1\nJOB_MEM_HIGH_HITS=0\nJOB_PIDS_MAX_HITS=3\n"
         "JOB_CPU_THROTTLED_TIME=2\nJOB_IO_READ_BYTES=10\nJOB_IO_WRITE_BYTES=20\n"},
        {"no counter known", -1, 0, 0, {1, -1, -1, -1, -1, -1, -1, -1, -1}, ""},
        {"not read", -1, 0, 0, {0, 1, 1, 1, 1, 1, 1, 1, 1}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string exit_file = path("exit");
        int error = 0;
        ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
        proc_execution pe;
        memset(&pe, 0, sizeof pe);
        set_outcome(&pe, c.error);
        pe.errorjr = -1;
        pe.stats.abend = c.abend;
        pe.stats.exit_info.exit_code = c.exit_info;
        pe.stats.mem_usage = 7;
        pe.counts = c.counts;
        EXPECT_EQ(monitor_write_exit_file(&pe), 0);
        std::string written = read_file(exit_file);
        std::size_t at = written.find("JOB_MEM_USAGE=7\n");
        ASSERT_NE(at, std::string::npos) << written;
        std::string rest = written.substr(at + strlen("JOB_MEM_USAGE=7\n"));
        EXPECT_EQ(rest.substr(0, rest.find("JOB_REPORT_VERSION=")), c.lines);
    }

    std::string exit_file = path("exit");
    int error = 0;
    ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
    proc_execution pe;
    memset(&pe, 0, sizeof pe);
    set_outcome(&pe, -1);
    pe.stats.abend = 0;
    pe.stats.exit_info.exit_code = 255;
    pe.stats.elapsed_time = pe.stats.cpu_time = INT64_MIN;
    pe.stats.mem_usage = LONG_MIN;
    pe.counts = {1, huge, huge, huge, huge, huge, huge, huge, huge};
    pe.job_pid = INT_MAX;
    pe.start_wall_ms = pe.end_wall_ms = pe.end_mono_ms = INT64_MIN;
    pe.start_mono_ms = 0;
    // The longest of the two outcomes with statistics: ok with the OOM
    // verdict, or a cancel with its cause and the job's own end.
    for (int outcome : {-1, static_cast<int>(ZOR_MON_JOB_CANCELED)}) {
        SCOPED_TRACE(outcome);
        ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
        set_outcome(&pe, outcome);
        pe.cancel_cause = -1;  // written as "unknown", the longest cause
        pe.stats.abend = outcome != -1;
        pe.stats.exit_info.exit_code = outcome == -1 ? 255 : INT_MIN;
        EXPECT_EQ(monitor_write_exit_file(&pe), 0);
        std::string longest = read_file(exit_file);
        EXPECT_EQ(longest.size(), 1024u) << "the report outgrew its reservation:\n" << longest;
        EXPECT_LT(longest.find('#'), 700u) << "runwarden-report(5) promises fewer than 700 bytes";
        EXPECT_EQ(longest.back(), '#');
    }
}

// A destination record with the fields the report reads; the rest zero.
job_destination destination(const char *stream, const char *kind, const char *target, int port, int direct,
                            io_buf *first, io_buf *second, long long delivered, int given_up, int error,
                            job_destination *next)
{
    job_destination d;
    memset(&d, 0, sizeof d);
    d.stream = stream;
    d.kind = kind;
    d.target = target;
    d.port = port;
    d.direct = direct;
    d.bufs[0] = first;
    d.bufs[1] = second;
    d.delivered = delivered;
    d.given_up = given_up;
    d.error = error;
    d.next = next;
    return d;
}

// The keys after every outcome's own: the job's pid and times, a cancel's
// cause, whether it had to kill, how the job itself ended, and one line per
// destination, then what each stream carried, each socket's send queue at
// its close, and a cut relay. A destination that took all its buffers held
// is not complete when the job's pipe still held bytes at the cut.
TEST_F(MonitorLib, ExitFileTellsTheRunsAccount)
{
    io_buf out{}, err{};
    out.bytes_in = 300;
    out.bytes_cut = 10;
    err.bytes_in = 20;
    job_destination lost =
        destination("output", "csock", "localhost", 4711, 0, &out, nullptr, 100, 1, ECONNRESET, nullptr);
    lost.queued = 7;
    job_destination combined = destination("combined", "file", "/tmp/a,b\n\\c", -1, 0, &out, &err, 320, 0, 0, &lost);
    job_destination cut = destination("error", "file", "/e", -1, 0, &err, nullptr, 5, 0, 0, &combined);
    job_destination direct = destination("combined", "file", "/d", -1, 1, nullptr, nullptr, 0, 0, 0, nullptr);
    const std::string three_destinations = "JOB_DESTINATIONS=3\n"
                                           "JOB_DESTINATION_1=error,file,5,undelivered,0,/e\n"
                                           "JOB_DESTINATION_2=combined,file,320,undelivered,0,/tmp/a,b\\x0a\\x5cc\n"
                                           "JOB_DESTINATION_3=output,csock,100,given_up," +
                                           std::to_string(ECONNRESET) +
                                           ",localhost:4711\n"
                                           "JOB_DESTINATION_1_STREAM_BYTES=20\n"
                                           "JOB_DESTINATION_2_STREAM_BYTES=330\n"
                                           "JOB_DESTINATION_3_STREAM_BYTES=310\n"
                                           "JOB_DESTINATION_3_QUEUED=7\n"
                                           "JOB_RELAY_CUT=cancel\n";
    const struct {
        const char *name;
        int error, cause, killed, abend, exit_info;
        int64_t end_mono;
        job_destination *destinations;
        std::string account;  // what follows the version line
    } cases[] = {
        {"ok", -1, 0, 0, 0, 0, 5000, &direct,
         "JOB_PID=4242\nJOB_START_TIME=1700000000000\nJOB_END_TIME=1700000003500\nJOB_ELAPSED_MS=3500\n"
         "JOB_DESTINATIONS=1\nJOB_DESTINATION_1=combined,file,-1,direct,0,/d\n"},
        {"trap exits 7 in the lease's grace", ZOR_MON_JOB_CANCELED, CANCEL_BY_LEASE, 0, 0, 7, 5000, &cut,
         "JOB_PID=4242\nJOB_START_TIME=1700000000000\nJOB_END_TIME=1700000003500\nJOB_ELAPSED_MS=3500\n"
         "JOB_CANCEL_CAUSE=lease\nJOB_CANCEL_KILLED=false\nJOB_CANCEL_EXIT_CODE=7\n" +
             three_destinations},
        {"killed after the agent's grace", ZOR_MON_JOB_CANCELED, CANCEL_BY_AGENT, 1, 1, 9, 5000, nullptr,
         "JOB_PID=4242\nJOB_START_TIME=1700000000000\nJOB_END_TIME=1700000003500\nJOB_ELAPSED_MS=3500\n"
         "JOB_CANCEL_CAUSE=agent\nJOB_CANCEL_KILLED=true\nJOB_CANCEL_SIGNAL=9\n"},
        {"keeper, job never reaped", ZOR_MON_JOB_CANCELED, CANCEL_BY_KEEPER, 1, 0, 0, 0, nullptr,
         "JOB_PID=4242\nJOB_START_TIME=1700000000000\nJOB_CANCEL_CAUSE=keeper\nJOB_CANCEL_KILLED=true\n"},
        {"loop failure after the spawn", ZOR_MON_IO_ERR, 0, 0, 0, 0, 5000, &direct,
         "JOB_PID=4242\nJOB_START_TIME=1700000000000\nJOB_END_TIME=1700000003500\nJOB_ELAPSED_MS=3500\n"
         "JOB_DESTINATIONS=1\nJOB_DESTINATION_1=combined,file,-1,direct,0,/d\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string exit_file = path("exit");
        int error = 0;
        ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
        proc_execution pe;
        memset(&pe, 0, sizeof pe);
        set_outcome(&pe, c.error, true);
        pe.errorjr = -1;
        pe.stats.abend = c.abend;
        pe.stats.exit_info.exit_code = c.exit_info;
        pe.job_pid = 4242;
        pe.start_wall_ms = 1700000000000;
        pe.start_mono_ms = 1500;
        if (c.end_mono != 0) {
            pe.end_wall_ms = 1700000003500;
            pe.end_mono_ms = c.end_mono;
        }
        pe.cancel_cause = c.cause;
        pe.cancel_killed = c.killed;
        pe.destinations = c.destinations;
        pe.relay_cut = c.destinations == &cut ? CUT_BY_CANCEL : 0;
        EXPECT_EQ(monitor_write_exit_file(&pe), 0);
        std::string written = read_file(exit_file);
        const std::string version = "JOB_REPORT_VERSION=" + std::to_string(EXIT_FILE_REPORT_VERSION) + "\n";
        std::size_t at = written.find(version);
        ASSERT_NE(at, std::string::npos) << written;
        std::string rest = written.substr(at + version.size());
        EXPECT_EQ(rest.substr(0, rest.find('#')), c.account);
        EXPECT_EQ(written.size(), 1024u);
    }
}

// Destinations beyond the reservation: the file grows in the one synced
// write and holds every line; no destination is left out.
TEST_F(MonitorLib, ExitFileGrowsForManyDestinations)
{
    io_buf out{};
    out.bytes_in = 10;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; i++)
        paths.push_back("/var/spool/jobs/output-of-a-job-with-a-long-name-" + std::to_string(i));
    std::vector<job_destination> destinations(paths.size());
    for (std::size_t i = 0; i < paths.size(); i++) {
        destinations[i] = destination("output", "file", paths[i].c_str(), -1, 0, &out, nullptr, 10, 0, 0,
                                      i + 1 < paths.size() ? &destinations[i + 1] : nullptr);
    }
    std::string exit_file = path("exit");
    int error = 0;
    ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
    proc_execution pe;
    memset(&pe, 0, sizeof pe);
    set_outcome(&pe, -1);
    pe.destinations = destinations.data();
    EXPECT_EQ(monitor_write_exit_file(&pe), 0);
    std::string written = read_file(exit_file);
    EXPECT_GT(written.size(), 1024u);
    EXPECT_EQ(written.find('#'), std::string::npos) << "a report longer than the reservation covers all of it";
    EXPECT_NE(written.find("JOB_DESTINATIONS=40\n"), std::string::npos);
    std::string last = "JOB_DESTINATION_40=output,file,10,complete,0," + paths.back() + "\n";
    EXPECT_NE(written.find(last), std::string::npos);
    std::string tail = "JOB_DESTINATION_40_STREAM_BYTES=10\n";
    ASSERT_GE(written.size(), tail.size());
    EXPECT_EQ(written.substr(written.size() - tail.size()), tail);
}

TEST_F(MonitorLib, ExitFileWithoutRecordReportsTheLastFailure)
{
    const struct {
        const char *name;
        std::vector<std::pair<int, int>> failures;
        const char *report;
    } cases[] = {
        {"no failure", {}, "JOB_RUN=true\nJOB_STATUS=ok\n"},
        {"one failure",
         {{ZOR_MON_CMD_NOT_FOUND, 2}},
         "JOB_RUN=false\nJOB_MON_ERROR=33\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_CMD_NOT_FOUND\n"
         "JOB_MON_REASON=2\nJOB_MON_REASON_DESCRIPTION="},
        {"the later of two", {{ZOR_MON_IO_ERR, 0}, {ZOR_MON_JOB_UNKNOWN, -1}}, "JOB_RUN=true\nJOB_STATUS=unknown\n"},
        {"canceled, no statistics", {{ZOR_MON_JOB_CANCELED, -1}}, "JOB_RUN=true\nJOB_STATUS=canceled\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        monitor_trc_init(trace_.c_str(), nullptr, 1);
        for (const auto &f : c.failures)
            monitor_fail(f.first, f.second, here, 1, "", "failure %d", f.first);
        std::string exit_file = path("exit");
        int error = 0;
        ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
        EXPECT_EQ(monitor_write_exit_file(nullptr), 0);
        std::string report = c.report;
        if (report.back() == '=')
            report += std::string(strerror(2)) + "\n";
        EXPECT_EQ(read_file(exit_file), padded(report));
    }
}

TEST_F(MonitorLib, ExitFileCreation)
{
    std::string existing = path("old");
    {
        std::ofstream out(existing);
        // 3014 bytes, longer than the reservation, so merely overwriting the start would leave an
        // old JOB_RUN line behind the new fill.
        out << std::string(3000, 'x') << "\nJOB_RUN=true\n";
    }
    int error = 0;
    ASSERT_EQ(monitor_prealloc_exit_file(existing.c_str(), &error), 0);
    EXPECT_EQ(read_file(existing), std::string(1024, '#')) << "an old report is emptied at creation";

    const struct {
        const char *name;
        const char *path;
        int error;
    } failures[] = {
        {"null path", nullptr, EINVAL},
        {"missing directory", "/nonexistent_rw_dir/exit", ENOENT},
        {"a directory", "/tmp", EISDIR},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        // Cleared for each row, so that a code left by the previous failure cannot pass for the
        // expected one.
        error = 0;
        EXPECT_EQ(monitor_prealloc_exit_file(f.path, &error), -1);
        EXPECT_EQ(error, f.error);
    }
}

TEST_F(MonitorLib, ExitFileIsWrittenOnceAndNotAfterFini)
{
    std::string exit_file = path("exit");
    int error = 0;
    ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
    EXPECT_EQ(monitor_write_exit_file(nullptr), 0);
    std::string first = read_file(exit_file);
    monitor_fail(ZOR_MON_IO_ERR, 5, here, 1, "", "late failure");
    // With the file already closed, the call has nothing to do and still returns 0; the later
    // failure must not reach the finished report.
    EXPECT_EQ(monitor_write_exit_file(nullptr), 0);
    EXPECT_EQ(read_file(exit_file), first) << "the file was closed after the report";

    // The job's process releases the file before the launcher runs.
    ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
    // Ending the trace also closes the exit property file, so the write below changes nothing and
    // the bare reservation remains for whoever holds the file elsewhere.
    monitor_trc_fini();
    EXPECT_EQ(monitor_write_exit_file(nullptr), 0);
    EXPECT_EQ(read_file(exit_file), std::string(1024, '#'));
}

// The report under a file-size limit, in a child process whose limit the
// test lowers as a job of the monitor's user could: a lowered soft limit is
// raised again; under a hard limit the report is refused and what was
// written of it is covered, so the file holds the bare reservation. The
// trace goes to a pipe, which no file-size limit touches.
TEST_F(MonitorLib, ExitFileUnderFileSizeLimit)
{
    // The report is the 48-byte success text. A soft limit of 0 under an unlimited hard one can be
    // raised again, so all 48 bytes arrive; with both at 20, exactly 20 are accepted before the
    // refusal.
    const struct {
        const char *name;
        rlim_t soft, hard;
        int result;
        int written;  // of the 48 bytes of the report
    } cases[] = {
        {"soft limit lowered", 0, RLIM_INFINITY, 0, 48},
        {"hard limit at zero", 0, 0, -1, 0},
        {"hard limit inside the report", 20, 20, -1, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string exit_file = path("exit");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        // Limits belong to a process, and an unprivileged one cannot raise a hard limit again, so
        // they are lowered in a child and the test process keeps its own.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipe_fds[0]);
            dup2(pipe_fds[1], 2);
            // A null path sends the trace to standard error, which the dup2 above has just turned
            // into the pipe.
            monitor_trc_init(nullptr, nullptr, 1);
            int error = 0;
            if (monitor_prealloc_exit_file(exit_file.c_str(), &error) != 0)
                _exit(2);
            // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with
            // EFBIG, the errno expected in the trace.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {c.soft, c.hard};
            // Comes after the reservation is made, because under a limit of 0 the 1024 fill bytes
            // could not be written either.
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(3);
            // _exit skips the exit handlers and stdio buffers inherited from the test process.
            // Codes 0 and 1 carry the result, while 2 and 3 mean the child's own set-up failed.
            _exit(monitor_write_exit_file(nullptr) == 0 ? 0 : 1);
        }
        // The parent must drop its copy of the write end, or the read loop below would wait for an
        // end of file that cannot come.
        close(pipe_fds[1]);
        std::string trace;
        char chunk[4096];
        // The pipe is drained before waitpid, so a child with much to trace cannot block on a full
        // pipe while the parent waits for it.
        for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
            trace.append(chunk, static_cast<size_t>(n));
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), c.result == 0 ? 0 : 1) << trace;
        if (c.result == 0) {
            EXPECT_EQ(read_file(exit_file), padded("JOB_RUN=true\nJOB_STATUS=ok\n"));
        } else {
            EXPECT_EQ(read_file(exit_file), std::string(1024, '#'));
            // The trace names how far the write got, for example "20 of 48 bytes", while the file
            // itself shows only fill again.
            std::string line = "exit property file not written whole (" + std::to_string(c.written) +
                               " of 48 bytes), errno " + std::to_string(EFBIG);
            EXPECT_NE(trace.find(line), std::string::npos) << trace;
        }
    }
}

// ---------------------------------------------------------------- trace lines

std::string date_at(time_t t)
{
    struct tm local;
    localtime_r(&t, &local);
    char date[64];
    // A 12-hour clock in local time: five past midnight reads 12:05:00 AM, which is why the
    // pattern in the format test allows hours 01 to 12 only.
    strftime(date, sizeof date, "%b %d, %Y %I:%M:%S %p", &local);
    return date;
}

TEST_F(MonitorLib, TraceLineFormat)
{
    time_t before = time(nullptr);
    monitor_log(here, 42, "", "hello %d %s", 7, "world");
    time_t after = time(nullptr);

    std::string text = trace();
    std::smatch m;
    const std::regex line("^([A-Z][a-z]{2} [0-9]{2}, [0-9]{4} (0[1-9]|1[0-2]):[0-5][0-9]:[0-6][0-9] (AM|PM)) "
                          "src/unit_probe\\.cpp:42, : hello 7 world\n$");
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    bool now = false;
    // The clock may tick between the first reading and the log call, so the stamp may match any
    // second from before to after.
    for (time_t t = before; t <= after; ++t)
        now = now || m[1] == date_at(t);
    EXPECT_TRUE(now) << m[1];
}

TEST_F(MonitorLib, LevelRule)
{
    enum { LOG, DEBUG, FAIL };
    for (int level : {-1, 0, 1, 2}) {
        for (int kind : {LOG, DEBUG, FAIL}) {
            SCOPED_TRACE("level " + std::to_string(level) + " kind " + std::to_string(kind));
            // Opening the trace again sets the level and empties the file, so each combination
            // starts counting at 0 lines.
            monitor_trc_init(trace_.c_str(), nullptr, level);
            if (kind == LOG)
                monitor_log(here, 1, "", "line");
            else if (kind == DEBUG)
                monitor_debug(here, 1, "", "line");
            else
                monitor_fail(ZOR_MON_IO_ERR, 0, here, 1, "", "line");
            // Failures are written at every level, log lines from level 1 and debug lines from
            // level 2.
            bool written = kind == FAIL || (kind == LOG && level > 0) || (kind == DEBUG && level > 1);
            EXPECT_EQ(lines_of(trace()).size(), written ? 1u : 0u);
            EXPECT_EQ(monitor_trc_debug_enabled(), level > 1 ? 1 : 0);
        }
    }
    monitor_trc_init(trace_.c_str(), nullptr, 0);
    // Raises the level of the open trace without opening it again; at level 0 the debug line below
    // would be dropped.
    monitor_trc_level(2);
    monitor_debug(here, 1, "", "after the level changed");
    EXPECT_EQ(lines_of(trace()).size(), 1u);
}

TEST_F(MonitorLib, LongMessagesAreCut)
{
    std::string diag = path("diag");
    monitor_trc_init(trace_.c_str(), diag.c_str(), 1);
    const std::string message(5000, 'x');
    monitor_log(here, 3, "", "%s", message.c_str());
    monitor_diag("%s", message.c_str());
    monitor_diag("short %d", 5);

    std::string text = trace();
    size_t start = text.find(", : ");
    ASSERT_NE(start, std::string::npos);
    // The date contains no ", : ", so the first match ends the prefix, and 4 is the length of that
    // separator. The message is cut to 4094 characters and still gets its newline.
    EXPECT_EQ(text.substr(start + 4), std::string(4094, 'x') + "\n");
    // Diagnostic lines carry no stamp or source position, and a cut message leaves the next one
    // intact.
    EXPECT_EQ(read_file(diag), std::string(4094, 'x') + "\nshort 5\n");
}

TEST_F(MonitorLib, FailBeforeTheTraceIsOpenRecordsNothing)
{
    // The directory does not exist, so the trace cannot open; the failure that follows is not
    // recorded, and the report below says the job ran.
    monitor_trc_init("/nonexistent_rw_dir/trace", nullptr, 2);
    monitor_fail(ZOR_MON_SETGID_ERROR, 13, here, 1, "", "not recorded");
    std::string exit_file = path("exit");
    int error = 0;
    ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
    EXPECT_EQ(monitor_write_exit_file(nullptr), 0);
    EXPECT_EQ(read_file(exit_file), padded("JOB_RUN=true\nJOB_STATUS=ok\n"));

    // Opening the trace forgets a recorded failure.
    monitor_trc_init(trace_.c_str(), nullptr, 1);
    monitor_fail(ZOR_MON_SETGID_ERROR, 13, here, 1, "", "recorded");
    monitor_trc_init(trace_.c_str(), nullptr, 1);
    ASSERT_EQ(monitor_prealloc_exit_file(exit_file.c_str(), &error), 0);
    EXPECT_EQ(monitor_write_exit_file(nullptr), 0);
    EXPECT_EQ(read_file(exit_file), padded("JOB_RUN=true\nJOB_STATUS=ok\n"));
}

TEST_F(MonitorLib, TraceAndDiagnosticFilesAreNewAndPrivate)
{
    std::string trc = path("private_trace");
    std::string diag = path("private_diag");
    // With no umask in force, the mode found is the one the module asked for; a strict umask could
    // make a wider request look like 0600.
    mode_t saved = umask(0);
    monitor_trc_init(trc.c_str(), diag.c_str(), 1);
    umask(saved);
    for (const auto &p : {trc, diag}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        // The mask removes the file type but keeps the setuid, setgid and sticky bits in the
        // comparison.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
        EXPECT_EQ(st.st_size, 0) << p;
    }

    // An existing trace is emptied when it is opened again.
    monitor_log(here, 1, "", "first run");
    EXPECT_NE(read_file(trc), "");
    // The null second path also ends the diagnostic stream, so the monitor_diag call below must
    // leave the old file empty.
    monitor_trc_init(trc.c_str(), nullptr, 1);
    EXPECT_EQ(read_file(trc), "");
    monitor_diag("no diagnostic stream now");
    EXPECT_EQ(read_file(diag), "");
}

TEST_F(MonitorLib, TraceOnStandardError)
{
    std::string captured = path("stderr");
    int file = open(captured.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Text already buffered goes to the real standard error and not into the captured file.
    fflush(stderr);
    int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(file, 2), 2);
    close(file);

    monitor_trc_init(nullptr, nullptr, 1);
    monitor_log(here, 1, "", "on standard error");
    // From here on the module treats standard error as gone: log lines are dropped, and even a
    // failure, which is otherwise written at every level, leaves no line.
    monitor_trc_std_closed();
    monitor_log(here, 2, "", "dropped");
    monitor_fail(ZOR_MON_IO_ERR, 0, here, 3, "", "dropped too");
    monitor_trc_init(nullptr, nullptr, 1);
    monitor_trc_fini();
    // Has to be asked before standard error is restored, because the dup2 below would open
    // descriptor 2 again and hide that it had been closed.
    bool fd2_open = fcntl(2, F_GETFD) != -1;

    // Pushes out buffered text while descriptor 2 still leads to the captured file, so it is
    // counted below and does not leak into the real standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_TRUE(fd2_open) << "releasing a trace on standard error keeps descriptor 2";
    std::vector<std::string> lines = lines_of(read_file(captured));
    // Only the first log line may have arrived; the two calls after monitor_trc_std_closed and the
    // last opening of the trace add nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("src/unit_probe.cpp:1, : on standard error"), std::string::npos);
}

}  // namespace
