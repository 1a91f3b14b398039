// runwarden-agent: runs one job under runwarden the way a scheduling agent
// does, shows its output live, and exits like the job; reads exit property
// files; pings and cancels running monitors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "agent.h"

namespace {

using namespace runwarden::agent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char *program = "runwarden-agent";

// Exit statuses of the agent itself.
constexpr int status_usage = 2;              // bad option, unreadable input file
constexpr int status_control_failed = 1;     // ping/cancel refused or unreachable
constexpr int status_timeout = 124;          // cancelled on --timeout
constexpr int status_monitor_failure = 125;  // no job outcome to pass on
constexpr int status_cancelled_elsewhere = 128 + SIGKILL;

// How long the agent waits for things that normally take milliseconds.
constexpr seconds notification_limit(60);   // monitor start to notification
constexpr seconds cancel_limit(5);          // cancel request to cancel sent
constexpr seconds end_after_cancel_limit(20);
constexpr seconds drain_limit(5);           // live output after the monitor ended
constexpr seconds keep_alive_interval(5);
constexpr milliseconds control_timeout(5000);

// Reads an exit property file: larger files are no report.
constexpr std::size_t max_report_size = 64 * 1024;

const char usage_text[] =
    "usage: runwarden-agent run [OPTION...] -- EXECUTABLE [ARGUMENT...]\n"
    "       runwarden-agent report EXITFILE [--json]\n"
    "       runwarden-agent ping|cancel --port PORT [--address ADDR] [--id-file FILE]\n"
    "       runwarden-agent ping|cancel --run-dir DIR\n"
    "       runwarden-agent --help | --version\n"
    "\n"
    "run: starts runwarden with the job, shows the job's output live, cancels it\n"
    "on Ctrl-C, SIGTERM or the timeout, prints a summary of the report on\n"
    "standard error and exits like the job.\n"
    "  --user USER, --group GROUP   the job's identity (default: your own)\n"
    "  --allow-root                 allow the job to run as the superuser\n"
    "  --cwd DIR                    the job's working directory\n"
    "  --env NAME=VALUE             an environment entry for the job (repeatable)\n"
    "  --stdin FILE                 the job's standard input (default /dev/null)\n"
    "  --stdout FILE, --stderr FILE also write the job's output, error into FILE,\n"
    "                               opened with the job user's rights (repeatable)\n"
    "  --output FILE, --error FILE  the same, opened with the monitor's own rights\n"
    "  --port-range MIN-MAX         ports for the control socket\n"
    "  --timeout DURATION           cancel the job after DURATION (90, 90s, 500ms, 2m, 1h)\n"
    "  --run-dir DIR                keep exit file, trace and job id in DIR\n"
    "                               (default: a new directory under $TMPDIR or /tmp)\n"
    "  --monitor PATH, --launcher PATH  the programs to use (default: beside this one)\n"
    "  --trace-debug                detailed trace\n"
    "  --json                       print the report as one JSON object on standard output\n"
    "  --quiet                      do not show the job's output live\n"
    "\n"
    "report: prints an exit property file the way run does and exits the same way.\n"
    "ping, cancel: talk to a running monitor; the job identifier comes from\n"
    "--id-file FILE or the first line of standard input. --run-dir DIR takes\n"
    "port, address and identifier from a run directory.\n"
    "\n"
    "exit status of run and report:\n"
    "  N        the job exited with code N\n"
    "  128+S    the job was ended by signal S\n"
    "  124      the job was cancelled on --timeout\n"
    "  130/143/129  the job was cancelled on SIGINT/SIGTERM/SIGHUP\n"
    "  137      the job was cancelled by someone else (always so for report)\n"
    "  125      no job outcome: monitor failure, no report, monitor died\n"
    "  2        bad option, or the exit file cannot be read\n"
    "ping and cancel exit with 0 on success, 1 when the monitor refused or\n"
    "could not be reached, 2 on bad options.\n";

// A bad option or operand: one line, exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the run that leaves no job outcome: one line, exit status 125.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errno_text(int error) { return std::strerror(error); }

// ---------------------------------------------------------------- arguments

// Walks the arguments of a subcommand: --name VALUE and --name=VALUE.
class Arguments {
public:
    Arguments(int argc, char **argv, int first) : args_(argv + std::min(first, argc), argv + argc) {}

    bool done() const { return index_ >= args_.size(); }
    const std::string &peek() const { return args_[index_]; }
    std::string next() { return args_[index_++]; }
    std::vector<std::string> rest()
    {
        std::vector<std::string> r(args_.begin() + static_cast<long>(index_), args_.end());
        index_ = args_.size();
        return r;
    }

    // True when the current argument is the option `name` (with or without
    // an attached value); it is then consumed.
    bool option(const char *name)
    {
        const std::string &a = args_[index_];
        std::size_t n = std::strlen(name);
        if (a.compare(0, n, name) != 0 || (a.size() > n && a[n] != '='))
            return false;
        current_ = name;
        attached_.reset();
        if (a.size() > n)
            attached_ = a.substr(n + 1);
        ++index_;
        return true;
    }
    bool flag(const char *name)
    {
        if (!option(name))
            return false;
        if (attached_)
            throw UsageError(std::string("option ") + name + " takes no value");
        return true;
    }
    std::string value()
    {
        if (attached_)
            return *attached_;
        if (done())
            throw UsageError("option " + current_ + " needs a value");
        return next();
    }
    // A value that travels on a line of the monitor's command stream.
    std::string line_value()
    {
        std::string v = value();
        if (v.empty() || v.find('\n') != std::string::npos)
            throw UsageError("option " + current_ + (v.empty() ? " needs a non-empty value" : ": value holds a newline"));
        return v;
    }
    const std::string &current() const { return current_; }

private:
    std::vector<std::string> args_;
    std::size_t index_ = 0;
    std::string current_;
    std::optional<std::string> attached_;
};

[[noreturn]] void unknown_option(const std::string &arg)
{
    throw UsageError("unknown option " + arg);
}

// "90", "90s", "500ms", "2m", "1h": a positive whole number of a unit.
milliseconds parse_duration(const std::string &option, const std::string &text)
{
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    std::string unit = text.substr(digits);
    long long factor = unit.empty() || unit == "s" ? 1000 : unit == "ms" ? 1 : unit == "m" ? 60000
                       : unit == "h"                ? 3600000
                                                    : 0;
    bool ok = digits > 0 && digits <= 12 && factor > 0;
    long long count = ok ? std::stoll(text.substr(0, digits)) : 0;
    // Up to a year; longer is surely a mistake.
    if (!ok || count <= 0 || count * factor > 366LL * 24 * 3600 * 1000)
        throw UsageError(option + ": bad duration '" + text +
                         "' (want a positive whole number with ms, s, m or h, e.g. 90s)");
    return milliseconds(count * factor);
}

bool parse_port(const std::string &text, int low, int *port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::atoi(text.c_str());
    return *port >= low && *port <= 65535;
}

std::pair<int, int> parse_port_range(const std::string &option, const std::string &text)
{
    std::size_t dash = text.find('-');
    int low = 0, high = 0;
    if (dash == std::string::npos || !parse_port(text.substr(0, dash), 0, &low) ||
        !parse_port(text.substr(dash + 1), 0, &high) || low > high)
        throw UsageError(option + ": bad port range '" + text + "' (want MIN-MAX, 0 <= MIN <= MAX <= 65535)");
    return {low, high};
}

// ---------------------------------------------------------------- paths and files

std::string current_directory()
{
    std::vector<char> buffer(PATH_MAX);
    if (!::getcwd(buffer.data(), buffer.size()))
        throw RunError("cannot determine the current directory: " + errno_text(errno));
    return buffer.data();
}

// The monitor changes to the job's working directory before it opens
// anything, so every path it receives must be absolute.
std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string base = current_directory();
    return base == "/" ? "/" + path : base + "/" + path;
}

std::string own_directory()
{
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (n <= 0)
        return "";
    std::string self(buffer.data(), static_cast<std::size_t>(n));
    std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "" : self.substr(0, slash == 0 ? 1 : slash);
}

// A program the agent starts: an executable regular file.
std::string program_path(const std::string &given, const std::string &origin)
{
    std::string path = absolute(given);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw UsageError(origin + ": " + path + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        throw UsageError(origin + ": " + path + ": not an executable file");
    return path;
}

// Made anew, so that a file left there (another mode, another owner, a
// link) gives nothing of its own to the new one.
bool write_private_file(const std::string &path, const std::string &content)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

// Reads a small regular file without blocking on FIFOs or devices. Empty
// with `*error` set when it cannot.
std::optional<std::string> read_small_file(const std::string &path, std::size_t limit, std::string *error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno_text(errno);
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno_text(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<std::size_t>(n));
        if (content.size() > limit) {
            *error = "larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes) {
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        got = 0;
        while (fd >= 0 && got < bytes) {
            ssize_t n = ::read(fd, raw.data() + got, bytes - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
        if (got < bytes)
            throw RunError("cannot get random bytes for the job identifier");
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// ---------------------------------------------------------------- judging a report

enum class Cause { none, timeout, interrupt, terminate, hangup };

const char *cause_name(Cause c)
{
    switch (c) {
    case Cause::timeout: return "timeout";
    case Cause::interrupt: return "SIGINT";
    case Cause::terminate: return "SIGTERM";
    case Cause::hangup: return "SIGHUP";
    case Cause::none: break;
    }
    return nullptr;
}

int cause_status(Cause c)
{
    switch (c) {
    case Cause::timeout: return status_timeout;
    case Cause::interrupt: return 128 + SIGINT;
    case Cause::terminate: return 128 + SIGTERM;
    case Cause::hangup: return 128 + SIGHUP;
    case Cause::none: break;
    }
    return status_cancelled_elsewhere;
}

// What a report means for the caller.
struct Verdict {
    std::string outcome;   // exited signaled canceled unknown monitor-error no-report invalid-report
    int status = status_monitor_failure;
    std::string headline;
    std::vector<std::string> details;
    std::optional<int> exit_code, signal;
};

std::string signal_text(int number)
{
    const char *name = number > 0 && number < NSIG ? ::strsignal(number) : nullptr;
    return "signal " + std::to_string(number) + (name ? std::string(" (") + name + ")" : std::string());
}

Verdict judge(const ExitReport &report, Cause cause, const std::string &timeout_text)
{
    Verdict v;
    auto statistics = [&] {
        std::string line;
        auto add = [&line](const char *label, const std::optional<std::string> &value, const char *unit) {
            if (!value)
                return;
            line += (line.empty() ? "" : ", ") + std::string(label) + " " + *value + unit;
        };
        add("elapsed", report.get("JOB_ELAPSED_TIME"), " s");
        add("cpu", report.get("JOB_CPU_USAGE"), " ms");
        add("peak memory", report.get("JOB_MEM_USAGE"), " KiB");
        if (!line.empty())
            v.details.push_back(line);
    };
    std::optional<std::string> run = report.get("JOB_RUN");
    std::optional<std::string> status = report.status();
    if (!report.readable || report.size == 0 || report.reservation_only) {
        v.outcome = "no-report";
        v.headline = "the monitor ended without a report";
    } else if (run == std::optional<std::string>("true") && status == std::optional<std::string>("ok")) {
        std::optional<std::string> abend = report.get("JOB_ABEND");
        std::optional<int> code = report.exit_code(), sig = report.signal();
        if (abend == std::optional<std::string>("false") && code && *code >= 0 && *code <= 255) {
            v.outcome = "exited";
            v.status = *code;
            v.exit_code = code;
            v.headline = "job exited with code " + std::to_string(*code);
        } else if (abend == std::optional<std::string>("true") && sig && *sig > 0 && *sig < 128) {
            v.outcome = "signaled";
            v.status = 128 + *sig;
            v.signal = sig;
            v.headline = "job was ended by " + signal_text(*sig);
        } else {
            v.outcome = "invalid-report";
            v.headline = "the report is incomplete (JOB_STATUS=ok without a valid exit code or signal)";
        }
        statistics();
    } else if (run == std::optional<std::string>("true") && status == std::optional<std::string>("canceled")) {
        v.outcome = "canceled";
        v.status = cause_status(cause);
        switch (cause) {
        case Cause::timeout: v.headline = "job cancelled: the " + timeout_text + " timeout expired"; break;
        case Cause::none: v.headline = "job was cancelled"; break;
        default: v.headline = std::string("job cancelled on ") + cause_name(cause); break;
        }
        statistics();
    } else if (run == std::optional<std::string>("true") && status == std::optional<std::string>("unknown")) {
        v.outcome = "unknown";
        v.headline = "the job ran, but the monitor could not collect its exit status";
    } else if (run == std::optional<std::string>("false")) {
        v.outcome = "monitor-error";
        std::optional<std::string> name = report.mon_error_name();
        std::optional<int> code = report.mon_error();
        v.headline = "monitor failure " + name.value_or("(unnamed)") +
                     (code ? " (error " + std::to_string(*code) + ")" : std::string());
        std::optional<int> reason = report.reason();
        std::optional<std::string> reason_text = report.reason_description();
        if (reason || reason_text)
            v.details.push_back("reason: " + reason_text.value_or("(no text)") +
                                (reason ? " (errno " + std::to_string(*reason) + ")" : std::string()));
        if (name == std::optional<std::string>("ZOR_MON_ROOT_NOT_ALLOWED"))
            v.details.push_back("the job would run as the superuser; --allow-root permits that");
    } else {
        v.outcome = "invalid-report";
        v.headline = "the exit file holds no valid report";
    }
    if (v.outcome != "exited")
        v.headline += " (exit status " + std::to_string(v.status) + ")";
    return v;
}

// ---------------------------------------------------------------- JSON

// Strings in UTF-8; invalid bytes become U+FFFD so the object stays valid.
std::string json_string(const std::string &text)
{
    std::string out = "\"";
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data());
    std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            bool ok = len > 0 && i + len <= n;
            for (std::size_t k = 1; ok && k < len; ++k)
                ok = (s[i + k] & 0xc0) == 0x80;
            if (ok && len == 3 && ((c == 0xe0 && s[i + 1] < 0xa0) || (c == 0xed && s[i + 1] >= 0xa0)))
                ok = false;
            if (ok && len == 4 && ((c == 0xf0 && s[i + 1] < 0x90) || (c == 0xf4 && s[i + 1] >= 0x90)))
                ok = false;
            if (ok) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\\ufffd";
                ++i;
            }
        }
    }
    return out + "\"";
}

std::string json_number(const std::optional<long long> &value)
{
    return value ? std::to_string(*value) : "null";
}

std::string json_text(const std::optional<std::string> &value)
{
    return value ? json_string(*value) : "null";
}

struct Context {
    std::string exit_file;
    std::optional<std::string> run_dir;
    Cause cause = Cause::none;
    std::optional<std::string> agent_error;   // the agent had to step in
};

void print_json(const Verdict &v, const ExitReport &report, const Context &context)
{
    std::optional<long long> none;
    std::string out = "{";
    auto field = [&out](const char *key, const std::string &value) {
        if (out.size() > 1)
            out += ",";
        out += json_string(key) + ":" + value;
    };
    field("outcome", json_string(v.outcome));
    field("exit_status", std::to_string(v.status));
    field("message", json_string(v.headline));
    std::optional<std::string> run = report.get("JOB_RUN");
    field("job_run", run == std::optional<std::string>("true")    ? "true"
                     : run == std::optional<std::string>("false") ? "false"
                                                                  : "null");
    field("exit_code", json_number(v.exit_code ? std::optional<long long>(*v.exit_code) : none));
    field("signal", json_number(v.signal ? std::optional<long long>(*v.signal) : none));
    field("elapsed_time_s", json_number(report.number("JOB_ELAPSED_TIME")));
    field("cpu_time_ms", json_number(report.number("JOB_CPU_USAGE")));
    field("max_rss_kib", json_number(report.number("JOB_MEM_USAGE")));
    if (v.outcome == "monitor-error") {
        std::optional<int> code = report.mon_error(), reason = report.reason();
        field("error", "{\"code\":" + json_number(code ? std::optional<long long>(*code) : none) +
                           ",\"name\":" + json_text(report.mon_error_name()) +
                           ",\"reason\":" + json_number(reason ? std::optional<long long>(*reason) : none) +
                           ",\"reason_text\":" + json_text(report.reason_description()) + "}");
    } else {
        field("error", "null");
    }
    field("canceled_by", v.outcome == "canceled" && cause_name(context.cause) ? json_string(cause_name(context.cause))
                                                                             : "null");
    field("agent_error", json_text(context.agent_error));
    field("exit_file", json_string(context.exit_file));
    field("run_dir", json_text(context.run_dir));
    std::string entries = "{";
    for (const auto &[key, value] : report.entries)
        entries += (entries.size() > 1 ? "," : "") + json_string(key) + ":" + json_string(value);
    field("report", entries + "}");
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void print_human(const Verdict &v, const Context &context)
{
    if (context.agent_error)
        std::fprintf(stderr, "%s: %s\n", program, context.agent_error->c_str());
    std::fprintf(stderr, "%s: %s\n", program, v.headline.c_str());
    for (const std::string &line : v.details)
        std::fprintf(stderr, "  %s\n", line.c_str());
    if (context.run_dir)
        std::fprintf(stderr, "  run directory: %s (exit, trace)\n", context.run_dir->c_str());
    else
        std::fprintf(stderr, "  exit file: %s\n", context.exit_file.c_str());
}

// ---------------------------------------------------------------- report

int command_report(Arguments &args)
{
    std::optional<std::string> file;
    bool json = false;
    while (!args.done()) {
        if (args.flag("--json"))
            json = true;
        else if (args.peek() == "--")
            args.next();
        else if (args.peek().size() > 1 && args.peek()[0] == '-')
            unknown_option(args.peek());
        else if (file)
            throw UsageError("report: more than one exit file given");
        else
            file = args.next();
    }
    if (!file)
        throw UsageError("report: no exit file given");
    std::string error;
    std::optional<std::string> content = read_small_file(*file, max_report_size, &error);
    if (!content) {
        std::fprintf(stderr, "%s: cannot read exit file %s: %s\n", program, file->c_str(), error.c_str());
        return status_usage;
    }
    ExitReport report = parse_exit_report(*content);
    Context context;
    context.exit_file = *file;
    Verdict v = judge(report, Cause::none, "");
    if (json)
        print_json(v, report, context);
    else
        print_human(v, context);
    return v.status;
}

// ---------------------------------------------------------------- ping and cancel

bool loopback_address(const std::string &text)
{
    in_addr a4;
    in6_addr a6;
    if (::inet_pton(AF_INET, text.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// The first line of standard input, bounded in time and size.
std::string read_id_from_stdin()
{
    std::string line;
    auto deadline = Clock::now() + seconds(60);
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            throw UsageError("no job identifier on standard input within 60 s");
        pollfd p{0, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        char c;
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line += c;
        if (line.size() > 4096)
            throw UsageError("the job identifier on standard input is longer than 4096 bytes");
    }
    return line;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

int command_control(Arguments &args, bool cancel)
{
    const char *name = cancel ? "cancel" : "ping";
    std::optional<int> port;
    std::string address = "127.0.0.1";
    std::optional<std::string> id_file, run_dir;
    while (!args.done()) {
        if (args.option("--port")) {
            int p = 0;
            std::string text = args.value();
            if (!parse_port(text, 1, &p))
                throw UsageError("--port: bad port '" + text + "' (want 1 to 65535)");
            port = p;
        } else if (args.option("--address")) {
            address = args.value();
            if (!loopback_address(address))
                throw UsageError("--address: '" + address + "' is not a numeric loopback address");
        } else if (args.option("--id-file")) {
            id_file = args.value();
        } else if (args.option("--run-dir")) {
            run_dir = args.value();
        } else if (args.peek().size() > 1 && args.peek()[0] == '-') {
            unknown_option(args.peek());
        } else {
            throw UsageError(std::string(name) + ": unexpected argument '" + args.peek() + "'");
        }
    }
    std::string error;
    if (run_dir) {
        if (port || id_file)
            throw UsageError("--run-dir: cannot be combined with --port or --id-file");
        std::optional<std::string> control = read_small_file(*run_dir + "/control", 4096, &error);
        if (!control)
            throw UsageError("--run-dir: cannot read " + *run_dir + "/control: " + error);
        std::size_t nl = control->find('\n');
        int p = 0;
        if (nl == std::string::npos || !parse_port(control->substr(0, nl), 1, &p) ||
            !loopback_address(first_line(control->substr(nl + 1))))
            throw UsageError("--run-dir: " + *run_dir + "/control holds no port and address");
        port = p;
        address = first_line(control->substr(nl + 1));
        id_file = *run_dir + "/job-id";
    }
    if (!port)
        throw UsageError(std::string(name) + ": option --port is required");
    std::string id;
    if (id_file) {
        std::optional<std::string> content = read_small_file(*id_file, 4096, &error);
        if (!content)
            throw UsageError("--id-file: cannot read " + *id_file + ": " + error);
        id = first_line(*content);
    } else {
        id = read_id_from_stdin();
    }
    if (id.empty())
        throw UsageError(std::string(name) + ": empty job identifier");

    std::string where = address + " port " + std::to_string(*port);
    std::optional<ControlConnection> c = ControlConnection::connect(address, *port, control_timeout);
    if (!c) {
        std::fprintf(stderr, "%s: cannot connect to the monitor at %s\n", program, where.c_str());
        return status_control_failed;
    }
    if (!c->ping(id, control_timeout)) {
        std::fprintf(stderr, "%s: the monitor at %s refused the ping (wrong job identifier?)\n", program,
                     where.c_str());
        return status_control_failed;
    }
    if (!cancel) {
        std::printf("monitor at %s answered the ping\n", where.c_str());
        return 0;
    }
    if (!c->cancel()) {
        std::fprintf(stderr, "%s: the monitor at %s closed the connection before the cancel\n", program,
                     where.c_str());
        return status_control_failed;
    }
    // The monitor keeps the connection until it ends, which a cancel brings
    // about within seconds.
    if (c->wait_closed(seconds(10)))
        std::printf("job cancelled; the monitor at %s has ended\n", where.c_str());
    else
        std::printf("cancel sent; the monitor at %s is still delivering output\n", where.c_str());
    return 0;
}

// ---------------------------------------------------------------- live output

// A loopback socket that the monitor connects to as one more destination of
// a job stream; what arrives goes to one of the agent's own descriptors.
struct Sink {
    int listen_fd = -1;
    int conn_fd = -1;
    int out_fd = -1;
    int port = 0;
    std::string pending;       // received, not yet written
    bool eof = false;
    bool output_broken = false;   // our own stdout/stderr went away

    static constexpr std::size_t high_water = 1 << 20;

    bool owns_out_fd = false;     // out_fd is our own opening of `target`

    void open(int target)
    {
        out_fd = open_nonblocking(target);
        owns_out_fd = out_fd != target;
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listen_fd < 0)
            throw RunError("cannot create a socket for the live output: " + errno_text(errno));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_fd, 4) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw RunError("cannot listen on 127.0.0.1 for the live output: " + errno_text(errno));
        port = ntohs(a.sin_port);
    }
    void close_all()
    {
        for (int *fd : {&listen_fd, &conn_fd})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        if (owns_out_fd) {
            ::close(out_fd);
            owns_out_fd = false;
        }
        out_fd = -1;
    }

    // A terminal or a pipe reports writable with any room at all, and a
    // blocking write then waits until all of it fits, with the timeout,
    // keep-alives and the drain limit stalled. A new opening of the same
    // terminal or pipe has file status flags of its own, so it can be made
    // non-blocking without touching the descriptor others share with us.
    // A regular file does not block; for it, or when reopening fails (a
    // socket), the descriptor itself is used.
    static int open_nonblocking(int target)
    {
        struct stat st;
        if (::fstat(target, &st) != 0 || S_ISREG(st.st_mode))
            return target;
        std::string path = "/proc/self/fd/" + std::to_string(target);
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        return fd >= 0 ? fd : target;
    }
    ~Sink() { close_all(); }

    // The monitor's connection: the first one to arrive.
    void accept_one()
    {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        conn_fd = fd;
        ::close(listen_fd);
        listen_fd = -1;
    }
    void receive()
    {
        char chunk[65536];
        for (int round = 0; round < 4 && pending.size() < high_water; ++round) {
            ssize_t n = ::recv(conn_fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                if (!output_broken)
                    pending.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            eof = true;
            ::close(conn_fd);
            conn_fd = -1;
            return;
        }
    }
    // Called when out_fd is writable. On our own non-blocking opening a
    // write takes what fits and EAGAIN leaves the rest pending for the next
    // POLLOUT. On the shared descriptor (a regular file, or a reopening
    // that failed) the writes are PIPE_BUF bytes at most, and they stop as
    // soon as poll no longer reports room.
    void flush()
    {
        std::size_t chunk = owns_out_fd ? std::size_t(65536) : std::size_t(PIPE_BUF);
        while (!pending.empty()) {
            ssize_t n = ::write(out_fd, pending.data(), std::min(pending.size(), chunk));
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                if (owns_out_fd)
                    continue;
                pollfd p{out_fd, POLLOUT, 0};
                if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)))
                    return;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // Nobody reads our output any more: keep the run going, drop the copy.
            output_broken = true;
            pending.clear();
        }
    }
    bool wants_read() const { return conn_fd >= 0 && pending.size() < high_water; }
    bool done() const { return listen_fd < 0 && conn_fd < 0 && pending.empty(); }
};

// ---------------------------------------------------------------- signals

int signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int number)
{
    int saved = errno;
    char byte = static_cast<char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void install_signal_handlers()
{
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw RunError("cannot create a pipe: " + errno_text(errno));
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A signal the agent was started with ignored (nohup, a shell's
    // background job) stays ignored: whoever started it asked for that.
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(number, &sa, nullptr);
    }
    ::sigaction(SIGCHLD, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// In the monitor's process before exec: a session of its own, so that the
// terminal's Ctrl-C reaches only the agent, which turns it into a cancel.
void detach_monitor(void *) { ::setsid(); }

// ---------------------------------------------------------------- run

struct RunOptions {
    std::optional<std::string> user, group, cwd, stdin_file, run_dir, monitor, launcher;
    std::vector<std::string> env, stdout_files, stderr_files, output_files, error_files;
    std::optional<std::pair<int, int>> ports;
    std::optional<milliseconds> timeout;
    std::string timeout_text;
    bool allow_root = false, trace_debug = false, json = false, quiet = false;
    std::vector<std::string> command;
};

RunOptions parse_run(Arguments &args)
{
    RunOptions o;
    bool separator = false;
    while (!args.done()) {
        if (args.peek() == "--") {
            args.next();
            separator = true;
            break;
        }
        if (args.option("--user")) o.user = args.line_value();
        else if (args.option("--group")) o.group = args.line_value();
        else if (args.flag("--allow-root")) o.allow_root = true;
        else if (args.option("--cwd")) o.cwd = args.line_value();
        else if (args.option("--env")) {
            std::string entry = args.line_value();
            std::size_t eq = entry.find('=');
            if (eq == std::string::npos || eq == 0)
                throw UsageError("--env: '" + entry + "' is not NAME=VALUE");
            o.env.push_back(entry);
        }
        else if (args.option("--stdin")) o.stdin_file = args.line_value();
        else if (args.option("--stdout")) o.stdout_files.push_back(args.line_value());
        else if (args.option("--stderr")) o.stderr_files.push_back(args.line_value());
        else if (args.option("--output")) o.output_files.push_back(args.line_value());
        else if (args.option("--error")) o.error_files.push_back(args.line_value());
        else if (args.option("--port-range")) o.ports = parse_port_range("--port-range", args.value());
        else if (args.option("--launcher")) o.launcher = args.line_value();
        else if (args.option("--monitor")) o.monitor = args.line_value();
        else if (args.option("--run-dir")) o.run_dir = args.line_value();
        else if (args.flag("--trace-debug")) o.trace_debug = true;
        else if (args.option("--timeout")) {
            o.timeout_text = args.value();
            o.timeout = parse_duration("--timeout", o.timeout_text);
        }
        else if (args.flag("--json")) o.json = true;
        else if (args.flag("--quiet")) o.quiet = true;
        else if (args.peek().size() > 1 && args.peek()[0] == '-') unknown_option(args.peek());
        else throw UsageError("run: unexpected argument '" + args.peek() + "' (the command goes after --)");
    }
    if (!separator)
        throw UsageError("run: missing -- before the command");
    o.command = args.rest();
    if (o.command.empty())
        throw UsageError("run: no command after --");
    // The command stream carries one argument per line and ends at an empty line.
    for (std::size_t i = 0; i < o.command.size(); ++i) {
        const std::string &a = o.command[i];
        if (a.empty() || a.find('\n') != std::string::npos)
            throw UsageError("run: " + std::string(i == 0 ? "the executable" : "argument " + std::to_string(i)) +
                             (a.empty() ? " is empty" : " holds a newline") +
                             ", which the monitor's command stream cannot carry");
    }
    return o;
}

std::string make_run_dir(const std::optional<std::string> &given)
{
    if (given) {
        std::string dir = absolute(*given);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw UsageError("--run-dir: cannot create " + dir + ": " + errno_text(errno));
        // It holds the job identifier: nobody else may own it or put
        // files into it.
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UsageError("--run-dir: " + dir + " is not a directory");
        if (st.st_uid != ::geteuid())
            throw UsageError("--run-dir: " + dir + " is not owned by this user");
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            throw UsageError("--run-dir: " + dir + " may be written by group or others");
        return dir;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? absolute(tmp) : "/tmp";
    std::string pattern = base + "/runwarden-agent.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        throw RunError("cannot create a run directory in " + base + " (TMPDIR): " + errno_text(errno));
    return name.data();
}

std::string describe_wait_status(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by " + signal_text(WTERMSIG(status));
    return "ended";
}

class Run {
public:
    explicit Run(RunOptions options) : o_(std::move(options)) {}
    int execute();

private:
    void prepare();
    void loop();
    void drain();
    void on_notification();
    void connect_control();
    void request_cancel(Cause cause);
    void give_up(const std::string &why);
    int finish();

    RunOptions o_;
    std::string monitor_bin_, launcher_bin_, dir_, exit_file_, job_id_;
    Sink sinks_[2];   // job's stdout, job's stderr
    std::optional<Monitor> monitor_;
    Clock::time_point started_;
    std::optional<Notification> note_;
    bool note_failed_ = false;
    std::optional<ControlConnection> control_;
    Clock::time_point next_keep_alive_, next_connect_;
    Cause cause_ = Cause::none;
    std::optional<Clock::time_point> cancel_requested_, cancel_sent_;
    std::optional<std::string> agent_error_;
    int control_failures_ = 0;
};

void Run::prepare()
{
    std::string here = own_directory();
    if (o_.monitor)
        monitor_bin_ = program_path(*o_.monitor, "--monitor");
    else if (const char *env = std::getenv("RUNWARDEN_MONITOR"); env && *env)
        monitor_bin_ = program_path(env, "RUNWARDEN_MONITOR");
    else
        monitor_bin_ = program_path(here + "/runwarden", "runwarden beside " + std::string(program) +
                                                             " (use --monitor or RUNWARDEN_MONITOR)");
    if (o_.launcher)
        launcher_bin_ = program_path(*o_.launcher, "--launcher");
    else if (const char *env = std::getenv("RUNWARDEN_LAUNCHER"); env && *env)
        launcher_bin_ = program_path(env, "RUNWARDEN_LAUNCHER");
    else
        launcher_bin_ = program_path(here + "/runwarden-launcher",
                                     "runwarden-launcher beside " + std::string(program) +
                                         " (use --launcher or RUNWARDEN_LAUNCHER)");
    dir_ = make_run_dir(o_.run_dir);
    exit_file_ = dir_ + "/exit";
    job_id_ = random_hex(16);
    if (!write_private_file(dir_ + "/job-id", job_id_ + "\n"))
        throw RunError("cannot write " + dir_ + "/job-id: " + errno_text(errno));
    // What an earlier run left must not pass for this one's: a monitor
    // that ends without writing an exit file has no report.
    for (const char *name : {"exit", "trace", "trace_cmd", "control"})
        if (::unlink((dir_ + "/" + name).c_str()) != 0 && errno != ENOENT)
            throw RunError("cannot remove " + dir_ + "/" + name + ": " + errno_text(errno));
    if (!o_.quiet) {
        sinks_[0].open(o_.json ? 2 : 1);
        sinks_[1].open(2);
    }
}

int Run::execute()
{
    // Before anything else: a Ctrl-C from here on is a cancel.
    install_signal_handlers();
    prepare();

    JobCommand command;
    command.launcher(launcher_bin_).trace(dir_ + "/trace").exit_file(exit_file_).job_id(job_id_);
    if (o_.trace_debug)
        command.debug_trace();
    if (o_.ports)
        command.port_range(o_.ports->first, o_.ports->second);
    if (o_.user)
        command.user(*o_.user);
    if (o_.group)
        command.group(*o_.group);
    command.allow_root(o_.allow_root);
    if (o_.cwd)
        command.cwd(absolute(*o_.cwd));
    for (const std::string &entry : o_.env)
        command.env(entry);
    // Without an input of its own the job would inherit the monitor's
    // standard input, the command stream.
    command.input(file_target(o_.stdin_file ? absolute(*o_.stdin_file) : "/dev/null"));
    for (const std::string &f : o_.stdout_files)
        command.output(file_target(absolute(f)));
    for (const std::string &f : o_.output_files)
        command.output(file_target(absolute(f)), Opener::monitor);
    for (const std::string &f : o_.stderr_files)
        command.error(file_target(absolute(f)));
    for (const std::string &f : o_.error_files)
        command.error(file_target(absolute(f)), Opener::monitor);
    if (!o_.quiet) {
        command.output(socket_target("127.0.0.1", sinks_[0].port));
        command.error(socket_target("127.0.0.1", sinks_[1].port));
    }
    // A bare name is looked up along PATH by the monitor; anything with a
    // slash is taken from here, not from the job's directory.
    const std::string &exe = o_.command[0];
    command.executable(exe.find('/') == std::string::npos ? exe : absolute(exe));
    command.args(std::vector<std::string>(o_.command.begin() + 1, o_.command.end()));

    StartOptions start;
    start.stderr_path = dir_ + "/monitor.stderr";
    start.child_setup = detach_monitor;
    started_ = Clock::now();
    try {
        monitor_.emplace(Monitor::start(monitor_bin_, command, start));
    } catch (const std::system_error &e) {
        throw RunError(std::string("cannot start ") + monitor_bin_ + ": " + e.what());
    }
    loop();
    drain();
    return finish();
}

void Run::connect_control()
{
    next_connect_ = Clock::now() + keep_alive_interval;
    std::optional<ControlConnection> c = ControlConnection::connect(note_->address, note_->port, control_timeout);
    if (c && c->ping(job_id_, control_timeout)) {
        control_ = std::move(c);
        control_failures_ = 0;
        next_keep_alive_ = Clock::now() + keep_alive_interval;
        return;
    }
    // A quick job's monitor may be ending already; that is no failure.
    // Only a monitor that keeps running and refusing is worth a word.
    if (++control_failures_ == 2 && monitor_->running()) {
        std::fprintf(stderr, "%s: cannot reach the monitor's control socket at %s port %d; retrying\n", program,
                     note_->address.c_str(), note_->port);
    }
}

void Run::on_notification()
{
    write_private_file(dir_ + "/control", std::to_string(note_->port) + "\n" + note_->address + "\n");
    connect_control();
}

void Run::request_cancel(Cause cause)
{
    if (cause_ == Cause::none) {
        cause_ = cause;
        cancel_requested_ = Clock::now();
        return;
    }
    // A second interrupt: stop waiting for the monitor.
    if (cause != Cause::timeout)
        give_up(std::string("second ") + cause_name(cause) + ": monitor and job killed, no report");
}

void Run::give_up(const std::string &why)
{
    if (!agent_error_)
        agent_error_ = why;
    monitor_->kill_tree();
}

void Run::loop()
{
    while (monitor_->running()) {
        auto now = Clock::now();
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        std::size_t monitor_index = 0, control_index = 0;
        if (!note_ && !note_failed_ && monitor_->stdout_fd() >= 0) {
            monitor_index = fds.size();
            fds.push_back({monitor_->stdout_fd(), POLLIN, 0});
        }
        if (control_) {
            control_index = fds.size();
            fds.push_back({control_->fd(), POLLIN, 0});
        }
        std::size_t sink_index[2][2] = {};
        for (int s = 0; s < 2; ++s) {
            Sink &k = sinks_[s];
            if (k.listen_fd >= 0) {
                sink_index[s][0] = fds.size();
                fds.push_back({k.listen_fd, POLLIN, 0});
            } else if (k.wants_read()) {
                sink_index[s][0] = fds.size();
                fds.push_back({k.conn_fd, POLLIN, 0});
            }
            if (!k.pending.empty()) {
                sink_index[s][1] = fds.size();
                fds.push_back({k.out_fd, POLLOUT, 0});
            }
        }
        // Wake for the next timer, at least once a second.
        auto wake = now + seconds(1);
        auto earliest = [&wake](Clock::time_point t) { wake = std::min(wake, t); };
        if (control_)
            earliest(next_keep_alive_);
        if (o_.timeout && cause_ == Cause::none)
            earliest(started_ + *o_.timeout);
        int ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(wake - now).count());
        int ready = ::poll(fds.data(), fds.size(), ms < 0 ? 0 : ms + 1);
        if (ready < 0 && errno != EINTR)
            throw RunError(std::string("poll: ") + errno_text(errno));

        if (ready > 0 && fds[0].revents) {
            char bytes[64];
            ssize_t n = ::read(signal_pipe[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] == SIGINT) request_cancel(Cause::interrupt);
                else if (bytes[i] == SIGTERM) request_cancel(Cause::terminate);
                else if (bytes[i] == SIGHUP) request_cancel(Cause::hangup);
            }
            if (agent_error_)
                return;
        }
        if (ready > 0 && monitor_index && fds[monitor_index].revents) {
            note_ = monitor_->poll_notification(&note_failed_);
            if (note_)
                on_notification();
        }
        if (ready > 0 && control_index && fds[control_index].revents) {
            ControlConnection::Received r = control_->receive(4096, milliseconds(0));
            if (r.closed)
                control_.reset();
        }
        for (int s = 0; s < 2 && ready > 0; ++s) {
            Sink &k = sinks_[s];
            if (sink_index[s][0] && fds[sink_index[s][0]].revents) {
                if (k.listen_fd >= 0)
                    k.accept_one();
                else
                    k.receive();
            }
            if (sink_index[s][1] && fds[sink_index[s][1]].revents)
                k.flush();
        }

        now = Clock::now();
        if (o_.timeout && cause_ == Cause::none && now >= started_ + *o_.timeout)
            request_cancel(Cause::timeout);
        if (cause_ != Cause::none && !cancel_sent_) {
            if (note_ && !control_ && now >= next_connect_)
                connect_control();
            if (control_ && control_->cancel())
                cancel_sent_ = now;
            else if (now >= *cancel_requested_ + cancel_limit && monitor_->running())
                give_up(note_ ? "cannot send the cancel to the monitor: monitor and job killed"
                              : "the job had not started when it was to be cancelled: monitor killed");
        }
        if (cancel_sent_ && now >= *cancel_sent_ + end_after_cancel_limit && monitor_->running())
            give_up("the monitor did not end within " + std::to_string(end_after_cancel_limit.count()) +
                    " s of the cancel: monitor and job killed");
        if (control_ && now >= next_keep_alive_) {
            if (!control_->keep_alive())
                control_.reset();
            next_keep_alive_ = now + keep_alive_interval;
        }
        if (note_ && !control_ && cause_ == Cause::none && now >= next_connect_ && monitor_->running())
            connect_control();
        if (!note_ && !note_failed_ && now >= started_ + notification_limit && monitor_->running())
            give_up("the monitor did not start the job within " + std::to_string(notification_limit.count()) +
                    " s: monitor killed");
        if (agent_error_)
            return;
    }
}

// The monitor has ended: what it sent is all there, and a connection it
// made is waiting to be accepted. Deliver it, within a bound.
void Run::drain()
{
    for (Sink &k : sinks_)
        if (k.listen_fd >= 0) {
            k.accept_one();
            if (k.listen_fd >= 0) {
                ::close(k.listen_fd);
                k.listen_fd = -1;
            }
        }
    auto deadline = Clock::now() + drain_limit;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<Sink *, bool>> who;
        for (Sink &k : sinks_) {
            if (k.wants_read()) {
                fds.push_back({k.conn_fd, POLLIN, 0});
                who.push_back({&k, true});
            }
            if (!k.pending.empty()) {
                fds.push_back({k.out_fd, POLLOUT, 0});
                who.push_back({&k, false});
            }
        }
        if (fds.empty())
            break;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            std::fprintf(stderr, "\n%s: the job's live output was cut short\n", program);
            break;
        }
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            if (who[i].second)
                who[i].first->receive();
            else
                who[i].first->flush();
        }
    }
    for (Sink &k : sinks_)
        k.close_all();
}

int Run::finish()
{
    std::optional<int> wait_status = monitor_->wait(milliseconds(0));
    std::string error;
    std::optional<std::string> content = read_small_file(exit_file_, max_report_size, &error);
    ExitReport report = content ? parse_exit_report(*content) : ExitReport{};
    Context context;
    context.exit_file = exit_file_;
    context.run_dir = dir_;
    context.cause = cause_;
    context.agent_error = agent_error_;
    Verdict v = judge(report, cause_, o_.timeout_text);
    if (v.outcome == "no-report" || v.outcome == "invalid-report") {
        // Say why there is none: how the monitor ended and what it said.
        if (!content)
            v.headline = "the monitor left no exit file (" + error + ") (exit status " + std::to_string(v.status) + ")";
        if (wait_status && !agent_error_)
            v.details.insert(v.details.begin(), "runwarden " + describe_wait_status(*wait_status));
        std::optional<std::string> said = read_small_file(dir_ + "/monitor.stderr", 4096, &error);
        if (said && !said->empty())
            v.details.push_back("runwarden said: " + first_line(*said));
    }
    if (o_.json)
        print_json(v, report, context);
    else
        print_human(v, context);
    return v.status;
}

int command_run(Arguments &args)
{
    RunOptions options = parse_run(args);
    Run run(std::move(options));
    return run.execute();
}

}  // namespace

int main(int argc, char **argv)
{
    // Descriptors 0, 1 and 2 that the caller closed would be taken by the
    // first sockets and files; put /dev/null there instead.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd)
            return status_monitor_failure;
    std::string sub = argc > 1 ? argv[1] : "";
    try {
        if (sub == "--help" || sub == "-h" || sub == "help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (sub == "--version") {
            std::printf("%s %s\n", program, RUNWARDEN_VERSION);
            return 0;
        }
        for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                std::fputs(usage_text, stdout);
                return 0;
            }
        Arguments args(argc, argv, 2);
        if (sub == "run")
            return command_run(args);
        if (sub == "report")
            return command_report(args);
        if (sub == "ping" || sub == "cancel")
            return command_control(args, sub == "cancel");
        if (sub.empty())
            throw UsageError("no command given (run, report, ping or cancel)");
        if (sub[0] == '-')
            unknown_option(sub);
        throw UsageError("unknown command '" + sub + "' (run, report, ping or cancel)");
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", program, e.what(), program);
        return status_usage;
    } catch (const RunError &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return status_monitor_failure;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return status_monitor_failure;
    }
}
