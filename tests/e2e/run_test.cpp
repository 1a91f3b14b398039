// One run of the monitor end to end, as an agent sees it: exit statuses,
// what each failure leaves behind, the exit property file, and what the job
// receives (arguments, environment, identity).
#include <pty.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e_support.h"

namespace e2e {
namespace {

using runwarden::agent::file_target;

// ---------------------------------------------------------------- fixture job

TEST(FixtureJob, EmitsTheSupportPayloads)
{
    // The payload is generated twice, once by the job binary and once by random_payload() here,
    // from the same seed 11 and length 100003. A test that compares job output with the support
    // functions rests on the two agreeing byte for byte.
    for (const char *where : {"out", "err"}) {
        RunResult r = run_program({job_binary(), "emit", "11", "100003", where}, "", 30s);
        ASSERT_EQ(r.exit_code(), 0);
        EXPECT_TRUE(same_bytes(random_payload(11, 100003), std::string(where) == "out" ? r.out : r.err));
    }
    // With "both", one seed and length give two payloads, one per stream, so stdout and stderr are
    // compared against separate functions.
    RunResult both = run_program({job_binary(), "emit", "5", "300001", "both"}, "", 30s);
    ASSERT_EQ(both.exit_code(), 0);
    EXPECT_TRUE(same_bytes(both_stdout_payload(5, 300001), both.out));
    EXPECT_TRUE(same_bytes(both_stderr_payload(5, 300001), both.err));
}

// ---------------------------------------------------------------- report parser

// Whatever a monitor left in the file, the parser gives a defined answer.
TEST(ExitReportParser, SurvivesAnyContent)
{
    using runwarden::agent::parse_exit_report;
    ExitReport reserved = parse_exit_report(std::string(1024, '#'));
    EXPECT_TRUE(reserved.reservation_only);
    EXPECT_TRUE(reserved.entries.empty());
    EXPECT_FALSE(reserved.job_run());

    const char raw[] = "JOB_RUN=true\n=x\nno equals\n\nJOB_EXIT_CODE=99999999999\n"
                       "JOB_SIGNAL=-\nJOB_MON_ERROR=7x\nA=b=c\n\0\xff=\x01\n##";
    ExitReport odd = parse_exit_report(std::string(raw, sizeof raw - 1));
    EXPECT_FALSE(odd.reservation_only);
    EXPECT_TRUE(odd.job_run());
    EXPECT_EQ(odd.exit_code(), std::nullopt) << "out of range for an int";
    EXPECT_EQ(odd.signal(), std::nullopt);
    EXPECT_EQ(odd.mon_error(), std::nullopt);
    EXPECT_EQ(odd.get("A"), "b=c");
    EXPECT_EQ(odd.padding, 2u);
    EXPECT_EQ(odd.malformed.size(), 3u);  // "=x", "no equals", the empty line

    for (std::size_t cut = 0; cut < sizeof raw; ++cut)
        (void)parse_exit_report(std::string_view(raw, cut));
    EXPECT_FALSE(runwarden::agent::parse_exit_file("/nonexistent/exit").value_or(ExitReport{}).readable);
}

// ---------------------------------------------------------------- untraced failures

class Untraced : public E2eTest {};

// A command that never gets as far as the trace: the status names the
// problem, nothing is written anywhere, and one line goes to stderr.
TEST_F(Untraced, EndsWithStatusAndLeavesNothing)
{
    const std::string paths = "-t\n" + trace_path() + "\n-m\n" + exit_path() + "\n";
    struct Case {
        const char *name;
        std::string stream;
        int status;
    } cases[] = {
        {"empty input", "", 255},
        {"first line empty", "\n-t\n" + trace_path() + "\n\n", 255},
        {"no closing empty line", "runwarden\n" + paths, 255},
        {"argument without its newline", "runwarden\n" + paths + "-s", 255},
        {"unknown option", "runwarden\n" + paths + "-x\n\n", 254},
        {"value option last", "runwarden\n" + paths + "-f\n\n", 254},
        {"redirection of unknown kind", "runwarden\n" + paths + "-o\npipe,/tmp/x\n\n", 254},
        {"redirection without comma", "runwarden\n" + paths + "-o\nfile/tmp/x\n\n", 254},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Monitor monitor = Monitor::start_raw(monitor_binary(), {}, c.stream, default_options()).value();
        Outcome o = collect(monitor, 30s);
        ASSERT_TRUE(o.wait_status) << "monitor hung";
        EXPECT_EQ(o.exit_status(), c.status);
        EXPECT_EQ(o.stdout_rest, "");
        EXPECT_FALSE(file_exists(trace_path()));
        EXPECT_FALSE(file_exists(trace_path() + "_cmd"));
        EXPECT_FALSE(file_exists(exit_path()));
        std::size_t newline = o.stderr_text.find('\n');
        EXPECT_TRUE(newline != std::string::npos && newline > 0 && newline + 1 == o.stderr_text.size())
            << "expected one line on stderr, got: '" << o.stderr_text << "'";
    }
}

// --help and --version are understood only as the sole argument; with
// anything beside them they stay what they were, an unknown option.
TEST_F(Untraced, HelpAndVersionAloneOnly)
{
    // stdout_start is a prefix, not the full text, so the rest of the usage text and the version
    // number can change without touching this table.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *stdout_start;
    } cases[] = {
        {{"--help"}, 0, "usage: runwarden -l LAUNCHER"},
        {{"--version"}, 0, "runwarden "},
        {{"--help", "-f", "/bin/true"}, 254, ""},
        {{"-f", "/bin/true", "--version"}, 254, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size() - 1) + " more");
        std::vector<std::string> argv{monitor_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv, "", 30s);
        EXPECT_EQ(r.exit_code(), c.status) << r.err;
        EXPECT_EQ(r.out.compare(0, std::strlen(c.stdout_start), c.stdout_start), 0) << r.out;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            // The check for empty output comes first because back() on an empty string is
            // undefined.
            EXPECT_FALSE(r.out.empty() || r.out.back() != '\n');
        }
    }
}

// Started by hand on a terminal, the monitor says what it waits for, on
// standard error; an agent's pipe gets no such line (the table above).
TEST_F(Untraced, TerminalWithoutArgumentsIsToldWhatToType)
{
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    StartOptions options = default_options();
    options.child_setup = [](void *terminal) {
        if (::dup2(*static_cast<int *>(terminal), 0) != 0)
            ::_exit(126);
    };
    options.child_context = &slave;
    Monitor monitor = Monitor::start_raw(monitor_binary(), {}, std::nullopt, options).value();
    ::close(slave);
    // The empty first line ends the stream at once: nothing to run.
    ASSERT_EQ(::write(master, "\n", 1), 1);
    std::optional<int> status = monitor.wait(30s);
    ::close(master);
    ASSERT_TRUE(status) << "monitor hung";
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    std::string err = read_file(dir.file("monitor.stderr"));
    EXPECT_EQ(err.rfind("runwarden: reading the command stream from the terminal: one argument per line", 0), 0u)
        << err;
    EXPECT_NE(err.find("runwarden: not enough parameters"), std::string::npos) << err;
}

// ---------------------------------------------------------------- set-up failures

class SetupFailure : public E2eTest {};

// Without an exit file there is no report to read, so the status and the trace are the evidence in
// both rounds.
TEST_F(SetupFailure, ExitFileThatCannotBeCreated)
{
    for (bool missing_dir : {false, true}) {
        SCOPED_TRACE(missing_dir ? "exit file in a missing directory" : "no exit file");
        // Both rounds use the same trace path; removing it keeps the first round's message from
        // satisfying the second.
        remove_tree(trace_path());
        // job_command() already names an exit file. The missing-directory round overrides it,
        // while the other round builds a command from nothing so that no exit file is named at
        // all.
        JobCommand command = job_command({"exit", "0"});
        if (missing_dir)
            command.exit_file(dir.file("missing/exit"));
        else
            command = JobCommand()
                          .launcher(launcher_binary())
                          .trace(trace_path())
                          .job_id(job_id)
                          .executable(job_binary())
                          .arg("exit")
                          .arg("0")
                          .allow_root(::geteuid() == 0);
        Outcome o = run(command);
        EXPECT_EQ(o.exit_status(), 239);
        EXPECT_FALSE(o.notification);
        EXPECT_EQ(o.stdout_rest, "");
        EXPECT_NE(o.trace.find("cannot prealloc exit file"), std::string::npos) << o.trace;
        // The monitor must not create the missing directory on its own to make the path work.
        EXPECT_FALSE(file_exists(dir.file("missing")));
    }
}

// By the time the port is bound the exit file exists, so unlike a failure to create that file,
// this one reaches the agent through the report.
TEST_F(SetupFailure, PortRangeFullyInUse)
{
    PortHolder holder;
    if (!holder.holding())
        GTEST_SKIP() << "no port free on both 127.0.0.1 and ::1";
    // First and last port are the same held one, which leaves the search no other port to fall
    // back on.
    Outcome o = run(job_command({"exit", "0"}).port_range(holder.port(), holder.port()));
    EXPECT_EQ(o.exit_status(), 253);
    EXPECT_FALSE(o.notification);
    EXPECT_EQ(o.stdout_rest, "");
    EXPECT_FALSE(o.report.job_run());
    EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_SOCK_BIND_ERR");
    EXPECT_EQ(o.report.mon_error(), 22);
}

TEST_F(SetupFailure, MissingWorkingDirectory)
{
    Outcome o = run(job_command({"exit", "0"}).cwd(dir.file("no-such-dir")));
    EXPECT_EQ(o.exit_status(), 253);
    EXPECT_FALSE(o.notification);
    EXPECT_FALSE(o.report.job_run());
    EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_CWD_ERR");
    EXPECT_EQ(o.report.reason(), ENOENT);
    // The text is compared with strerror() in the test process, so monitor and test have to
    // produce system messages in the same language.
    EXPECT_EQ(o.report.reason_description(), std::strerror(ENOENT));
}

TEST_F(SetupFailure, IdentityRefused)
{
    // Each row takes a valid command and changes one thing, so the refusal can be traced to that
    // change. needs_root marks the row that makes sense only when the monitor itself runs as root.
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void(JobCommand &)> change;
        const char *error;
    } cases[] = {
        {"unknown user", false, [](JobCommand &c) { c.user("no-such-user-e2e"); }, "ZOR_MON_INVALID_USER_NAME"},
        {"unknown group", false, [](JobCommand &c) { c.group("no-such-group-e2e"); }, "ZOR_MON_INVALID_GROUP_NAME"},
        {"root without -r", true, [](JobCommand &c) { c.allow_root(false); }, "ZOR_MON_ROOT_NOT_ALLOWED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this row alone; GTEST_SKIP here would end the whole test and drop the rows
        // that follow.
        if (c.needs_root && ::geteuid() != 0)
            continue;
        JobCommand command = job_command({"exit", "0"});
        c.change(command);
        Outcome o = run(command);
        EXPECT_EQ(o.exit_status(), 252);
        EXPECT_FALSE(o.notification);
        EXPECT_FALSE(o.report.job_run());
        EXPECT_EQ(o.report.mon_error_name(), c.error);
    }
}

// Spawn failures: the job never starts, the report says why, and the agent
// is told nothing on stdout.
TEST_F(SetupFailure, JobCannotBeSpawned)
{
    ASSERT_TRUE(write_file(dir.file("not-executable"), "#!/bin/sh\nexit 0\n", 0644));
    ASSERT_EQ(::mkdir(dir.file("a-directory").c_str(), 0755), 0);
    struct Case {
        const char *name;
        std::function<void(JobCommand &)> change;
        const char *error;
    } cases[] = {
        {"command not found", [&](JobCommand &c) { c.executable(dir.file("no-such-program")); },
         "ZOR_MON_CMD_NOT_FOUND"},
        {"not found along PATH", [](JobCommand &c) { c.executable("no-such-program-e2e"); }, "ZOR_MON_CMD_NOT_FOUND"},
        {"permission denied", [&](JobCommand &c) { c.executable(dir.file("not-executable")); },
         "ZOR_MON_CMD_PERM_DENIED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(exit_path());
        JobCommand command = job_command({"exit", "0"});
        c.change(command);
        StartOptions options = default_options();
        options.mode = StartOptions::Mode::arguments;
        Outcome o = run(command, options);
        EXPECT_EQ(o.exit_status(), 255);
        EXPECT_FALSE(o.notification);
        EXPECT_EQ(o.stdout_rest, "");
        EXPECT_FALSE(o.trace.empty());
        EXPECT_FALSE(o.report.job_run());
        EXPECT_EQ(o.report.mon_error_name(), c.error);
    }
}

// No -l or no -f at all: refused before the fork.
TEST_F(SetupFailure, LauncherOrExecutableMissing)
{
    for (bool drop_launcher : {true, false}) {
        SCOPED_TRACE(drop_launcher ? "no -l" : "no -f");
        remove_tree(exit_path());
        JobCommand command;
        // Root is allowed whenever the tests run as root; otherwise ZOR_MON_ROOT_NOT_ALLOWED could
        // hide the error for the missing option.
        command.trace(trace_path()).exit_file(exit_path()).job_id(job_id).allow_root(::geteuid() == 0);
        if (drop_launcher)
            command.executable(job_binary()).arg("exit").arg("0");
        else
            command.launcher(launcher_binary());
        Outcome o = run(command);
        EXPECT_EQ(o.exit_status(), 255);
        EXPECT_FALSE(o.notification);
        EXPECT_FALSE(o.report.job_run());
        EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_BAD_ARGS");
    }
}

// ---------------------------------------------------------------- job outcomes

class JobOutcome : public E2eTest {};

TEST_F(JobOutcome, ReportsExitCodeOrSignal)
{
    struct Case {
        std::vector<std::string> args;
        bool abend;
        int value;
    } cases[] = {
        {{"exit", "0"}, false, 0},  {{"exit", "3"}, false, 3}, {{"exit", "255"}, false, 255},
        {{"kill", "15"}, true, 15}, {{"kill", "9"}, true, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Outcome o = run(job_command(c.args));
        ASSERT_EQ(o.exit_status(), 0) << o.trace;
        ASSERT_TRUE(o.notification);
        EXPECT_EQ(o.stdout_rest, "");
        const ExitReport &r = o.report;
        std::vector<std::string> keys;
        for (const auto &entry : r.entries)
            keys.push_back(entry.first);
        std::vector<std::string> expected{
            "JOB_RUN", "JOB_STATUS", "JOB_ABEND", c.abend ? "JOB_SIGNAL" : "JOB_EXIT_CODE", "JOB_ELAPSED_TIME",
            "JOB_CPU_USAGE", "JOB_MEM_USAGE",
            // added keys follow the original ones
            "JOB_REPORT_VERSION", "JOB_PID", "JOB_START_TIME", "JOB_END_TIME", "JOB_ELAPSED_MS"};
        EXPECT_EQ(keys, expected);
        EXPECT_TRUE(r.malformed.empty());
        EXPECT_TRUE(r.job_run());
        EXPECT_EQ(r.status(), "ok");
        EXPECT_EQ(r.abend(), c.abend);
        EXPECT_EQ(c.abend ? r.signal() : r.exit_code(), c.value);
        for (const char *key : {"JOB_ELAPSED_TIME", "JOB_CPU_USAGE", "JOB_MEM_USAGE"})
            EXPECT_TRUE(r.number(key) && *r.number(key) >= 0) << key;
        // The report overwrites the reservation without shortening it.
        EXPECT_EQ(r.size, 1024u);
        std::string raw = read_file(exit_path());
        EXPECT_EQ(r.padding, 1024u - (raw.rfind('\n') + 1));
    }
}

// The trace, the diagnostic file and the command echo are private to the
// monitor's user; the echo is the command stream itself.
TEST_F(JobOutcome, FilesArePrivateAndEchoMatchesTheCommand)
{
    JobCommand command = job_command({"exit", "0"}).diagnostic_file(dir.file("diag"));
    // Files that existed with a wider mode are made private too: the echo
    // holds the job identifier.
    for (const std::string &path : {trace_path(), trace_path() + "_cmd", dir.file("diag")})
        ASSERT_TRUE(write_file(path, "old content\n", 0644));
    Outcome o = run(command);
    ASSERT_EQ(o.exit_status(), 0);
    EXPECT_EQ(file_mode(trace_path()), 0600);
    EXPECT_EQ(file_mode(trace_path() + "_cmd"), 0600);
    EXPECT_EQ(file_mode(dir.file("diag")), 0600);
    EXPECT_EQ(read_file(trace_path() + "_cmd"), command.command_stream().value());
}

// Detail lines (the port search, the executable lookup, every pass of the
// loop) are in the trace only with -a.
TEST_F(JobOutcome, TraceDetailOnlyWithA)
{
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "-a" : "without -a");
        Outcome o = run(job_command({"exit", "0"}).debug_trace(debug));
        ASSERT_EQ(o.exit_status(), 0);
        // Comparing "found" with the flag tests both directions at once: the text must be there
        // with -a and must be missing without it.
        EXPECT_EQ(o.trace.find("DEBUG") != std::string::npos, debug) << o.trace;
        EXPECT_EQ(o.trace.find("keep on looping") != std::string::npos, debug) << o.trace;
        // Spawning the launcher is an ordinary trace line, expected in both rounds.
        EXPECT_NE(o.trace.find("launcher spawned, pid is"), std::string::npos) << o.trace;
    }
}

// The same missing program as in JobCannotBeSpawned, but with the check skipped the launcher is
// started and finds out by itself. To the monitor this is a job that ran and ended with 127, the
// status shells use for a command not found, so the agent is notified and the monitor ends with 0.
TEST_F(JobOutcome, SkippedCheckReportsTheLaunchersStatus)
{
    Outcome o = run(job_command({}).executable(dir.file("no-such-program")).skip_check());
    EXPECT_EQ(o.exit_status(), 0);
    EXPECT_TRUE(o.notification);
    EXPECT_TRUE(o.report.job_run());
    EXPECT_EQ(o.report.exit_code(), 127);
}

// ---------------------------------------------------------------- what the job receives

class JobReceives : public E2eTest {
protected:
    // Runs the command and parses what the job wrote about itself, so the command has to be a
    // "probe" job writing to dir.file("probe"). The checks are EXPECT because ASSERT returns
    // without a value and cannot be used in a function that returns a Probe; a failed run is
    // therefore still parsed.
    Probe probe(JobCommand command, StartOptions options)
    {
        Outcome o = run(command, options);
        EXPECT_EQ(o.exit_status(), 0) << o.trace;
        EXPECT_EQ(o.report.exit_code(), 0);
        return parse_probe(read_file(dir.file("probe")));
    }
    Probe probe(JobCommand command) { return probe(std::move(command), default_options()); }
};

TEST_F(JobReceives, ArgumentsExactly)
{
    const std::vector<std::string> tricky{"a b", "\"quoted\"", "it's",      "-x",    " lead", "trail ",
                                          "\"",  "a\"b",       "tab\there", "$HOME", "*",     "\\"};
    for (auto mode : {StartOptions::Mode::stream, StartOptions::Mode::arguments}) {
        SCOPED_TRACE(mode == StartOptions::Mode::stream ? "command stream" : "command line");
        std::vector<std::string> args{"probe", dir.file("probe")};
        args.insert(args.end(), tricky.begin(), tricky.end());
        // Empty arguments, in the middle and last (the stream carries each
        // as a line of one NUL byte).
        args.insert(args.begin() + 3, "");
        args.push_back("");
        StartOptions options = default_options();
        options.mode = mode;
        Probe p = probe(job_command(args), options);
        ASSERT_EQ(p.argv.size(), args.size() + 1);
        EXPECT_EQ(std::vector<std::string>(p.argv.begin() + 1, p.argv.end()), args);
    }
}

// Descriptors, signals, process group: the job starts clean.
// An agent may start the monitor with signals ignored (as nohup does); the
// job still starts with every signal at its default.
void ignore_some_signals(void *)
{
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
}

TEST_F(JobReceives, CleanProcessState)
{
    StartOptions options = default_options();
    options.child_setup = ignore_some_signals;
    Monitor monitor = Monitor::start(monitor_binary(), job_command({"probe", dir.file("probe")}), options).value();
    pid_t monitor_pid = monitor.pid();
    Outcome o = collect(monitor);
    ASSERT_EQ(o.exit_status(), 0);
    Probe p = parse_probe(read_file(dir.file("probe")));
    EXPECT_EQ(p.get("fds"), "") << "descriptors leaked into the job";
    EXPECT_EQ(p.get("sigmask"), "") << "signals blocked in the job";
    EXPECT_EQ(p.get("sigignored"), "") << "signals ignored in the job";
    EXPECT_NE(p.get("pgid"), std::to_string(::getpgrp()));
    EXPECT_NE(p.get("pgid"), std::to_string(monitor_pid));
}

// With 0 to 2 closed, the next files a process opens receive exactly these numbers, as the lowest
// free descriptor is used.
void close_standard_descriptors(void *)
{
    ::close(0);
    ::close(1);
    ::close(2);
}

// A monitor started with its standard descriptors closed keeps every file of
// its own off 0..2, so the job receives neither its trace nor its exit file.
TEST_F(JobReceives, NothingOfTheMonitorWhenItsStandardDescriptorsAreClosed)
{
    StartOptions options = default_options();
    options.mode = StartOptions::Mode::arguments;
    options.child_setup = close_standard_descriptors;
    Monitor monitor =
        Monitor::start(monitor_binary(), job_command({"probe", dir.file("probe")}).output(file_target(dir.file("out"))),
                       options)
            .value();
    Outcome o = collect(monitor);
    ASSERT_EQ(o.exit_status(), 0);
    EXPECT_EQ(o.report.status(), "ok");
    EXPECT_FALSE(o.trace.empty());
    Probe p = parse_probe(read_file(dir.file("probe")));
    EXPECT_EQ(p.get("fds"), "");
    EXPECT_EQ(p.get("fd0"), "closed") << "the job got one of the monitor's files as its input";
    EXPECT_EQ(p.get("fd1"), "pipe");
    EXPECT_EQ(p.get("fd2"), "pipe");
}

TEST_F(JobReceives, Environment)
{
    ::setenv("RUNWARDEN_E2E_INHERITED", "from-agent", 1);
    // USER and HOME are set to false values on purpose: those of the account must win over the
    // command's own entries, while other entries pass through. The inherited variable is set in
    // the test process and removed right after the run, so later tests do not see it.
    Probe p = probe(job_command({"probe", dir.file("probe")})
                        .env("E2E_PLAIN=value with blanks")
                        .env("E2E_EMPTY=")
                        .env("USER=someone-else")
                        .env("HOME=/somewhere/else"));
    ::unsetenv("RUNWARDEN_E2E_INHERITED");
    // No user is named, so the job runs as the one who started the monitor and the expected values
    // come from that account.
    struct passwd *pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(p.env_value("E2E_PLAIN"), "value with blanks");
    // A variable set to nothing must arrive as an empty string, which is different from not
    // arriving.
    EXPECT_EQ(p.env_value("E2E_EMPTY"), "");
    EXPECT_EQ(p.env_value("RUNWARDEN_E2E_INHERITED"), "from-agent");
    for (const char *name : {"USER", "LOGNAME", "LOGIN"})
        EXPECT_EQ(p.env_value(name), pw->pw_name) << name;
    EXPECT_EQ(p.env_value("HOME"), pw->pw_dir);
    // An account without a login shell gets no VOLARI_SHELL, so there is nothing to compare in
    // that case.
    if (pw->pw_shell && *pw->pw_shell) {
        EXPECT_EQ(p.env_value("VOLARI_SHELL"), pw->pw_shell);
    }
    // Without -c the job starts in the user's home directory.
    char real_home[4096];
    // The home directory may be reached through a symbolic link, while the job reports its
    // resolved working directory; both sides have to be in the same form.
    ASSERT_NE(::realpath(pw->pw_dir, real_home), nullptr);
    EXPECT_EQ(p.get("cwd"), real_home);
}

// Under the C locale, whose character set holds only ASCII, a letter outside
// it reaches the job as the bytes given, in an argument and in an
// environment entry, and the entries after it arrive too.
TEST_F(JobReceives, TextTheCLocaleCannotHoldAsGiven)
{
    // The last letter takes two bytes in UTF-8, both above 127 and so outside ASCII.
    const std::string cafe = "caf\xc3\xa9";
    const char *saved = ::getenv("LC_ALL");
    // Copied because the pointer from getenv() may no longer be valid once setenv() has changed
    // the variable.
    std::string saved_value = saved != nullptr ? saved : "";
    ::setenv("LC_ALL", "C", 1);
    // The entry with the letter stands between plain ones, so a conversion that stops at it would
    // lose E2E_LATER and PATH, not just the entry itself.
    Probe p = probe(job_command({"probe", dir.file("probe"), cafe})
                        .env("E2E_FIRST=1")
                        .env("E2E_B=" + cafe)
                        .env("E2E_LATER=2")
                        .env("PATH=/usr/bin:/bin"));
    if (saved != nullptr)
        ::setenv("LC_ALL", saved_value.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    // Program name, "probe", the output path and the word: four entries, with the word at index 3.
    ASSERT_EQ(p.argv.size(), 4u);
    EXPECT_EQ(p.argv[3], cafe);
    EXPECT_EQ(p.env_value("E2E_FIRST"), "1");
    EXPECT_EQ(p.env_value("E2E_B"), cafe);
    EXPECT_EQ(p.env_value("E2E_LATER"), "2");
    EXPECT_EQ(p.env_value("PATH"), "/usr/bin:/bin");
}

TEST_F(JobReceives, WorkingDirectory)
{
    // A directory given in the command replaces the home directory that is used by default.
    Probe p = probe(job_command({"probe", dir.file("probe")}).cwd(dir.path()));
    EXPECT_EQ(p.get("cwd"), dir.path());
}

// -I: a job whose standard input is a terminal gets it as its controlling
// terminal, leads its session and is the terminal's foreground group;
// without -I, or without a terminal, it has none; a terminal that controls
// another session is not taken from it.
void terminal_on_stdin(void *terminal)
{
    if (::dup2(*static_cast<int *>(terminal), 0) != 0)
        ::_exit(126);
}

TEST_F(JobReceives, ControllingTerminalWithI)
{
    struct Case {
        const char *name;
        bool interactive, terminal, held_elsewhere;
    } cases[] = {
        {"-I on a terminal", true, true, false},
        {"a terminal without -I", false, true, false},
        {"-I without a terminal", true, false, false},
        {"-I on another session's terminal", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        pid_t holder = -1;
        if (c.held_elsewhere) {
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            holder = ::fork();
            if (holder == 0) {
                ::close(release[1]);
                char byte = ::setsid() > 0 && ::ioctl(slave, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
                (void)!::write(ready[1], &byte, 1);
                (void)!::read(release[0], &byte, 1);
                ::_exit(0);
            }
            char byte = 0;
            ::close(ready[1]);
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ::close(ready[0]);
            ASSERT_EQ(byte, 'y');
        }
        StartOptions options = default_options();
        options.mode = StartOptions::Mode::arguments;
        if (c.terminal) {
            options.child_setup = terminal_on_stdin;
            options.child_context = &slave;
        }
        JobCommand command = job_command({"probe", dir.file("probe")}).interactive(c.interactive);
        Outcome o = run(command, options);
        ::close(release[1]);
        ::close(release[0]);
        if (holder > 0)
            ::waitpid(holder, nullptr, 0);
        ::close(master);
        ::close(slave);
        if (c.held_elsewhere) {
            EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_CREATE_PROCESS_ERR") << o.trace;
            EXPECT_NE(o.trace.find("cannot make the terminal on the job's standard input its controlling terminal"),
                      std::string::npos)
                << o.trace;
            continue;
        }
        ASSERT_EQ(o.exit_status(), 0) << o.trace;
        ASSERT_EQ(o.report.exit_code(), 0) << o.trace;
        Probe p = parse_probe(read_file(dir.file("probe")));
        bool controlling = c.interactive && c.terminal;
        EXPECT_EQ(p.get("sid") == p.get("pid"), controlling);
        EXPECT_EQ(p.get("pgid"), p.get("pid"));
        EXPECT_EQ(p.get("foreground"), controlling ? p.get("pid") : "-1");
    }
}

// ---------------------------------------------------------------- identity

// Runs as root in a private mount namespace whose /etc/passwd and /etc/group
// are the fixture files.
class Identity : public E2eTest {
protected:
    void SetUp() override
    {
        // The base SetUp() may skip the test, but a skip returns from that function alone. The
        // check after it keeps the preparation from running for a test that is already skipped.
        E2eTest::SetUp();
        if (IsSkipped())
            return;
        prepare_for_fixture_users();
    }

    // Returns an empty Outcome when the namespace cannot be set up and leaves the cause in
    // skip_reason. A caller must use SKIP_IF_NO_NAMESPACE() before it looks at the result, or the
    // empty values would be reported as failures.
    Outcome run_in_namespace(const JobCommand &command, const NamespaceSetup &setup = {})
    {
        std::string why;
        std::optional<Monitor> monitor = start_in_namespace(setup, command, default_options(), &why);
        if (!monitor) {
            skip_reason = why;
            return {};
        }
        return collect(*monitor);
    }

    JobCommand probe_as(const std::string &user) { return job_command({"probe", dir.file("probe")}).user(user); }

    std::string skip_reason;
};

#define SKIP_IF_NO_NAMESPACE()                                                                                         \
    do {                                                                                                               \
        if (!skip_reason.empty())                                                                                      \
            GTEST_SKIP() << skip_reason;                                                                               \
    } while (0)

TEST_F(Identity, JobRunsAsTheNamedUser)
{
    // The monitor is root, but -r concerns the identity of the job, so running as an ordinary user
    // works without it.
    Outcome o = run_in_namespace(probe_as("e2ejob").allow_root(false));
    SKIP_IF_NO_NAMESPACE();
    ASSERT_EQ(o.exit_status(), 0) << o.trace;
    Probe p = parse_probe(read_file(dir.file("probe")));
    EXPECT_EQ(p.get("uid"), "4300");
    EXPECT_EQ(p.get("euid"), "4300");
    EXPECT_EQ(p.get("gid"), "4300");
    EXPECT_EQ(p.get("egid"), "4300");
    // The primary group and the supplementary one from the group file; none of root's groups may
    // remain.
    EXPECT_EQ(p.get("groups"), "4300,4310");
    // The environment describes the target account and not root, which started the monitor.
    EXPECT_EQ(p.env_value("USER"), "e2ejob");
    EXPECT_EQ(p.env_value("HOME"), fixture_home);
    EXPECT_EQ(p.env_value("VOLARI_SHELL"), "/bin/sh");
    EXPECT_EQ(p.get("cwd"), fixture_home);
}

TEST_F(Identity, GroupByMembership)
{
    Outcome o = run_in_namespace(probe_as("e2ejob").group("e2eteam"));
    SKIP_IF_NO_NAMESPACE();
    ASSERT_EQ(o.exit_status(), 0) << o.trace;
    Probe p = parse_probe(read_file(dir.file("probe")));
    EXPECT_EQ(p.get("uid"), "4300");
    // The group given with -g replaces the primary group 4300 as the job's gid, while the uid
    // stays that of the user.
    EXPECT_EQ(p.get("gid"), std::to_string(team_gid));
}

TEST_F(Identity, HomeMissingFallsBackToRoot)
{
    Outcome o = run_in_namespace(probe_as("e2ehomeless"));
    SKIP_IF_NO_NAMESPACE();
    ASSERT_EQ(o.exit_status(), 0) << o.trace;
    Probe p = parse_probe(read_file(dir.file("probe")));
    EXPECT_EQ(p.get("uid"), "4302");
    // The job starts in "/" because it cannot enter its home, but HOME still holds the directory
    // from the account's entry.
    EXPECT_EQ(p.get("cwd"), "/");
    EXPECT_EQ(p.env_value("HOME"), "/nonexistent/runwarden-e2e");
    EXPECT_EQ(p.env_value("VOLARI_SHELL"), std::nullopt) << "empty login shell must not be exported";
}

TEST_F(Identity, Refusals)
{
    struct Case {
        const char *name;
        JobCommand command;
        const char *error;
        std::optional<int> reason;
    } cases[] = {
        {"not a member of the group", probe_as("e2ejob").group("e2eclosed"), "ZOR_MON_INVALID_GROUP_NAME", 0},
        {"primary group 0 without -r", probe_as("e2ewheel").allow_root(false), "ZOR_MON_ROOT_NOT_ALLOWED", 0},
        // Numbers are checked as names are.
        {"uid 0 without -r", probe_as("0").allow_root(false), "ZOR_MON_ROOT_NOT_ALLOWED", 0},
        {"gid 0 without -r", probe_as("e2ewheel").group("0").allow_root(false), "ZOR_MON_ROOT_NOT_ALLOWED", 0},
        // Without an entry there is no primary group to take.
        {"a number without an entry, without a group", probe_as("77777"), "ZOR_MON_INVALID_GROUP_NAME", 0},
        {"a signed number", probe_as("+4300"), "ZOR_MON_INVALID_USER_NAME", 0},
        {"not a member of a numeric group", probe_as("e2ejob").group("4311"), "ZOR_MON_INVALID_GROUP_NAME", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(exit_path());
        Outcome o = run_in_namespace(c.command);
        SKIP_IF_NO_NAMESPACE();
        EXPECT_EQ(o.exit_status(), 252) << o.trace;
        EXPECT_FALSE(o.notification);
        EXPECT_FALSE(o.report.job_run());
        EXPECT_EQ(o.report.mon_error_name(), c.error);
        // A refusal without a system cause has no reason lines.
        EXPECT_FALSE(o.report.has("JOB_MON_REASON"));
        EXPECT_FALSE(file_exists(dir.file("probe")));
    }
}

// -u and -g take a number where no name matches, as chown does; a name
// made of digits is still a name first.
TEST_F(Identity, NumericUserAndGroup)
{
    // The last row tells name from number: the account named 4303 has uid 1005, while uid 4303
    // belongs to e2ewheel, as PrimaryGroupZeroAllowedWithR shows. Taking "4303" as a number first
    // would yield the wrong account.
    const struct {
        const char *name;
        JobCommand command;
        const char *uid, *gid, *user;
    } cases[] = {
        {"-u 1004", probe_as("1004").allow_root(false), "1004", "1004", "e2e1004"},
        {"-u 4300 -g 4310", probe_as("4300").group("4310").allow_root(false), "4300", "4310", "e2ejob"},
        {"a user named 4303", probe_as("4303").allow_root(false), "1005", "1005", "4303"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(exit_path());
        // A probe file left from the round before would be read as this round's result, and it
        // belongs to another uid that this job may not overwrite.
        remove_tree(dir.file("probe"));
        Outcome o = run_in_namespace(c.command);
        SKIP_IF_NO_NAMESPACE();
        ASSERT_EQ(o.exit_status(), 0) << o.trace;
        Probe p = parse_probe(read_file(dir.file("probe")));
        EXPECT_EQ(p.get("uid"), c.uid);
        EXPECT_EQ(p.get("euid"), c.uid);
        EXPECT_EQ(p.get("gid"), c.gid);
        // The account's name is expected even where the command gave a number, so the number must
        // have been resolved to its entry.
        EXPECT_EQ(p.env_value("USER"), c.user);
    }
}

TEST_F(Identity, PrimaryGroupZeroAllowedWithR)
{
    // The account that Refusals turns down without -r; with it, the job keeps group 0 under an
    // ordinary uid.
    Outcome o = run_in_namespace(probe_as("e2ewheel").allow_root(true));
    SKIP_IF_NO_NAMESPACE();
    ASSERT_EQ(o.exit_status(), 0) << o.trace;
    Probe p = parse_probe(read_file(dir.file("probe")));
    EXPECT_EQ(p.get("uid"), "4303");
    EXPECT_EQ(p.get("gid"), "0");
}

// A monitor that is not root cannot become another user.
TEST_F(Identity, NonRootMonitorAskedForAnotherUser)
{
    // The monitor gives up root for uid and gid 4301 before it runs, and is then asked for the job
    // user 4300.
    NamespaceSetup setup;
    setup.drop_uid = 4301;
    setup.drop_gid = 4301;
    Outcome o = run_in_namespace(probe_as("e2ejob").allow_root(false), setup);
    SKIP_IF_NO_NAMESPACE();
    EXPECT_EQ(o.exit_status(), 252) << o.trace;
    EXPECT_FALSE(o.report.job_run());
    // The error is about groups and not about the uid because groups are set first: after giving
    // up root a process could no longer change them.
    EXPECT_EQ(o.report.mon_error_name(), "ZOR_MON_SETGID_ERROR");
    // Here a system call failed, so the report carries its errno, in contrast to the cases in
    // Refusals, which the monitor decides by itself.
    EXPECT_EQ(o.report.reason(), EPERM);
    EXPECT_NE(o.trace.find("initgroups failed for user e2ejob"), std::string::npos) << o.trace;
    EXPECT_FALSE(file_exists(dir.file("probe")));
}

}  // namespace
}  // namespace e2e
