// runwarden-agent end to end, against the real runwarden: its exit status
// for every outcome, the live copy of the job's output, cancelling on
// signals, the report subcommand, JSON output, ping and cancel against a
// monitor, and option errors.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <variant>

#include "e2e_support.h"

namespace e2e {
namespace {

// ---------------------------------------------------------------- JSON

// Just enough JSON to check the agent's object: strict, no trailing bytes.
struct Json {
    // The alternatives mirror JSON's kinds, with null first, so a default-made Json is null. That
    // matters to the tests, which read members with map operator[]: a key that is absent turns up
    // as a null value instead of stopping the test there.
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> v;
    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
    // The accessors check the kind by std::get, which throws std::bad_variant_access when the
    // value is of another kind. A number where a test expects text therefore fails that test with
    // an exception and never yields a made-up value.
    const std::map<std::string, Json> &object() const { return std::get<std::map<std::string, Json>>(v); }
    const std::string &text() const { return std::get<std::string>(v); }
    double number() const { return std::get<double>(v); }
    bool boolean() const { return std::get<bool>(v); }
    const std::vector<Json> &array() const { return std::get<std::vector<Json>>(v); }
};

class JsonParser {
public:
    // The text is kept by reference and not copied, so it must outlive the parser. A call such as
    // JsonParser(read_file(path)).parse() keeps to this, because the temporary string lives until
    // the end of the full expression.
    explicit JsonParser(const std::string &text) : s_(text) {}
    // Empty when the text is not exactly one JSON value (plus a newline).
    std::optional<Json> parse()
    {
        // What can arrive here is the runtime_error of the helpers, the out_of_range of at(), and
        // the invalid_argument or out_of_range that std::stod throws. All derive from
        // std::exception, so malformed text of each sort ends as nullopt and not as a crash of the
        // test.
        try {
            Json j = value();
            // White space after the value is skipped before the end is checked, so "{}\n" parses.
            // In "{} {}" the cursor stops at the second brace, short of the end, and the result is
            // empty: a second object on the agent's output counts as an error.
            skip_space();
            if (pos_ != s_.size())
                return std::nullopt;
            return j;
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

private:
    void skip_space()
    {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r'))
            ++pos_;
    }
    char peek()
    {
        skip_space();
        if (pos_ >= s_.size())
            throw std::runtime_error("end");
        return s_[pos_];
    }
    void expect(const char *word)
    {
        for (const char *c = word; *c; ++c)
            if (pos_ >= s_.size() || s_[pos_++] != *c)
                throw std::runtime_error("bad literal");
    }
    std::string string()
    {
        expect("\"");
        std::string out;
        for (;;) {
            if (pos_ >= s_.size())
                throw std::runtime_error("unterminated");
            char c = s_[pos_++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                throw std::runtime_error("control character");
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s_.at(pos_++);
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u':
                out += "\\u" + s_.substr(pos_, 4);
                pos_ += 4;
                break;  // kept escaped
            default:
                throw std::runtime_error("bad escape");
            }
        }
    }
    Json value()
    {
        char c = peek();
        Json j;
        if (c == '{') {
            ++pos_;
            std::map<std::string, Json> object;
            if (peek() == '}') {
                ++pos_;
            } else {
                for (;;) {
                    peek();
                    std::string key = string();
                    if (peek() != ':')
                        throw std::runtime_error("colon");
                    ++pos_;
                    if (!object.emplace(key, value()).second)
                        throw std::runtime_error("duplicate key " + key);
                    char next = peek();
                    ++pos_;
                    if (next == '}')
                        break;
                    if (next != ',')
                        throw std::runtime_error("comma");
                }
            }
            j.v = std::move(object);
        } else if (c == '[') {
            ++pos_;
            std::vector<Json> array;
            if (peek() == ']') {
                ++pos_;
            } else {
                for (;;) {
                    array.push_back(value());
                    char next = peek();
                    ++pos_;
                    if (next == ']')
                        break;
                    if (next != ',')
                        throw std::runtime_error("comma");
                }
            }
            j.v = std::move(array);
        } else if (c == '"') {
            j.v = string();
        } else if (c == 't') {
            expect("true");
            j.v = true;
        } else if (c == 'f') {
            expect("false");
            j.v = false;
        } else if (c == 'n') {
            expect("null");
            j.v = nullptr;
        } else {
            std::size_t used = 0;
            j.v = std::stod(s_.substr(pos_), &used);
            if (used == 0)
                throw std::runtime_error("number");
            pos_ += used;
        }
        return j;
    }
    const std::string &s_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- fixture

std::vector<std::string> lines_of(const std::string &text)
{
    // A last line without a newline still counts, "a\nb" gives two entries, "a\n" gives one and
    // empty text gives none. Blank lines count too, so a test for size 1 proves that the agent
    // printed exactly one line with nothing before or after it.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

class Agent : public AgentE2eTest {
protected:
    std::string run_dir(const std::string &name = "run") const { return dir.file(name); }
    // Whether the agent of a run has read the monitor's notification: the
    // run directory's "started" file then names the job's pid (the control
    // file comes earlier, before the job starts).
    bool notified(const std::string &name = "run") const
    {
        std::istringstream started(read_file(run_dir(name) + "/started"));
        double when = 0;
        long agent = 0, job = 0;
        return static_cast<bool>(started >> when >> agent >> job) && job > 0;
    }

    // "runwarden-agent run [--allow-root] --run-dir DIR OPTIONS -- JOB..."
    std::vector<std::string> run_args(const std::vector<std::string> &options, const std::vector<std::string> &job,
                                      const std::string &run = "run") const
    {
        std::vector<std::string> a{agent_binary(), "run", "--run-dir", run_dir(run)};
        if (::geteuid() == 0)
            a.push_back("--allow-root");
        a.insert(a.end(), options.begin(), options.end());
        a.push_back("--");
        a.insert(a.end(), job.begin(), job.end());
        return a;
    }
    std::vector<std::string> job(std::vector<std::string> args) const
    {
        args.insert(args.begin(), job_binary());
        return args;
    }

    static RunResult agent(std::vector<std::string> args, const std::string &input = "", Timeout timeout = 60s)
    {
        // The program is added here, so args begins with the subcommand. An empty list is allowed
        // and runs the agent with no arguments at all, which one of the option tests relies on.
        args.insert(args.begin(), agent_binary());
        return run_program(args, input, timeout);
    }

    // The agent started in the background, its stderr into a file.
    std::optional<Monitor> start_agent(const std::vector<std::string> &argv)
    {
        StartOptions options;
        options.stderr_path = dir.file("agent.stderr");
        return Monitor::start_raw(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), std::nullopt,
                                  options)
            .value();
    }

    // The path has two uses: a job told to block on it runs until the test calls release_fifo() or
    // the job is killed, and because the path is unique to the test's directory,
    // processes_with_argument() can find the job by it.
    std::string fifo() const { return dir.file("hold"); }
};

// ---------------------------------------------------------------- exit status

// Every outcome gives its exit status, beside what timeout(1) gives for the
// same command where it has the case: a job that died of a signal ends the
// agent by the same signal, which a shell shows as 128 plus its number.
// `report` on the exit file left behind gives the shell's status as an exit
// code (a cancel's cause is not in the file: 137).
TEST_F(Agent, ExitStatusesFollowTheOutcomeAsTimeoutDoes)
{
    ASSERT_TRUE(write_file(dir.file("not-executable"), "echo hi\n", 0644));
    const char *timeout = file_exists("/usr/bin/timeout") ? "/usr/bin/timeout" : nullptr;
    struct Case {
        const char *name;
        std::vector<std::string> options, job;
        int status;  // as a shell shows it
        std::string says;
        int report_status;
        bool timeout_has_it;
    } cases[] = {
        {"exit 0", {}, job({"exit", "0"}), 0, "job exited with code 0", 0, true},
        {"exit 3", {}, job({"exit", "3"}), 3, "job exited with code 3", 3, true},
        {"signal 15", {}, job({"kill", "15"}), 143, "signal 15", 143, true},
        {"timeout", {"--timeout", "0.3"}, job({"sleep", "60"}), 124, "the 0.3s timeout expired", 137, true},
        {"command not found", {}, {"no-such-program-here"}, 127, "cannot run 'no-such-program-here'", 127, true},
        {"not executable",
         {},
         {dir.file("not-executable")},
         126,
         "cannot run '" + dir.file("not-executable"),
         126,
         true},
        {"a directory", {}, {dir.path()}, 126, "cannot run '" + dir.path() + "': Permission denied", 126, true},
        {"working directory refused",
         {"--cwd", dir.file("no-such-dir")},
         job({"exit", "0"}),
         125,
         "cannot enter the job's working directory " + dir.file("no-such-dir") + ": No such file",
         125,
         false},
        {"a FIFO nobody reads",
         {"--stdout", dir.file("unread")},
         job({"exit", "0"}),
         125,
         "cannot open " + dir.file("unread") +
             " for the job's output: No such device or address "
             "(ZOR_MON_STDOUT_OPEN_ERR, exit status 125)\n  it is a FIFO that no process has open for reading",
         125,
         false},
    };
    make_fifo(dir.file("unread"));
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string run = "run-" + std::to_string(n++);
        RunResult r = run_program(run_args(c.options, c.job, run), "", 60s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(shell_status(r.status), c.status) << r.err;
        EXPECT_EQ(WIFSIGNALED(r.status), c.status > 128 && c.status != 137) << r.status;
        EXPECT_FALSE(WCOREDUMP(r.status));
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run directory: " + run_dir(run)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("error 0"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");

        if (timeout && c.timeout_has_it) {
            std::vector<std::string> argv{timeout, "0.3"};
            if (c.options.empty())
                argv[1] = "60";
            argv.insert(argv.end(), c.job.begin(), c.job.end());
            // timeout(1) ends itself with the signal its command died of,
            // as the agent does.
            RunResult t = run_program(argv, "", 60s);
            EXPECT_EQ(shell_status(t.status), c.status) << "timeout(1) gives another status";
            EXPECT_EQ(WIFSIGNALED(t.status), WIFSIGNALED(r.status)) << "timeout(1) ends another way";
        }

        RunResult report = agent({"report", run_dir(run) + "/exit"});
        EXPECT_EQ(report.exit_code(), c.report_status) << report.err;
        EXPECT_EQ(report.out, "");
    }
}

// With nothing waiting on the monitor's end of things the agent still
// ends: a monitor killed under it is reported, not waited for.
TEST_F(Agent, MonitorThatDiesIsReported)
{
    make_fifo(fifo());
    std::optional<Monitor> a = start_agent(run_args({}, job({"block", fifo()})));
    std::optional<pid_t> held = descendant_named(a->pid(), "job", 30s);
    ASSERT_TRUE(held) << "the job did not start";
    std::optional<pid_t> monitor = descendant_named(a->pid(), "runwarden", 0s);
    ASSERT_TRUE(monitor);
    ::kill(*monitor, SIGKILL);
    std::optional<int> status = a->wait(30s);
    ::kill(*held, SIGKILL);  // should it have outlived the agent's clearing up
    ASSERT_TRUE(status) << "agent did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 125) << *status;
    std::string err = read_file(dir.file("agent.stderr"));
    EXPECT_NE(err.find("without a report"), std::string::npos) << err;
    EXPECT_NE(err.find("killed by signal 9"), std::string::npos) << err;
    RunResult told = agent({"status", "--run-dir", run_dir()});
    EXPECT_EQ(told.exit_code(), 1);
    EXPECT_EQ(told.out, "ended without a report: the monitor was killed (its trace has no exit line)\n");
    told = agent({"status", "--json", "--run-dir", run_dir()});
    EXPECT_EQ(told.exit_code(), 1);
    EXPECT_EQ(told.out, "{\"state\":\"no-report\",\"monitor_killed\":true,\"message\":\"ended without a report: "
                        "the monitor was killed (its trace has no exit line)\"}\n");
    RunResult report = agent({"report", run_dir() + "/exit"});
    EXPECT_EQ(report.exit_code(), 125);
    EXPECT_NE(report.err.find("the monitor ended without a report: it was killed"), std::string::npos) << report.err;
}

// ---------------------------------------------------------------- live output

TEST_F(Agent, LiveOutputEqualsTheFileCopies)
{
    // That is 3145745 bytes on each stream, far more than a pipe holds, so both copies must be
    // read while the job still writes. The extra 17 keeps the total off every round block size, so
    // a short last block is exercised as well.
    const std::size_t size = 3 * 1024 * 1024 + 17;
    RunResult r = run_program(run_args({"--stdout", dir.file("out"), "--stderr", dir.file("err")},
                                       job({"emit", "7", std::to_string(size), "both"})),
                              "", 120s);
    // The agent's error output carries megabytes of the job's data here, so a failure prints only
    // its last 2000 bytes. The conditional keeps the start of substr in range when there is less.
    ASSERT_EQ(r.exit_code(), 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    std::string out = both_stdout_payload(7, size), err = both_stderr_payload(7, size);
    EXPECT_TRUE(same_bytes(out, r.out)) << "live standard output";
    EXPECT_TRUE(same_bytes(out, read_file(dir.file("out")))) << "file copy of standard output";
    EXPECT_TRUE(same_bytes(err, read_file(dir.file("err")))) << "file copy of standard error";
    // The start line comes first on the agent's standard error, then the
    // job's standard error whole, then the summary.
    std::size_t start_line = r.err.find('\n') + 1;
    // rfind(text, 0) can match at position 0 only, so comparing it with 0 asks whether the string
    // starts with the text. The tests below use the same form for prefixes.
    EXPECT_EQ(r.err.rfind("runwarden-agent: started job pid ", 0), 0u) << r.err.substr(0, 200);
    // Stops the test before the substr calls below, which would throw or give a short piece if
    // some of the job's output were lost.
    ASSERT_GE(r.err.size(), start_line + size);
    EXPECT_TRUE(same_bytes(err, r.err.substr(start_line, size))) << "live standard error";
    // The summary starts on a line of its own.
    std::string fresh = err.back() == '\n' ? "" : "\n";
    // The job's bytes need not end in a newline. If they do, the summary must follow directly; if
    // not, exactly one newline has to come between, which is what fresh holds.
    EXPECT_EQ(r.err.substr(start_line + size).rfind(fresh + "runwarden-agent: job exited with code 0\n", 0), 0u)
        << r.err.substr(start_line + size);
}

// --quiet silences the agent's own lines, --no-live the job's output; files
// are written either way, and a failure is still told under --quiet. Without
// a file, --no-live discards more than a pipe holds and the job ends.
TEST_F(Agent, QuietSilencesTheAgentAndNoLiveTheJob)
{
    struct Case {
        std::vector<std::string> options;
        bool output_shown, agent_lines, file;
    } cases[] = {
        {{"--quiet"}, true, false, true},
        {{"--no-live"}, false, true, true},
        {{"--quiet", "--no-live"}, false, false, true},
        {{"--quiet", "--no-live", "--timeout", "20"}, false, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "run-" + std::to_string(n++);
        SCOPED_TRACE(name);
        std::vector<std::string> options = c.options;
        if (c.file)
            options.insert(options.end(), {"--stdout", dir.file(name + ".out")});
        RunResult r = run_program(run_args(options, job({"emit", "3", "70000", "out"}), name), "", 60s);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, c.output_shown ? random_payload(3, 70000) : "");
        EXPECT_EQ(r.err.find("runwarden-agent: started job") == 0, c.agent_lines) << r.err;
        EXPECT_EQ(r.err.find("job exited with code 0") != std::string::npos, c.agent_lines) << r.err;
        if (c.file) {
            EXPECT_TRUE(same_bytes(random_payload(3, 70000), read_file(dir.file(name + ".out"))));
        }
    }
    RunResult failed = run_program(run_args({"--quiet"}, {"no-such-program-here"}, "failed"), "", 60s);
    EXPECT_EQ(failed.exit_code(), 127);
    EXPECT_EQ(failed.err.rfind("runwarden-agent: cannot run 'no-such-program-here': command not found", 0), 0u)
        << failed.err;
}

// The monitor runs the job from its working directory; paths given to the
// agent are still taken from the agent's own.
TEST_F(Agent, RelativePathsAreTheAgentsAndOptionsReachTheJob)
{
    ASSERT_TRUE(write_file(dir.file("in"), "first line\nsecond\n"));
    ::mkdir(dir.file("work").c_str(), 0755);
    std::vector<std::string> inner =
        run_args({"--cwd", "work", "--stdin", "in", "--stdout", "out", "--env", "AGENT_TEST=a b=c"},
                 {"sh", "-c", "cat; pwd; echo \"$AGENT_TEST\""});
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path()};
    argv.insert(argv.end(), inner.begin(), inner.end());
    RunResult r = run_program(argv, "", 60s);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string expected = "first line\nsecond\n" + dir.file("work") + "\na b=c\n";
    EXPECT_EQ(read_file(dir.file("out")), expected);
    EXPECT_EQ(r.out, expected);
}

// Without --cwd the job runs in the agent's working directory; a relative
// executable is found from the job's directory, as `env -C DIR PROG` does.
TEST_F(Agent, TheJobRunsWhereTheAgentStands)
{
    ::mkdir(dir.file("work").c_str(), 0755);
    // Two programs share a name and print different text, so the output tells which directory
    // "./prog" was resolved in. With --cwd work, "./prog" must give "in work" and "../prog" must
    // give "beside work".
    ASSERT_TRUE(write_file(dir.file("work/prog"), "#!/bin/sh\necho in work\n"));
    ASSERT_TRUE(write_file(dir.file("prog"), "#!/bin/sh\necho beside work\n"));
    ::chmod(dir.file("work/prog").c_str(), 0755);
    ::chmod(dir.file("prog").c_str(), 0755);
    struct Case {
        const char *name;
        std::vector<std::string> options, job;
        std::string expected;
    } cases[] = {
        {"no --cwd", {"--quiet"}, {"pwd"}, dir.path() + "\n"},
        {"no --cwd, ./prog", {"--quiet"}, {"./prog"}, "beside work\n"},
        {"--cwd work, ./prog", {"--quiet", "--cwd", "work"}, {"./prog"}, "in work\n"},
        {"--cwd work, ../prog", {"--quiet", "--cwd", "work"}, {"../prog"}, "beside work\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path()};
        std::vector<std::string> inner = run_args(c.options, c.job);
        argv.insert(argv.end(), inner.begin(), inner.end());
        RunResult r = run_program(argv, "", 60s);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << r.err;
    }
}

// ---------------------------------------------------------------- cancelling

// The agent cancelled on signal S ends by S itself (without a core dump of
// its own), so that whoever sent it sees it obeyed.
TEST_F(Agent, SignalCancelsTheHeldJob)
{
    struct Case {
        int signal;
        const char *says;
    } cases[] = {{SIGINT, "cancelled on SIGINT"},   {SIGTERM, "cancelled on SIGTERM"},
                 {SIGQUIT, "cancelled on SIGQUIT"}, {SIGXCPU, "cancelled on SIGXCPU"},
                 {SIGPIPE, "cancelled on SIGPIPE"}, {SIGALRM, "cancelled on SIGALRM"},
                 {SIGHUP, "cancelled on SIGHUP"}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        std::string run = "run-" + std::to_string(n++);
        if (!file_exists(fifo()))
            make_fifo(fifo());
        std::optional<Monitor> a = start_agent(run_args({}, job({"block", fifo()}), run));
        std::optional<pid_t> held = descendant_named(a->pid(), "job", 30s);
        ASSERT_TRUE(held) << "the job did not start";
        // The agent has pinged once it has written where the monitor listens.
        ASSERT_TRUE(wait_until([&] { return notified(run); }, 30s));
        a->kill(c.signal);
        std::optional<int> status = a->wait(30s);
        ASSERT_TRUE(status) << "agent did not end";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal && !WCOREDUMP(*status)) << *status;
        EXPECT_TRUE(wait_until([&] { return process_gone(*held); }, 10s)) << "the job still runs";
        ExitReport report = runwarden::agent::parse_exit_file(run_dir(run) + "/exit").value_or(ExitReport{});
        EXPECT_EQ(report.status(), "canceled");
        std::string err = read_file(dir.file("agent.stderr"));
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // The first signal says at once what it does, and what kills at once.
        std::string name = std::string(c.says).substr(std::string("cancelled on ").size());
        EXPECT_NE(err.find(name + ": cancelling: SIGTERM sent to the job, SIGKILL in 10 s unless it ends; " +
                           (c.signal == SIGINT ? "press Ctrl-C again to kill at once\n"
                                               : "a SIGINT (Ctrl-C) kills at once\n")),
                  std::string::npos)
            << err;
    }
}

// SIGUSR1, SIGUSR2 and a --forward-signal reach the job's handlers as they
// are and the job goes on to its own end; one the job does not handle ends
// it, and the agent with it, by that signal.
TEST_F(Agent, ForwardedSignalsReachTheJobAndItGoesOn)
{
    make_fifo(fifo());
    const std::string noted = dir.file("noted"), hangups = dir.file("hangups");
    for (bool handled : {true, false}) {
        SCOPED_TRACE(handled ? "handled by the job" : "not handled by the job");
        std::string run = handled ? "handled" : "unhandled";
        std::vector<std::string> held =
            handled ? job({"note", "10", noted, "note", "1", hangups, "block", fifo()}) : job({"block", fifo()});
        std::optional<Monitor> a = start_agent(run_args({"--forward-signal", "HUP"}, held, run));
        ASSERT_TRUE(wait_until([&] { return notified(run); }, 30s));
        ASSERT_TRUE(
            wait_until([&] { return handled ? file_exists(hangups) : !processes_with_argument(fifo()).empty(); }, 30s));
        if (!handled) {
            a->kill(SIGUSR2);
            std::optional<int> status = a->wait(30s);
            ASSERT_TRUE(status) << "agent did not end";
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGUSR2) << *status;
            EXPECT_EQ(runwarden::agent::parse_exit_file(run_dir(run) + "/exit").value_or(ExitReport{}).signal(),
                      SIGUSR2);
            continue;
        }
        a->kill(SIGUSR1);
        ASSERT_TRUE(wait_until([&] { return read_file(noted) == "10\n"; }, 10s)) << read_file(noted);
        a->kill(SIGHUP);
        ASSERT_TRUE(wait_until([&] { return read_file(hangups) == "1\n"; }, 10s)) << read_file(hangups);
        EXPECT_EQ(read_file(noted), "10\n");
        EXPECT_TRUE(a->running());
        ASSERT_TRUE(release_fifo(fifo(), 30s));
        std::optional<int> status = a->wait(30s);
        ASSERT_TRUE(status) << "agent did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(runwarden::agent::parse_exit_file(run_dir(run) + "/exit").value_or(ExitReport{}).status(), "ok");
    }
    for (const char *bad : {"KILL", "STOP", "TSTP", "CHLD", "NOSUCH", "0", "65", "SIG"}) {
        SCOPED_TRACE(bad);
        RunResult r = agent({"run", "--forward-signal", bad, "--", "true"});
        EXPECT_EQ(r.exit_code(), 125);
        EXPECT_NE(r.err.find("--forward-signal"), std::string::npos) << r.err;
    }
}

// One signal, one meaning: SIGTERM and SIGHUP again, however late (batch
// systems repeat theirs), leave the grace as it is, and the job's TERM trap
// of 5 s runs to its end; a second SIGINT, however soon, kills at once.
TEST_F(Agent, OnlyASecondSigintCutsTheGraceShort)
{
    const std::string marks = dir.file("marks"), ready = dir.file("ready");
    std::string script = "trap 'echo trapped >> " + marks + "; sleep 5; echo finished >> " + marks +
                         "; exit 3' TERM; : > " + ready + "; sleep 1000 & wait";
    struct Case {
        const char *title;
        std::vector<std::pair<int, std::chrono::milliseconds>> signals;  // each after the pause
        const char *marks;
        const char *says;  // on standard error; empty: "killed at once" is not
    } cases[] = {
        {"SIGTERM, SIGTERM 3 s later", {{SIGTERM, 0ms}, {SIGTERM, 3000ms}}, "trapped\nfinished\n", ""},
        {"SIGINT, SIGTERM and SIGHUP later",
         {{SIGINT, 0ms}, {SIGTERM, 500ms}, {SIGHUP, 1500ms}},
         "trapped\nfinished\n",
         ""},
        {"SIGINT, SIGINT 0.5 s later",
         {{SIGINT, 0ms}, {SIGINT, 500ms}},
         "trapped\n",
         "second SIGINT: the job is killed at once\n"},
        {"SIGTERM, then SIGINT", {{SIGTERM, 0ms}, {SIGINT, 500ms}}, "trapped\n", "SIGINT: the job is killed at once\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string run = "run-" + std::to_string(n++);
        ::unlink(marks.c_str());
        ::unlink(ready.c_str());
        std::optional<Monitor> a = start_agent(run_args({"--kill-after", "10"}, {"/bin/sh", "-c", script}, run));
        ASSERT_TRUE(wait_until([&] { return notified(run) && file_exists(ready); }, 30s));
        for (std::size_t i = 0; i < c.signals.size(); ++i) {
            std::this_thread::sleep_for(c.signals[i].second);
            a->kill(c.signals[i].first);
            if (i == 0) {
                ASSERT_TRUE(wait_until([&] { return read_file(marks) == "trapped\n"; }, 30s)) << read_file(marks);
            }
        }
        std::optional<int> status = a->wait(30s);
        ASSERT_TRUE(status) << "agent did not end";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signals[0].first) << *status;
        EXPECT_EQ(read_file(marks), c.marks);
        std::string err = read_file(dir.file("agent.stderr"));
        if (*c.says)
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("killed at once"), std::string::npos) << err;
        EXPECT_EQ(runwarden::agent::parse_exit_file(run_dir(run) + "/exit").value_or(ExitReport{}).status(),
                  std::optional<std::string>("canceled"));
    }
}

// True when the process has no signal pending (those sent are delivered).
bool no_signal_pending(pid_t pid)
{
    // /proc/PID/status has two masks of pending signals, SigPnd for the thread and ShdPnd for the
    // whole process, each a row of hexadecimal digits. Both labels are 7 characters long, so the
    // search starts at 7, skips the blanks and then looks for any digit other than 0. None found
    // means that the mask is clear.
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    int clear = 0;
    while (std::getline(status, line))
        if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
            line.find_first_not_of("0", line.find_first_not_of(" \t", 7)) == std::string::npos)
            ++clear;
    // Both lines must have been seen and be clear. If the text is empty, as for a process that is
    // gone, the count stays 0 and the answer is false, so a vanished process is not taken for one
    // that has handled its signals.
    return clear == 2;
}

// A terminal's Ctrl-C goes to the whole foreground process group: the agent
// and, while it is being started, the monitor's process not yet in a
// session of its own. Right after the start, at varying moments, it is
// still one cancel: 130, and the job does not stay behind.
TEST_F(Agent, GroupInterruptRightAfterStartIsOneCancel)
{
    make_fifo(fifo());
    for (int round = 0; round < 24; ++round) {
        auto delay = std::chrono::microseconds((round % 12) * 500);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(delay.count()) + " us after start");
        std::string run = "group-" + std::to_string(round);
        std::vector<std::string> argv = run_args({}, job({"block", fifo()}), run);
        StartOptions options;
        options.stderr_path = dir.file("agent.stderr");
        options.child_setup = [](void *) { ::setpgid(0, 0); };
        std::optional<Monitor> a =
            Monitor::start_raw(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), std::nullopt, options)
                .value();
        // The run directory appears once the agent is under way; look for
        // it closely, so that the delays below count from there.
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!file_exists(run_dir(run)) && std::chrono::steady_clock::now() < deadline && !process_gone(a->pid()))
            std::this_thread::sleep_for(100us);
        ASSERT_TRUE(file_exists(run_dir(run))) << read_file(dir.file("agent.stderr"));
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::killpg(a->pid(), SIGINT), 0) << errno;
        std::optional<int> status = a->wait(60s);
        ASSERT_TRUE(status) << "agent did not end";
        std::string err = read_file(dir.file("agent.stderr"));
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status << "\n" << err;
        EXPECT_TRUE(wait_until([&] { return processes_with_argument(fifo()).empty(); }, 10s)) << "the job still runs";
        if (HasFailure())
            break;
    }
}

// A hangup the agent was started with ignored (nohup) stays ignored: the
// job is not cancelled and ends as it would have.
TEST_F(Agent, IgnoredHangupIsNoCancel)
{
    make_fifo(fifo());
    std::vector<std::string> argv = run_args({}, job({"block", fifo()}));
    StartOptions options;
    options.stderr_path = dir.file("agent.stderr");
    options.child_setup = [](void *) { ::signal(SIGHUP, SIG_IGN); };
    std::optional<Monitor> a =
        Monitor::start_raw(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), std::nullopt, options)
            .value();
    ASSERT_TRUE(wait_until([&] { return notified(); }, 30s));
    ASSERT_EQ(::kill(a->pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return no_signal_pending(a->pid()); }, 10s));
    ASSERT_TRUE(release_fifo(fifo(), 30s));
    std::optional<int> status = a->wait(60s);
    ASSERT_TRUE(status) << "agent did not end";
    std::string err = read_file(dir.file("agent.stderr"));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << err;
    EXPECT_EQ(err.find("cancelled"), std::string::npos) << err;
    EXPECT_EQ(runwarden::agent::parse_exit_file(run_dir() + "/exit").value_or(ExitReport{}).status(), "ok");
}

// A run directory given again: the job identifier in it is a new file of
// mode 0600 whatever was there; a directory that others own or may write
// into is refused before anything is written.
TEST_F(Agent, RunDirectoryKeepsTheJobIdentifierPrivate)
{
    ASSERT_EQ(::mkdir(run_dir().c_str(), 0700), 0);
    ASSERT_TRUE(write_file(run_dir() + "/job-id", "old\n", 0644));
    ASSERT_EQ(::chmod((run_dir() + "/job-id").c_str(), 0644), 0);
    std::vector<std::string> first = run_args({"--quiet"}, job({"exit", "0"}));
    RunResult r = agent(std::vector<std::string>(first.begin() + 1, first.end()));
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(file_mode(run_dir() + "/job-id"), std::optional<mode_t>(0600));
    EXPECT_NE(read_file(run_dir() + "/job-id"), "old\n");

    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;  // 0: the caller's
        const char *says;
    } cases[] = {
        {"world-writable", 0777, 0, "group or others"},
        {"group-writable", 0770, 0, "group or others"},
        {"someone else's", 0700, 65534, "not owned"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner && ::geteuid() != 0)
            continue;  // only root can give a directory away
        std::string run = std::string("refused-") + c.name;
        ASSERT_EQ(::mkdir(run_dir(run).c_str(), 0700), 0);
        ASSERT_EQ(::chmod(run_dir(run).c_str(), c.mode), 0);
        if (c.owner) {
            ASSERT_EQ(::chown(run_dir(run).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        std::vector<std::string> argv = run_args({"--quiet"}, job({"exit", "0"}), run);
        RunResult refused = agent(std::vector<std::string>(argv.begin() + 1, argv.end()));
        EXPECT_EQ(refused.exit_code(), 125) << refused.err;
        EXPECT_EQ(lines_of(refused.err).size(), 1u) << refused.err;
        EXPECT_NE(refused.err.find("--run-dir"), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        EXPECT_FALSE(file_exists(run_dir(run) + "/job-id"));
    }
}

// A run directory used again: a monitor that then ends without a report
// gives "no report", not the outcome of the run before.
TEST_F(Agent, ReusedRunDirectoryGivesOnlyThisRunsOutcome)
{
    std::vector<std::string> first = run_args({"--quiet"}, job({"exit", "0"}));
    RunResult r = agent(std::vector<std::string>(first.begin() + 1, first.end()));
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    // Makes sure that the first run did leave these files. Only then does their absence at the end
    // prove that the second run cleared them away.
    ASSERT_TRUE(file_exists(run_dir() + "/exit") && file_exists(run_dir() + "/trace"));
    // /bin/false takes the monitor's place: it starts, exits at once and writes no exit file. Had
    // the agent kept the old one, it would report the first run's success with status 0 instead of
    // 125.
    std::vector<std::string> again = run_args({"--quiet", "--monitor", "/bin/false"}, job({"exit", "0"}));
    RunResult second = agent(std::vector<std::string>(again.begin() + 1, again.end()));
    EXPECT_EQ(second.exit_code(), 125) << second.err;
    EXPECT_NE(second.err.find("no exit file"), std::string::npos) << second.err;
    for (const char *name : {"exit", "trace", "trace_cmd", "control"})
        EXPECT_FALSE(file_exists(run_dir() + "/" + name)) << name;
}

// The agent's standard output is a terminal that nobody reads: the live
// copy backs up, and still --timeout cancels the job and the agent ends.
TEST_F(Agent, UnreadTerminalDoesNotStopTheTimeout)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << errno;
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const char *name = ::ptsname(master);
    ASSERT_NE(name, nullptr);
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0) << errno;
    std::vector<std::string> argv = run_args({"--timeout", "2s"}, job({"emit", "7", "16000000", "out"}));
    StartOptions options;
    options.stderr_path = dir.file("agent.stderr");
    options.child_context = &slave;
    options.child_setup = [](void *fd) { ::dup2(*static_cast<int *>(fd), 1); };
    std::optional<Monitor> a =
        Monitor::start_raw(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), std::nullopt, options)
            .value();
    ::close(slave);
    std::optional<int> status = a->wait(20s);
    std::string err = read_file(dir.file("agent.stderr"));
    if (!status)
        a->kill_tree();
    ::close(master);
    ASSERT_TRUE(status) << "the agent did not end within 20 s\n" << err;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 124) << *status << "\n" << err;
}

// ---------------------------------------------------------------- report

TEST_F(Agent, ReportOnFilesWithoutAJobOutcome)
{
    const std::string pad(900, '#');
    const std::string ok_head = "JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=false\n";
    const std::string account = "JOB_ELAPSED_TIME=0\nJOB_CPU_USAGE=1\nJOB_MEM_USAGE=900\nJOB_REPORT_VERSION=1\n";
    struct Case {
        const char *name;
        std::string content;
        const char *says;
    } cases[] = {
        {"reservation only", std::string(1024, '#'), "the monitor ended without a report"},
        {"empty file", "", "the monitor ended without a report"},
        {"status unknown", "JOB_RUN=true\nJOB_STATUS=unknown\n" + pad, "could not collect its exit status"},
        {"monitor failure with reason",
         "JOB_RUN=false\nJOB_MON_ERROR=6\nJOB_MON_ERROR_DESCRIPTION=ZOR_MON_SOCKET_ERR\nJOB_MON_REASON=13\n"
         "JOB_MON_REASON_DESCRIPTION=Permission denied\n" +
             pad,
         "monitor failure ZOR_MON_SOCKET_ERR: Permission denied"},
        {"cut before the exit code", "JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=false\n", "incomplete"},
        {"exit code out of range", "JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=false\nJOB_EXIT_CODE=256\n", "incomplete"},
        {"not a report", "hello=world\n", "no valid report"},
        {"status no report has", "JOB_RUN=true\nJOB_STATUS=fine\n" + pad,
         "no valid report: JOB_STATUS=fine is not ok, canceled or unknown"},
        {"run neither true nor false", "JOB_RUN=yes\nJOB_STATUS=ok\n" + pad,
         "no valid report: JOB_RUN=yes is neither true nor false"},
        // What a job that could write the file would try: each is no report,
        // in the summary and in the JSON alike.
        {"NUL after the exit code", ok_head + std::string("JOB_EXIT_CODE=0\0 really 3\n", 26) + account,
         "no valid report: a NUL byte in the line of JOB_EXIT_CODE"},
        {"exit code given twice", ok_head + "JOB_EXIT_CODE=0\n" + account + "JOB_EXIT_CODE=3\n",
         "no valid report: the key JOB_EXIT_CODE is given twice"},
        {"text after the exit code", ok_head + "JOB_EXIT_CODE=0 3\n" + account,
         "no valid report: JOB_EXIT_CODE is not a number"},
        {"unknown key among the outcome's", ok_head + "JOB_EXIT_CODE=0\nJOB_LUCKY=true\n" + account,
         "no valid report: the unknown key JOB_LUCKY before JOB_REPORT_VERSION"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir.file("exit"), c.content));
        RunResult r = agent({"report", dir.file("exit")});
        EXPECT_EQ(r.exit_code(), 125) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.content.rfind(ok_head, 0) == 0) {
            RunResult json = agent({"report", "--json", dir.file("exit")});
            EXPECT_EQ(json.exit_code(), 125);
            EXPECT_NE(json.out.find("\"outcome\":\"invalid-report\""), std::string::npos) << json.out;
            EXPECT_NE(json.out.find("\"exit_code\":null"), std::string::npos) << json.out;
        }
    }
    // A key after JOB_REPORT_VERSION that this version does not know is a
    // newer monitor's: the report stands.
    ASSERT_TRUE(write_file(dir.file("exit"), ok_head + "JOB_EXIT_CODE=0\n" + account + "JOB_LATER=1\n"));
    EXPECT_EQ(agent({"report", dir.file("exit")}).exit_code(), 0);
    // Files that cannot be read as a report: one line, status 125, no hang.
    make_fifo(dir.file("fifo"));
    for (const std::string &path : {dir.file("missing"), dir.path(), dir.file("fifo")}) {
        SCOPED_TRACE(path);
        RunResult r = agent({"report", path}, "", 30s);
        EXPECT_EQ(r.exit_code(), 125) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
}

// ---------------------------------------------------------------- JSON

TEST_F(Agent, JsonIsOneObjectWithTheDocumentedKeys)
{
    const char *keys[] = {"outcome",
                          "exit_status",
                          "message",
                          "job_run",
                          "exit_code",
                          "signal",
                          "elapsed_time_s",
                          "agent_elapsed_s",
                          "cpu_time_ms",
                          "max_rss_kib",
                          "error",
                          "canceled_by",
                          "agent_error",
                          "command",
                          "job_pid",
                          "start_time",
                          "end_time",
                          "exit_file",
                          "run_dir",
                          "report",
                          "labels",
                          "oom_killed",
                          "memory_limit_bytes",
                          "oom_kills",
                          "memory_max_hits",
                          "memory_high_hits",
                          "pids_max_hits",
                          "cpu_throttled_ms",
                          "io_read_bytes",
                          "io_write_bytes",
                          "output_lost",
                          "destinations",
                          "agent_output_lost",
                          "user",
                          "uid",
                          "group",
                          "gid",
                          "cwd",
                          "host",
                          "agent_pid",
                          "run_id",
                          "cgroup"};
    auto parse = [&keys](const RunResult &r) {
        using Object = std::map<std::string, Json>;
        std::optional<Json> j = JsonParser(r.out).parse();
        bool object = j && std::holds_alternative<Object>(j->v);
        EXPECT_TRUE(object) << "not one object: " << r.out;
        if (!object)
            return Object{};
        std::map<std::string, Json> o = j->object();
        for (const char *key : keys)
            EXPECT_EQ(o.count(key), 1u) << key;
        EXPECT_EQ(o.size(), std::size(keys));
        return o;
    };

    {
        SCOPED_TRACE("a job that exits; its output goes to standard error");
        RunResult r = run_program(run_args({"--json"}, job({"emit", "5", "5000", "out"})), "", 60s);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        std::map<std::string, Json> o = parse(r);
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o["outcome"].text(), "exited");
        EXPECT_EQ(o["exit_status"].number(), 0);
        EXPECT_EQ(o["exit_code"].number(), 0);
        EXPECT_TRUE(o["job_run"].boolean());
        EXPECT_TRUE(o["signal"].is_null());
        EXPECT_TRUE(o["error"].is_null());
        EXPECT_TRUE(o["canceled_by"].is_null());
        EXPECT_GE(o["max_rss_kib"].number(), 0);
        EXPECT_GE(o["cpu_time_ms"].number(), 0);
        EXPECT_GE(o["elapsed_time_s"].number(), 0);
        EXPECT_EQ(o["run_dir"].text(), run_dir());
        EXPECT_EQ(o["exit_file"].text(), run_dir() + "/exit");
        EXPECT_EQ(o["report"].object().at("JOB_EXIT_CODE").text(), "0");
        EXPECT_GE(o["agent_elapsed_s"].number(), 0);
        EXPECT_GT(o["job_pid"].number(), 0);
        // Without limits the cgroup's fields are null.
        for (const char *key : {"oom_killed", "memory_limit_bytes", "oom_kills", "pids_max_hits", "cpu_throttled_ms"})
            EXPECT_TRUE(o[key].is_null()) << key;
        EXPECT_EQ(o["start_time"].text().size(), std::string("2026-12-18T10:54:58.123Z").size());
        EXPECT_LE(o["start_time"].text(), o["end_time"].text());
        EXPECT_EQ(o["command"].array().size(), 5u);
        EXPECT_NE(r.err.find(random_payload(5, 5000)), std::string::npos);
        // Whose run it was.
        EXPECT_EQ(o["uid"].number(), ::geteuid());
        EXPECT_EQ(o["gid"].number(), ::getegid());
        EXPECT_FALSE(o["user"].text().empty());
        EXPECT_FALSE(o["group"].text().empty());
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(o["cwd"].text(), cwd);
        EXPECT_FALSE(o["host"].text().empty());
        EXPECT_GT(o["agent_pid"].number(), 0);
        EXPECT_EQ(o["run_id"].text().find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(o["run_id"].text().size(), 16u);
        EXPECT_TRUE(o["cgroup"].is_null());
        // The agent's own streams, which the job writes itself: nothing lost.
        EXPECT_FALSE(o["output_lost"].boolean());
        ASSERT_FALSE(o["destinations"].array().empty());
        for (const Json &d : o["destinations"].array()) {
            EXPECT_EQ(d.object().at("kind").text(), "fd");
            EXPECT_FALSE(d.object().at("lost").boolean());
        }
        EXPECT_TRUE(o["agent_output_lost"].array().empty());
    }
    {
        SCOPED_TRACE("a monitor failure");
        RunResult r = run_program(run_args({"--json", "--quiet"}, {dir.file("absent")}, "run-2"), "", 60s);
        EXPECT_EQ(r.exit_code(), 127) << r.err;
        std::map<std::string, Json> o = parse(r);
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o["outcome"].text(), "monitor-error");
        EXPECT_FALSE(o["job_run"].boolean());
        EXPECT_TRUE(o["exit_code"].is_null());
        const std::map<std::string, Json> &e = o["error"].object();
        EXPECT_EQ(e.at("name").text(), "ZOR_MON_CMD_NOT_FOUND");
        EXPECT_EQ(e.at("code").number(), 33);
        EXPECT_EQ(e.at("reason").number(), ENOENT);
        EXPECT_FALSE(e.at("reason_text").text().empty());
    }
    {
        SCOPED_TRACE("a timeout, then report on its file");
        RunResult r = run_program(run_args({"--json", "--timeout", "200ms"}, job({"sleep", "60"}), "run-3"), "", 60s);
        EXPECT_EQ(r.exit_code(), 124) << r.err;
        std::map<std::string, Json> o = parse(r);
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o["outcome"].text(), "canceled");
        EXPECT_EQ(o["canceled_by"].text(), "timeout");
        RunResult report = agent({"report", "--json", run_dir("run-3") + "/exit"});
        EXPECT_EQ(report.exit_code(), 137) << report.err;
        std::map<std::string, Json> p = parse(report);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p["outcome"].text(), "canceled");
        EXPECT_TRUE(p["canceled_by"].is_null());
        EXPECT_TRUE(p["run_dir"].is_null());
        EXPECT_TRUE(p["command"].is_null());
        EXPECT_EQ(p["report"].object().at("JOB_STATUS").text(), "canceled");
        for (const char *key : {"user", "uid", "cwd", "host", "agent_pid", "run_id"})
            EXPECT_TRUE(p[key].is_null()) << key;
    }
    {
        SCOPED_TRACE("report on a reservation with an odd byte in a value");
        ASSERT_TRUE(write_file(dir.file("odd"), "JOB_RUN=false\nJOB_MON_ERROR_DESCRIPTION=\"\\\x01\xff\n"));
        RunResult r = agent({"report", dir.file("odd"), "--json"});
        EXPECT_EQ(r.exit_code(), 125);
        std::map<std::string, Json> o = parse(r);
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o["error"].object().at("name").text(), "\"\\\\u0001\\ufffd");
    }
}

// ---------------------------------------------------------------- ping and cancel

TEST_F(Agent, PingAndCancelAMonitor)
{
    make_fifo(fifo());
    ::mkdir(run_dir().c_str(), 0700);
    Monitor monitor = Monitor::start(monitor_binary(),
                                     job_command({"block", fifo()})
                                         .output(runwarden::agent::file_target(dir.file("o")))
                                         .control_file(run_dir() + "/control"),
                                     default_options())
                          .value();
    std::optional<Notification> note = monitor.read_notification(30s);
    ASSERT_TRUE(note);
    ASSERT_TRUE(write_file(dir.file("id"), job_id + "\n", 0600));
    const std::string port = std::to_string(note->port);

    RunResult ok = agent({"ping", "--port", port, "--address", note->address}, job_id + "\n");
    EXPECT_EQ(ok.exit_code(), 0) << ok.err;
    EXPECT_NE(ok.out.find("answered"), std::string::npos);

    ASSERT_TRUE(write_file(dir.file("wrong-id"), "not-the-id\n", 0600));
    RunResult wrong = agent({"ping", "--port", port, "--address", note->address, "--id-file", dir.file("wrong-id")});
    EXPECT_EQ(wrong.exit_code(), 1);
    EXPECT_EQ(lines_of(wrong.err).size(), 1u) << wrong.err;

    int unused = unused_port();
    ASSERT_GT(unused, 0);
    RunResult nobody = agent({"ping", "--port", std::to_string(unused), "--id-file", dir.file("id")});
    EXPECT_EQ(nobody.exit_code(), 1);
    EXPECT_EQ(lines_of(nobody.err).size(), 1u) << nobody.err;

    EXPECT_TRUE(monitor.running()) << "a refused ping must not end the job";
    // A run directory names all three, as runwarden-agent run leaves it
    // (the control file is the monitor's own).
    ASSERT_TRUE(write_file(run_dir() + "/job-id", job_id + "\n", 0600));
    RunResult cancel = agent({"cancel", "--run-dir", run_dir()});
    EXPECT_EQ(cancel.exit_code(), 0) << cancel.err;
    EXPECT_NE(cancel.out.find("has ended"), std::string::npos) << cancel.out;
    Outcome o = collect(monitor, 30s);
    ASSERT_TRUE(o.wait_status) << "monitor did not end after the cancel";
    EXPECT_EQ(o.report.status(), "canceled");
}

// ---------------------------------------------------------------- conventions

// The agent's standard input reaches the job: a pipe, a file, "-", a
// descriptor the shell handed over; --no-stdin gives none. What the job did
// not read of a file is left for the next reader.
TEST_F(Agent, StandardInputReachesTheJob)
{
    ASSERT_TRUE(write_file(dir.file("in"), "first line\nsecond line\nthird line\n"));
    std::vector<std::string> cat = run_args({"--quiet"}, job({"cat"}));
    std::string shell_cat;
    for (const std::string &a : cat)
        shell_cat += "'" + a + "' ";
    std::string read_one = shell_cat.substr(0, shell_cat.find("'--' ")) + "'--' /bin/sh -c 'read l; echo \"job: $l\"'";
    std::string wc = shell_cat.substr(0, shell_cat.find("'--' ")) + "'--' wc -c ";
    std::string big(8 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4000)
        big[i] = '\n';
    ASSERT_TRUE(write_file(dir.file("big"), big));
    struct Case {
        const char *name;
        std::string script;
        std::string input, expected;
    } cases[] = {
        {"a pipe", shell_cat, "piped data\n", "piped data\n"},
        {"a file", shell_cat + "< '" + dir.file("in") + "'", "", read_file(dir.file("in"))},
        {"--stdin -", shell_cat.substr(0, shell_cat.find("'--' ")) + "--stdin - '--' '" + job_binary() + "' cat",
         "dash\n", "dash\n"},
        {"--stdin /dev/fd/N",
         shell_cat.substr(0, shell_cat.find("'--' ")) + "--stdin /dev/fd/5 '--' '" + job_binary() + "' cat 5< '" +
             dir.file("in") + "'",
         "", read_file(dir.file("in"))},
        {"--no-stdin", shell_cat.substr(0, shell_cat.find("'--' ")) + "--no-stdin '--' '" + job_binary() + "' cat",
         "not for the job\n", ""},
        {"the rest of a file stays", "{ " + read_one + "; cat; } < '" + dir.file("in") + "'", "",
         "job: first line\nsecond line\nthird line\n"},
        // A job that only reads: its input must not wait for output (at a
        // page a second, the run's deadline would pass long before).
        {"8 MiB from a pipe to a job that only reads", wc, big, std::to_string(big.size()) + "\n"},
        {"8 MiB from a file to a job that only reads", wc + "< '" + dir.file("big") + "'", "",
         std::to_string(big.size()) + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_program({"/bin/sh", "-c", c.script}, c.input, 60s);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.out, c.expected) << r.err;
    }
}

// While the job runs: the start line names its pid, the run directory and
// the cancel command; status and report tell it is running; afterwards
// status gives the outcome.
TEST_F(Agent, StartLineAndStatusOfARunningJob)
{
    make_fifo(fifo());
    std::optional<Monitor> a = start_agent(run_args({}, job({"block", fifo()})));
    ASSERT_TRUE(wait_until([&] { return read_file(dir.file("agent.stderr")).find('\n') != std::string::npos; }, 30s));
    std::string line = lines_of(read_file(dir.file("agent.stderr")))[0];
    std::optional<pid_t> held = descendant_named(a->pid(), "job", 30s);
    ASSERT_TRUE(held);
    EXPECT_EQ(line.rfind("runwarden-agent: started job pid " + std::to_string(*held) + ", run directory " + run_dir() +
                             ", control ",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("; to cancel it: runwarden-agent cancel --run-dir " + run_dir()), std::string::npos) << line;

    RunResult status = agent({"status", "--run-dir", run_dir()});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    EXPECT_EQ(status.out.rfind("running: job pid " + std::to_string(*held) + ", for ", 0), 0u) << status.out;
    // The job writes the agent's files itself: no count of bytes to give.
    EXPECT_NE(status.out.find("\n  destination 1: output fd, not counted, direct\n"), std::string::npos) << status.out;
    RunResult json = agent({"status", "--json", "--run-dir", run_dir()});
    EXPECT_NE(json.out.find("{\"stream\":\"output\",\"kind\":\"fd\",\"bytes\":null,\"state\":\"direct\"}"),
              std::string::npos)
        << json.out;
    RunResult report = agent({"report", run_dir() + "/exit"});
    EXPECT_EQ(report.exit_code(), 125);
    EXPECT_NE(report.err.find("the job is still running"), std::string::npos) << report.err;

    ASSERT_TRUE(release_fifo(fifo(), 30s));
    std::optional<int> ended = a->wait(60s);
    ASSERT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);
    status = agent({"status", "--run-dir", run_dir()});
    EXPECT_EQ(status.exit_code(), 1);
    EXPECT_EQ(status.out.rfind("ended: job exited with code 0\n", 0), 0u) << status.out;
}

// A job that stops its monitor: status says the monitor does not answer
// because it is stopped (the run goes on, status 0), and so does ping; the
// agent's own cancel still ends the job.
TEST_F(Agent, StatusAndPingOfAStoppedMonitor)
{
    std::string stopped = dir.file("stopped");
    std::optional<Monitor> a = start_agent(
        run_args({"--kill-after", "1"}, {"/bin/sh", "-c", "kill -STOP $PPID; : > " + stopped + "; exec sleep 60"}));
    ASSERT_TRUE(a);
    ASSERT_TRUE(wait_until([&] { return ::access(stopped.c_str(), F_OK) == 0; }, 30s));

    RunResult status = agent({"status", "--run-dir", run_dir()});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    EXPECT_EQ(status.out.rfind("not answering: the monitor's process ", 0), 0u) << status.out;
    EXPECT_NE(status.out.find(" is stopped (SIGSTOP) and did not answer the ping\n"), std::string::npos) << status.out;
    RunResult ping = agent({"ping", "--run-dir", run_dir()});
    EXPECT_EQ(ping.exit_code(), 1);
    EXPECT_NE(ping.err.find(" did not answer: its process "), std::string::npos) << ping.err;
    EXPECT_NE(ping.err.find(" is stopped (SIGSTOP); nothing was sent\n"), std::string::npos) << ping.err;

    ASSERT_EQ(::kill(a->pid(), SIGTERM), 0);
    std::optional<int> ended = a->wait(30s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM) << *ended;
}

// --log-format cri with --log-max into --output while the job runs: status
// tells the job's CPU time, memory and each destination's bytes (text and
// JSON), reopen after a rename starts the new file, and every line is in
// one of the two files, tagged.
TEST_F(Agent, LogsStatusAndReopenOfARunningJob)
{
    make_fifo(fifo());
    std::string log = dir.file("job.log");
    std::optional<Monitor> a =
        start_agent(run_args({"--no-live", "--log-format", "cri", "--log-max", "1M", "--output", log},
                             {"/bin/sh", "-c", "echo first; echo oops >&2; read x < " + fifo() + "; echo second"}));
    ASSERT_TRUE(a);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(log), "\n") == 2; }, 30s)) << read_file(log);

    RunResult status = agent({"status", "--run-dir", run_dir()});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    EXPECT_NE(status.out.find("\n  cpu "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\n  destination 1: combined file, 11 bytes, open\n"), std::string::npos) << status.out;
    RunResult json = agent({"status", "--json", "--run-dir", run_dir()});
    EXPECT_NE(json.out.find(",\"cpu_ms\":"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(",\"memory_kb\":"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(",\"destinations\":[{\"stream\":\"combined\",\"kind\":\"file\",\"bytes\":11,"
                            "\"state\":\"open\"}]"),
              std::string::npos)
        << json.out;

    ASSERT_EQ(::rename(log.c_str(), (log + ".old").c_str()), 0);
    RunResult reopen = agent({"reopen", "--run-dir", run_dir()});
    EXPECT_EQ(reopen.exit_code(), 0) << reopen.err;
    EXPECT_EQ(reopen.out, "reopened 1 file\n");
    ASSERT_TRUE(release_fifo(fifo(), 30s));
    std::optional<int> ended = a->wait(60s);
    ASSERT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << read_file(dir.file("agent.stderr"));

    std::vector<std::string> before = lines_of(read_file(log + ".old")), after = lines_of(read_file(log));
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(before[0].substr(30), " stdout F first");
    EXPECT_EQ(before[1].substr(30), " stderr F oops");
    EXPECT_EQ(after[0].substr(30), " stdout F second");

    RunResult ended_reopen = agent({"reopen", "--run-dir", run_dir()});
    EXPECT_EQ(ended_reopen.exit_code(), 1);
    EXPECT_EQ(agent({"reopen"}).exit_code(), 2);
}

// --output takes both streams into one file in the order the job wrote
// them, with the live copy or without it (then the job writes straight
// into the file).
TEST_F(Agent, OutputKeepsBothStreamsInOrder)
{
    // The job switches between the two streams 600 times. With a separate pipe for each stream the
    // order between them would be lost, so an exact match shows that both went through one
    // channel.
    std::string script = "i=0; while [ $i -lt 300 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done";
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "with the live copy" : "--no-live");
        std::string name = live ? "live" : "direct";
        std::vector<std::string> options{"--quiet", "--output", dir.file(name + ".log")};
        if (!live)
            options.push_back("--no-live");
        RunResult r = run_program(run_args(options, {"/bin/sh", "-c", script}, name), "", 60s);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(read_file(dir.file(name + ".log")), expected);
        EXPECT_EQ(r.out, live ? expected : "");
    }
}

// With --no-live and one --output the job writes straight into the file,
// whatever the agent's standard input: /dev/null gives no input option
// that would put the job's output through the monitor's pipes.
TEST_F(Agent, NoLiveOutputIsTheJobsOwnFile)
{
    std::string log = dir.file("direct.log");
    for (const char *input : {"/dev/null", "a pipe"}) {
        SCOPED_TRACE(input);
        ::unlink(log.c_str());
        std::vector<std::string> inner =
            run_args({"--quiet", "--no-live", "--output", log}, {"/bin/sh", "-c", "readlink /proc/self/fd/1; cat"});
        std::string script = "\"$@\"";
        if (std::string(input) == "/dev/null")
            script += " < /dev/null";
        std::vector<std::string> argv{"/bin/sh", "-c", script, "agent"};
        argv.insert(argv.end(), inner.begin(), inner.end());
        RunResult r = run_program(argv, "piped\n", 60s);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        std::string expected = log + "\n" + (std::string(input) == "/dev/null" ? "" : "piped\n");
        EXPECT_EQ(read_file(log), expected);
    }
}

// Durations as timeout(1) reads them, and 0 for no limit; the message
// names the duration with its unit.
TEST_F(Agent, TimeoutReadsDurationsAsTimeoutDoes)
{
    // Several rows are the same 0.3 seconds in other spellings: .005m is 0.005 times 60, and 3e-1
    // is 0.3. 0x0.4p0 is hexadecimal for 4/16, or 0.25. The message repeats the text as given and
    // adds an s if it has no unit, which is why " 0.3" shows up with two blanks. The rows with 0
    // and inf set no limit, and 1d and 1.5h are too long to expire here.
    struct Case {
        const char *given;
        std::vector<std::string> job;
        int status;
        const char *says;
    } cases[] = {
        {"0.3", job({"sleep", "60"}), 124, "the 0.3s timeout expired"},
        {"300ms", job({"sleep", "60"}), 124, "the 300ms timeout expired"},
        {".005m", job({"sleep", "60"}), 124, "the .005m timeout expired"},
        {"0", job({"exit", "4"}), 4, "job exited with code 4"},
        {"1d", job({"exit", "5"}), 5, "job exited with code 5"},
        {"1.5h", job({"exit", "6"}), 6, "job exited with code 6"},
        {"3e-1", job({"sleep", "60"}), 124, "the 3e-1s timeout expired"},
        {" 0.3", job({"sleep", "60"}), 124, "the  0.3s timeout expired"},
        {"0x0.4p0", job({"sleep", "60"}), 124, "the 0x0.4p0s timeout expired"},
        {"inf", job({"exit", "7"}), 7, "job exited with code 7"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        RunResult r = run_program(run_args({"--timeout", c.given}, c.job, "run-" + std::to_string(n++)), "", 60s);
        EXPECT_EQ(r.exit_code(), c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A run directory of the agent's own making is removed at the end, unless
// --keep-run-dir, or the run gave no outcome (its trace tells why).
TEST_F(Agent, TemporaryRunDirectoriesAreRemoved)
{
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    // Lists what is in the temporary directory, less "." and "..". The unique_ptr closes the
    // directory on every way out; if it could not be opened, the pointer is null, no deleter is
    // called and the list is empty.
    auto entries = [&tmp] {
        std::vector<std::string> names;
        std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(tmp.c_str()), ::closedir);
        while (dirent *e = d ? ::readdir(d.get()) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        return names;
    };
    struct Case {
        const char *name;
        std::vector<std::string> options, job;
        int status;
        std::size_t left;
    } cases[] = {
        {"a job that ran", {}, job({"exit", "3"}), 3, 0},
        {"a command not found", {}, {"no-such-program-here"}, 127, 0},
        {"--keep-run-dir", {"--keep-run-dir"}, job({"exit", "0"}), 0, 1},
        {"a monitor failure", {"--cwd", dir.file("no-such-dir")}, job({"exit", "0"}), 125, 1},
    };
    ::setenv("TMPDIR", tmp.c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand and not by run_args(), which would name a run directory: this test is
        // about the one the agent makes itself, under the TMPDIR set just above.
        std::vector<std::string> argv{agent_binary(), "run"};
        if (::geteuid() == 0)
            argv.push_back("--allow-root");
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("--");
        argv.insert(argv.end(), c.job.begin(), c.job.end());
        RunResult r = run_program(argv, "", 60s);
        EXPECT_EQ(r.exit_code(), c.status) << r.err;
        std::vector<std::string> left = entries();
        EXPECT_EQ(left.size(), c.left);
        // A directory that stays must be named in the agent's messages, or the user could not find
        // it. It is removed after the check, because the next case counts the entries again and
        // expects none from this one.
        for (const std::string &name : left) {
            EXPECT_NE(r.err.find("run directory: " + tmp + "/" + name), std::string::npos) << r.err;
            remove_tree(tmp + "/" + name);
        }
    }
    ::unsetenv("TMPDIR");
}

// Closing the agent's standard output sends the job the SIGPIPE it would
// get writing into the closed pipe itself: `runwarden-agent run -- yes |
// head -1` ends at once, 141. A job that ignores it (and SIGTERM) is killed
// after the grace.
TEST_F(Agent, ClosedStandardOutputSendsTheJobSigpipe)
{
    struct Case {
        const char *name;
        std::vector<std::string> options, job;
        std::optional<std::string> status;
        std::optional<int> signal;
    } cases[] = {
        {"a job that dies of it", {}, {"yes"}, "ok", SIGPIPE},
        {"a job that ignores it",
         {"--kill-after", "1"},
         {"/bin/sh", "-c", "trap '' PIPE TERM; while :; do echo y; done"},
         "canceled",
         std::nullopt},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string run = "run-" + std::to_string(n++);
        std::vector<std::string> argv{"/bin/bash", "-c", "\"$@\" | head -n 1; exit ${PIPESTATUS[0]}", "agent"};
        std::vector<std::string> inner = run_args(c.options, c.job, run);
        argv.insert(argv.end(), inner.begin(), inner.end());
        RunResult r = run_program(argv, "", 60s);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code(), 141) << r.err;
        EXPECT_NE(r.err.find("standard output was closed by its reader"), std::string::npos) << r.err;
        ExitReport report = runwarden::agent::parse_exit_file(run_dir(run) + "/exit").value_or(ExitReport{});
        EXPECT_EQ(report.status(), c.status);
        EXPECT_EQ(report.signal(), c.signal);
    }
}

// cancel says what it did: the grace the job got, a second cancel's kill
// at once, how the job ended; cancel, ping and status of a run that has
// ended give its outcome.
TEST_F(Agent, CancelTellsTheGraceAndTheOutcome)
{
    make_fifo(fifo());
    std::string stubborn = "trap '' TERM; exec '" + std::string(job_binary()) + "' block '" + fifo() + "'";
    std::optional<Monitor> a = start_agent(run_args({"--kill-after", "60"}, {"/bin/sh", "-c", stubborn}));
    ASSERT_TRUE(wait_until([&] { return notified(); }, 30s));
    ASSERT_TRUE(descendant_named(a->pid(), "job", 30s));

    StartOptions options;
    options.stderr_path = dir.file("first-cancel.stderr");
    Monitor first =
        Monitor::start_raw(agent_binary(), {"cancel", "--run-dir", run_dir()}, std::nullopt, options).value();
    std::string said;
    ASSERT_TRUE(wait_until(
        [&] {
            char chunk[512];
            pollfd p{first.stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                ssize_t got = ::read(first.stdout_fd(), chunk, sizeof chunk);
                if (got > 0)
                    said.append(chunk, static_cast<std::size_t>(got));
            }
            return said.find('\n') != std::string::npos;
        },
        30s));
    EXPECT_EQ(said, "cancel sent: the job got SIGTERM and is in its grace of 60 s; SIGKILL follows unless it ends\n");

    RunResult second = agent({"cancel", "--run-dir", run_dir()});
    EXPECT_EQ(second.exit_code(), 0) << second.err;
    EXPECT_EQ(second.out.rfind("the job was in its grace: cancelled again, SIGKILL now\n"
                               "job cancelled; the job was killed (SIGKILL); the monitor at ",
                               0),
              0u)
        << second.out;
    EXPECT_NE(second.out.find("ended: job was cancelled (exit status 137)\n"), std::string::npos) << second.out;
    said += first.read_rest_of_stdout(30s);
    EXPECT_NE(said.find("job cancelled; the job was killed (SIGKILL)"), std::string::npos) << said;
    std::optional<int> agent_status = a->wait(30s);
    ASSERT_TRUE(agent_status && WIFEXITED(*agent_status));
    EXPECT_EQ(WEXITSTATUS(*agent_status), 137);

    for (const char *command : {"cancel", "ping", "status"}) {
        SCOPED_TRACE(command);
        RunResult after = agent({command, "--run-dir", run_dir()});
        EXPECT_EQ(after.exit_code(), 1) << after.err;
        EXPECT_EQ(after.out.rfind("ended: job was cancelled (exit status 137)\n", 0), 0u) << after.out;
    }
}

// What the job starts with: --clean-env leaves only the --env entries and
// what a login sets; --umask, --nice and --limit are set on the monitor
// before it starts, so the job inherits them.
TEST_F(Agent, IntegratorControlsReachTheJob)
{
    ::setenv("RUNWARDEN_E2E_LEAK", "from the agent", 1);
    // Prints five lines: the sorted names of the environment, the umask, the soft and the hard
    // limit of open files, and field 19 of the process's stat line, which is its nice value.
    // Counting fields by blanks works here because the program's name in that line, "(cut)",
    // contains none.
    std::string script = "env | cut -d= -f1 | sort | tr '\\n' ' '; echo; umask; ulimit -Sn; ulimit -Hn; "
                         "cut -d' ' -f19 /proc/self/stat";
    RunResult r = run_program(run_args({"--clean-env", "--env", "JOB_SETTING=1", "--umask", "027", "--nice", "7",
                                        "--limit", "nofile=100:200"},
                                       {"/bin/sh", "-c", script}),
                              "", 60s);
    ::unsetenv("RUNWARDEN_E2E_LEAK");
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    // Checked before the lines are taken by number, as a missing line would shift the others or
    // lead outside the vector.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // The shell adds PWD itself; LOGIN and VOLARI_SHELL are the monitor's.
    EXPECT_EQ(lines[0], "HOME JOB_SETTING LOGIN LOGNAME PATH PWD SHELL USER VOLARI_SHELL ");
    EXPECT_EQ(lines[1], "0027");
    EXPECT_EQ(lines[2], "100");
    EXPECT_EQ(lines[3], "200");
    EXPECT_EQ(lines[4], "7");

    // Without --clean-env the job gets the agent's environment.
    ::setenv("RUNWARDEN_E2E_LEAK", "from the agent", 1);
    // The counterpart to the check above: the variable does pass without --clean-env, so its
    // absence there was the option's doing.
    r = run_program(run_args({}, {"/bin/sh", "-c", "echo \"$RUNWARDEN_E2E_LEAK\""}, "plain"), "", 60s);
    ::unsetenv("RUNWARDEN_E2E_LEAK");
    EXPECT_EQ(r.out, "from the agent\n") << r.err;
}

// An agent that is killed outright, or killed with its process group by
// the cancel of an outer agent whose job it is, leaves no job behind.
TEST_F(Agent, KilledAgentLeavesNoJobBehind)
{
    make_fifo(fifo());
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "an outer agent cancelled" : "SIGKILL to the agent");
        std::string name = nested ? "outer" : "killed";
        std::vector<std::string> argv = run_args({}, job({"block", fifo()}), name + "-inner");
        if (nested) {
            std::vector<std::string> outer = run_args({}, argv, name);
            argv = outer;
        }
        std::optional<Monitor> a = start_agent(argv);
        ASSERT_TRUE(wait_until([&] { return notified(name + "-inner"); }, 30s));
        if (nested) {
            ASSERT_TRUE(wait_until([&] { return notified(name); }, 30s));
        }
        a->kill(nested ? SIGTERM : SIGKILL);
        std::optional<int> status = a->wait(30s);
        ASSERT_TRUE(status);
        if (nested) {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
        }
        EXPECT_TRUE(wait_until([&] { return processes_with_argument(fifo()).empty(); }, 30s)) << "the job still runs";
        EXPECT_TRUE(wait_until(
            [&] {
                return runwarden::agent::parse_exit_file(run_dir(name + "-inner") + "/exit")
                           .value_or(ExitReport{})
                           .status() == std::optional<std::string>("canceled");
            },
            30s))
            << "the inner job was not cancelled";
    }
}

// --report-file holds the JSON report with the labels, whole, also when the
// agent's standard output was closed and when the agent was cancelled; no
// temporary file stays beside it. A directory that takes no file is told
// before the job runs.
TEST_F(Agent, ReportFileHoldsTheJsonWithItsLabels)
{
    using Object = std::map<std::string, Json>;
    auto parse = [](const std::string &path) {
        std::optional<Json> j = JsonParser(read_file(path)).parse();
        EXPECT_TRUE(j && std::holds_alternative<Object>(j->v)) << read_file(path);
        return j && std::holds_alternative<Object>(j->v) ? j->object() : Object{};
    };
    const std::string report = dir.file("out/report.json");
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0755), 0);
    std::vector<std::string> labels{"--report-file",   report,    "--label",
                                    "SLURM_JOB_ID=77", "--label", "task=a b=c \xff"};
    {
        SCOPED_TRACE("standard output closed");
        std::vector<std::string> run = run_args(labels, job({"exit", "3"}), "closed");
        std::vector<std::string> argv{"/bin/sh", "-c", "exec >&- \"$@\"", "sh"};
        argv.insert(argv.end(), run.begin(), run.end());
        RunResult r = run_program(argv, "", 60s);
        EXPECT_EQ(r.exit_code(), 3) << r.err;
        Object o = parse(report);
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o["outcome"].text(), "exited");
        EXPECT_EQ(o["exit_code"].number(), 3);
        EXPECT_EQ(o["labels"].object().at("SLURM_JOB_ID").text(), "77");
        EXPECT_EQ(o["labels"].object().at("task").text(), "a b=c \\ufffd");
    }
    {
        SCOPED_TRACE("cancelled");
        make_fifo(fifo());
        std::optional<Monitor> a = start_agent(run_args(labels, job({"block", fifo()}), "cancelled"));
        ASSERT_TRUE(wait_until([&] { return notified("cancelled"); }, 30s));
        a->kill(SIGTERM);
        ASSERT_TRUE(a->wait(30s));
        Object o = parse(report);
        ASSERT_FALSE(o.empty());
        EXPECT_EQ(o["outcome"].text(), "canceled");
        EXPECT_EQ(o["canceled_by"].text(), "SIGTERM");
        EXPECT_EQ(o["labels"].object().at("SLURM_JOB_ID").text(), "77");
    }
    std::vector<std::string> left;
    if (DIR *d = ::opendir(dir.file("out").c_str())) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
                left.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_EQ(left, std::vector<std::string>{"report.json"});

    struct Case {
        std::vector<std::string> options;
        std::string says;
    } refused[] = {
        {{"--report-file", dir.file("absent/report.json")}, "cannot create a file in " + dir.file("absent")},
        {{"--report-file", dir.file("out")}, "is a directory"},
        {{"--label", "novalue"}, "is not KEY=VALUE"},
        {{"--label", "=v"}, "is not KEY=VALUE"},
        {{"--label", "k=1", "--label", "k=2"}, "k is given twice"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.says);
        RunResult r = run_program(run_args(c.options, job({"probe", dir.file("ran")}), "refused"), "", 60s);
        EXPECT_EQ(r.exit_code(), 125);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir.file("ran"))) << "the job ran";
    }
}

// ---------------------------------------------------------------- output lost

// A FIFO reader that takes `bytes` and goes away; opened before any writer,
// so that the writer's open finds it.
class LeavingReader {
public:
    LeavingReader(const std::string &path, std::size_t bytes)
    {
        make_fifo(path);
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_ = std::thread([this, bytes] {
            ::fcntl(fd_, F_SETFL, 0);
            std::vector<char> chunk(65536);
            std::size_t got = 0;
            pollfd p{fd_, POLLIN, 0};
            while (got<bytes && ::poll(&p, 1, 30000)> 0) {
                ssize_t n = ::read(fd_, chunk.data(), std::min(chunk.size(), bytes - got));
                if (n < 0 && errno == EAGAIN)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            ::close(fd_);
        });
    }
    ~LeavingReader() { thread_.join(); }
    LeavingReader(const LeavingReader &) = delete;
    LeavingReader &operator=(const LeavingReader &) = delete;

private:
    int fd_ = -1;
    std::thread thread_;
};

// A job that exits 0 while its output could not all be written: a device
// without space, a FIFO whose reader left, a file-size limit; each for an
// --stdout file and for the agent's own standard output. The summary names
// what was lost, the JSON carries it, the status is not 0 and the run
// directory is kept; --allow-output-loss keeps the job's 0.
TEST_F(Agent, LostOutputIsTheRunsFailure)
{
    using Object = std::map<std::string, Json>;
    const std::string payload = std::to_string(4 << 20);
    const std::string report = dir.file("report.json");
    struct Case {
        const char *name;
        bool own_output;  // the agent's standard output, else --stdout
        std::string target;
        std::vector<std::string> options;
        const char *shell_setup;  // before the agent starts
        int error;
        std::vector<int> statuses;
    } cases[] = {
        {"--stdout on a full device", false, "/dev/full", {}, "", ENOSPC, {123}},
        {"--stdout FIFO whose reader left", false, dir.file("fifo-1"), {}, "", EPIPE, {123}},
        {"--stdout under a file-size limit", false, dir.file("capped"), {"--limit", "fsize=65536"}, "", EFBIG, {123}},
        {"own output on a full device", true, "/dev/full", {}, "", ENOSPC, {123}},
        // The agent passes the closed pipe on as SIGPIPE: the job dies of it.
        {"own output into a FIFO whose reader left", true, dir.file("fifo-2"), {}, "", EPIPE, {141, 123}},
        {"own output under a file-size limit", true, dir.file("own-capped"), {}, "ulimit -f 128; ", EFBIG, {123}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string run = "lost-" + std::to_string(n++);
        std::unique_ptr<LeavingReader> reader;
        if (c.target.find("fifo") != std::string::npos)
            reader = std::make_unique<LeavingReader>(c.target, 100000);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--report-file", report});
        // Beside a file the agent copies the job's output to its own: the
        // agent's writes are then the ones that fail.
        if (!c.own_output)
            options.insert(options.end(), {"--no-live", "--stdout", c.target});
        else
            options.insert(options.end(), {"--stdout", dir.file(run + ".copy")});
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      std::string(c.shell_setup) + "exec \"$@\"" + (c.own_output ? " > \"$0\"" : ""),
                                      c.own_output ? c.target : "sh"};
        std::vector<std::string> inner = run_args(options, job({"emit", "9", payload, "out"}), run);
        argv.insert(argv.end(), inner.begin(), inner.end());
        RunResult r = run_program(argv, "", 60s);
        reader.reset();
        ASSERT_FALSE(r.timed_out);
        int status = shell_status(r.status);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
            << "exit status " << status << "\n"
            << r.err;
        std::string line = c.own_output ? "output lost: the agent's standard output: "
                                        : "output lost: " + c.target + " (standard output): ";
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(errno " + std::to_string(c.error) + ")"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run directory: " + run_dir(run)), std::string::npos) << r.err;
        std::optional<Json> j = JsonParser(read_file(report)).parse();
        ASSERT_TRUE(j && std::holds_alternative<Object>(j->v)) << read_file(report);
        Object o = j->object();
        EXPECT_TRUE(o["output_lost"].boolean());
        EXPECT_EQ(o["exit_status"].number(), status);
        if (c.own_output) {
            ASSERT_EQ(o["agent_output_lost"].array().size(), 1u);
            const Object &loss = o["agent_output_lost"].array()[0].object();
            EXPECT_EQ(loss.at("errno").number(), c.error);
            EXPECT_LT(loss.at("written").number(), loss.at("received").number());
        } else {
            const Json *file = nullptr;
            for (const Json &d : o["destinations"].array())
                if (d.object().at("target").text() == c.target)
                    file = &d;
            ASSERT_TRUE(file) << read_file(report);
            EXPECT_EQ(file->object().at("state").text(), "given_up");
            EXPECT_EQ(file->object().at("errno").number(), c.error);
            EXPECT_TRUE(file->object().at("lost").boolean());
            EXPECT_LT(file->object().at("bytes").number(), file->object().at("stream_bytes").number());
        }
    }

    {
        SCOPED_TRACE("own output the job writes itself, on a full device");
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh"};
        std::vector<std::string> inner = run_args({}, job({"emit", "9", payload, "out"}), "direct");
        argv.insert(argv.end(), inner.begin(), inner.end());
        RunResult r = run_program(argv, "", 60s);
        EXPECT_EQ(r.exit_code(), 1) << "the job's own failure to write, as in a shell\n" << r.err;
    }

    SCOPED_TRACE("--allow-output-loss, in a temporary run directory");
    std::vector<std::string> argv{agent_binary(), "run", "--no-live", "--allow-output-loss", "--stdout", "/dev/full"};
    if (::geteuid() == 0)
        argv.push_back("--allow-root");
    std::vector<std::string> job_argv = job({"emit", "9", payload, "out"});
    argv.push_back("--");
    argv.insert(argv.end(), job_argv.begin(), job_argv.end());
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    RunResult r = run_program(argv, "", 60s);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("output lost: /dev/full (standard output): 0 of " + payload), std::string::npos) << r.err;
    std::size_t at = r.err.find("run directory: ");
    ASSERT_NE(at, std::string::npos) << "the run directory of a run that lost output was removed:\n" << r.err;
    std::string kept = r.err.substr(at + 15, r.err.find(" (exit, trace)", at) - at - 15);
    EXPECT_TRUE(file_exists(kept + "/exit")) << kept;
    // The monitor got the drain limit, and the agent's own streams are
    // exempt from a stall limit.
    EXPECT_NE(read_file(kept + "/trace_cmd").find("\n-T\n10\n"), std::string::npos);
    // The report in a run directory of the agent's own is not synced, and
    // a --run-dir's is.
    EXPECT_NE(read_file(kept + "/trace_cmd").find("\n-Q\n"), std::string::npos);
    RunResult limited = run_program(run_args({"--stall-limit", "2.5"}, job({"exit", "0"}), "limited"), "", 60s);
    EXPECT_EQ(limited.exit_code(), 0) << limited.err;
    std::string echo = read_file(run_dir("limited") + "/trace_cmd");
    EXPECT_NE(echo.find("\n-S\n3\n"), std::string::npos) << echo;
    EXPECT_EQ(count_of(echo, "\nfd+nostall,"), 2u) << echo;
    EXPECT_EQ(echo.find("\n-Q\n"), std::string::npos) << echo;
}

// Under Slurm, a --kill-after at or above its KillWait is told at the start,
// also with --quiet: Slurm would kill the job before its grace ends.
TEST_F(Agent, KillAfterNotBelowSlurmsKillWaitIsTold)
{
    // The limit itself counts as too long: 8 against a KillWait of 8 is told, 7 is not. The first
    // row also has the key in lower case, indented and followed by a comment. Where the file does
    // not set it, 30 seconds apply, so a grace of 30 is told. A null job_id stands for a run
    // outside Slurm.
    struct Case {
        const char *name;
        const char *job_id, *conf;
        std::string kill_after;
        bool warned;
    } cases[] = {
        {"at KillWait", "7", "# one node\n  killwait=8 # seconds\n", "8", true},
        {"below KillWait", "7", "KillWait=8\n", "7", false},
        {"the default KillWait", "7", "ClusterName=c\n", "30", true},
        {"no Slurm job", nullptr, "KillWait=8\n", "10", false},
        {"a KillWait that is no number", "7", "KillWait=soon\n", "10", false},
    };
    const std::string conf = dir.file("slurm.conf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(conf, c.conf));
        // env first removes SLURM_JOB_ID, since the tests may themselves run inside a Slurm job,
        // and then sets only what the case asks for. It changes the agent's environment and leaves
        // that of the test program as it is.
        std::vector<std::string> argv{"/usr/bin/env", "-u", "SLURM_JOB_ID", "SLURM_CONF=" + conf};
        if (c.job_id)
            argv.push_back(std::string("SLURM_JOB_ID=") + c.job_id);
        std::vector<std::string> run = run_args({"--quiet", "--kill-after", c.kill_after}, job({"exit", "0"}));
        argv.insert(argv.end(), run.begin(), run.end());
        RunResult r = run_program(argv, "", 60s);
        // Being told is all that happens: the job runs and its status is passed on in every case.
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.err.find("is not below Slurm's KillWait") != std::string::npos, c.warned) << r.err;
    }
}

// What the job user cannot reach is named with the reason: the launcher
// (it runs as the job user) in a directory only root may enter, and the
// agent's own directory as the job's when no --cwd is given.
TEST_F(Agent, WhatTheJobUserCannotReachIsNamed)
{
    prepare_for_fixture_users();
    // The job user only searches it; root keeps its run directories below a
    // directory nobody else may write.
    ::chmod(dir.path().c_str(), 0755);
    std::string hidden = dir.file("root-only");
    ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
    std::string launcher = hidden + "/runwarden-launcher";
    ASSERT_TRUE(write_file(launcher, read_file(launcher_binary()), 0755));
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string directory;  // where the agent starts
        std::vector<std::string> says;
    } cases[] = {
        {"the launcher",
         {"--launcher", launcher, "--cwd", dir.path()},
         dir.path(),
         {"cannot execute the launcher " + launcher + ": Permission denied",
          "the launcher runs as the job user (e2ejob): that user must be able to execute it"}},
        {"the agent's directory",
         {"--launcher", launcher_binary()},
         hidden,
         {"cannot enter the job's working directory " + hidden + ": Permission denied",
          "that is the agent's own working directory; --cwd names another"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string run = run_dir("run-" + std::to_string(n++));
        std::vector<std::string> args{"-c",           "cd \"$1\" && shift && exec \"$@\"",
                                      "sh",           c.directory,
                                      agent_binary(), "run",
                                      "--user",       "e2ejob",
                                      "--run-dir",    run,
                                      "--monitor",    monitor_binary()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", "/bin/true"});
        StartOptions options;
        options.stderr_path = dir.file("agent.stderr");
        std::string skip;
        std::optional<Monitor> a = start_program_in_namespace(NamespaceSetup{}, "/bin/sh", args, options, &skip);
        if (!a)
            GTEST_SKIP() << skip;
        std::optional<int> status = a->wait(60s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << "the agent did not end";
        EXPECT_EQ(WEXITSTATUS(*status), 125);
        std::string err = read_file(dir.file("agent.stderr"));
        for (const std::string &line : c.says)
            EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}

// ---------------------------------------------------------------- options

// Bad options are one line; run and report exit with 125 for them (their
// statuses are the job's), the other subcommands with 2.
TEST_F(Agent, OptionErrorsAreOneLine)
{
    std::string job = job_binary();
    std::string open_dir = dir.file("open");
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    struct Case {
        std::vector<std::string> args;
        const char *names;
        int status;
        const char *environment = nullptr;
    } cases[] = {
        {{"run", "--frobnicate", "--", job}, "--frobnicate", 125},
        {{"run", "--timeout"}, "--timeout", 125},
        {{"run", "--timeout", "5x", "--", job}, "--timeout", 125},
        {{"run", "--timeout", "1.5.2s", "--", job}, "--timeout", 125},
        {{"run", "--timeout=-3s", "--", job}, "--timeout", 125},
        {{"run", "--timeout", "nan", "--", job}, "--timeout", 125},
        {{"run", "--timeout", "1 ", "--", job}, "--timeout", 125},
        {{"run", "--kill-after", "inf", "--", job}, "--kill-after", 125},
        {{"run", "--run-dir", open_dir, "--", job}, "may be written by group or others", 125},
        {{"run", "--kill-after", "soon", "--", job}, "--kill-after", 125},
        {{"run", "--kill-after", "2d", "--", job}, "--kill-after", 125},
        {{"run", "--lease=-1s", "--", job}, "--lease", 125},
        {{"run", "--umask", "0800", "--", job}, "--umask", 125},
        {{"run", "--nice", "20", "--", job}, "--nice", 125},
        {{"run", "--limit", "files=10", "--", job}, "--limit", 125},
        {{"run", "--limit", "nofile=20:10", "--", job}, "soft limit is above the hard one", 125},
        {{"run", "--cgroup", "", "--", job}, "--cgroup", 125},
        {{"run", "--port-range", "9-1", "--", job}, "--port-range", 125},
        {{"run", "--port-range", "1-70000", "--", job}, "--port-range", 125},
        {{"run", "--port-range", "100", "--", job}, "--port-range", 125},
        {{"run", job, "exit", "0"}, "--", 125},
        {{"run", "--quiet"}, "--", 125},
        {{"run", "--"}, "--", 125},
        {{"run", "--env", "NOEQUALS", "--", job}, "--env", 125},
        {{"run", "--stdout", "", "--", job}, "--stdout", 125},
        {{"run", "--quiet=yes", "--", job}, "--quiet", 125},
        {{"run", "--stdin", "/dev/fd/97", "--", job}, "--stdin", 125},
        {{"run", "--stdin", "-", "--no-stdin", "--", job}, "--stdin", 125},
        {{"run", "--pty", "--stdout", "x", "--", job}, "--pty", 125},
        {{"run", "--", job, "a\nb"}, "argument 1 holds a newline", 125},
        {{"run", "--", ""}, "the executable is empty", 125},
        {{"run", "--monitor", "/nonexistent/runwarden", "--", job}, "--monitor", 125},
        {{"run", "--", job}, "RUNWARDEN_MONITOR", 125, "/nonexistent/runwarden"},
        {{"report"}, "report", 125},
        {{"report", "a", "b"}, "report", 125},
        {{"status"}, "--run-dir", 2},
        {{"status", "--run-dir", "/nonexistent"}, "not a run directory", 2},
        {{"ping"}, "--port", 2},
        {{"ping", "--port", "0"}, "--port", 2},
        {{"cancel", "--port", "1", "--address", "192.0.2.1"}, "--address", 2},
        {{"cancel", "--run-dir", "/nonexistent"}, "--run-dir", 2},
        {{"frobnicate"}, "frobnicate", 2},
        {{}, "command", 2},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        if (c.environment)
            ::setenv("RUNWARDEN_MONITOR", c.environment, 1);
        RunResult r = agent(c.args, "", 30s);
        ::unsetenv("RUNWARDEN_MONITOR");
        EXPECT_EQ(r.exit_code(), c.status) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    RunResult help = agent({"--help"});
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_EQ(help.out.rfind("usage: runwarden-agent run", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("124"), std::string::npos) << "the usage documents the exit statuses";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"run", "--version"},
          std::vector<std::string>{"status", "--version"}}) {
        SCOPED_TRACE(args.back() + " after " + args.front());
        RunResult version = agent(args);
        EXPECT_EQ(version.exit_code(), 0) << version.err;
        EXPECT_EQ(version.out.rfind("runwarden-agent ", 0), 0u) << version.out;
    }
}

}  // namespace
}  // namespace e2e
