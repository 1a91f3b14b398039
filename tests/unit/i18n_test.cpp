// Conversion of command texts from UTF-8 to the locale's character set.
// The locales used are C, C.utf8 and an unknown one. Each test sets the
// locale it needs (the converter is then set up by the first text outside
// ASCII); the plain-copy fall-back needs a process in which no converter was
// ever created, so it runs in a fresh copy of this program.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "unit_support.h"
#include "monitor.h"
#include "platform.h"

// A failed conversion keeps its buffer, which the module never frees; that
// allocation is deliberate.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:platform_make_envvar\n";
}

namespace {

namespace fs = std::filesystem;

constexpr char FRESH_CHILD[] = "--fresh-fallback";
// Four letters in five bytes, the last one taking two. The tables count on this: a length of 4
// cuts that letter in half, and an output of 5 bytes has no room left for the terminator.
const std::string CAFE = "caf\xc3\xa9";

using unit::read_file;

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Converted {
    int rc;
    std::string output;  // up to the terminator when rc is 0
    bool guard_intact;
};

// Converts into a buffer of exactly output_len bytes followed by guard bytes.
Converted convert(const std::string &input, int input_len, int output_len)
{
    constexpr int GUARD = 16;
    std::vector<char> in(input.begin(), input.end());
    // The terminator lets a case pass an input length of -1, which takes the text up to its end.
    in.push_back('\0');
    // The guard bytes lie directly behind the output_len bytes the converter may use, so a
    // terminator written one place too far changes a '\x7e'. They also give a case with output_len
    // 0 a real address to pass.
    std::vector<char> out(static_cast<size_t>(output_len + GUARD), '\x7e');
    Converted c;
    c.rc = i18n_utf8_to_local(in.data(), input_len, out.data(), output_len);
    c.guard_intact = true;
    for (int i = output_len; i < output_len + GUARD; ++i)
        c.guard_intact = c.guard_intact && out[static_cast<size_t>(i)] == '\x7e';
    // After a failure output stays empty, as the buffer may hold half a result. strnlen stops at
    // output_len, so a missing terminator does not draw guard bytes into the text.
    if (c.rc == 0)
        c.output.assign(out.data(), strnlen(out.data(), static_cast<size_t>(output_len)));
    return c;
}

Converted convert(const std::string &input)
{
    int n = static_cast<int>(input.size());
    return convert(input, n, 3 * n + 1);
}

class I18n : public ::testing::Test {
protected:
    // Keeps LC_ALL as found, with had_lc_all_ telling an unset variable from an empty one, since
    // TearDown has to unset the first and set the second.
    void SetUp() override
    {
        char pattern[] = "/tmp/rw_i18n_test_XXXXXX";
        char *made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        trace_ = dir_ + "/trace";
        const char *lc_all = getenv("LC_ALL");
        had_lc_all_ = lc_all != nullptr;
        if (had_lc_all_)
            saved_lc_all_ = lc_all;
    }
    void TearDown() override
    {
        if (had_lc_all_)
            setenv("LC_ALL", saved_lc_all_.c_str(), 1);
        else
            unsetenv("LC_ALL");
        // The conversions change the locale of the whole process, so it goes back to C for the
        // next test. The trace is closed before its directory is removed.
        setlocale(LC_ALL, "C");
        monitor_trc_fini();
        fs::remove_all(dir_);
    }
    // Sets the locale for the next set-up, then opens a fresh trace.
    void use_locale(const char *name)
    {
        setenv("LC_ALL", name, 1);
        // This returns 0 even for a locale that does not exist, as fresh_fallback shows; it makes
        // the next text outside ASCII run the set-up again with the new LC_ALL. The trace opens
        // afterwards and holds the lines of the coming conversions.
        ASSERT_EQ(platform_i18n_init(nullptr), 0) << name;
        monitor_trc_init(trace_.c_str(), nullptr, 1);
    }
    std::string trace() const { return read_file(trace_); }

    std::string dir_;
    std::string trace_;
    bool had_lc_all_ = false;
    std::string saved_lc_all_;
};

struct ConversionCase {
    const char *name;
    std::string input;
    int input_len;   // -2: the input's size
    int output_len;  // -2: three times the input length plus one
    int rc;
    std::string output;
};

void run_cases(const std::vector<ConversionCase> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int n = c.input_len == -2 ? static_cast<int>(c.input.size()) : c.input_len;
        int size = c.output_len == -2 ? 3 * static_cast<int>(c.input.size()) + 1 : c.output_len;
        Converted r = convert(c.input, n, size);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_TRUE(r.guard_intact) << "wrote past the output";
        if (c.rc == 0) {
            EXPECT_EQ(r.output, c.output);
        }
    }
}

TEST_F(I18n, AsciiLocale)
{
    use_locale("C");
    run_cases({
        {"ascii", "hello /tmp/x", -2, -2, 0, "hello /tmp/x"},
        {"empty", "", -2, -2, 0, ""},
        {"whole string", "whole string", -1, 40, 0, "whole string"},
        {"prefix only", "abcdef", 3, 10, 0, "abc"},
        {"exact room", "abc", 3, 4, 0, "abc"},
        {"no room for the terminator", "abc", 3, 3, -1, ""},
        {"output far too small", "abcdef", 6, 2, -1, ""},
        {"no output", "abc", 3, 0, -1, ""},
        {"letter outside the character set: the bytes given", CAFE, -2, -2, 0, CAFE},
        {"the bytes given must fit", CAFE, -2, 5, -1, ""},
        {"not UTF-8", "a\xff", -2, -2, -1, ""},
    });
    std::string text = trace();
    EXPECT_NE(text.find("src/unix/i18n.cpp:"), std::string::npos);
    EXPECT_NE(text.find(", : i18n: translating hello /tmp/x\n"), std::string::npos);
    EXPECT_NE(text.find(", : i18n: after translation 0 bytes remaining\n"), std::string::npos);
    // CAFE stops before its last letter, whose two bytes are the ones remaining.
    EXPECT_NE(text.find(", : i18n: after translation 2 bytes remaining\n"), std::string::npos);
    // Both CAFE cases get this line, the one that fits and the one that does not. Of the table's
    // five failures four leave the line checked next, so a result of -1 does not always come with
    // it.
    EXPECT_EQ(count_of(text, ", : i18n: the locale's character set cannot hold the text, passing it as given\n"), 2);
    EXPECT_EQ(count_of(text, ", : i18n: failed to convert string\n"), 4);
}

TEST_F(I18n, Utf8Locale)
{
    use_locale("C.utf8");
    const std::string mixed = CAFE + " \xe2\x82\xac \xf0\x9f\x98\x80 /tmp/\xc3\xbc";
    run_cases({
        {"passes through", mixed, -2, -2, 0, mixed},
        {"whole string", mixed, -1, 100, 0, mixed},
        {"empty", "", -2, -2, 0, ""},
        {"truncated at the end", "ab\xc3", -2, -2, -1, ""},
        {"truncated three-byte sequence", "\xe2\x82", -2, -2, -1, ""},
        {"invalid byte",
         "a\xff"
         "b",
         -2, -2, -1, ""},
        {"overlong form", "\xc0\xaf", -2, -2, -1, ""},
        {"cut inside a letter by the length", CAFE, 4, 20, -1, ""},
        {"no room for a two-byte letter", "\xc3\xa9", 2, 2, -1, ""},
    });
    EXPECT_EQ(count_of(trace(), "i18n: failed to convert string"), 5);
}

// Plain ASCII needs no locale: the set-up runs with the first other text.
TEST_F(I18n, SetUpWaitsForATextOutsideAscii)
{
    use_locale("C.utf8");
    EXPECT_EQ(convert("PATH=/usr/bin").rc, 0);
    EXPECT_EQ(trace().find("i18n: current locale is"), std::string::npos);
    EXPECT_EQ(convert(CAFE).output, CAFE);
    EXPECT_EQ(count_of(trace(), ", : i18n: current locale is now 'UTF-8'\n"), 1);
    EXPECT_EQ(convert(CAFE).output, CAFE);
    EXPECT_EQ(count_of(trace(), "i18n: current locale is now"), 1) << "set up once";
}

TEST_F(I18n, InputNeedNotBeTerminatedWhenItsLengthIsGiven)
{
    use_locale("C");
    // A block of exactly three bytes, so an address checker reports a converter that looks for a
    // terminator at the fourth.
    char *input = static_cast<char *>(malloc(3));
    ASSERT_NE(input, nullptr);
    memcpy(input, "abc", 3);
    char output[10];
    EXPECT_EQ(i18n_utf8_to_local(input, 3, output, sizeof output), 0);
    EXPECT_STREQ(output, "abc");
    free(input);
}

TEST_F(I18n, SetUpTracesAndKeepsTheConverterWhenTheLocaleIsRefused)
{
    setenv("LC_ALL", "C.utf8", 1);
    monitor_trc_init(trace_.c_str(), nullptr, 1);
    // Calling i18n_init directly runs the set-up at once, without waiting for a text.
    ASSERT_EQ(i18n_init(nullptr, nullptr), 0);
    std::string text = trace();
    EXPECT_NE(text.find(", : i18n: current locale is now 'UTF-8'\n"), std::string::npos);
    EXPECT_NE(text.find(", : i18n: successfully created iconv for codeset UTF-8\n"), std::string::npos);

    setenv("LC_ALL", "xx_XX.bogus", 1);
    EXPECT_EQ(i18n_init(nullptr, nullptr), -1);
    EXPECT_NE(trace().find(", : i18n: failed to setlocale, errno is "), std::string::npos);
    // CAFE is used because plain ASCII would convert even with no converter at all.
    Converted kept = convert(CAFE);
    EXPECT_EQ(kept.rc, 0) << "the earlier converter stays";
    EXPECT_EQ(kept.output, CAFE);
}

TEST_F(I18n, EnvironmentEntries)
{
    const struct {
        const char *locale;
        std::string entry;
        bool converted;
    } cases[] = {
        {"C.utf8", "NAME=" + CAFE, true},  {"C.utf8", "", true},        {"C.utf8", "BAD=\xff", false},
        {"C", "PATH=/usr/bin:/bin", true}, {"C", "NAME=" + CAFE, true}, {"C", "BAD=\xff", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.entry);
        use_locale(c.locale);
        std::string entry = c.entry;
        char *made = platform_make_envvar(entry.data());
        if (!c.converted) {
            EXPECT_EQ(made, nullptr);
            continue;
        }
        ASSERT_NE(made, nullptr);
        EXPECT_NE(made, entry.data()) << "a new string";
        EXPECT_EQ(std::string(made), c.entry);
        free(made);
    }
}

// Runs in a fresh process whose locale cannot be set: the first text outside
// ASCII tries the set-up, every later one retries it; each falls back and
// copies its input. Exit status 0 when every conversion behaved.
int fresh_fallback(const char *trace)
{
    // The exit codes 10, 11 and 12 name the step that failed: initialising, converting a text, or
    // making an environment entry. The parent test sees the code in its check of the exit status.
    if (platform_i18n_init(nullptr) != 0)
        return 10;
    monitor_trc_init(trace, nullptr, 1);
    for (int round = 0; round < 2; ++round) {
        std::string input = CAFE;
        char output[32];
        // Filling with 'z' makes the comparison fail unless the copy writes its own terminator.
        memset(output, 'z', sizeof output);
        if (i18n_utf8_to_local(input.data(), -1, output, sizeof output) != 0 || input != output)
            return 11;
    }
    std::string entry = "X=" + CAFE;
    char *made = platform_make_envvar(entry.data());
    if (made == nullptr || entry != made)
        return 12;
    free(made);
    return 0;
}

TEST_F(I18n, PlainCopyWhenTheLocaleCannotBeSet)
{
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        char *const argv[] = {const_cast<char *>("i18n_test"), const_cast<char *>(FRESH_CHILD),
                              const_cast<char *>(trace_.c_str()), nullptr};
        char *const envp[] = {const_cast<char *>("LC_ALL=xx_XX.bogus"), nullptr};
        // A bare fork would inherit any converter made by an earlier test, so the child starts the
        // same program anew, with LC_ALL as its whole environment. Code 127 is reached when execve
        // fails; _exit then keeps the copy from running the parent's exit handlers.
        execve("/proc/self/exe", argv, envp);
        _exit(127);
    }
    int status = 0;
    pid_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polling with WNOHANG bounds the wait to about 30 seconds. After a kill the second waitpid
    // collects the child, so no zombie is left.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the fresh process did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string text = trace();
    // fresh_fallback sends three texts outside ASCII: two rounds and one entry. The first makes
    // one attempt, the other two announce a retry and try again, so there are 2 retries, 3 refused
    // locales and 3 plain copies.
    EXPECT_EQ(count_of(text, ", : i18n: iconv failed to initialize, retrying ...\n"), 2);
    EXPECT_EQ(count_of(text, ", : i18n: failed to setlocale, errno is "), 3);
    EXPECT_EQ(count_of(text, ", : i18n: iconv failed to initialize again, reverting to simple copy\n"), 3);
}

}  // namespace

int main(int argc, char **argv)
{
    // This comes before InitGoogleTest so that the child runs no tests and the mark is not taken
    // for a test option.
    if (argc == 3 && strcmp(argv[1], FRESH_CHILD) == 0)
        return fresh_fallback(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
