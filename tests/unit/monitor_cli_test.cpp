// The command stream reader, the option parser, redirection arguments and
// the command echo.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "unit_support.h"
#include "monitor.h"
#include "platform.h"

// A -D entry that cannot be converted keeps its conversion buffer, which the
// module never frees; that allocation is deliberate.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:platform_make_envvar\n";
}

namespace {

namespace fs = std::filesystem;

using unit::TempDir;

using unit::read_file;

// entries tells whether the list owns its strings. The environment holds converted copies that
// have to be freed one by one; job arguments and cgroup limits point into the argument vector, so
// freeing those entries would free memory the parser did not allocate.
void free_list(char **&list, int &num, int &size, bool entries)
{
    if (list != nullptr && entries) {
        for (int i = 0; i < num; ++i)
            free(list[i]);
    }
    free(list);
    list = nullptr;
    num = 0;
    size = 0;
}

void free_redirs(redir *&list, int &num)
{
    for (int i = 0; i < num; ++i)
        if (list[i].tgt.type != REDIR_TARGET_FD)
            free(list[i].tgt.type == REDIR_TARGET_FILE ? list[i].tgt.rt.f_redir.path : list[i].tgt.rt.cs_redir.host);
    free(list);
    list = nullptr;
    num = 0;
}

// Releases what the parser allocated; the module itself never frees.
void release(proc_params &p)
{
    free_list(p.args, p.args_num, p.args_size, false);
    free_list(p.env, p.env_num, p.env_size, true);
    free_list(p.cgroup_limits, p.cgroup_limits_num, p.cgroup_limits_size, false);
    free_redirs(p.job_in, p.num_job_in);
    free_redirs(p.job_out, p.num_job_out);
    free_redirs(p.job_err, p.num_job_err);
    free_redirs(p.job_outerr, p.num_job_outerr);
}

// A command line ("runwarden" followed by args) parsed into a record.
class Parsed {
public:
    explicit Parsed(std::vector<std::string> args)
    {
        text_.push_back("runwarden");
        for (auto &a : args)
            text_.push_back(std::move(a));
        // The pointers are taken in a second loop, after the last string is in place: a vector
        // that grows moves its strings, and a pointer to a short one would then be stale.
        for (auto &t : text_)
            argv_.push_back(t.data());
        argv_.push_back(nullptr);
        // memset in place of an initialiser also clears the padding, because one test compares
        // whole records with memcmp. trc_level starts at 1 so that -a can be seen to raise it to
        // 2.
        memset(&p, 0, sizeof p);
        p.trc_level = 1;
        p.argc = static_cast<int>(text_.size());
        p.argv = argv_.data();
        rc = monitor_parse_cmd(&p, &problem);
    }
    ~Parsed() { release(p); }
    // A copy would share the lists that ~Parsed releases, and its argv_ would still point into the
    // strings of the first object.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    char *arg(int i) { return argv_[static_cast<size_t>(i)]; }

    proc_params p;
    int rc;
    const char *problem = nullptr;

private:
    std::vector<std::string> text_;
    std::vector<char *> argv_;
};

// ---------------------------------------------------------------- option table

// Checks what one option did and clears it, so the test can then see that
// nothing else in the record changed.
using OptionCheck = std::function<void(proc_params &, char *value)>;

// check receives the value as it stands in the argument vector, or null for a flag, and has to put
// the field back to what the untouched record holds.
struct OptionCase {
    char letter;
    const char *value;  // null for a flag
    OptionCheck check;
};

OptionCheck string_field(char *proc_params::*field)
{
    // This compares addresses, not text: string options keep the pointer into argv, so the
    // argument vector has to outlive the record.
    return [field](proc_params &p, char *value) {
        EXPECT_EQ(p.*field, value) << "points into the argument vector";
        p.*field = nullptr;
    };
}

OptionCheck int_field(int proc_params::*field, int expected)
{
    return [field, expected](proc_params &p, char *) {
        EXPECT_EQ(p.*field, expected);
        p.*field = 0;
    };
}

OptionCheck redir_field(redir *proc_params::*list, int proc_params::*count, const char *description, int direction,
                        int privilege)
{
    return [=](proc_params &p, char *) {
        ASSERT_EQ(p.*count, 1);
        const redir &r = (p.*list)[0];
        EXPECT_STREQ(r.description, description);
        EXPECT_EQ(r.direction, direction);
        EXPECT_EQ(r.required_privilege, privilege);
        EXPECT_EQ(r.tgt.type, REDIR_TARGET_FILE);
        EXPECT_STREQ(r.tgt.rt.f_redir.path, "/tmp/x");
        free_redirs(p.*list, p.*count);
    };
}

const std::vector<OptionCase> &option_cases()
{
    static const std::vector<OptionCase> cases = {
        {'A', "arg",
         [](proc_params &p, char *value) {
             ASSERT_EQ(p.args_num, 1);
             EXPECT_EQ(p.args[0], value);
             EXPECT_EQ(p.args[1], nullptr);
             free_list(p.args, p.args_num, p.args_size, false);
         }},
        {'b', "file,/tmp/x",
         redir_field(&proc_params::job_outerr, &proc_params::num_job_outerr, "combined-output-error-user", 0, 1)},
        {'B', "file,/tmp/x",
         redir_field(&proc_params::job_outerr, &proc_params::num_job_outerr, "combined-output-error-internal", 0, 0)},
        {'s', nullptr, int_field(&proc_params::skip_check_exec, 1)},
        {'j', "the job", string_field(&proc_params::command)},
        {'c', "/work", string_field(&proc_params::cwd)},
        {'h', "/tmp/diag", string_field(&proc_params::diag_path)},
        {'i', "file,/tmp/x", redir_field(&proc_params::job_in, &proc_params::num_job_in, "input", 1, 1)},
        {'o', "file,/tmp/x", redir_field(&proc_params::job_out, &proc_params::num_job_out, "output-user", 0, 1)},
        {'e', "file,/tmp/x", redir_field(&proc_params::job_err, &proc_params::num_job_err, "error-user", 0, 1)},
        {'O', "file,/tmp/x", redir_field(&proc_params::job_out, &proc_params::num_job_out, "output-internal", 0, 0)},
        {'E', "file,/tmp/x", redir_field(&proc_params::job_err, &proc_params::num_job_err, "error-internal", 0, 0)},
        {'u', "bob", string_field(&proc_params::user)},
        {'p', "secret", string_field(&proc_params::pwd)},
        {'r', nullptr, int_field(&proc_params::allow_root, 1)},
        {'n', nullptr, int_field(&proc_params::allow_nopwd, 1)},
        {'g', "staff", string_field(&proc_params::group)},
        {'l', "/opt/launcher", string_field(&proc_params::plauncher)},
        {'t', "/tmp/trc", string_field(&proc_params::trc_path)},
        {'m', "/tmp/exit", string_field(&proc_params::mon_path)},
        {'a', nullptr,
         [](proc_params &p, char *) {
             EXPECT_EQ(p.trc_level, 2);
             p.trc_level = 1;
         }},
        {'d', "job-17", string_field(&proc_params::job_id)},
        {'z', "7000", int_field(&proc_params::port_min, 7000)},
        {'Z', "7099", int_field(&proc_params::port_max, 7099)},
        {'f', "/bin/true", string_field(&proc_params::exec_file)},
        {'k', "30", int_field(&proc_params::kill_grace, 30)},
        {'K', "45", int_field(&proc_params::lease, 45)},
        {'S', "30", int_field(&proc_params::stall_limit, 30)},
        {'T', "10", int_field(&proc_params::drain_limit, 10)},
        {'G', "/sys/fs/cgroup/jobs/j1", string_field(&proc_params::cgroup_path)},
        {'L', "memory.max=64M",
         [](proc_params &p, char *value) {
             ASSERT_EQ(p.cgroup_limits_num, 1);
             EXPECT_EQ(p.cgroup_limits[0], value);
             EXPECT_EQ(p.cgroup_limits[1], nullptr);
             free_list(p.cgroup_limits, p.cgroup_limits_num, p.cgroup_limits_size, false);
         }},
        {'D', "KEY=value",
         [](proc_params &p, char *value) {
             ASSERT_EQ(p.env_num, 1);
             EXPECT_STREQ(p.env[0], "KEY=value");
             EXPECT_NE(p.env[0], value) << "a converted copy";
             EXPECT_EQ(p.env[1], nullptr);
             free_list(p.env, p.env_num, p.env_size, true);
         }},
        {'P', nullptr, int_field(&proc_params::load_profile, 1)},
        {'N', "/usr/share/nls", string_field(&proc_params::nls_path)},
        {'I', nullptr, int_field(&proc_params::interactive, 1)},
        {'w', "/tmp/control", string_field(&proc_params::ctl_path)},
        {'F', "format=cri", int_field(&proc_params::log_format, FILE_LOG_CRI)},
        {'Q', nullptr, int_field(&proc_params::report_unsynced, 1)},
    };
    return cases;
}

TEST(OptionTable, EveryLetterOfTheOptionStringHasOneCase)
{
    const std::string options = "A:b:B:sj:c:h:i:o:e:O:E:u:p:rng:l:t:m:ad:z:Z:f:D:PN:Ik:G:K:L:w:F:S:T:Q";
    int letters = 0;
    for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == ':')
            continue;
        ++letters;
        bool takes_value = i + 1 < options.size() && options[i + 1] == ':';
        int found = 0;
        for (const auto &c : option_cases()) {
            if (c.letter == options[i]) {
                ++found;
                EXPECT_EQ(c.value != nullptr, takes_value) << options[i];
            }
        }
        EXPECT_EQ(found, 1) << options[i];
    }
    EXPECT_EQ(letters, 38);
    EXPECT_EQ(option_cases().size(), 38u);
}

TEST(OptionTable, EachOptionSetsItsFieldAndNothingElse)
{
    proc_params untouched;
    memset(&untouched, 0, sizeof untouched);
    untouched.trc_level = 1;
    for (const auto &c : option_cases()) {
        SCOPED_TRACE(std::string("-") + c.letter);
        std::vector<std::string> args = {std::string("-") + c.letter};
        if (c.value != nullptr)
            args.push_back(c.value);
        Parsed parsed(args);
        ASSERT_EQ(parsed.rc, 0) << parsed.problem;
        c.check(parsed.p, c.value != nullptr ? parsed.arg(2) : nullptr);
        // The check has cleared its own field, so the record should now equal the untouched one.
        // argc and argv are the parser's input and are cleared by hand. What memcmp still finds is
        // a field the option should not have set.
        parsed.p.argc = 0;
        parsed.p.argv = nullptr;
        EXPECT_EQ(memcmp(&parsed.p, &untouched, sizeof untouched), 0) << "another field changed";
    }
}

// ---------------------------------------------------------------- redirection arguments

struct RedirCase {
    const char *arg;
    // what is 0 for input, 1 for output, 2 for error and 3 for both together; who is 0 for the
    // user's redirection and 1 for the internal one. The two index REDIR_DESCRIPTIONS.
    int what;
    int who;
    int rc;
    int type;
    const char *text;  // path or host
    int port;
};

TEST(MakeRedir, Forms)
{
    const RedirCase cases[] = {
        {"file,/tmp/out", 1, 0, 0, REDIR_TARGET_FILE, "/tmp/out", 0},
        {"file,/a,b", 2, 0, 0, REDIR_TARGET_FILE, "/a,b", 0},
        {"file,", 1, 0, 0, REDIR_TARGET_FILE, "", 0},
        {"filexyz,/tmp/a", 1, 1, 0, REDIR_TARGET_FILE, "/tmp/a", 0},
        {"csock,127.0.0.1,7000", 3, 1, 0, REDIR_TARGET_CSOCKET, "127.0.0.1", 7000},
        {"csock,5000", 0, 0, 0, REDIR_TARGET_CSOCKET, "5000", 5000},
        {"csock,::1,a,b,7001", 1, 0, 0, REDIR_TARGET_CSOCKET, "::1,a,b", 7001},
        {"csockets,host,1", 1, 0, 0, REDIR_TARGET_CSOCKET, "host", 1},
        {"csock,h,  -12x", 1, 0, 0, REDIR_TARGET_CSOCKET, "h", -12},
        {"csock,h,abc", 1, 0, 0, REDIR_TARGET_CSOCKET, "h", 0},
        {"csock,h,99999999999", 1, 0, 0, REDIR_TARGET_CSOCKET, "h", INT_MAX},
        {"csock,", 1, 0, 0, REDIR_TARGET_CSOCKET, "", 0},
        // A descriptor number: decimal digits and nothing else. Whether it
        // is usable (3 and above, open) is the parser's check.
        {"fd,7", 1, 0, 0, REDIR_TARGET_FD, nullptr, 7},
        {"fd,2", 0, 1, 0, REDIR_TARGET_FD, nullptr, 2},
        {"fd,2147483647", 3, 0, 0, REDIR_TARGET_FD, nullptr, INT_MAX},
        {"fd,2147483648", 1, 0, -1, 0, nullptr, 0},
        {"fd,", 1, 0, -1, 0, nullptr, 0},
        {"fd,7x", 1, 0, -1, 0, nullptr, 0},
        {"fd,-3", 1, 0, -1, 0, nullptr, 0},
        {"fd, 3", 1, 0, -1, 0, nullptr, 0},
        {"fdx,3", 1, 0, -1, 0, nullptr, 0},
        {"pipe,/x", 1, 0, -1, 0, nullptr, 0},
        {"file/tmp/x", 1, 0, -1, 0, nullptr, 0},
        {"csock:h:1", 1, 0, -1, 0, nullptr, 0},
        {"", 1, 0, -1, 0, nullptr, 0},
        {",file,/x", 1, 0, -1, 0, nullptr, 0},
        {"FILE,/x", 1, 0, -1, 0, nullptr, 0},
        {"fil,e", 1, 0, -1, 0, nullptr, 0},
        {"file,/x", 4, 0, -1, 0, nullptr, 0},
        {"file,/x", -1, 0, -1, 0, nullptr, 0},
        {"file,/x", 1, 2, -1, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.arg) + " what " + std::to_string(c.what) + " who " + std::to_string(c.who));
        std::string arg = c.arg;
        redir r;
        memset(&r, 0x5a, sizeof r);
        redir before = r;
        ASSERT_EQ(make_redir(&r, arg.data(), c.what, c.who), c.rc);
        EXPECT_EQ(arg, c.arg) << "the argument is not modified";
        if (c.rc != 0) {
            EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "a failed call leaves the record alone";
            continue;
        }
        EXPECT_EQ(r.tgt.type, c.type);
        EXPECT_STREQ(r.description, REDIR_DESCRIPTIONS[c.what][c.who]);
        EXPECT_EQ(r.direction, c.what == 0 ? 1 : 0);
        // An inherited descriptor is open already: whose rights does not matter.
        EXPECT_EQ(r.required_privilege, c.who == 0 && c.type != REDIR_TARGET_FD ? 1 : 0);
        if (c.type == REDIR_TARGET_FD) {
            EXPECT_EQ(r.tgt.rt.fd_redir.number, c.port);
        } else if (c.type == REDIR_TARGET_FILE) {
            EXPECT_STREQ(r.tgt.rt.f_redir.path, c.text);
            EXPECT_NE(r.tgt.rt.f_redir.path, arg.data() + arg.find(',') + 1) << "a copy";
            free(r.tgt.rt.f_redir.path);
        } else {
            EXPECT_STREQ(r.tgt.rt.cs_redir.host, c.text);
            EXPECT_EQ(r.tgt.rt.cs_redir.port, c.port);
            free(r.tgt.rt.cs_redir.host);
        }
    }
}

// "+nostall" right before the first comma exempts a destination from the
// stall limit; elsewhere it is text like any other.
TEST(MakeRedir, NoStallMarker)
{
    const struct {
        const char *arg;
        int type;
        int no_stall;
        const char *text;
    } cases[] = {
        {"csock+nostall,127.0.0.1,7000", REDIR_TARGET_CSOCKET, 1, "127.0.0.1"},
        {"file+nostall,/tmp/a", REDIR_TARGET_FILE, 1, "/tmp/a"},
        {"file,/tmp/a+nostall,b", REDIR_TARGET_FILE, 0, "/tmp/a+nostall,b"},
        {"filenostall,/tmp/a", REDIR_TARGET_FILE, 0, "/tmp/a"},
        {"csock,h,1", REDIR_TARGET_CSOCKET, 0, "h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        std::string arg = c.arg;
        redir r{};
        ASSERT_EQ(make_redir(&r, arg.data(), 1, 0), 0);
        EXPECT_EQ(r.tgt.type, c.type);
        EXPECT_EQ(r.no_stall, c.no_stall);
        char *text = c.type == REDIR_TARGET_FILE ? r.tgt.rt.f_redir.path : r.tgt.rt.cs_redir.host;
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

TEST(MakeRedir, DescriptionTable)
{
    // Input has one text for both values of who; the other three differ, which is how a reader of
    // a message tells a user's redirection from an internal one.
    const char *expected[4][2] = {
        {"input", "input"},
        {"output-user", "output-internal"},
        {"error-user", "error-internal"},
        {"combined-output-error-user", "combined-output-error-internal"},
    };
    for (int what = 0; what < 4; ++what)
        for (int who = 0; who < 2; ++who)
            EXPECT_STREQ(REDIR_DESCRIPTIONS[what][who], expected[what][who]);
}

// ---------------------------------------------------------------- parse rules

struct ParseCase {
    // check also runs after a failure, to show what the record keeps of the options read before
    // it; it may be left out.
    const char *name;
    std::vector<std::string> args;
    int rc;
    const char *problem;  // expected on failure
    std::function<void(const proc_params &)> check;
};

TEST(Parse, StopRulesAndFailures)
{
    const ParseCase cases[] = {
        {"stops at the first non-option",
         {"-t", "/tmp/trc", "job", "-m", "/tmp/exit"},
         0,
         nullptr,
         [](const proc_params &p) {
             EXPECT_STREQ(p.trc_path, "/tmp/trc");
             EXPECT_EQ(p.mon_path, nullptr);
         }},
        {"value attached",
         {"-t/tmp/trc"},
         0,
         nullptr,
         [](const proc_params &p) { EXPECT_STREQ(p.trc_path, "/tmp/trc"); }},
        {"value beginning with a dash",
         {"-t", "-m", "-m", "/x"},
         0,
         nullptr,
         [](const proc_params &p) {
             EXPECT_STREQ(p.trc_path, "-m");
             EXPECT_STREQ(p.mon_path, "/x");
         }},
        {"grouped flags",
         {"-sr"},
         0,
         nullptr,
         [](const proc_params &p) {
             EXPECT_EQ(p.skip_check_exec, 1);
             EXPECT_EQ(p.allow_root, 1);
         }},
        {"flags then a value in the same argument",
         {"-sat/x"},
         0,
         nullptr,
         [](const proc_params &p) {
             EXPECT_EQ(p.skip_check_exec, 1);
             EXPECT_EQ(p.trc_level, 2);
             EXPECT_STREQ(p.trc_path, "/x");
         }},
        {"flags then a value in the next argument",
         {"-st", "/x"},
         0,
         nullptr,
         [](const proc_params &p) { EXPECT_STREQ(p.trc_path, "/x"); }},
        {"lone dash stops",
         {"-s", "-", "-t", "/x"},
         0,
         nullptr,
         [](const proc_params &p) {
             EXPECT_EQ(p.skip_check_exec, 1);
             EXPECT_EQ(p.trc_path, nullptr);
         }},
        {"double dash stops",
         {"-t", "/x", "--", "-m", "/y"},
         0,
         nullptr,
         [](const proc_params &p) {
             EXPECT_STREQ(p.trc_path, "/x");
             EXPECT_EQ(p.mon_path, nullptr);
         }},
        {"no options", {}, 0, nullptr, [](const proc_params &p) { EXPECT_EQ(p.trc_level, 1); }},
        {"job argument looking like an option",
         {"-A", "-x"},
         0,
         nullptr,
         [](const proc_params &p) {
             ASSERT_EQ(p.args_num, 1);
             EXPECT_STREQ(p.args[0], "-x");
         }},
        {"unknown letter", {"-x"}, -1, "unknown option -x", nullptr},
        {"colon is no letter", {"-:"}, -1, "unknown option -:", nullptr},
        {"unprintable letter", {"-\x01"}, -1, "unknown option byte 0x01", nullptr},
        {"earlier options stay",
         {"-s", "-x", "-t", "/x"},
         -1,
         "unknown option -x",
         [](const proc_params &p) {
             EXPECT_EQ(p.skip_check_exec, 1);
             EXPECT_EQ(p.trc_path, nullptr);
         }},
        {"unknown letter inside a group",
         {"-sxr"},
         -1,
         "unknown option -x",
         [](const proc_params &p) {
             EXPECT_EQ(p.skip_check_exec, 1);
             EXPECT_EQ(p.allow_root, 0);
         }},
        {"value option last", {"-t"}, -1, "option -t needs a value", nullptr},
        {"value option ending the last group",
         {"-st"},
         -1,
         "option -t needs a value",
         [](const proc_params &p) { EXPECT_EQ(p.skip_check_exec, 1); }},
        {"malformed redirection",
         {"-o", "file,/a", "-o", "pipe,/x", "-t", "/x"},
         -1,
         "malformed redirection 'pipe,/x' for -o",
         [](const proc_params &p) {
             ASSERT_EQ(p.num_job_out, 1);
             EXPECT_STREQ(p.job_out[0].tgt.rt.f_redir.path, "/a");
             EXPECT_EQ(p.trc_path, nullptr);
         }},
        {"redirection without comma",
         {"-e", "file/tmp/x"},
         -1,
         "malformed redirection 'file/tmp/x' for -e",
         [](const proc_params &p) { EXPECT_EQ(p.num_job_err, 0); }},
        {"seconds at both ends",
         {"-k", "0", "-K", "86400", "-S", "0", "-T", "86400"},
         0,
         nullptr,
         [](const proc_params &p) {
             EXPECT_EQ(p.kill_grace, 0);
             EXPECT_EQ(p.lease, 86400);
             EXPECT_EQ(p.stall_limit, 0);
             EXPECT_EQ(p.drain_limit, 86400);
         }},
        {"stall limit with a unit",
         {"-S", "3s"},
         -1,
         "-S needs a whole number of seconds from 0 to 86400, not '3s'",
         nullptr},
        {"drain limit beyond a day",
         {"-T", "86401"},
         -1,
         "-T needs a whole number of seconds from 0 to 86400, not '86401'",
         nullptr},
        {"seconds beyond a day",
         {"-k", "86401"},
         -1,
         "-k needs a whole number of seconds from 0 to 86400, not '86401'",
         nullptr},
        {"seconds far beyond",
         {"-K", "99999999999999999999"},
         -1,
         "-K needs a whole number of seconds from 0 to 86400, not '99999999999999999999'",
         nullptr},
        {"negative seconds", {"-k", "-1"}, -1, "-k needs a whole number of seconds from 0 to 86400, not '-1'", nullptr},
        {"seconds with a unit",
         {"-K", "10s"},
         -1,
         "-K needs a whole number of seconds from 0 to 86400, not '10s'",
         nullptr},
        {"seconds with a blank",
         {"-k", " 5"},
         -1,
         "-k needs a whole number of seconds from 0 to 86400, not ' 5'",
         nullptr},
        {"empty seconds", {"-k", ""}, -1, "-k needs a whole number of seconds from 0 to 86400, not ''", nullptr},
        {"relative cgroup",
         {"-G", "jobs/j1"},
         -1,
         "-G needs the absolute path of a new cgroup directory, not 'jobs/j1'",
         nullptr},
        {"cgroup ending in a slash",
         {"-G", "/sys/fs/cgroup/j1/"},
         -1,
         "-G needs the absolute path of a new cgroup directory, not '/sys/fs/cgroup/j1/'",
         nullptr},
        {"cgroup naming its parent",
         {"-G", "/sys/fs/cgroup/.."},
         -1,
         "-G needs the absolute path of a new cgroup directory, not '/sys/fs/cgroup/..'",
         nullptr},
        {"cgroup given twice",
         {"-G", "/sys/fs/cgroup/j1", "-G", "/sys/fs/cgroup/j2"},
         -1,
         "-G given twice: a job has one cgroup",
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed(c.args);
        EXPECT_EQ(parsed.rc, c.rc);
        if (c.problem != nullptr) {
            ASSERT_NE(parsed.problem, nullptr);
            EXPECT_STREQ(parsed.problem, c.problem);
        }
        if (c.check)
            c.check(parsed.p);
    }
}

TEST(Parse, NumericOptionsReadLikeAtoiAndSaturate)
{
    const struct {
        const char *text;
        int value;
    } cases[] = {
        {"1abc", 1},
        {"abc", 0},
        {"", 0},
        {"  +42", 42},
        {"\t-7", -7},
        {"0x10", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999", INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed parsed({"-z", c.text, "-Z", c.text});
        ASSERT_EQ(parsed.rc, 0);
        EXPECT_EQ(parsed.p.port_min, c.value);
        EXPECT_EQ(parsed.p.port_max, c.value);
    }
}

TEST(Parse, RepeatedOptions)
{
    Parsed last({"-t", "/a", "-t", "/b", "-u", "x", "-u", "y"});
    ASSERT_EQ(last.rc, 0);
    // arg(4) is "/b": the program name is 0 and "-t", "/a", "-t" are 1 to 3.
    EXPECT_EQ(last.p.trc_path, last.arg(4)) << "the last occurrence wins";
    EXPECT_STREQ(last.p.user, "y");

    Parsed two({"-A", "x", "-A", "y"});
    ASSERT_EQ(two.rc, 0);
    ASSERT_EQ(two.p.args_num, 2);
    EXPECT_STREQ(two.p.args[0], "x");
    EXPECT_STREQ(two.p.args[1], "y");
    EXPECT_EQ(two.p.args[2], nullptr);

    // As many arguments as a command stream can carry: the list grows
    // geometrically and stays ended by a null entry.
    const int count = 300000;
    std::vector<std::string> many;
    for (int i = 0; i < count; ++i) {
        many.push_back("-A");
        many.push_back(std::to_string(i));
    }
    Parsed lots(many);
    ASSERT_EQ(lots.rc, 0);
    ASSERT_EQ(lots.p.args_num, count);
    EXPECT_GE(lots.p.args_size, count + 2);
    // Each value is its own index as text, so an entry lost or moved while the list grows shows up
    // in wrong. Counting there gives one message instead of up to 300000.
    int wrong = 0;
    for (int i = 0; i < count; ++i)
        wrong += lots.p.args[i] != std::to_string(i);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(lots.p.args[count], nullptr);

    // -o and -O share one list, and so do -b and -B, in the order given. required_privilege and
    // the description tell the user's entries (1) from the internal ones (0).
    Parsed redirs({"-o", "file,/1", "-O", "csock,h,9", "-o", "file,/3", "-b", "file,/4", "-B", "file,/5"});
    ASSERT_EQ(redirs.rc, 0);
    ASSERT_EQ(redirs.p.num_job_out, 3);
    EXPECT_STREQ(redirs.p.job_out[0].tgt.rt.f_redir.path, "/1");
    EXPECT_EQ(redirs.p.job_out[0].required_privilege, 1);
    EXPECT_STREQ(redirs.p.job_out[1].tgt.rt.cs_redir.host, "h");
    EXPECT_EQ(redirs.p.job_out[1].required_privilege, 0);
    EXPECT_STREQ(redirs.p.job_out[2].tgt.rt.f_redir.path, "/3");
    ASSERT_EQ(redirs.p.num_job_outerr, 2);
    EXPECT_STREQ(redirs.p.job_outerr[0].description, "combined-output-error-user");
    EXPECT_STREQ(redirs.p.job_outerr[1].description, "combined-output-error-internal");
}

TEST(Parse, CgroupLimitsKeepTheirOrderAndAreCheckedLater)
{
    // The parser only collects them: the cgroup set-up checks and reports.
    Parsed limits({"-L", "memory.max=64M", "-Lpids.max=20", "-L", "no such file", "-L", "cpu.max=50000 100000"});
    ASSERT_EQ(limits.rc, 0);
    ASSERT_EQ(limits.p.cgroup_limits_num, 4);
    EXPECT_STREQ(limits.p.cgroup_limits[0], "memory.max=64M");
    EXPECT_STREQ(limits.p.cgroup_limits[1], "pids.max=20");
    // Not a FILE=VALUE setting at all, yet the parser takes it; monitor_check_cgroup_limit is the
    // function that refuses such text.
    EXPECT_STREQ(limits.p.cgroup_limits[2], "no such file");
    EXPECT_STREQ(limits.p.cgroup_limits[3], "cpu.max=50000 100000");
    EXPECT_EQ(limits.p.cgroup_limits[4], nullptr);
}

TEST(Parse, FileSettings)
{
    Parsed logs({"-F", "format=cri", "-F", "keep=3", "-F", "max=1M", "-Fformat=raw"});
    ASSERT_EQ(logs.rc, 0) << logs.problem;
    EXPECT_EQ(logs.p.log_format, FILE_LOG_RAW);
    EXPECT_EQ(logs.p.log_max, 1LL << 20);
    EXPECT_EQ(logs.p.log_keep, 3);
    Parsed defaults({"-F", "max=4096"});
    EXPECT_EQ(defaults.p.log_max, 4096);
    EXPECT_EQ(defaults.p.log_keep, FILE_LOG_DEFAULT_KEEP);
    const struct {
        const char *setting;
        const char *problem;
    } refused[] = {
        {"format=json", "-F takes format=raw, format=cri, max=SIZE or keep=N, not 'format=json'"},
        {"max=4095", "-F max= needs a size from 4K to 1024G (digits, then K, M or G), not '4095'"},
        {"max=1T", "-F max= needs a size from 4K to 1024G (digits, then K, M or G), not '1T'"},
        {"max=2048G", "-F max= needs a size from 4K to 1024G (digits, then K, M or G), not '2048G'"},
        {"max=", "-F max= needs a size from 4K to 1024G (digits, then K, M or G), not ''"},
        {"keep=0", "-F keep= needs a count from 1 to 1000, not '0'"},
        {"keep=1001", "-F keep= needs a count from 1 to 1000, not '1001'"},
        {"keep=2x", "-F keep= needs a count from 1 to 1000, not '2x'"},
        {"", "-F takes format=raw, format=cri, max=SIZE or keep=N, not ''"},
    };
    for (const auto &r : refused) {
        Parsed bad({"-F", r.setting});
        EXPECT_EQ(bad.rc, -1) << r.setting;
        EXPECT_STREQ(bad.problem, r.problem);
    }
}

TEST(CheckCgroupLimit, OnlyTheListedFilesOnOneLine)
{
    // The list ends with a null entry. The value 1 passes for each file, io.max included: the
    // check looks at the name and at the value being one line that is not empty, and does not
    // demand the form a particular file would want.
    for (const char *const *file = CGROUP_LIMIT_FILES; *file != nullptr; ++file) {
        const char *problem = nullptr;
        std::string setting = std::string(*file) + "=1";
        EXPECT_EQ(monitor_check_cgroup_limit(setting.c_str(), &problem), 0) << setting << ": " << problem;
    }
    const struct {
        const char *setting;
        const char *problem;
    } refused[] = {
        {"memory.max", "-L needs FILE=VALUE, not 'memory.max'"},
        {"=64M", "-L cannot set '': only memory.max, memory.high, memory.swap.max, memory.oom.group, pids.max, "
                 "cpu.max, cpu.weight, io.max and io.weight"},
        {"cgroup.procs=1", "-L cannot set 'cgroup.procs': only memory.max, memory.high, memory.swap.max, "
                           "memory.oom.group, pids.max, cpu.max, cpu.weight, io.max and io.weight"},
        {"../memory.max=1", nullptr},
        {"memory.maxx=1", nullptr},
        {"memory.ma=1", nullptr},
        {"cgroup.kill=1", nullptr},
        {"memory.max=", "-L memory.max: the value is empty"},
        {"memory.max=1\nmemory.high=2", "-L memory.max: the value must be one line"},
        {"io.max=8:0 rbps=1\r", "-L io.max: the value must be one line"},
    };
    // A null problem in the table asks for the refusal alone. memory.maxx and memory.ma show that
    // the whole name has to match, and ../memory.max that a path out of the directory does not
    // pass.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.setting);
        const char *problem = nullptr;
        EXPECT_EQ(monitor_check_cgroup_limit(c.setting, &problem), -1);
        ASSERT_NE(problem, nullptr);
        if (c.problem != nullptr) {
            EXPECT_STREQ(problem, c.problem);
        }
    }
}

TEST(Parse, EnvironmentEntriesAreConverted)
{
    setenv("LC_ALL", "C.utf8", 1);
    // Needed after each change of LC_ALL, as the converter from the earlier locale would otherwise
    // stay in use.
    ASSERT_EQ(platform_i18n_init(nullptr), 0);
    {
        Parsed utf8({"-D", "A=1", "-D", "NAME=caf\xc3\xa9"});
        ASSERT_EQ(utf8.rc, 0);
        ASSERT_EQ(utf8.p.env_num, 2);
        EXPECT_STREQ(utf8.p.env[0], "A=1");
        EXPECT_STREQ(utf8.p.env[1], "NAME=caf\xc3\xa9");
        EXPECT_EQ(utf8.p.env[2], nullptr);
    }

    // In the C locale the letter cannot be converted: the entry keeps the
    // bytes given, and the later entries follow it.
    setenv("LC_ALL", "C", 1);
    ASSERT_EQ(platform_i18n_init(nullptr), 0);
    Parsed c_locale({"-D", "A=1", "-D", "NAME=caf\xc3\xa9", "-D", "C=3"});
    ASSERT_EQ(c_locale.rc, 0);
    ASSERT_EQ(c_locale.p.env_num, 3);
    EXPECT_STREQ(c_locale.p.env[0], "A=1");
    EXPECT_STREQ(c_locale.p.env[1], "NAME=caf\xc3\xa9");
    EXPECT_STREQ(c_locale.p.env[2], "C=3");
    EXPECT_EQ(c_locale.p.env[3], nullptr);

    // An entry that is not UTF-8 fails the command and names itself.
    Parsed invalid({"-D", "A=1", "-D", "BAD=\xff", "-D", "C=3"});
    // LC_ALL goes before the checks, because a failing ASSERT_NE returns at once and would leave
    // it set for the tests that follow.
    unsetenv("LC_ALL");
    EXPECT_NE(invalid.rc, 0);
    ASSERT_NE(invalid.problem, nullptr);
    // The message is searched for the name alone, so the test leaves open how the byte 0xff is
    // shown.
    EXPECT_NE(std::string(invalid.problem).find("BAD="), std::string::npos) << invalid.problem;
}

TEST(Parse, NoArgumentVector)
{
    proc_params p{};
    p.trc_level = 1;
    EXPECT_EQ(monitor_parse_cmd(&p), 0);
    EXPECT_EQ(p.trc_level, 1);
}

// ---------------------------------------------------------------- command stream

struct StreamResult {
    int rc;
    std::vector<std::string> args;
    const char *problem;
};

StreamResult read_stream(const TempDir &dir, const std::string &bytes)
{
    std::string path = dir.path() + "/stream";
    {
        // The inner block closes the file, which writes out its buffer, before fopen reads it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    StreamResult result{0, {}, nullptr};
    if (f == nullptr)
        return result;
    // An address that the reader could not return by chance and that is not followed: finding it
    // again after a failure proves that argv was not assigned. Starting from null would not show
    // an assignment of null.
    char **sentinel = reinterpret_cast<char **>(&result);
    char **argv = sentinel;
    result.rc = monitor_read_cmd(f, &argv, &result.problem);
    fclose(f);
    if (result.rc < 0) {
        EXPECT_EQ(argv, sentinel) << "nothing is returned on failure";
        return result;
    }
    EXPECT_NE(argv, nullptr);
    for (int i = 0; i < result.rc; ++i) {
        result.args.emplace_back(argv[i]);
        free(argv[i]);
    }
    EXPECT_EQ(argv[result.rc], nullptr) << "the vector is ended by a null entry";
    free(argv);
    return result;
}

TEST(ReadCmd, Streams)
{
    std::string every_byte;
    // 254 values: NUL is left out because the result is read as a C string, and the newline
    // because it ends an argument.
    for (int c = 1; c < 256; ++c) {
        if (c != '\n')
            every_byte.push_back(static_cast<char>(c));
    }
    const std::string long_line(100000, 'x');
    // The empty line is the one proper end of a stream: without it the result is -1 even when the
    // arguments before it are complete. An empty first line gives 0 arguments, which is no error,
    // and bytes after the empty line do not become arguments.
    const struct {
        const char *name;
        std::string bytes;
        int rc;
        std::vector<std::string> args;
    } cases[] = {
        {"normal", "runwarden\n-m\n/tmp/exit\n\n", 3, {"runwarden", "-m", "/tmp/exit"}},
        {"carriage return kept", "runwarden\r\n -t \r\n\n", 2, {"runwarden\r", " -t \r"}},
        {"empty first line", "\n", 0, {}},
        {"empty first line, more after it", "\nrunwarden\n\n", 0, {}},
        {"stops at the first empty line", "a\n\nb\n\n", 1, {"a"}},
        {"bytes of any value", "a\n" + every_byte + "\n\n", 2, {"a", every_byte}},
        {"long argument", long_line + "\n\n", 1, {long_line}},
        {"missing final empty line", "runwarden\n-m\n/tmp/exit\n", -1, {}},
        {"ends inside an argument", "runwarden\n-m", -1, {}},
        {"empty input", "", -1, {}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamResult r = read_stream(dir, c.bytes);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.args, c.args);
        if (c.rc == -1) {
            ASSERT_NE(r.problem, nullptr);
            EXPECT_STREQ(r.problem, "command stream ended before its empty line");
        }
    }
}

TEST(ReadCmd, ManyArgumentsAndEmbeddedNul)
{
    TempDir dir;
    std::string bytes;
    std::vector<std::string> expected;
    for (int i = 0; i < 5000; ++i) {
        expected.push_back(std::to_string(i));
        bytes += expected.back() + "\n";
    }
    StreamResult many = read_stream(dir, bytes + "\n");
    EXPECT_EQ(many.rc, 5000);
    EXPECT_EQ(many.args, expected);

    // A NUL byte stays in the text; as a string the argument ends there.
    StreamResult nul = read_stream(dir, std::string("ab\0cd\nz\n\n", 9));
    EXPECT_EQ(nul.rc, 2);
    EXPECT_EQ(nul.args, (std::vector<std::string>{"ab", "z"}));
}

// The reader names the first argument after the program name that holds a
// zero byte, and the parser refuses the command, naming it (a password's
// text masked).
TEST(ReadCmd, ZeroByteInAnArgumentIsRefused)
{
    TempDir dir;
    const struct {
        std::string stream;
        int at;
        const char *problem;
    } cases[] = {
        {std::string("rw\n-o\nfile,/a\0b\n-f\n/x\0y\n\n", 25), 2, "argument 2 holds a zero byte after 'file,/a'"},
        {std::string("r\0w\n-f\n/bin/true\n\n", 18), 0, nullptr},
        {std::string("rw\n-p\nse\0cret\n\n", 15), 2, "argument 2 holds a zero byte after '*****'"},
        {std::string("rw\n-pse\0cret\n\n", 14), 1, "argument 1 holds a zero byte after '*****'"},
        // A line of one zero byte is an empty argument, not a cut one.
        {std::string("rw\n-A\n\0\n-A\nx\0\n\n", 15), 4, "argument 4 holds a zero byte after 'x'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        std::string path = dir.path() + "/stream";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.stream;
        }
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        proc_params p{};
        p.argc = monitor_read_cmd(f, &p.argv, nullptr, &p.zero_byte_argument);
        fclose(f);
        ASSERT_GT(p.argc, 0);
        EXPECT_EQ(p.zero_byte_argument, c.at);
        const char *problem = nullptr;
        EXPECT_EQ(monitor_parse_cmd(&p, &problem), c.problem != nullptr ? -1 : 0);
        if (c.problem != nullptr) {
            EXPECT_STREQ(problem, c.problem);
        }
        for (int i = 0; i < p.argc; ++i)
            free(p.argv[i]);
        free(p.argv);
        free(p.args);
        for (int i = 0; i < p.num_job_out; ++i)
            free(p.job_out[i].tgt.rt.f_redir.path);
        free(p.job_out);
    }
}

// The cap counts every byte up to and including the empty line, from a
// regular file (read in blocks) and from a stream without a descriptor
// (read a byte at a time) alike.
TEST(ReadCmd, SizeCap)
{
    const size_t cap = CMD_STREAM_MAX_BYTES;
    // 12 bytes are fixed, 10 for "runwarden" and its newline and 2 for the newline of the argument
    // and the empty line, so the x's bring the stream to exactly total bytes.
    auto stream_of = [](size_t total) { return "runwarden\n" + std::string(total - 12, 'x') + "\n\n"; };
    // The last case holds exactly the cap without an empty line: 10 + (cap - 10). The limit is not
    // passed, so it is reported as an unfinished stream and not as too long.
    const struct {
        const char *name;
        std::string bytes;
        int rc;
        const char *problem;
    } cases[] = {
        {"exactly the cap", stream_of(cap), 2, nullptr},
        {"one byte more", stream_of(cap + 1), CMD_STREAM_TOO_LONG, "command stream too long"},
        {"far more", stream_of(3 * cap), CMD_STREAM_TOO_LONG, "command stream too long"},
        {"ends unfinished at the cap", "runwarden\n" + std::string(cap - 10, 'x'), -1,
         "command stream ended before its empty line"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamResult from_file = read_stream(dir, c.bytes);
        EXPECT_EQ(from_file.rc, c.rc);
        if (c.problem != nullptr) {
            EXPECT_STREQ(from_file.problem, c.problem);
        }

        std::string bytes = c.bytes;
        // A stream from fmemopen has no file descriptor, which sends the reader down the path for
        // single bytes; bytes is a copy because the function wants a buffer it may write to.
        FILE *memory = fmemopen(bytes.data(), bytes.size(), "r");
        ASSERT_NE(memory, nullptr);
        char **argv = nullptr;
        const char *problem = nullptr;
        int rc = monitor_read_cmd(memory, &argv, &problem);
        fclose(memory);
        EXPECT_EQ(rc, c.rc) << "read a byte at a time";
        if (c.problem != nullptr) {
            EXPECT_STREQ(problem, c.problem);
        }
        if (rc > 0) {
            EXPECT_EQ(strlen(argv[1]), cap - 12);
            for (int i = 0; i < rc; ++i)
                free(argv[i]);
            free(argv);
        }
    }
}

// A stream in a regular file is read in blocks; the file is then set back
// so that its next reader (the job) starts at the byte after the empty line,
// wherever that falls among the blocks.
TEST(ReadCmd, RegularFileIsSetBackToTheByteAfterTheStream)
{
    // At least 200000 bytes, so the input of the next reader spans several blocks and a wrong
    // offset shows in the comparison.
    std::string rest;
    for (int i = 0; rest.size() < 200000; ++i)
        rest += "job input line " + std::to_string(i) + "\n";
    // The last stream is 10 + 65524 + 2 = 65536 bytes long, so its final newline is the 65536th
    // byte and the job's input begins right on that boundary.
    const struct {
        const char *name;
        std::string stream;
        size_t args;
    } cases[] = {
        {"short stream", "runwarden\n-m\n/tmp/exit\n\n", 3},
        {"stream over several blocks", "runwarden\n-D\nX=" + std::string(150000, 'v') + "\n\n", 3},
        {"empty line at a block's end", "runwarden\n" + std::string(65536 - 12, 'b') + "\n\n", 2},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / "stream";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.stream << rest;
        }
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char **argv = nullptr;
        int rc = monitor_read_cmd(f, &argv, nullptr);
        EXPECT_EQ(rc, static_cast<int>(c.args));
        std::string after;
        char chunk[8192];
        // read on the descriptor, not fread: the job inherits the descriptor's offset, and bytes
        // still held in the FILE's buffer would hide a wrong one.
        for (ssize_t n; (n = read(fileno(f), chunk, sizeof chunk)) > 0;)
            after.append(chunk, static_cast<size_t>(n));
        fclose(f);
        EXPECT_TRUE(after == rest) << "the next reader got " << after.size() << " bytes, not " << rest.size();
        for (int i = 0; i < rc; ++i)
            free(argv[i]);
        if (rc >= 0)
            free(argv);
    }
}

// A stream in a pipe is looked into and taken up to its empty line and not
// a byte further, however its writer splits it: the job reads the rest.
TEST(ReadCmd, PipeIsTakenExactlyToTheEmptyLine)
{
    const std::string rest = "job input\n\nmore job input\n";
    const std::string wide = "runwarden\n-D\nX=" + std::string(150000, 'v') + "\n\n";
    const struct {
        const char *name;
        std::vector<std::string> writes;  // the writer's writes, a pause between
        int rc;
    } cases[] = {
        {"stream and job input in one write", {"runwarden\n-m\n/tmp/exit\n\n" + rest}, 3},
        {"empty line in a later write", {"runwarden\n-m\n", "/tmp/exit\n", "\n" + rest}, 3},
        {"newline that ends an argument, then the empty line", {"runwarden\n", "\n", rest}, 1},
        {"more than the pipe holds", {wide + rest}, 3},
        {"exactly the cap", {"runwarden\n" + std::string(CMD_STREAM_MAX_BYTES - 12, 'x') + "\n\n" + rest}, 2},
        {"one byte over the cap",
         {"runwarden\n" + std::string(CMD_STREAM_MAX_BYTES - 11, 'x') + "\n\n" + rest},
         CMD_STREAM_TOO_LONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t writer = fork();
        ASSERT_NE(writer, -1);
        if (writer == 0) {
            close(fds[0]);
            for (const std::string &w : c.writes) {
                for (size_t at = 0; at < w.size();) {
                    ssize_t n = write(fds[1], w.data() + at, w.size() - at);
                    if (n <= 0)
                        _exit(1);
                    at += static_cast<size_t>(n);
                }
                usleep(20000);
            }
            _exit(0);
        }
        close(fds[1]);
        FILE *f = fdopen(fds[0], "rb");
        ASSERT_NE(f, nullptr);
        setvbuf(f, nullptr, _IONBF, 0);
        char **argv = nullptr;
        int rc = monitor_read_cmd(f, &argv, nullptr);
        EXPECT_EQ(rc, c.rc);
        std::string after;
        char chunk[65536];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
            after.append(chunk, static_cast<size_t>(n));
        fclose(f);
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_EQ(status, 0);
        if (rc >= 0) {
            EXPECT_TRUE(after == rest) << "the job would read " << after.size() << " bytes, not " << rest.size();
            for (int i = 0; i < rc; ++i)
                free(argv[i]);
            free(argv);
        }
    }
}

// ---------------------------------------------------------------- command echo

std::string echo_of(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(monitor_write_cmd(static_cast<int>(args.size()), argv.data(), out), 0);
    // open_memstream sets text and size when the stream is flushed or closed, so both are read
    // after fclose.
    fclose(out);
    std::string echo(text, size);
    free(text);
    return echo;
}

TEST(WriteCmd, MasksThePassword)
{
    // A value in its own argument is masked alone. One attached to -p takes its whole argument
    // with it, so -rpsecret loses the r too. With -p as the last argument there is nothing to
    // mask, and in {"-A", "x", "secret"} no -p is present, so the text is printed as it is.
    const struct {
        std::vector<std::string> args;
        const char *echo;
    } cases[] = {
        {{"runwarden", "-p", "secret", "-u", "bob"}, "runwarden\n-p\n*****\n-u\nbob\n\n"},
        {{"runwarden", "-psecret", "-u", "bob"}, "runwarden\n*****\n-u\nbob\n\n"},
        {{"runwarden", "-rpsecret"}, "runwarden\n*****\n\n"},
        {{"runwarden", "-rp", "secret", "-s"}, "runwarden\n-rp\n*****\n-s\n\n"},
        {{"runwarden", "-sap", "secret"}, "runwarden\n-sap\n*****\n\n"},
        {{"runwarden", "-p"}, "runwarden\n-p\n\n"},
        // -t takes the rest as its value, so no password is in these.
        {{"runwarden", "-tp", "/x"}, "runwarden\n-tp\n/x\n\n"},
        {{"runwarden", "-t/tmp/p", "-u", "p"}, "runwarden\n-t/tmp/p\n-u\np\n\n"},
        {{"runwarden", "-A", "x", "secret"}, "runwarden\n-A\nx\nsecret\n\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(echo_of(c.args), c.echo);
}

TEST(WriteCmd, NoArguments)
{
    // The echo has the form of a command stream, one argument a line and an empty line at the end;
    // with no arguments the empty line is all that remains.
    EXPECT_EQ(echo_of({}), "\n");
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    // The count of 3 is ignored when the vector is null.
    EXPECT_EQ(monitor_write_cmd(3, nullptr, out), 0);
    fclose(out);
    EXPECT_EQ(std::string(text, size), "\n");
    free(text);
}

TEST(LogCli, EchoFileBesideTheTrace)
{
    TempDir dir;
    std::string trc = dir.path() + "/job1";
    std::string echo = trc + "_cmd";
    // With no bits masked, the mode found below is the one monitor_log_cli asked for; a strict
    // mask such as 077 could have turned 0666 into 0600.
    mode_t saved = umask(0);
    Parsed parsed({"-t", trc, "-p", "secret", "-d", "job-1"});
    ASSERT_EQ(parsed.rc, 0);
    monitor_log_cli(&parsed.p);
    umask(saved);

    EXPECT_EQ(read_file(echo), "runwarden\n-t\n" + trc + "\n-p\n*****\n-d\njob-1\n\n");
    struct stat st;
    ASSERT_EQ(stat(echo.c_str(), &st), 0);
    // 07777 strips the file type from st_mode and leaves the permission bits: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LogCli, ExistingEchoFileIsEmptied)
{
    TempDir dir;
    std::string trc = dir.path() + "/job2";
    {
        // 5000 bytes are far longer than the new echo, so text left from the old file would show
        // behind it.
        std::ofstream old(trc + "_cmd");
        old << std::string(5000, 'o');
    }
    Parsed parsed({"-t", trc});
    ASSERT_EQ(parsed.rc, 0);
    monitor_log_cli(&parsed.p);
    EXPECT_EQ(read_file(trc + "_cmd"), "runwarden\n-t\n" + trc + "\n\n");
}

TEST(LogCli, NothingWithoutTracePathOrWhenUnopenable)
{
    TempDir dir;
    Parsed none({"-m", dir.path() + "/exit"});
    ASSERT_EQ(none.rc, 0);
    // No -t means no trace path to put _cmd behind, so no file is made.
    monitor_log_cli(&none.p);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    Parsed missing({"-t", dir.path() + "/no/such/dir/trc"});
    ASSERT_EQ(missing.rc, 0);
    // monitor_log_cli gives the test no status to check; the test sees that it comes back and
    // creates neither the file nor the missing directories.
    monitor_log_cli(&missing.p);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
