// End-to-end test of the folderlist command line against the
// native build/folderlist, whose folder service is the POSIX stand-in with its
// conventional Windows paths. The program runs as a real process: fork/exec,
// pipes for its standard output and error, a deadline, reaped.
//
// Exit statuses as a POSIX parent sees them: the program's codes -1..-5 are
// 255..251 (only the low 8 bits of the status reach the parent).
#ifdef FOLDERLIST_BIN

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct run_result {
    bool started = false;
    bool timed_out = false;
    int status = -1;  // exit status seen by the parent; -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` in `cwd`, standard input from /dev/null, and
// collects its standard output and error until both close, within `deadline`.
run_result run_program(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd,
                       std::chrono::milliseconds deadline)
{
    run_result r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = cwd.string();

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    r.started = true;

    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            break;
        }
        const int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    if (r.timed_out)
        kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

std::optional<std::string> read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kUsage = "Usage: folderlist [-k <key_name>] [-o <output_file>]\n";

// The lines of the stand-in folder service, backslashes made forward slashes.
const std::string kWindows = "CSIDL_WINDOWS=C:/Windows\n";
const std::string kProgramFiles = "CSIDL_PROGRAM_FILES=C:/Program Files\n";
const std::string kSystem = "CSIDL_SYSTEM=C:/Windows/system32\n";
const std::string kDesktop = "CSIDL_COMMON_DESKTOPDIRECTORY=C:/Users/Public/Desktop\n";
const std::string kStartMenu = "CSIDL_COMMON_STARTMENU=C:/ProgramData/Microsoft/Windows/Start Menu\n";
const std::string kStartup = "CSIDL_COMMON_STARTUP=C:/ProgramData/Microsoft/Windows/Start Menu/Programs/Startup\n";
const std::string kPrograms = "CSIDL_COMMON_PROGRAMS=C:/ProgramData/Microsoft/Windows/Start Menu/Programs\n";
const std::string kAllLines = kWindows + kProgramFiles + kSystem + kDesktop + kStartMenu + kStartup + kPrograms;

struct file_expectation {
    std::string name;                     // relative to the row's working directory
    std::optional<std::string> contents;  // nullopt: the file must not exist
};

struct row {
    const char *label;
    std::vector<std::string> args;
    int status;  // as the POSIX parent sees it
    std::string out;
    std::string err;
    std::vector<file_expectation> files = {};
    // Written into the working directory before the run: {name, contents}.
    std::vector<std::pair<std::string, std::string>> existing = {};
};

void PrintTo(const row &r, std::ostream *os)
{
    *os << r.label;
}

const row kRows[] = {
    // Listing.
    {"NoArguments", {}, 0, kAllLines, ""},
    // Usage: -h / -help end the walk wherever they stand.
    {"ShortHelp", {"-h"}, 0, kUsage, ""},
    {"LongHelp", {"-help"}, 0, kUsage, ""},
    {"HelpAfterKey", {"-k", "CSIDL", "-h"}, 0, kUsage, ""},
    {"HelpAfterOutputOpensNoFile", {"-o", "out.txt", "-help"}, 0, kUsage, "", {{"out.txt", std::nullopt}}},
    {"HelpStopsBeforeBadArguments", {"-h", "foo", "-x", "-o"}, 0, kUsage, ""},
    // Exit-code table: each error with its message on standard error only.
    {"MissingOutputShort", {"-o"}, 255, "", "*** Error: missing output file name\n"},
    {"MissingOutputLong", {"-k", "CSIDL", "-output"}, 255, "", "*** Error: missing output file name\n"},
    {"MissingKeyShort", {"-k"}, 254, "", "*** Error: missing key name\n"},
    {"MissingKeyLong",
     {"-o", "out.txt", "-key"},
     254,
     "",
     "*** Error: missing key name\n",
     {{"out.txt", std::nullopt}}},
    {"UnknownOption", {"-x"}, 253, "", "*** Error: unknown option 'x'\n"},
    {"UnknownUpperCaseH", {"-H"}, 253, "", "*** Error: unknown option 'H'\n"},
    {"UnknownDoubleDashHelp", {"--help"}, 253, "", "*** Error: unknown option '-help'\n"},
    {"UnknownLongerName", {"-hx"}, 253, "", "*** Error: unknown option 'hx'\n"},
    {"UnknownLoneDash", {"-"}, 253, "", "*** Error: unknown option ''\n"},
    {"UnknownBeforeHelp", {"-x", "-h"}, 253, "", "*** Error: unknown option 'x'\n"},
    {"InvalidParameter", {"foo"}, 252, "", "*** Error: invalid parameter 'foo'\n"},
    {"InvalidParameterEmpty", {""}, 252, "", "*** Error: invalid parameter ''\n"},
    {"InvalidParameterAfterOutput",
     {"-o", "out.txt", "foo bar"},
     252,
     "",
     "*** Error: invalid parameter 'foo bar'\n",
     {{"out.txt", std::nullopt}}},
    {"OutputInMissingDirectory", {"-o", "missing/out.txt"}, 251, "", ""},
    // Key prefix matching: case-sensitive, first match only.
    {"KeyCommonPrefix", {"-k", "CSIDL_COMMON"}, 0, kDesktop, ""},
    {"KeyWholeName", {"-key", "CSIDL_SYSTEM"}, 0, kSystem, ""},
    {"KeyFirstOfSeveral", {"-k", "CSIDL_COMMON_START"}, 0, kStartMenu, ""},
    {"KeyLastEntry", {"-k", "CSIDL_COMMON_PROGRAMS"}, 0, kPrograms, ""},
    {"KeyIsCaseSensitive", {"-k", "csidl_windows"}, 0, "", ""},
    {"KeyLongerThanName", {"-k", "CSIDL_WINDOWSX"}, 0, "", ""},
    {"KeyEndMarkerIsNeverPrinted", {"-k", "__LAST"}, 0, "", ""},
    {"EmptyKeyMatchesFirst", {"-k", ""}, 0, kWindows, ""},
    // Repeated options: the later value wins.
    {"RepeatedKey", {"-k", "CSIDL_SYSTEM", "-key", "CSIDL_PROGRAM"}, 0, kProgramFiles, ""},
    {"RepeatedOutput",
     {"-o", "first.txt", "-output", "second.txt", "-k", "CSIDL_WINDOWS"},
     0,
     "",
     "",
     {{"first.txt", std::nullopt}, {"second.txt", kWindows}}},
    // A value may begin with a dash.
    {"OutputNamedLikeAnOption", {"-o", "-x"}, 0, "", "", {{"-x", kAllLines}}},
    {"KeyLooksLikeHelp", {"-k", "-h"}, 0, "", ""},
    {"KeyLooksLikeOption", {"-key", "-o"}, 0, "", ""},
    // -o writes only into the file.
    {"OutputFileWithKey", {"-o", "out.txt", "-k", "CSIDL_PROGRAM_FILES"}, 0, "", "", {{"out.txt", kProgramFiles}}},
    {"OutputFileAllFolders", {"-output", "out.txt"}, 0, "", "", {{"out.txt", kAllLines}}},
    {"OutputFileIsEmptiedFirst",
     {"-k", "CSIDL_SYSTEM", "-o", "out.txt"},
     0,
     "",
     "",
     {{"out.txt", kSystem}},
     {{"out.txt", std::string(4096, 'x') + "\n"}}},
    {"OutputFileNoMatchLeavesItEmpty",
     {"-o", "out.txt", "-k", "nothing"},
     0,
     "",
     "",
     {{"out.txt", std::string()}},
     {{"out.txt", "old contents\n"}}},
};

class FolderlistCommandLine : public ::testing::TestWithParam<row> {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "folderlist_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << "mkdtemp: " << std::strerror(errno);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_P(FolderlistCommandLine, Run)
{
    const row &r = GetParam();
    for (const auto &[name, contents] : r.existing) {
        std::ofstream f(dir_ / name, std::ios::binary);
        f << contents;
        ASSERT_TRUE(f.good()) << name;
    }

    const run_result res = run_program(FOLDERLIST_BIN, r.args, dir_, std::chrono::seconds(20));
    ASSERT_TRUE(res.started) << "cannot start " << FOLDERLIST_BIN;
    ASSERT_FALSE(res.timed_out) << "folderlist did not end within the deadline";
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, r.err);
    for (const auto &f : r.files) {
        const auto got = read_file(dir_ / f.name);
        if (!f.contents) {
            EXPECT_FALSE(got.has_value()) << f.name << " must not exist";
        } else {
            ASSERT_TRUE(got.has_value()) << f.name << " must exist";
            EXPECT_EQ(*got, *f.contents) << f.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FolderlistCommandLine, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<row> &param_info) {
                             return std::string(param_info.param.label);
                         });

}  // namespace

#endif  // FOLDERLIST_BIN
