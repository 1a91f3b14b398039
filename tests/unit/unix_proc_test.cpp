// The process module: executable lookup, the job's environment, exit hooks,
// spawning, waiting and cancelling real jobs through the launcher, the
// SIGCHLD notification, the launcher itself, and the identity rules against
// fixture user and group databases.
//
// Everything that changes the environment, the signal set-up, the session
// or the identity runs in a forked child that reports back through a pipe,
// so the test process itself stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "unit_support.h"
#include "monitor_run.h"
#include "platform.h"
#include "unix_proc.h"

namespace {

namespace fs = std::filesystem;

// Both limits are in milliseconds. The limit for a whole child is the longer one, so a single wait
// for a job that runs out after 10 seconds still leaves the child time to report what went wrong.
constexpr int CHILD_DEADLINE_MS = 30000;
constexpr int JOB_DEADLINE_MS = 10000;

using unit::TempDir;

using unit::read_file;

// Missing parent directories are created first. The stream is a temporary that closes at the end
// of its statement, so the content is on file before the mode is set and a script written here is
// no longer open for writing when it is executed. Setting the mode with chmod makes it independent
// of the umask.
void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

// Replaces every "$T" in text by dir.
std::string subst(const char *text, const std::string &dir)
{
    std::string s = text;
    // The search resumes behind the inserted text, so a dir that itself contains "$T" is not
    // expanded again. With dir "/tmp/a", "$T/d1:$T/d2" is replaced at 0, the search goes on from 6
    // and finds the second one at 10.
    for (size_t at = s.find("$T"); at != std::string::npos; at = s.find("$T", at + dir.size()))
        s.replace(at, 2, dir);
    return s;
}

int64_t now_ms()
{
    return platform_now_ms();
}

// Collects everything fds deliver until they all reach end of file, or the
// deadline passes (then false).
bool drain(std::vector<int> fds, std::vector<std::string *> into, int deadline_ms)
{
    // An absolute end time is fixed once, so data trickling in or interrupted polls cannot stretch
    // the total wait.
    int64_t deadline = now_ms() + deadline_ms;
    while (!fds.empty()) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        // The poll set is rebuilt on each round because finished descriptors drop out of fds.
        // Index i therefore means the same descriptor in p, fds and into.
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        int n = poll(p.data(), p.size(), static_cast<int>(left));
        // After EINTR every revents is still the 0 it was set to above, so the loop below reads
        // nothing and the next round recalculates the time left. A plain timeout takes the same
        // path and ends at the check for left.
        if (n < 0 && errno != EINTR)
            return false;
        // Going from the back lets an entry be erased without moving those still to be visited:
        // when both of two descriptors are at their end, 1 goes first and then 0.
        for (size_t i = p.size(); i-- > 0;) {
            // Any event counts, not only POLLIN: a hang-up or an error must also lead to the read,
            // which then returns 0 or fails and takes the descriptor out of the set.
            if (p[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t got = read(fds[i], buf, sizeof buf);
            if (got > 0) {
                into[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // A read error other than EINTR is treated like end of file. Only the copies in
                // these by-value vectors are erased; closing the descriptors remains the caller's
                // job.
                fds.erase(fds.begin() + static_cast<long>(i));
                into.erase(into.begin() + static_cast<long>(i));
            }
        }
    }
    return true;
}

// Reaps pid within the deadline, killing it when the deadline passes.
int reap(pid_t pid, int deadline_ms)
{
    // The result is the raw wait status, to be taken apart with WIFEXITED and its relatives. It is
    // -1 when pid is not a child that can be waited for, or when it had to be killed here, so a
    // timeout is not mistaken for an ordinary death by signal.
    int64_t deadline = now_ms() + deadline_ms;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r == -1 && errno != EINTR)
            return -1;
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            // This wait may block because SIGKILL cannot be caught or ignored; it collects the
            // process so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1;
        }
        // With no descriptors poll is simply a sleep, here 5 ms between two looks at the child.
        poll(nullptr, 0, 5);
    }
}

// Runs body in a forked child and returns what it reported; a child that
// does not report in time is killed.
std::string run_in_child(const std::function<std::string()> &body)
{
    int fds[2];
    // Close-on-exec matters because body may start jobs. A job that inherited the write end would
    // keep the pipe open, and the parent would see no end of file until that job was gone too.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "pipe failed";
    // Output still buffered in stdio would be copied into the child by fork and could then be
    // written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        // Body works on the child's copy of memory, so changes it makes to captured variables are
        // lost to the test. The returned string is the only thing that goes back.
        std::string report = body();
        const char *p = report.data();
        size_t left = report.size();
        // One write may accept only part of a long report, so p and left move on until the rest is
        // out or the pipe fails.
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        // _exit runs no exit handlers and no destructors for the objects the test created before
        // the fork. Those belong to the parent, which is still using them.
        _exit(0);
    }
    // The parent has to give up its own copy of the write end, or drain would wait for an end of
    // file that cannot come.
    close(fds[1]);
    std::string report;
    bool complete = drain({fds[0]}, {&report}, CHILD_DEADLINE_MS);
    close(fds[0]);
    // The kill comes before reap so that a hung child is collected promptly instead of using up a
    // second full deadline.
    if (!complete)
        kill(pid, SIGKILL);
    int status = reap(pid, CHILD_DEADLINE_MS);
    if (!complete)
        return report + " [child timed out]";
    // A crash in body turns into text in the report, which makes the caller's comparison fail and
    // shows the reason. The number is the raw wait status, so a child that exits with 1 appears as
    // 256.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return report + " [child ended with status " + std::to_string(status) + "]";
    return report;
}

// Reads one byte within the deadline: the byte, or -1.
int read_byte(int fd, int deadline_ms)
{
    // Returns are kept apart by type: a byte is widened from unsigned char to 0..255, so even 0xff
    // differs from the -1 given for a timeout, an error or end of file. An interrupted poll is
    // repeated against the same end time.
    int64_t deadline = now_ms() + deadline_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        unsigned char byte;
        return read(fd, &byte, 1) == 1 ? byte : -1;
    }
}

// The zero timeout makes this a look without waiting. It is also true at end of file, since poll
// reports a hang-up whichever events were asked for, so a true result alone does not prove that a
// byte is there.
bool pipe_readable_now(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The launcher is expected one directory above the one holding the test binary: for /b/unit/tests
// this gives /b/runwarden-launcher. readlink does not terminate its result, hence the spare byte
// in the buffer. On failure the result is empty, which the callers' exists checks turn into a test
// failure.
std::string launcher_path()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    return (fs::path(self).parent_path().parent_path() / "runwarden-launcher").string();
}

// One command for platform_spawn_process, with storage for its strings.
struct Job {
    // A deque leaves its elements where they are when it grows at the end, so pointers handed out
    // by keep stay valid. In a vector the strings would move, and short ones carry their
    // characters inside the object.
    std::deque<std::string> texts;
    std::vector<char *> args;
    std::vector<char *> env;
    proc_params par{};
    proc_execution pe{};

    // The copy is writable, as the char pointers of proc_params require, and lives as long as the
    // Job. Copying a Job would leave the copy's pointers aimed at the strings of the original, so
    // pass it by reference.
    char *keep(const std::string &s)
    {
        texts.push_back(s);
        return texts.back().data();
    }

    // A null launcher or exec stays null in par, which the failure cases need to tell "none given"
    // from a given string. Everything else is copied through keep, so callers may pass
    // temporaries.
    Job(const char *launcher, const char *exec, const std::vector<std::string> &job_args,
        const std::vector<std::string> &env_entries, int skip_check_exec)
    {
        par.plauncher = launcher != nullptr ? keep(launcher) : nullptr;
        par.exec_file = exec != nullptr ? keep(exec) : nullptr;
        for (const std::string &a : job_args)
            args.push_back(keep(a));
        // Both lists end with a null pointer that the counts leave out: {"-c", "exit 3"} gives
        // three pointers and args_num 2. The executable is not among the arguments. The address is
        // taken only after the last push_back, because growth may move the array.
        args.push_back(nullptr);
        par.args = args.data();
        par.args_num = static_cast<int>(job_args.size());
        for (const std::string &e : env_entries)
            env.push_back(keep(e));
        env.push_back(nullptr);
        par.env = env.data();
        par.env_num = static_cast<int>(env_entries.size());
        par.skip_check_exec = skip_check_exec;
        // The value -1 marks "nothing recorded", so a test can see whether a call left these two
        // fields alone.
        pe.error = -1;
        pe.errorjr = -1;
    }
};

// The abend flag decides which member of exit_info is read, giving for example "signal 15" or
// "exit 3".
std::string outcome(const proc_execution &pe)
{
    return pe.stats.abend ? "signal " + std::to_string(pe.stats.exit_info.signal)
                          : "exit " + std::to_string(pe.stats.exit_info.exit_code);
}

// A descriptor that is not open fails in fcntl and counts as not having the flag.
bool has_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// Names a parameterised case by its title.
struct TitleName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case> &p) const
    {
        return p.param.title;
    }
};

// Files every spawn and lookup case may use.
void make_job_files(const TempDir &t)
{
    // This file exists but lacks the execute bit, for the permission cases. The tool below it
    // exits with 8, a status the tests can recognise as having come from that very script.
    write_file(t / "plain", "not a program\n", 0644);
    write_file(t / "bin/tool", "#!/bin/sh\nexit 8\n", 0755);
}

// ---------------------------------------------------------------- executable lookup

struct LookupCase {
    const char *title;
    std::vector<const char *> layout;  // "rel/path=K": K x executable, r plain, d directory, p FIFO
    const char *path;                  // PATH with $T; null: unset
    const char *name;
    int rc;
    int error;          // checked when rc is -1
    const char *found;  // *file_to_exec with $T; null: not set
};

// Test listings show a case by its title, not as a dump of its bytes.
void PrintTo(const LookupCase &c, std::ostream *os)
{
    *os << c.title;
}

class CheckExecTest : public ::testing::TestWithParam<LookupCase> {};

// The tree is built in the parent, while the lookup runs in a child that may change its directory
// and PATH freely. Expected and actual results are both put into one line of text, so a mismatch
// shows all parts at once.
TEST_P(CheckExecTest, FindsAndClassifies)
{
    const LookupCase &c = GetParam();
    TempDir t;
    for (const char *entry : c.layout) {
        std::string e = entry;
        // For "d1/tool=x" the part before the first '=' becomes the relative path d1/tool and the
        // last character the kind x.
        std::string rel = e.substr(0, e.find('='));
        char kind = e.back();
        std::string full = t / rel;
        fs::create_directories(fs::path(full).parent_path());
        if (kind == 'x')
            write_file(full, "#!/bin/sh\n", 0755);
        else if (kind == 'r')
            write_file(full, "#!/bin/sh\n", 0644);
        else if (kind == 'd')
            fs::create_directories(full);
        else
            ASSERT_EQ(mkfifo(full.c_str(), 0644), 0);
    }
    std::string expected = "rc=" + std::to_string(c.rc);
    // The error takes part only when the lookup fails, so the error column of successful rows has
    // no effect. Comparing by name makes a failure readable; a number without a name is shown as
    // 0.
    if (c.rc != 0)
        expected += " error=" + std::string(strerrorname_np(c.error) ? strerrorname_np(c.error) : "0");
    expected += " found=" + (c.found != nullptr ? subst(c.found, t.path()) : std::string("(none)"));

    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        // Relative names and "./tool" resolve against this directory. It also gives the row with
        // empty PATH components its force: tool does lie in the current directory, and must still
        // not be found.
        if (chdir(t.path().c_str()) != 0)
            return std::string("chdir failed");
        if (c.path != nullptr)
            setenv("PATH", subst(c.path, t.path()).c_str(), 1);
        else
            unsetenv("PATH");
        // Both outputs start with values that reveal whether the call set them; found in
        // particular has to stay null when no file is reported.
        char *found = nullptr;
        int error = -12345;
        int rc = check_exec(subst(c.name, t.path()).c_str(), &found, &error);
        std::string r = "rc=" + std::to_string(rc);
        if (rc != 0)
            r += " error=" + std::string(strerrorname_np(error) ? strerrorname_np(error) : "0");
        r += " found=" + std::string(found != nullptr ? found : "(none)");
        return r;
    });
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, CheckExecTest,
    ::testing::Values(
        LookupCase{"PathOrder", {"d1/tool=x", "d2/tool=x"}, "$T/d1:$T/d2", "tool", 0, 0, "$T/d1/tool"},
        LookupCase{"MissingDirectorySkipped", {"d2/tool=x"}, "$T/d1:$T/d2", "tool", 0, 0, "$T/d2/tool"},
        LookupCase{"EmptyComponentsAreNotCwd", {"tool=x"}, ":$T/d1::", "tool", -1, ENOENT, nullptr},
        LookupCase{"DirectorySkippedThenFound", {"d1/tool=d", "d2/tool=x"}, "$T/d1:$T/d2", "tool", 0, 0, "$T/d2/tool"},
        LookupCase{"OnlyADirectory", {"d1/tool=d"}, "$T/d1", "tool", -1, EACCES, nullptr},
        LookupCase{"SpecialFileFirst", {"d1/tool=p", "d2/tool=x"}, "$T/d1:$T/d2", "tool", -1, EACCES, nullptr},
        LookupCase{"NonExecutableFirst", {"d1/tool=r", "d2/tool=x"}, "$T/d1:$T/d2", "tool", -1, EACCES, "$T/d1/tool"},
        LookupCase{"TrailingSlashKept", {"d1/tool=x"}, "$T/d1/", "tool", 0, 0, "$T/d1//tool"},
        LookupCase{"DotSlashFromCwd", {"tool=x"}, "$T/d1", "./tool", 0, 0, "./tool"},
        LookupCase{"RelativePathNotSearched", {"d1/sub/tool=x"}, "$T/d1", "sub/tool", -1, ENOENT, "sub/tool"},
        LookupCase{"PathUnset", {"tool=x"}, nullptr, "tool", -1, ENOENT, nullptr},
        LookupCase{"PathThroughAFile", {"plain=r"}, "$T", "$T/plain/x", -1, ENOTDIR, "$T/plain/x"},
        LookupCase{"UnconvertibleName", {}, "$T", "\xff", -1, 0, nullptr}),
    TitleName());

TEST(ExecCheckErrorCode, ClassifiesEveryReason)
{
    const struct {
        int error;
        int code;
    } cases[] = {
        {EACCES, ZOR_MON_CMD_PERM_DENIED},     {ENOENT, ZOR_MON_CMD_NOT_FOUND}, {ENOTDIR, ZOR_MON_CMD_NOT_FOUND},
        {ENAMETOOLONG, ZOR_MON_CMD_NOT_FOUND}, {ELOOP, ZOR_MON_CMD_ERROR},      {EIO, ZOR_MON_CMD_ERROR},
        {ENOMEM, ZOR_MON_CMD_ERROR},           {0, ZOR_MON_STRING_CONVERSION},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exec_check_error_code(c.error), c.code) << "error " << c.error;
}

// ---------------------------------------------------------------- job environment

struct EnvCase {
    // A row combines the command's own environment entries with the user's name, home and shell.
    // Null and empty strings are separate inputs here, and expected lists the state of six
    // variables afterwards.
    const char *title;
    bool with_list;
    std::vector<std::string> entries;
    const char *user_name;
    const char *home;
    const char *shell;
    const char *expected;
};

void PrintTo(const EnvCase &c, std::ostream *os)
{
    *os << c.title;
}

class SetEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(SetEnvTest, SetsInOrder)
{
    const EnvCase &c = GetParam();
    std::string got = run_in_child([&] {
        // The test's own environment probably holds HOME and USER already, so the variables are
        // cleared first; otherwise an inherited value would look like one that set_env had put
        // there.
        for (const char *name : {"HOME", "VOLARI_SHELL", "LOGNAME", "LOGIN", "USER", "FOO"})
            unsetenv(name);
        Job job(nullptr, nullptr, {}, c.entries, 0);
        // This makes the list pointer itself null, as opposed to a list that contains only its
        // terminator.
        if (!c.with_list)
            job.par.env = nullptr;
        USERDES user{};
        user.user_name = c.user_name != nullptr ? job.keep(c.user_name) : nullptr;
        user.home_dir = c.home != nullptr ? job.keep(c.home) : nullptr;
        user.user_shell = c.shell != nullptr ? job.keep(c.shell) : nullptr;
        int error = 0;
        std::string r = "rc=" + std::to_string(set_env(&job.par, &user, &error));
        for (const char *name : {"HOME", "VOLARI_SHELL", "LOGNAME", "LOGIN", "USER", "FOO"}) {
            const char *value = getenv(name);
            // A variable that is set prints as "NAME=value" and one that is not as "NAME-", so an
            // empty value and a missing one remain distinguishable.
            r += std::string(" ") + name + (value != nullptr ? "=" + std::string(value) : "-");
        }
        return r;
    });
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Env, SetEnvTest,
    ::testing::Values(
        EnvCase{"UserVariablesOverrideTheList",
                true,
                {"USER=fromcmd", "LOGNAME=fromcmd", "FOO=bar", "HOME=/cmd/home"},
                "jobuser",
                "/home/job",
                "/bin/zsh",
                "rc=0 HOME=/home/job VOLARI_SHELL=/bin/zsh LOGNAME=jobuser LOGIN=jobuser USER=jobuser FOO=bar"},
        EnvCase{"EmptyHomeAndShellNotSet",
                true,
                {"HOME=/cmd/home"},
                "jobuser",
                "",
                nullptr,
                "rc=0 HOME=/cmd/home VOLARI_SHELL- LOGNAME=jobuser LOGIN=jobuser USER=jobuser FOO-"},
        EnvCase{
            "EmptyListNoUser", true, {}, nullptr, nullptr, "", "rc=0 HOME- VOLARI_SHELL- LOGNAME- LOGIN- USER- FOO-"},
        EnvCase{"NoListHomeOnly",
                false,
                {},
                nullptr,
                "/h",
                nullptr,
                "rc=0 HOME=/h VOLARI_SHELL- LOGNAME- LOGIN- USER- FOO-"}),
    TitleName());

// ---------------------------------------------------------------- exit hooks

TEST(CallUserExit, RunsTheHookThroughTheShell)
{
    TempDir t;
    // The return code tells whether the hook was run, not how it ended: "exit 5" gives 0, as does
    // an empty hook, and only an unset one gives -1. The last command needs a shell for its pipe
    // and redirection.
    const struct {
        const char *hook;  // null: not set
        int rc;
    } cases[] = {{nullptr, -1}, {"", 0}, {"exit 5", 0}, {"echo hello world | tr a-z A-Z > $T/out", 0}};
    for (const auto &c : cases) {
        proc_params p{};
        // The expanded text is held in a local variable because user_exits receives a bare pointer
        // that has to stay valid during the call.
        std::string hook = c.hook != nullptr ? subst(c.hook, t.path()) : "";
        p.user_exits[ZOR_MON_PRE_EXEC] = c.hook != nullptr ? hook.data() : nullptr;
        EXPECT_EQ(call_user_exit(&p, ZOR_MON_PRE_EXEC), c.rc) << (c.hook ? c.hook : "(unset)");
    }
    EXPECT_EQ(read_file(t / "out"), "HELLO WORLD\n");

    proc_params p{};
    // An index equal to ZOR_MON_NUM_USER_EXITS is outside the valid range and has to be refused.
    EXPECT_EQ(call_user_exit(&p, static_cast<zor_mon_user_exits>(ZOR_MON_NUM_USER_EXITS)), -1);
}

// ---------------------------------------------------------------- the launcher

struct ProgramResult {
    // The initial -1 remains when the program could not be started, did not exit normally or ran
    // out of time, so it cannot be confused with a real exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// argv[0] must be a path, since execv does not search PATH. Standard output and standard error are
// captured through separate pipes so that each can be compared exactly.
ProgramResult run_program(const std::vector<std::string> &argv)
{
    ProgramResult r;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    std::vector<char *> v;
    for (const std::string &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the new descriptor, so 1 and 2 survive the exec while
        // the original pipe ends close by themselves.
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(v[0], v.data());
        // Reached only when execv fails. The status 99 is one that no case expects, so such a
        // failure cannot pass for a result of the launcher.
        _exit(99);
    }
    close(out[1]);
    close(err[1]);
    // Both pipes are read together. Reading one to its end first could block forever if the
    // program filled the other and waited for room.
    if (!drain({out[0], err[0]}, {&r.out, &r.err}, JOB_DEADLINE_MS))
        kill(pid, SIGKILL);
    close(out[0]);
    close(err[0]);
    int status = reap(pid, JOB_DEADLINE_MS);
    r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Launcher, UnquotesAndExecutes)
{
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    TempDir t;
    make_job_files(t);
    // Executable, but without a "#!" line: found, and not executable.
    write_file(t / "no-interpreter", "exit 9\n", 0755);
    const struct {
        std::vector<std::string> args;
        int status;
        const char *out;
        std::string err;  // expected standard error, "*": not checked
    } cases[] = {
        {{}, 127, "", "usage: runwarden-launcher EXECUTABLE [ARGUMENT...]\n"},
        {{"\"/bin/sh\"", "\"-c\"", "\"exit 4\""}, 4, "", ""},
        {{"\"/bin/sh\"", "\"-c\"", "\"printf '%s|' \"$@\"\"", "sh", "\"a b\"", "\"", "x\"", "\"y", "\"\"", "\"q\"q\"",
          "plain"},
         0,
         "a b|\"|x\"|\"y||q\"q|plain|",
         ""},
        {{"\"sh\"", "\"-c\"", "\"exit 5\""}, 5, "", ""},
        {{"\"/nonexistent/job\""},
         127,
         "",
         "runwarden-launcher: cannot execute /nonexistent/job: No such file or directory\n"},
        {{"\"no-such-command-for-runwarden\""}, 127, "", "*"},
        {{"\"" + (t / "plain") + "\""},
         126,
         "",
         "runwarden-launcher: cannot execute " + (t / "plain") + ": Permission denied\n"},
        {{"\"" + (t / "no-interpreter") + "\""},
         126,
         "",
         "runwarden-launcher: cannot execute " + (t / "no-interpreter") + ": Exec format error\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{launcher};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = run_program(argv);
        std::string what = c.args.empty() ? "(no argument)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        if (c.err != "*") {
            EXPECT_EQ(r.err, c.err) << what;
        }
    }
}

// ---------------------------------------------------------------- spawn and wait

struct OutcomeCase {
    // The outcome is given in the form that outcome() prints, and trace is a piece of text that
    // must appear somewhere in the monitor's trace file.
    const char *title;
    const char *launcher;  // with $T; null: the real launcher
    const char *exec;
    std::vector<std::string> args;
    std::vector<std::string> env;  // with $T
    int skip_check_exec;
    const char *outcome;
    const char *trace;
};

void PrintTo(const OutcomeCase &c, std::ostream *os)
{
    *os << c.title;
}

class SpawnOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(SpawnOutcomeTest, ReportsTheJobsEnd)
{
    const OutcomeCase &c = GetParam();
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    TempDir t;
    make_job_files(t);
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        std::vector<std::string> env;
        for (const std::string &e : c.env)
            env.push_back(subst(e.c_str(), t.path()));
        std::string lpath = c.launcher != nullptr ? subst(c.launcher, t.path()) : launcher;
        Job job(lpath.c_str(), subst(c.exec, t.path()).c_str(), c.args, env, c.skip_check_exec);
        int error = 0;
        if (platform_spawn_process(&job.par, &job.pe, &error) != 0)
            return "spawn failed: error " + std::to_string(job.pe.error) + "/" + std::to_string(job.pe.errorjr);
        int r = job.pe.proc.pipe_fds[0];
        int w = job.pe.proc.pipe_fds[1];
        bool fds_ok = r >= 3 && w >= 3 && has_cloexec(r) && has_cloexec(w);
        int byte = read_byte(r, JOB_DEADLINE_MS);
        if (byte == -1)
            killpg(job.pe.proc.child, SIGKILL);
        int ended = platform_job_has_ended(&job.pe);
        int wait_rc = platform_wait_process(&job.pe, &error);
        bool traced = read_file(t / "trace").find(subst(c.trace, t.path())) != std::string::npos;
        return std::string("fds=") + (fds_ok ? "ok" : "bad") + " byte=" + static_cast<char>(byte) +
               " ended=" + std::to_string(ended) + " wait=" + std::to_string(wait_rc) + " " + outcome(job.pe) +
               " running=" + std::to_string(job.pe.proc_running) + " traced=" + (traced ? "yes" : "no");
    });
    EXPECT_EQ(got, std::string("fds=ok byte=j ended=1 wait=0 ") + c.outcome + " running=1 traced=yes");
}

INSTANTIATE_TEST_SUITE_P(
    Spawn, SpawnOutcomeTest,
    ::testing::Values(
        OutcomeCase{
            "ExitCode", nullptr, "/bin/sh", {"-c", "exit 3"}, {}, 0, "exit 3", "Command exited with return code 3"},
        OutcomeCase{"KilledBySignal",
                    nullptr,
                    "/bin/sh",
                    {"-c", "kill -TERM $$"},
                    {},
                    0,
                    "signal 15",
                    "Job was killed, signal number is 15"},
        OutcomeCase{
            "ArgumentsArriveIntact",
            nullptr,
            "/bin/sh",
            {"-c", "test \"$1\" = 'a b' && test -z \"$2\" && test \"$3\" = 'q\"q' && exit 7", "sh", "a b", "", "q\"q"},
            {},
            0,
            "exit 7",
            "Executing  /bin/sh"},
        OutcomeCase{"BareNameFoundAlongPath", nullptr, "sh", {"-c", "exit 6"}, {}, 0, "exit 6", "Found file"},
        OutcomeCase{"PathFromTheCommand",
                    nullptr,
                    "tool",
                    {},
                    {"PATH=$T/bin"},
                    0,
                    "exit 8",
                    "Found file $T/bin/tool which is a regular file"},
        OutcomeCase{"SkippedCheckNotFound",
                    nullptr,
                    "/nonexistent/job",
                    {},
                    {},
                    1,
                    "exit 127",
                    "executable access check was disabled, probable command not found (exit status is 127)"},
        OutcomeCase{"SkippedCheckNotPermitted",
                    nullptr,
                    "$T/plain",
                    {},
                    {},
                    1,
                    "exit 126",
                    "executable access check was disabled, probable permission denied (exit status is 126)"}),
    TitleName());

// Error holds the monitor's own code and errorjr the errno behind it, or 0 where no errno explains
// the failure.
struct SpawnFailureCase {
    const char *title;
    const char *launcher;  // "" stands for the real launcher; null: none
    const char *exec;      // with $T
    std::vector<std::string> args;
    int skip_check_exec;
    int error;
    int errorjr;
    const char *trace;
};

void PrintTo(const SpawnFailureCase &c, std::ostream *os)
{
    *os << c.title;
}

class SpawnFailureTest : public ::testing::TestWithParam<SpawnFailureCase> {};

TEST_P(SpawnFailureTest, RecordsTheCauseAndStartsNothing)
{
    const SpawnFailureCase &c = GetParam();
    TempDir t;
    make_job_files(t);
    std::string launcher = launcher_path();
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        std::string lpath = c.launcher == nullptr ? "" : *c.launcher == '\0' ? launcher : subst(c.launcher, t.path());
        std::string exec = c.exec != nullptr ? subst(c.exec, t.path()) : "";
        Job job(c.launcher != nullptr ? lpath.c_str() : nullptr, c.exec != nullptr ? exec.c_str() : nullptr, c.args, {},
                c.skip_check_exec);
        int error = 0;
        int rc = platform_spawn_process(&job.par, &job.pe, &error);
        bool traced = read_file(t / "trace").find(subst(c.trace, t.path())) != std::string::npos;
        // A child that could not execute the launcher has been reaped.
        int status;
        bool reaped = waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
        return "rc=" + std::to_string(rc) + " error=" + std::to_string(job.pe.error) + "/" +
               std::to_string(job.pe.errorjr) + " child=" + std::to_string(job.pe.proc.child) +
               " running=" + std::to_string(job.pe.proc_running) + " traced=" + (traced ? "yes" : "no") +
               (reaped ? "" : " child left");
    });
    EXPECT_EQ(got, "rc=-1 error=" + std::to_string(c.error) + "/" + std::to_string(c.errorjr) +
                       " child=0 running=0 traced=yes");
}

INSTANTIATE_TEST_SUITE_P(
    Spawn, SpawnFailureTest,
    ::testing::Values(
        SpawnFailureCase{"NoLauncher", nullptr, "/bin/sh", {}, 0, ZOR_MON_BAD_ARGS, 0, "no launcher path given"},
        SpawnFailureCase{"NoExecutable", "", nullptr, {}, 1, ZOR_MON_BAD_ARGS, 0, "no executable given"},
        SpawnFailureCase{
            "CommandNotFound", "", "/nonexistent/job", {}, 0, ZOR_MON_CMD_NOT_FOUND, ENOENT, "Command not found"},
        SpawnFailureCase{"PermissionDenied",
                         "",
                         "$T/plain",
                         {},
                         0,
                         ZOR_MON_CMD_PERM_DENIED,
                         EACCES,
                         "Permission denied on executable"},
        SpawnFailureCase{"UnconvertibleExecutable",
                         "",
                         "/bin/\xff",
                         {},
                         0,
                         ZOR_MON_STRING_CONVERSION,
                         0,
                         "i18n: failed to convert string"},
        SpawnFailureCase{"UnconvertibleSkippedExecutable",
                         "",
                         "/bin/\xff",
                         {},
                         1,
                         ZOR_MON_STRING_CONVERSION,
                         0,
                         "i18n: failed to convert string"},
        SpawnFailureCase{"UnconvertibleArgument",
                         "",
                         "/bin/sh",
                         {"-c", "exit 0 \xc3"},
                         0,
                         ZOR_MON_STRING_CONVERSION,
                         0,
                         "i18n: failed to convert string"},
        SpawnFailureCase{"UnconvertibleLauncher",
                         "/tmp/\xff",
                         "/bin/sh",
                         {},
                         0,
                         ZOR_MON_STRING_CONVERSION,
                         0,
                         "i18n: failed to convert string"},
        // The child reports why it could not execute the launcher.
        SpawnFailureCase{"LauncherNotExecutable",
                         "$T/plain",
                         "/bin/sh",
                         {},
                         0,
                         ZOR_MON_CREATE_PROCESS_ERR,
                         EACCES,
                         "cannot execute the launcher $T/plain"},
        SpawnFailureCase{"LauncherMissing",
                         "$T/missing",
                         "/bin/sh",
                         {},
                         0,
                         ZOR_MON_CREATE_PROCESS_ERR,
                         ENOENT,
                         "cannot execute the launcher"}),
    TitleName());

TEST(Spawn, JobGetsItsStandardDescriptors)
{
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    TempDir t;
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return std::string("pipe failed");
        io_des job_in{nullptr, IO_DES_PIPE, {in[0]}, 1, 0, nullptr, nullptr, -1, 0, 0, 0, nullptr, nullptr, nullptr};
        io_des job_out{nullptr, IO_DES_PIPE, {out[1]}, 1, 0, nullptr, nullptr, -1, 0, 0, 0, nullptr, nullptr, nullptr};
        io_des job_err{nullptr, IO_DES_PIPE, {out[1]}, 1, 0, nullptr, nullptr, -1, 0, 0, 0, nullptr, nullptr, nullptr};
        Job job(launcher.c_str(), "/bin/sh", {"-c", "read line; echo \"got $line\"; echo err >&2"}, {}, 0);
        job.pe.job_in = &job_in;
        job.pe.job_out = &job_out;
        job.pe.job_err = &job_err;
        int error = 0;
        if (platform_spawn_process(&job.par, &job.pe, &error) != 0)
            return std::string("spawn failed");
        // The monitor keeps only its own ends.
        std::string r =
            std::string("sources ") + (fcntl(in[0], F_GETFD) == -1 && fcntl(out[1], F_GETFD) == -1 ? "closed" : "open");
        if (write(in[1], "input\n", 6) != 6)
            r += " write failed";
        close(in[1]);
        std::string output;
        if (!drain({out[0]}, {&output}, JOB_DEADLINE_MS))
            killpg(job.pe.proc.child, SIGKILL);
        int wait_rc = platform_wait_process(&job.pe, &error);
        return r + " output=" + output + "wait=" + std::to_string(wait_rc) + " " + outcome(job.pe);
    });
    EXPECT_EQ(got, "sources closed output=got input\nerr\nwait=0 exit 0");
}

// With the trace going to standard error, the monitor and the job write to the same descriptor 2,
// and setting up the one must not take it away from the other.
TEST(Spawn, TraceOnStandardErrorLeavesItToTheJob)
{
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    std::string got = run_in_child([&] {
        int err[2];
        // Descriptor 2 becomes the pipe, without close-on-exec, so the job inherits it. Closing
        // the extra copy afterwards leaves 2 as the only write end in this process.
        if (pipe2(err, O_CLOEXEC) != 0 || dup2(err[1], 2) != 2)
            return std::string("pipe failed");
        close(err[1]);
        monitor_trc_init(nullptr, nullptr, 1);
        Job job(launcher.c_str(), "/bin/sh", {"-c", "echo job-err >&2"}, {}, 0);
        int error = 0;
        if (platform_spawn_process(&job.par, &job.pe, &error) != 0)
            return std::string("spawn failed");
        if (read_byte(job.pe.proc.pipe_fds[0], JOB_DEADLINE_MS) != 'j')
            killpg(job.pe.proc.child, SIGKILL);
        int wait_rc = platform_wait_process(&job.pe, &error);
        // Closing 2 drops this process's last write end; otherwise the drain would run until its
        // deadline although the job is over.
        close(2);
        std::string text;
        drain({err[0]}, {&text}, JOB_DEADLINE_MS);
        // The search wants a newline in front of job-err, so a complete line must have come before
        // it. That line is trace output, which proves that monitor and job both reached the pipe.
        return "wait=" + std::to_string(wait_rc) + " " + outcome(job.pe) +
               (text.find("\njob-err\n") != std::string::npos ? " job wrote" : " job lost its stderr");
    });
    EXPECT_EQ(got, "wait=0 exit 0 job wrote");
}

// A SIGCHLD can come from something other than the job's end, so the byte in the pipe is only a
// hint. The test sends one by hand while the job sleeps and expects the byte, but also the answer
// "not ended".
TEST(Spawn, StraySigchldIsNotTheJobsEnd)
{
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    TempDir t;
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        Job job(launcher.c_str(), "sleep", {"60"}, {}, 0);
        int error = 0;
        if (platform_spawn_process(&job.par, &job.pe, &error) != 0)
            return std::string("spawn failed");
        std::string r;
        // A signal a single-threaded process sends to itself is handled before kill returns,
        // provided it is not blocked, so the handler has run by the next line.
        kill(getpid(), SIGCHLD);
        r += "stray byte=" + std::string(1, static_cast<char>(read_byte(job.pe.proc.pipe_fds[0], JOB_DEADLINE_MS)));
        r += " ended=" + std::to_string(platform_job_has_ended(&job.pe));
        // The signal goes to the single process, not to the group. It ends the job with 15, and
        // the real SIGCHLD then delivers the second byte.
        kill(job.pe.proc.child, SIGTERM);
        r += "; end byte=" + std::string(1, static_cast<char>(read_byte(job.pe.proc.pipe_fds[0], JOB_DEADLINE_MS)));
        r += " ended=" + std::to_string(platform_job_has_ended(&job.pe));
        // Without this fallback a job that ignored SIGTERM would hold up the wait for the rest of
        // its 60 seconds.
        if (platform_job_has_ended(&job.pe) == 0)
            killpg(job.pe.proc.child, SIGKILL);
        int wait_rc = platform_wait_process(&job.pe, &error);
        r += " wait=" + std::to_string(wait_rc) + " " + outcome(job.pe);
        r += " ended after reaping=" + std::to_string(platform_job_has_ended(&job.pe));
        return r;
    });
    EXPECT_EQ(got, "stray byte=j ended=0; end byte=j ended=1 wait=0 signal 15 ended after reaping=1");
}

TEST(Spawn, KillReachesTheWholeProcessGroup)
{
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    TempDir t;
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        // The grandchild is reparented to this process when the job dies.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string script =
            "sleep 60 & echo $! > " + (t / "gc.tmp") + " && mv " + (t / "gc.tmp") + " " + (t / "gc") + "; wait";
        Job job(launcher.c_str(), "/bin/sh", {"-c", script}, {}, 0);
        int error = 0;
        if (platform_spawn_process(&job.par, &job.pe, &error) != 0)
            return std::string("spawn failed");
        int64_t deadline = now_ms() + JOB_DEADLINE_MS;
        while (!fs::exists(t / "gc") && now_ms() < deadline)
            poll(nullptr, 0, 10);
        pid_t grandchild = static_cast<pid_t>(atoi(read_file(t / "gc").c_str()));
        if (grandchild <= 0) {
            killpg(job.pe.proc.child, SIGKILL);
            return std::string("no grandchild");
        }
        std::string r = "kill=" + std::to_string(run_cancel(&job.pe, 0, 0, &error));
        r += " cancelled=" + std::to_string(job.pe.cancelled) + " error=" + std::to_string(job.pe.error) + "/" +
             std::to_string(job.pe.errorjr);
        r += " byte=" + std::string(1, static_cast<char>(read_byte(job.pe.proc.pipe_fds[0], JOB_DEADLINE_MS)));
        int wait_rc = platform_wait_process(&job.pe, &error);
        r += " wait=" + std::to_string(wait_rc) + " " + outcome(job.pe);
        int status = reap(grandchild, JOB_DEADLINE_MS);
        r += " grandchild=" +
             std::string(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed" : "survived");
        return r;
    });
    EXPECT_EQ(got, "kill=0 cancelled=1 error=-1/-1 byte=j wait=0 signal 9 grandchild=killed");
}

// A cancel counts only when a signal reached the job: one that has ended but
// is not reaped yet still takes it, a process that does not exist does not.
TEST(Spawn, CancelIsRecordedOnlyWhenTheJobIsReached)
{
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    TempDir t;
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        Job job(launcher.c_str(), "/bin/sh", {"-c", "exit 4"}, {}, 0);
        int error = 0;
        if (platform_spawn_process(&job.par, &job.pe, &error) != 0)
            return std::string("spawn failed");
        if (read_byte(job.pe.proc.pipe_fds[0], JOB_DEADLINE_MS) != 'j')
            killpg(job.pe.proc.child, SIGKILL);
        std::string r = "ended: kill=" + std::to_string(run_cancel(&job.pe, 0, 0, &error));
        r += " cancelled=" + std::to_string(job.pe.cancelled) + " error=" + std::to_string(job.pe.error);
        platform_wait_process(&job.pe, &error);

        // Above the largest pid the system can hand out.
        proc_execution gone{};
        gone.error = -1;
        gone.proc.child = INT_MAX;
        error = 0;
        r += "; gone: kill=" + std::to_string(run_cancel(&gone, 0, 0, &error));
        r += " cancelled=" + std::to_string(gone.cancelled) + " error=" + std::to_string(gone.error) +
             " errno=" + (strerrorname_np(error) ? strerrorname_np(error) : "0");
        return r;
    });
    EXPECT_EQ(got, "ended: kill=0 cancelled=1 error=-1; gone: kill=-1 cancelled=0 error=-1 errno=ESRCH");
}

TEST(Spawn, HandlerSurvivesAClosedPipeAndKeepsErrno)
{
    std::string launcher = launcher_path();
    ASSERT_TRUE(fs::exists(launcher)) << launcher << " missing: build the runwarden-launcher target";
    TempDir t;
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        Job job(launcher.c_str(), "sleep", {"60"}, {}, 0);
        int error = 0;
        if (platform_spawn_process(&job.par, &job.pe, &error) != 0)
            return std::string("spawn failed");
        std::string r;
        // The write end is gone but not forgotten: the handler's write fails.
        close(job.pe.proc.pipe_fds[1]);
        errno = E2BIG;
        kill(getpid(), SIGCHLD);
        r += std::string("failed write: errno ") + (errno == E2BIG ? "kept" : "lost");
        platform_forget_ctrl_pipe();
        errno = E2BIG;
        kill(getpid(), SIGCHLD);
        r += std::string("; forgotten: errno ") + (errno == E2BIG ? "kept" : "lost");
        r += pipe_readable_now(job.pe.proc.pipe_fds[0]) && read_byte(job.pe.proc.pipe_fds[0], 0) == 'j'
                 ? " byte written"
                 : " nothing written";
        run_cancel(&job.pe, 0, 0, &error);
        int wait_rc = platform_wait_process(&job.pe, &error);
        r += " wait=" + std::to_string(wait_rc) + " " + outcome(job.pe);
        return r;
    });
    EXPECT_EQ(got, "failed write: errno kept; forgotten: errno kept nothing written wait=0 signal 9");
}

TEST(Spawn, NothingToCancelOrWaitForWithoutAJob)
{
    TempDir t;
    std::string got = run_in_child([&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        proc_execution pe{};
        pe.error = -1;
        pe.errorjr = -1;
        int error = 0;
        int kill_rc = run_cancel(&pe, 0, 0, &error);
        std::string r = "kill=" + std::to_string(kill_rc) + " error=" + std::to_string(pe.error);
        int wait_rc = platform_wait_process(&pe, &error);
        r += " wait=" + std::to_string(wait_rc) + " error=" + std::to_string(pe.error);
        r += " ended=" + std::to_string(platform_job_has_ended(&pe));
        bool traced = read_file(t / "trace").find("child already dead, nothing to cancel") != std::string::npos;
        return r + (traced ? " traced" : " untraced");
    });
    EXPECT_EQ(got, "kill=-1 error=-1 wait=-1 error=" + std::to_string(ZOR_MON_JOB_UNKNOWN) + " ended=1 traced");
}

TEST(CpuTime, AddsBothTimesInMilliseconds)
{
    // The microseconds are added before rounding down: 999 + 999 gives 1998 us and so 1 ms, while
    // rounding each time first would give 0. The first row carries into the seconds, 1.6 s + 0.5 s
    // = 2100 ms, and the last needs 64 bits, since 3000000000 seconds do not fit in 32.
    const struct {
        timeval user;
        timeval system;
        int64_t ms;
    } cases[] = {
        {{1, 600000}, {0, 500000}, 2100},
        {{0, 999}, {0, 999}, 1},
        {{0, 0}, {0, 0}, 0},
        {{3000000000, 999999}, {1, 1}, 3000000002000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cpu_time_ms(c.user, c.system), c.ms) << c.user.tv_sec << "s " << c.user.tv_usec << "us";
}

// ---------------------------------------------------------------- identity

// Runs body in a child with the fixture user and group databases bound over
// /etc/passwd and /etc/group in a private mount namespace. The fixture's
// "@HOME@" becomes <t>/home. A report starting with "SKIP:" means that the
// set-up was not possible.
std::string run_with_fixture_users(const TempDir &t, const std::function<std::string()> &body)
{
    // A child cannot skip the test on the parent's behalf, so each obstacle is returned as text
    // and the caller turns it into a skip. The mounts vanish with the child's namespace and need
    // no clean-up.
    return run_in_child([&] {
        if (getuid() != 0)
            return std::string("SKIP: needs root to switch identities and mount the fixture databases");
        if (unshare(CLONE_NEWNS) != 0)
            return "SKIP: unshare(CLONE_NEWNS) refused: " + std::string(strerror(errno));
        // A new namespace may still share mount events with the one it was copied from. Making the
        // whole tree private keeps the two bind mounts below from showing up in the rest of the
        // system.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "SKIP: cannot make the mount tree private: " + std::string(strerror(errno));
        std::string passwd = read_file(std::string(FIXTURE_DIR) + "/passwd");
        std::string home = t / "home";
        // Each search starts from the beginning, which ends only because the inserted path does
        // not contain "@HOME@" itself. The 6 is the length of that mark.
        for (size_t at = passwd.find("@HOME@"); at != std::string::npos; at = passwd.find("@HOME@"))
            passwd.replace(at, 6, home);
        fs::create_directories(home);
        write_file(t / "passwd", passwd, 0644);
        write_file(t / "group", read_file(std::string(FIXTURE_DIR) + "/group"), 0644);
        if (mount((t / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount((t / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return "SKIP: cannot bind the fixture databases: " + std::string(strerror(errno));
        // Body runs after both mounts, so its user and group look-ups read the fixture files.
        return body();
    });
}

std::string describe_user(const USERDES &u)
{
    auto text = [](const char *s) { return s != nullptr ? std::string(s) : std::string("(null)"); };
    return "uid=" + std::to_string(u.uid) + " gid=" + std::to_string(u.gid) +
           " switch=" + std::to_string(u.user_impersonation_needed) + "," +
           std::to_string(u.group_impersonation_needed) + " name=" + text(u.user_name) + " home=" + text(u.home_dir) +
           " shell=" + text(u.user_shell);
}

struct DecodeCase {
    const char *title;
    const char *user;
    const char *group;
    int allow_root;
    const char *expected;  // "$T" is the test's directory; "rc=-1 error=E/J" or the identity
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.title;
}

class DecodeUserTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUserTest, DecidesTheIdentity)
{
    const DecodeCase &c = GetParam();
    TempDir t;
    std::string got = run_with_fixture_users(t, [&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        proc_execution pe{};
        pe.error = -1;
        pe.errorjr = -1;
        int error = -12345;
        if (decode_user(c.user, c.group, c.allow_root, &pe, &error) != 0) {
            // A look-up that finds nothing records whatever errno the database
            // left; it must reach both *error and errorjr.
            bool lookup = pe.errorjr == error && read_file(t / "trace").find("was not found") != std::string::npos;
            return "rc=-1 error=" + std::to_string(pe.error) + "/" +
                   (lookup ? std::string("errno") : std::to_string(pe.errorjr));
        }
        return describe_user(pe.user);
    });
    if (got.rfind("SKIP:", 0) == 0)
        GTEST_SKIP() << got;
    EXPECT_EQ(got, subst(c.expected, t.path()));
}

// The rows hold only pointers from c_str(), so these strings must outlive the tests and cannot be
// temporaries. A trailing "/0" is a refusal by rule, and "/errno" a look-up that found nothing.
const std::string kRootRefused = "rc=-1 error=" + std::to_string(ZOR_MON_ROOT_NOT_ALLOWED) + "/0";
const std::string kNotMember = "rc=-1 error=" + std::to_string(ZOR_MON_INVALID_GROUP_NAME) + "/0";
const std::string kNoUser = "rc=-1 error=" + std::to_string(ZOR_MON_INVALID_USER_NAME) + "/errno";
const std::string kNoGroup = "rc=-1 error=" + std::to_string(ZOR_MON_INVALID_GROUP_NAME) + "/errno";

INSTANTIATE_TEST_SUITE_P(
    Identity, DecodeUserTest,
    ::testing::Values(DecodeCase{"OwnRootRefused", nullptr, nullptr, 0, kRootRefused.c_str()},
                      DecodeCase{"OwnRootAllowed", nullptr, nullptr, 1,
                                 "uid=0 gid=0 switch=0,0 name=root home=/root shell=/bin/sh"},
                      DecodeCase{"NamedUser", "jobuser", nullptr, 0,
                                 "uid=4242 gid=4242 switch=1,1 name=jobuser home=$T/home shell=/bin/sh"},
                      DecodeCase{"PrimaryGroupZeroRefused", "rootgrpuser", nullptr, 0, kRootRefused.c_str()},
                      DecodeCase{"PrimaryGroupZeroAllowed", "rootgrpuser", nullptr, 1,
                                 "uid=4243 gid=0 switch=1,0 name=rootgrpuser home=/ shell=/bin/sh"},
                      DecodeCase{"PrimaryGroupWithoutMembers", "jobuser", "jobgrp", 0,
                                 "uid=4242 gid=4242 switch=1,1 name=jobuser home=$T/home shell=/bin/sh"},
                      DecodeCase{"GroupByMembership", "jobuser", "shared", 0,
                                 "uid=4242 gid=4300 switch=1,1 name=jobuser home=$T/home shell=/bin/sh"},
                      DecodeCase{"NotAMember", "jobuser", "closed", 0, kNotMember.c_str()},
                      DecodeCase{"MemberNamesAreExact", "jobuser", "upper", 0, kNotMember.c_str()},
                      DecodeCase{"UnknownUser", "nosuchuser", nullptr, 0, kNoUser.c_str()},
                      DecodeCase{"UnknownGroup", "jobuser", "nosuchgroup", 0, kNoGroup.c_str()},
                      DecodeCase{"EmptyShellAndHome", "emptyshell", nullptr, 0,
                                 "uid=4244 gid=4244 switch=1,1 name=emptyshell home= shell=(null)"}),
    TitleName());

// The identity the monitor was started with: all three user ids, all three
// group ids and the supplementary groups.
struct Caller {
    // The three kinds of id are kept apart because the cases differ in exactly which of them are
    // root's.
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    std::vector<gid_t> groups;
};

const Caller kRoot{0, 0, 0, 0, 0, 0, {0}};
// An agent that changed only its real ids, keeping root's groups.
const Caller kRealOnly{4242, 0, 0, 4242, 0, 0, {0, 4301}};
// A set-user-id start from root: the effective ids alone are the user's.
const Caller kEffectiveOnly{0, 4242, 0, 0, 4242, 0, {0}};
const Caller kJobuser{4242, 4242, 4242, 4242, 4242, 4242, {4242}};

// A row starts from a caller's identity and names the user to become, or null to keep the caller's
// own. An empty trace text is found in any trace, so successful rows also end in "traced".
struct BecomeCase {
    const char *title;
    Caller caller;
    const char *user;
    int allow_root;
    const char *expected;
    const char *trace;
};

void PrintTo(const BecomeCase &c, std::ostream *os)
{
    *os << c.title;
}

class BecomeUserTest : public ::testing::TestWithParam<BecomeCase> {};

// The order is real, effective, saved, so an agent that changed only its real id reads 4242,0,0.
std::string ids_text(unsigned r, unsigned e, unsigned s)
{
    return std::to_string(r) + "," + std::to_string(e) + "," + std::to_string(s);
}

TEST_P(BecomeUserTest, SwitchesTheProcess)
{
    const BecomeCase &c = GetParam();
    TempDir t;
    std::string got = run_with_fixture_users(t, [&] {
        monitor_trc_init((t / "trace").c_str(), nullptr, 2);
        // Opened now: the trace file is the monitor's and stays readable only this way.
        int trace = open((t / "trace").c_str(), O_RDONLY | O_CLOEXEC);
        const Caller &k = c.caller;
        // Supplementary groups come first, then the group ids and the user ids last. Once the
        // effective user id is no longer 0, the process has lost the right to change its groups.
        if (setgroups(k.groups.size(), k.groups.data()) != 0 || setresgid(k.rgid, k.egid, k.sgid) != 0 ||
            setresuid(k.ruid, k.euid, k.suid) != 0)
            return std::string("cannot take the caller's identity");
        proc_params par{};
        // No group is set in par, so the user's primary group applies. A null user passes through
        // the cast unchanged.
        par.user = const_cast<char *>(c.user);
        par.allow_root = c.allow_root;
        proc_execution pe{};
        pe.error = -1;
        pe.errorjr = -1;
        int error = 0;
        int rc = platform_become_user(&par, &pe, &error);
        // The call fails if there are more than 64 groups, and the -1 is then treated as an empty
        // list. The result is sorted because getgroups promises no order.
        gid_t groups[64];
        int n = getgroups(64, groups);
        std::vector<gid_t> sorted(groups, groups + std::max(n, 0));
        std::sort(sorted.begin(), sorted.end());
        std::string list;
        for (gid_t g : sorted)
            list += (list.empty() ? "" : ",") + std::to_string(g);
        // All three ids of each kind are read back. Looking at the effective one alone would miss
        // a saved id of 0, with which the process could return to root.
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        getresuid(&ru, &eu, &su);
        getresgid(&rg, &eg, &sg);
        std::string text;
        char buf[4096];
        ssize_t got_bytes;
        while ((got_bytes = read(trace, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(got_bytes));
        return "rc=" + std::to_string(rc) + " error=" + std::to_string(pe.error) + "/" + std::to_string(pe.errorjr) +
               " uid=" + ids_text(ru, eu, su) + " gid=" + ids_text(rg, eg, sg) + " groups=" + list +
               (text.find(c.trace) != std::string::npos ? " traced" : " untraced");
    });
    if (got.rfind("SKIP:", 0) == 0)
        GTEST_SKIP() << got;
    EXPECT_EQ(got, c.expected);
}

const std::string kSwitched = "rc=0 error=-1/-1 uid=4242,4242,4242 gid=4242,4242,4242 groups=4242,4300 traced";
const std::string kBecameRoot = "rc=0 error=-1/-1 uid=0,0,0 gid=0,0,0 groups=0 traced";
const std::string kRealOnlyRootRefused =
    "rc=-1 error=" + std::to_string(ZOR_MON_ROOT_NOT_ALLOWED) + "/0 uid=4242,0,0 gid=4242,0,0 groups=0,4301 traced";
const std::string kEffectiveOnlyRefused = "rc=-1 error=" + std::to_string(ZOR_MON_SETGID_ERROR) + "/" +
                                          std::to_string(EPERM) + " uid=0,4242,0 gid=0,4242,0 groups=0 traced";
const std::string kRefusedGroups = "rc=-1 error=" + std::to_string(ZOR_MON_SETGID_ERROR) + "/" + std::to_string(EPERM) +
                                   " uid=4242,4242,4242 gid=4242,4242,4242 groups=4242 traced";
const std::string kKeptOwn = "rc=0 error=-1/-1 uid=4242,4242,4242 gid=4242,4242,4242 groups=4242 traced";

// With no user named, the effective id decides who the caller is: kRealOnly counts as root, is
// refused without allow_root, and with it gets all of its ids set to 0. The "(1)" at the end of
// the initgroups messages is the number of EPERM on Linux.
INSTANTIATE_TEST_SUITE_P(
    Identity, BecomeUserTest,
    ::testing::Values(
        BecomeCase{"SwitchesGroupsGroupAndUser", kRoot, "jobuser", 0, kSwitched.c_str(), ""},
        BecomeCase{"RealIdsOnlyChangedStillSwitchesAll", kRealOnly, "jobuser", 0, kSwitched.c_str(), ""},
        BecomeCase{"RealIdsOnlyChangedIsStillRoot", kRealOnly, nullptr, 0, kRealOnlyRootRefused.c_str(),
                   "user root is not allowed to run jobs on this monitor"},
        BecomeCase{"RealIdsOnlyChangedBecomesRootWithAllowRoot", kRealOnly, nullptr, 1, kBecameRoot.c_str(), ""},
        BecomeCase{"EffectiveIdsOnlyCannotSwitch", kEffectiveOnly, "jobuser", 0, kEffectiveOnlyRefused.c_str(),
                   "initgroups failed for user jobuser and group 4242 (1)"},
        BecomeCase{"UnprivilegedCannotSwitch", kJobuser, "otheruser", 0, kRefusedGroups.c_str(),
                   "initgroups failed for user otheruser and group 4245 (1)"},
        BecomeCase{"UnprivilegedKeepsOwnIdentity", kJobuser, nullptr, 0, kKeptOwn.c_str(), ""}),
    TitleName());

}  // namespace
