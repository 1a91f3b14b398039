// folderlist.exe, the Windows build of folderlist run under
// Wine with the real shell service SHGetFolderPathW behind it.
//
// Console only: no DISPLAY, WINEDEBUG=-all, and a private Wine prefix made
// once per test process under a temporary directory and removed at its end.
// The first start creates the prefix (seconds here, tens of seconds on a slow
// machine): it gets 180 s, every later run a bounded deadline.
//
// Where the cross compiler (Debian g++-mingw-w64-x86-64) or Wine (Debian
// wine64) was not found at configure time the tests are skipped with the
// reason, never passed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

#ifdef FOLDERLIST_EXE
constexpr const char *kExe = FOLDERLIST_EXE;
#else
constexpr const char *kExe = "";         // not found at configure time
#endif
#ifdef FOLDERLIST_WINE
constexpr const char *kWine = FOLDERLIST_WINE;
#else
constexpr const char *kWine = "";        // not found at configure time
#endif
#ifdef FOLDERLIST_WINESERVER
constexpr const char *kWineServer = FOLDERLIST_WINESERVER;
#else
constexpr const char *kWineServer = "";  // not found at configure time
#endif

constexpr seconds kFirstStartDeadline{180};
constexpr seconds kRunDeadline{60};

const char *const kNames[] = {
    "CSIDL_WINDOWS",          "CSIDL_PROGRAM_FILES",  "CSIDL_SYSTEM",          "CSIDL_COMMON_DESKTOPDIRECTORY",
    "CSIDL_COMMON_STARTMENU", "CSIDL_COMMON_STARTUP", "CSIDL_COMMON_PROGRAMS",
};

struct run_result {
    bool started = false;
    bool timed_out = false;
    int status = -1;  // exit status seen by the parent; -1 when killed by a signal
    std::string out;
    std::string err;
    double seconds_taken = 0;
};

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment of every Wine process: ours without a display and without
// Wine settings of the caller, plus the private prefix, no debug output, and
// neither Mono nor Gecko offered while the prefix is created.
std::vector<std::string> wine_environment(const fs::path &prefix)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("WINE", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("WINEPREFIX=" + prefix.string());
    env.push_back("WINEDEBUG=-all");
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    return env;
}

// Runs argv in `cwd` with the Wine environment of `prefix`, standard input
// from /dev/null and standard output and error into files (not pipes: the Wine
// server a run starts inherits them and outlives the run). Waits for the
// process within `deadline`; on expiry its whole process group is killed.
run_result run(const std::vector<std::string> &args, const fs::path &prefix, const fs::path &cwd, seconds deadline)
{
    static int counter = 0;
    run_result r;
    const fs::path out_path = cwd.parent_path() / ("stdout." + std::to_string(counter));
    const fs::path err_path = cwd.parent_path() / ("stderr." + std::to_string(counter));
    ++counter;
    std::vector<std::string> argv_store = args;
    std::vector<char *> argv;
    for (auto &a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = wine_environment(prefix);
    std::vector<char *> envp;
    for (auto &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd.string(), out_name = out_path.string(), err_name = err_path.string();

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(dir.c_str()) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    r.started = true;
    const auto end = start + deadline;
    int wstatus = 0;
    for (;;) {
        const pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= end) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds_taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// The private Wine prefix of this test process.
class WineEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (*kExe == '\0') {
            skip_reason_ = "folderlist.exe is not built: the MinGW-w64 cross compiler x86_64-w64-mingw32-g++ "
                           "(Debian package g++-mingw-w64-x86-64) was not found when the build was configured";
            return;
        }
        if (*kWine == '\0') {
            skip_reason_ = "Wine was not found when the build was configured (Debian package wine64, "
                           "loader /usr/lib/wine/wine64)";
            return;
        }
        if (access(kWine, X_OK) != 0) {
            skip_reason_ = std::string("Wine is no longer installed: ") + kWine;
            return;
        }
        if (access(kExe, R_OK) != 0) {
            failure_ = std::string("folderlist.exe is missing although the cross compiler was found: ") + kExe;
            return;
        }
        std::string tmpl = (fs::temp_directory_path() / "folderlist_wine.XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
            failure_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        root_ = tmpl;
        prefix_ = root_ / "prefix";
        work_ = root_ / "work";
        std::error_code ec;
        fs::create_directory(work_, ec);
        if (ec) {
            failure_ = "cannot create " + work_.string() + ": " + ec.message();
            return;
        }
        // The first start creates the prefix; the usage text shows it works.
        const run_result r = run({kWine, kExe, "-h"}, prefix_, work_, kFirstStartDeadline);
        std::printf("[          ] first Wine start (prefix creation) took %.1f s\n", r.seconds_taken);
        if (!r.started || r.timed_out || r.status != 0 ||
            r.out.find("Usage: folderlist [-k <key_name>] [-o <output_file>]") == std::string::npos) {
            std::ostringstream s;
            s << "first start of folderlist.exe under " << kWine
              << " failed: " << (r.timed_out ? "deadline passed, " : "") << "status " << r.status << ", stdout '"
              << r.out << "', stderr '" << r.err << "'";
            failure_ = s.str();
        }
    }

    void TearDown() override
    {
        if (root_.empty())
            return;
        if (*kWineServer != '\0' && fs::exists(prefix_)) {
            // Stop the Wine server of the private prefix before removing it.
            run({kWineServer, "-k"}, prefix_, work_, seconds(30));
            run({kWineServer, "-w"}, prefix_, work_, seconds(30));
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
        if (ec)
            fs::remove_all(root_, ec);
    }

    const std::string &skip_reason() const { return skip_reason_; }
    const std::string &failure() const { return failure_; }
    const fs::path &prefix() const { return prefix_; }
    const fs::path &work() const { return work_; }

private:
    std::string skip_reason_;
    std::string failure_;
    fs::path root_, prefix_, work_;
};

WineEnvironment *const g_wine =
    static_cast<WineEnvironment *>(::testing::AddGlobalTestEnvironment(new WineEnvironment));

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits output into lines. The Windows C runtime writes text streams with
// CR LF; each line must end so.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "unterminated last line: '" << text.substr(pos) << "'";
            lines.push_back(text.substr(pos));
            break;
        }
        std::string line = text.substr(pos, nl - pos);
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "line without CR LF: '" << line << "'";
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

// A line "NAME=PATH" whose path is one the real service gives: non-empty,
// drive letter, forward slashes only.
void expect_folder_line(const std::string &line, const std::string &name)
{
    const std::string head = name + "=";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << "expected " << name << " in '" << line << "'";
    const std::string path = line.substr(head.size());
    EXPECT_FALSE(path.empty()) << line;
    EXPECT_EQ(path.find('\\'), std::string::npos) << "backslash left in '" << line << "'";
    EXPECT_TRUE(path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                path[2] == '/')
        << "no drive path in '" << line << "'";
}

class FolderlistWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_wine->skip_reason().empty())
            GTEST_SKIP() << g_wine->skip_reason();
        ASSERT_TRUE(g_wine->failure().empty()) << g_wine->failure();
    }
    run_result folderlist(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {kWine, kExe};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run(argv, g_wine->prefix(), g_wine->work(), kRunDeadline);
        EXPECT_TRUE(r.started);
        EXPECT_FALSE(r.timed_out) << "folderlist.exe did not end within " << kRunDeadline.count() << " s";
        return r;
    }
};

TEST_F(FolderlistWine, ListsTheSevenFoldersInTableOrder)
{
    const run_result r = folderlist({});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), std::size(kNames)) << r.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(kNames[i]);
        expect_folder_line(lines[i], kNames[i]);
    }
    EXPECT_TRUE(ends_with(lower(lines[0]), "/windows")) << lines[0];
    EXPECT_TRUE(ends_with(lower(lines[2]), "/system32")) << lines[2];
    EXPECT_EQ(r.err.find("*** Error"), std::string::npos) << r.err;
}

TEST_F(FolderlistWine, KeyPrintsOnlyTheFirstFolderWithThatPrefix)
{
    const run_result all = folderlist({});
    const std::vector<std::string> all_lines = lines_of(all.out);
    ASSERT_EQ(all_lines.size(), std::size(kNames)) << all.out;

    const run_result r = folderlist({"-k", "CSIDL_COMMON"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    expect_folder_line(lines[0], "CSIDL_COMMON_DESKTOPDIRECTORY");
    EXPECT_EQ(lines[0], all_lines[3]);
}

TEST_F(FolderlistWine, OutputFileHoldsTheLineAndStandardOutputStaysEmpty)
{
    const fs::path file = g_wine->work() / "out.txt";
    std::error_code ec;
    fs::remove(file, ec);
    const run_result r = folderlist({"-o", "out.txt", "-k", "CSIDL_PROGRAM_FILES"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::exists(file));
    const std::vector<std::string> lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 1u);
    expect_folder_line(lines[0], "CSIDL_PROGRAM_FILES");
}

}  // namespace
