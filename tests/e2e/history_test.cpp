// runwarden-agent's run history and `list`: hundreds of agents recording at
// once, the bound, refused runs, hostile files in the history, and the
// fields that say whose run it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

#include "e2e_support.h"

namespace e2e {
namespace {

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text of `"key":` in a one-line JSON object up to the next comma or
// brace (a string keeps its quotes); empty when the key is missing.
std::string json_field(const std::string &object, const std::string &key)
{
    std::size_t at = object.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    std::size_t end = object[at] == '"' ? object.find('"', at + 1) + 1 : object.find_first_of(",}", at);
    return object.substr(at, end - at);
}

// A record's file name for a time `days_ago`, as the agent names them.
std::string record_name(int days_ago, int n)
{
    std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02d.%03dZ-%016x.json", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, n % 1000, n);
    return name;
}

// Starts argv with /dev/null on its standard streams, without waiting: the
// pid, or -1.
pid_t start_quietly(std::vector<std::string> argv)
{
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

std::vector<std::string> entries(const std::string &dir)
{
    RunResult r = run_program({"/bin/ls", "-A", dir}, "", 30s);
    return lines_of(r.out);
}

class History : public AgentE2eTest {
protected:
    std::string history() const { return dir.file("history"); }
    std::vector<std::string> run_args(const std::vector<std::string> &options, const std::vector<std::string> &job)
    {
        std::vector<std::string> a{agent_binary(), "run", "--quiet", "--history", history()};
        a.insert(a.end(), options.begin(), options.end());
        a.push_back("--");
        a.insert(a.end(), job.begin(), job.end());
        return a;
    }
    RunResult list(const std::vector<std::string> &options)
    {
        std::vector<std::string> a{agent_binary(), "list", "--history", history()};
        a.insert(a.end(), options.begin(), options.end());
        return run_program(a, "", 60s);
    }
};

// Each agent's job ends its own way; all record into one history at once.
TEST_F(History, HundredsOfConcurrentAgentsEachLeaveTheirRecord)
{
    constexpr int agents = 300;
    std::string allow = ::geteuid() == 0 ? "--allow-root" : "--no-live";
    auto expected = [](int i) -> std::pair<std::string, int> {
        switch (i % 3) {
        case 0:
            return {"exited", i % 7};
        case 1:
            return {"signaled", 128 + SIGTERM};
        default:
            return {"monitor-error", 127};
        }
    };
    std::vector<pid_t> pids;
    for (int i = 0; i < agents; ++i) {
        std::vector<std::string> job;
        if (i % 3 == 0)
            job = {job_binary(), "exit", std::to_string(i % 7)};
        else if (i % 3 == 1)
            job = {job_binary(), "kill", std::to_string(SIGTERM)};
        else
            job = {"no-such-command-" + std::to_string(i)};
        std::vector<std::string> argv =
            run_args({allow, "--no-live", "--label", "i=" + std::to_string(i), "--stdout", dir.file("out")}, job);
        pid_t pid = start_quietly(argv);
        ASSERT_GE(pid, 0);
        pids.push_back(pid);
    }
    // Each agent exits like its job; the deadline is shared.
    auto deadline = std::chrono::steady_clock::now() + 240s;
    for (std::size_t k = 0; k < pids.size(); ++k) {
        int status = 0;
        while (::waitpid(pids[k], &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                for (pid_t p : pids)
                    ::kill(p, SIGKILL);
                for (pid_t p : pids)
                    ::waitpid(p, nullptr, 0);
                FAIL() << "agents still running at the deadline";
            }
            ::usleep(10000);
        }
        int shell = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(shell, expected(static_cast<int>(k)).second) << "agent " << k;
    }

    RunResult r = list({"--since", "1h", "--json"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> records = lines_of(r.out);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(agents));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    std::set<int> seen;
    std::set<std::string> run_ids;
    std::string previous_start = "\"9";
    for (const std::string &record : records) {
        std::string label = json_field(record, "labels");  // {"i":"N"
        int i = std::atoi(label.c_str() + label.find(':') + 2);
        seen.insert(i);
        EXPECT_EQ(json_field(record, "outcome"), "\"" + expected(i).first + "\"") << record;
        EXPECT_EQ(json_field(record, "exit_status"), std::to_string(expected(i).second)) << record;
        EXPECT_EQ(json_field(record, "uid"), std::to_string(::geteuid())) << record;
        EXPECT_EQ(json_field(record, "cwd"), "\"" + std::string(cwd) + "\"") << record;
        EXPECT_NE(json_field(record, "host"), "null");
        EXPECT_NE(json_field(record, "agent_pid"), "null");
        run_ids.insert(json_field(record, "run_id"));
        // Newest first.
        std::string start = json_field(record, "start_time");
        EXPECT_LE(start, previous_start);
        previous_start = start;
        // The file the job's output went to, by the report's ledger.
        if (i % 3 != 2) {
            std::string file =
                "\"stream\":\"output\",\"kind\":\"file\",\"target\":\"" + dir.file("out") + "\",\"bytes\":0,";
            std::size_t at = record.find(file);
            EXPECT_NE(at, std::string::npos) << record;
            EXPECT_EQ(record.find("\"state\":\"complete\",\"errno\":0", at), record.find("\"state\"", at)) << record;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(agents));
    EXPECT_EQ(run_ids.size(), static_cast<std::size_t>(agents));
    // No temporary file is left, and the plain listing and the filters agree.
    for (const std::string &name : entries(history()))
        EXPECT_TRUE(name == ".pruned" || name.substr(name.size() - 5) == ".json") << name;
    r = list({"--outcome", "signaled"});
    EXPECT_EQ(lines_of(r.out).size(), 1u + agents / 3) << r.out;
    EXPECT_EQ(count_of(r.out, " signaled "), static_cast<std::size_t>(agents / 3)) << r.out;
    EXPECT_EQ(count_of(r.out, " 143 "), static_cast<std::size_t>(agents / 3)) << r.out;
    r = list({"--outcome", "exited", "--user", std::to_string(::geteuid())});
    EXPECT_EQ(lines_of(r.out).size(), 1u + agents / 3) << r.out;
    r = list({"--user", "no-such-user-here"});
    EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
}

// The bound: the newest 10,000 records and none older than 30 days; a
// killed agent's temporary file goes after an hour. The directory is read
// for it at most once a minute (the time of .pruned).
TEST_F(History, KeepsItsBound)
{
    ASSERT_EQ(::mkdir(history().c_str(), 0700), 0);
    for (int n = 0; n < 10000; ++n)
        ASSERT_TRUE(write_file(history() + "/" + record_name(1, n), "{}\n", 0600));
    std::string old = record_name(31, 77777);
    ASSERT_TRUE(write_file(history() + "/" + old, "{}\n", 0600));
    ASSERT_TRUE(write_file(history() + "/.tmp-0123456789abcdef", "{", 0600));
    struct timespec times[2] = {{std::time(nullptr) - 7200, 0}, {std::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (history() + "/.tmp-0123456789abcdef").c_str(), times, 0), 0);

    std::vector<std::string> job{job_binary(), "exit", "0"};
    RunResult r = run_program(run_args({"--allow-root", "--no-live"}, job), "", 60s);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::vector<std::string> names = entries(history());
    EXPECT_EQ(names.size(), 10001u);
    std::set<std::string> all(names.begin(), names.end());
    EXPECT_EQ(all.count(".pruned"), 1u);
    EXPECT_EQ(all.count(old), 0u);
    EXPECT_EQ(all.count(".tmp-0123456789abcdef"), 0u);
    // The oldest of the recent ones made room for the new record, which is first.
    EXPECT_EQ(all.count(record_name(1, 0)), 0u);
    r = list({"--json"});
    EXPECT_EQ(json_field(lines_of(r.out).at(0), "outcome"), "\"exited\"");

    // Within the minute the next run leaves an old record; after it, a run removes it.
    ASSERT_TRUE(write_file(history() + "/" + old, "{}\n", 0600));
    ASSERT_EQ(run_program(run_args({"--allow-root", "--no-live"}, job), "", 60s).exit_code(), 0);
    EXPECT_EQ(entries(history()).size(), 10003u);
    ASSERT_EQ(::utimensat(AT_FDCWD, (history() + "/.pruned").c_str(), times, 0), 0);
    ASSERT_EQ(run_program(run_args({"--allow-root", "--no-live"}, job), "", 60s).exit_code(), 0);
    names = entries(history());
    EXPECT_EQ(names.size(), 10001u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).count(old), 0u);
}

// Runs that never started are recorded, and leave no run directory.
TEST_F(History, RunsThatNeverStartedAreRecordedWithoutADirectory)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the monitor refuses a superuser job only when the agent runs as root";
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> options;
        const char *outcome;
        const char *message;
    } cases[] = {
        {{}, "monitor-error", "refused to run the job as the superuser"},
        {{"--monitor", "/nonexistent/runwarden"}, "agent-error", "--monitor: /nonexistent/runwarden"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmp};
        std::vector<std::string> agent = run_args(c.options, {job_binary(), "exit", "0"});
        argv.insert(argv.end(), agent.begin(), agent.end());
        RunResult r = run_program(argv, "", 60s);
        EXPECT_EQ(r.exit_code(), 125) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(entries(tmp).empty()) << c.outcome << " left " << entries(tmp).at(0);
        std::string record = lines_of(list({"--json"}).out).at(0);
        EXPECT_EQ(json_field(record, "outcome"), "\"" + std::string(c.outcome) + "\"") << record;
        EXPECT_EQ(json_field(record, "exit_status"), "125") << record;
        EXPECT_EQ(json_field(record, "run_dir"), "null") << record;
        EXPECT_EQ(json_field(record, "user"), "\"root\"") << record;
    }
}

// An agent killed while its job runs: its guard ends the job and records
// the run in its place.
TEST_F(History, AKilledAgentsRunIsRecordedByItsGuard)
{
    std::string run = dir.file("run");
    std::vector<std::string> argv =
        run_args({"--allow-root", "--no-live", "--kill-after", "1s", "--run-dir", run}, {job_binary(), "sleep", "60"});
    if (::geteuid() != 0)
        argv.erase(std::find(argv.begin(), argv.end(), "--allow-root"));
    pid_t agent = start_quietly(argv);
    ASSERT_GE(agent, 0);
    // The third line of "started" is the job's pid once the agent knows it.
    bool started = wait_until(
        [&] {
            std::vector<std::string> lines = lines_of(read_file(run + "/started"));
            return lines.size() == 3 && lines[2] != "0";
        },
        30s);
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    ASSERT_TRUE(started);
    auto recorded = [&] {
        for (const std::string &name : entries(history()))
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(recorded, 60s)) << "no record";
    std::string record = lines_of(list({"--json"}).out).at(0);
    EXPECT_EQ(json_field(record, "outcome"), "\"no-report\"") << record;
    EXPECT_EQ(json_field(record, "exit_status"), "125") << record;
    EXPECT_NE(record.find("was killed during the run: its guard ended the job"), std::string::npos) << record;
    pid_t job = static_cast<pid_t>(std::atol(json_field(record, "job_pid").c_str()));
    ASSERT_GT(job, 0) << record;
    EXPECT_TRUE(wait_until([&] { return process_gone(job); }, 30s));
}

// Root's history: no directory another user could swap, no record another
// user planted.
TEST_F(History, RootTrustsNothingOtherUsersCanTouch)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files of another user";
    std::vector<std::string> job{job_binary(), "exit", "0"};
    std::string open_dir = dir.file("open");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    std::vector<std::string> argv{agent_binary(), "run",        "--allow-root", "--history", open_dir + "/history",
                                  "--",           job_binary(), "exit",         "0"};
    RunResult r = run_program(argv, "", 60s);
    EXPECT_EQ(r.exit_code(), 125);
    EXPECT_NE(r.err.find("--history: cannot keep the history in " + open_dir + "/history: " + open_dir +
                         " may be written by group or others"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(open_dir + "/history"));

    ASSERT_EQ(run_program(run_args({"--allow-root", "--no-live"}, job), "", 60s).exit_code(), 0);
    std::string planted = history() + "/" + record_name(0, 1);
    ASSERT_TRUE(write_file(planted, "{\"outcome\":\"exited\",\"user\":\"planted\"}\n", 0600));
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    std::string linked = history() + "/" + record_name(0, 2);
    ASSERT_EQ(::symlink("/etc/passwd", linked.c_str()), 0);
    r = list({});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out.find("planted"), std::string::npos) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
    EXPECT_NE(r.err.find(planted + " is owned by uid 65534"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(linked + " is a symbolic link"), std::string::npos) << r.err;
}

// Root asking about a user's run directory is told whose it is and what
// to run instead.
TEST_F(History, StatusOfAnotherUsersRunDirectoryNamesItsOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a directory of another user";
    std::string run = dir.file("theirs");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(run + "/job-id", "0123\n", 0600));
    ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    std::string name = lines_of(run_program({"/usr/bin/id", "-nu", "65534"}, "", 30s).out).at(0);
    RunResult r = run_program({agent_binary(), "status", "--run-dir", run}, "", 30s);
    EXPECT_EQ(r.exit_code(), 2);
    EXPECT_EQ(r.err, "runwarden-agent: status: " + run + " belongs to user " + name +
                         " (uid 65534), whose files this agent does not take for its own; ask as that user: "
                         "runuser -u " +
                         name + " -- runwarden-agent status --run-dir " + run + "\n");
}

}  // namespace
}  // namespace e2e
