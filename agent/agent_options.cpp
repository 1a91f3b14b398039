// runwarden-agent: the usage text, the argument walker and the options of run.
#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "agent_options.h"
#include "agent_signals.h"

namespace runwarden::agent_tool {

const char usage_text[] = "usage: runwarden-agent run [OPTION...] -- EXECUTABLE [ARGUMENT...]\n"
                          "       runwarden-agent report EXITFILE [--json]\n"
                          "       runwarden-agent status [--json] --run-dir DIR\n"
                          "       runwarden-agent list [--since DURATION] [--user NAME] [--outcome OUTCOME]\n"
                          "                            [--json] [--history DIR]\n"
                          "       runwarden-agent ping|cancel --port PORT [--address ADDR] [--id-file FILE]\n"
                          "       runwarden-agent ping|cancel --run-dir DIR\n"
                          "       runwarden-agent --help | --version\n"
                          "\n"
                          "run: starts runwarden with the job, passes it this standard input, shows its\n"
                          "output live, passes SIGUSR1 and SIGUSR2 on to it, cancels it on another\n"
                          "signal, on the timeout or when standard output is closed, prints a summary\n"
                          "on standard error and exits like the job.\n"
                          "  --user USER, --group GROUP   the job's identity (default: your own)\n"
                          "  --allow-root                 allow the job to run as the superuser\n"
                          "  --cwd DIR                    the job's working directory (default: this one)\n"
                          "  --env NAME=VALUE             an environment entry for the job (repeatable)\n"
                          "  --clean-env                  the job gets only the --env entries, its user's\n"
                          "                               HOME, USER, LOGNAME and SHELL, and a standard PATH\n"
                          "  --umask MODE, --nice N       the job's umask (octal) and nice value\n"
                          "  --limit RESOURCE=SOFT[:HARD] a resource limit of the job (nofile, nproc, core,\n"
                          "                               as, cpu, fsize, ...; repeatable)\n"
                          "  --stdin FILE | -             the job's standard input (default: this one, -)\n"
                          "  --no-stdin                   the job's standard input is empty\n"
                          "  --stdout FILE, --stderr FILE also write the job's output, error into FILE\n"
                          "  --output FILE                write both streams into FILE, in order\n"
                          "                               (these three opened with the job user's rights;\n"
                          "                               repeatable)\n"
                          "  --monitor-stdout FILE, --monitor-stderr FILE, --monitor-output FILE\n"
                          "                               the same, opened with the monitor's own rights\n"
                          "  --log-format raw|cri         raw (default): the job's bytes as they are;\n"
                          "                               cri: each line as 'TIME STREAM F|P TEXT', TIME\n"
                          "                               UTC with nanoseconds, STREAM stdout or stderr, P\n"
                          "                               for a part of a line\n"
                          "  --log-max SIZE               move a file to FILE.1 (FILE.1 to FILE.2 ...)\n"
                          "                               before it passes SIZE (as 512K, 100M, 1G)\n"
                          "  --log-keep N                 keep at most N old files (default 1)\n"
                          "  --pty                        the job runs on a terminal of its own (its\n"
                          "                               controlling terminal); every key reaches it\n"
                          "  --port-range MIN-MAX         ports for the control socket\n"
                          "  --timeout DURATION           cancel the job after DURATION: a number with\n"
                          "                               s (default), m, h, d or ms (1.5s, 2m, 500ms);\n"
                          "                               0 or inf means no limit\n"
                          "  --kill-after DURATION        a cancel sends SIGTERM first and kills what is\n"
                          "                               left after DURATION (default 10s; 0: at once);\n"
                          "                               a second SIGINT kills at once\n"
                          "  --lease DURATION             the monitor cancels the job when it has not\n"
                          "                               heard from the agent for DURATION (default 15s;\n"
                          "                               0: never)\n"
                          "  --stall-limit DURATION       give up an output file or socket that has taken\n"
                          "                               nothing for DURATION while output waited for it\n"
                          "                               (default: never; the live output never is)\n"
                          "  --drain-limit DURATION       stop relaying DURATION after the job's own\n"
                          "                               process ended (a descendant holding its output;\n"
                          "                               default 10s, none with --cgroup; 0: none)\n"
                          "  --allow-output-loss          exit like the job even when output was lost\n"
                          "  --cgroup PARENT              run the job contained in a new cgroup v2\n"
                          "                               directory under PARENT (self: under the\n"
                          "                               agent's own cgroup)\n"
                          "  --memory-max SIZE            limits of the job's cgroup (need --cgroup):\n"
                          "  --memory-high SIZE           memory.max, memory.high, memory.swap.max;\n"
                          "  --swap-max SIZE              SIZE like 512M, 1.5G, 4096 or max\n"
                          "  --pids-max N                 at most N processes and threads (pids.max)\n"
                          "  --cpus N                     at most N CPUs' time, as 1.5 or 0.25 (cpu.max)\n"
                          "  --io-weight N                the job's share of I/O, 1 to 10000 (io.weight)\n"
                          "  --cgroup-set FILE=VALUE      any control file the monitor may set, as is\n"
                          "                               (repeatable)\n"
                          "  --forward-signal SIG         pass SIG on to the job instead of cancelling it\n"
                          "                               (repeatable; SIGUSR1 and SIGUSR2 always are)\n"
                          "  --report-file FILE           also write the JSON report into FILE at the end\n"
                          "  --label KEY=VALUE            carried into the JSON report (repeatable)\n"
                          "  --history DIR, --no-history  record the JSON report in DIR (default: root's\n"
                          "                               /var/lib/runwarden-agent/history, others'\n"
                          "                               $XDG_STATE_HOME/runwarden-agent/history), or not\n"
                          "  --run-dir DIR                keep exit file, trace and job id in DIR\n"
                          "                               (default: a new directory under $TMPDIR or /tmp,\n"
                          "                               removed at the end)\n"
                          "  --keep-run-dir               keep the new run directory\n"
                          "  --monitor PATH, --launcher PATH  the programs to use (default: beside this one)\n"
                          "  --trace-debug                detailed trace\n"
                          "  --json                       print the report as one JSON object on standard output\n"
                          "  --quiet                      no start line and no summary (failures are still told)\n"
                          "  --no-live                    do not show the job's output live\n"
                          "\n"
                          "report: prints an exit property file the way run does and exits the same way.\n"
                          "status: tells whether the run in DIR is running, ended with a report, or\n"
                          "ended without one.\n"
                          "list: one line per recorded run, newest first (start, user, outcome, exit\n"
                          "status, elapsed, run id, command); --since 1h, --user, --outcome choose,\n"
                          "--json prints the records, one JSON object a line.\n"
                          "reopen --run-dir DIR: the monitor opens its files again by their paths\n"
                          "(after logrotate or mv moved them away).\n"
                          "ping, cancel: talk to a running monitor; the job identifier comes from\n"
                          "--id-file FILE or the first line of standard input. --run-dir DIR takes\n"
                          "port, address and identifier from a run directory.\n"
                          "\n"
                          "exit status of run and report (where run ends by signal S itself, a shell\n"
                          "shows 128+S):\n"
                          "  N        the job exited with code N\n"
                          "  123      the job exited with 0, but some of its output was lost (without\n"
                          "           --allow-output-loss; a job that failed keeps its own status)\n"
                          "  128+S    the job was ended by signal S (run ends by S)\n"
                          "  124      the job was cancelled on --timeout\n"
                          "  128+S    the agent cancelled the job on signal S (run ends by S)\n"
                          "  141      the agent's standard output was closed: the job was cancelled\n"
                          "  137      the job was cancelled by someone else (always so for report)\n"
                          "  126      the command was found but cannot be executed\n"
                          "  127      the command was not found\n"
                          "  125      no job outcome: a failure of the agent or the monitor, no report\n"
                          "status exits with 0 while the job runs, 1 once the run has ended.\n"
                          "ping and cancel exit with 0 on success, 1 when the monitor refused or\n"
                          "could not be reached; these three exit with 2 on bad options.\n";

std::string errno_text(int error)
{
    return std::strerror(error);
}

// The min() keeps the range valid when the program was started with no arguments: with argc 1 and
// first 2 both ends are argv + 1, so the list is empty instead of starting beyond its end.
Arguments::Arguments(int argc, char **argv, int first) : args_(argv + std::min(first, argc), argv + argc) {}

// Hands over everything not yet consumed and moves the walker to the end, so a second call gives
// an empty vector. parse_run() uses it for the command after "--", whose words must not be matched
// as options even when they begin with a dash.
std::vector<std::string> Arguments::rest()
{
    std::vector<std::string> r(args_.begin() + static_cast<long>(index_), args_.end());
    index_ = args_.size();
    return r;
}

// Tests whether the current argument is this option, as "--env" or "--env=...", and consumes it
// only on a match. There must be a current argument: callers check done() first. On false nothing
// has changed, so the caller can go on to try the next name.
bool Arguments::option(const char *name)
{
    const std::string &a = args_[index_];
    std::size_t n = std::strlen(name);
    // A longer name must not match its own prefix. For "--monitor-stdout=x" tested against
    // "--monitor", the character after the prefix is '-', not '=', so the match fails; the order
    // in which names are tried therefore does not matter.
    if (a.compare(0, n, name) != 0 || (a.size() > n && a[n] != '='))
        return false;
    // Kept so that value() and line_value() can name the option in their messages.
    current_ = name;
    // Without this, a value attached to an earlier option would be returned as the value of this
    // one. What follows the first '=' is stored whole: "--env=A=B" leaves "A=B".
    attached_.reset();
    if (a.size() > n)
        attached_ = a.substr(n + 1);
    ++index_;
    return true;
}

// Matches like option() but refuses an attached value. "--json=" is refused too, since attached_
// is then set, though to an empty string.
bool Arguments::flag(const char *name)
{
    if (!option(name))
        return false;
    if (attached_)
        throw UsageError(std::string("option ") + name + " takes no value");
    return true;
}

// Gives the value of the option just matched: the attached text, or else the next argument, which
// is consumed. Call it once per option, as a second call could swallow the following argument. The
// next argument is taken even if it starts with a dash, so "--nice -5" works.
std::string Arguments::value()
{
    // Tests whether a value was attached, not whether it has any text: "--timeout=" yields an
    // empty string here and does not reach for the next argument.
    if (attached_)
        return *attached_;
    if (done())
        throw UsageError("option " + current_ + " needs a value");
    return next();
}

// value() for options whose text must be non-empty and fit on one line, such as paths, names and
// environment entries.
std::string Arguments::line_value()
{
    std::string v = value();
    if (v.empty() || v.find('\n') != std::string::npos)
        throw UsageError("option " + current_ + (v.empty() ? " needs a non-empty value" : ": value holds a newline"));
    return v;
}

void unknown_option(const std::string &arg)
{
    throw UsageError("unknown option " + arg);
}

namespace {

// A duration read as timeout(1) reads it: a floating-point number as
// strtod takes it (leading blanks, exponents, hexadecimal, "inf"), then at
// most one unit, s (default), m, h or d; beside those, ms. Milliseconds,
// rounded up; 0 for zero; `*infinite` set for an infinite one.
double read_duration(const std::string &option, const std::string &text, bool *infinite)
{
    const char *start = text.c_str();
    char *end = nullptr;
    double value = std::strtod(start, &end);
    // Whatever strtod left over is the unit, so it must match one of the names below exactly: "2
    // m" or "2min" finds none and gets the factor 0.0, which the check below rejects.
    std::string unit = end ? std::string(end) : text;
    double factor = unit.empty() || unit == "s" ? 1000.0
                    : unit == "ms"              ? 1.0
                    : unit == "m"               ? 60e3
                    : unit == "h"               ? 3600e3
                    : unit == "d"               ? 86400e3
                                                : 0.0;
    // end == start means that no number was read at all, as for "s" or an empty text. NaN needs
    // its own test because it compares false with everything and would pass value < 0.
    if (end == start || text.size() > 64 || std::isnan(value) || value < 0 || factor == 0.0)
        throw UsageError(option + ": bad duration '" + text +
                         "' (want a number with s, m, h, d or ms, e.g. 90, 1.5s, 2m; 0 for none)");
    *infinite = std::isinf(value);
    // Rounding up keeps a tiny duration from turning into zero, which callers read as "none":
    // "0.2ms" gives 1, "1.5s" gives 1500.
    return *infinite ? 0.0 : std::ceil(value * factor);
}

}  // namespace

// Zero and infinity both come back as nullopt, meaning no limit, so a returned duration is at
// least 1 ms.
std::optional<milliseconds> parse_duration(const std::string &option, const std::string &text)
{
    bool infinite = false;
    double ms = read_duration(option, text, &infinite);
    if (infinite || ms <= 0.0)
        return std::nullopt;
    // Longer than a century is no limit anyone means; it would only overflow.
    constexpr double longest = 100.0 * 366 * 86400e3;
    // The clamp has to come before the cast, since converting a double beyond the range of long
    // long is undefined. read_duration() can return such values, even infinity when the
    // multiplication by the unit overflows.
    return milliseconds(static_cast<long long>(std::min(ms, longest)));
}

// For options counted in whole seconds. Here zero is an ordinary result, 0, while an infinite
// duration is an error, unlike in parse_duration().
int parse_whole_seconds(const std::string &option, const std::string &text)
{
    bool infinite = false;
    double ms = read_duration(option, text, &infinite);
    // Checked in milliseconds before any conversion to an integer, so a huge value is reported
    // instead of overflowing the int.
    if (infinite || ms > longest_option_s * 1000.0)
        throw UsageError(option + ": '" + text + "' is longer than the monitor takes (1d)");
    // Rounds up to the next full second: 1500 ms gives (1500 + 999) / 1000 = 2, 1 ms gives 1, and
    // 0 stays 0. Rounding down would turn a short duration into 0, which the usage text gives a
    // meaning of its own for both --kill-after and --lease.
    return static_cast<int>((static_cast<long long>(ms) + 999) / 1000);
}

// Adds the default unit to a bare number for display: "90" becomes "90s", while "2m" and "500ms"
// stay as they are. It looks only at the last character and checks nothing else, so the text
// should already have been accepted by parse_duration().
std::string duration_text(const std::string &text)
{
    bool bare = !text.empty() && std::string("smhd").find(text.back()) == std::string::npos;
    return bare ? text + "s" : text;
}

// Accepts plain decimal digits from low to 65535; low lets the caller decide whether port 0
// counts. *port may be written even when the result is false, so use it only on true.
bool parse_port(const std::string &text, int low, int *port)
{
    // At most five digits keeps the number within 99999, which atoi can convert without overflow;
    // the range is tested afterwards.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::atoi(text.c_str());
    return *port >= low && *port <= 65535;
}

// Splits at the first dash, so "8000-8100" gives {8000, 8100}. A missing side or a second dash
// fails in parse_port(), which takes digits only.
std::pair<int, int> parse_port_range(const std::string &option, const std::string &text)
{
    std::size_t dash = text.find('-');
    int low = 0, high = 0;
    // The npos test must stay first: npos + 1 wraps to 0, and the second substr would then read
    // the whole text as the upper port.
    if (dash == std::string::npos || !parse_port(text.substr(0, dash), 0, &low) ||
        !parse_port(text.substr(dash + 1), 0, &high) || low > high)
        throw UsageError(option + ": bad port range '" + text + "' (want MIN-MAX, 0 <= MIN <= MAX <= 65535)");
    return {low, high};
}

namespace {

// "/dev/stdin", "/dev/fd/N", "/proc/self/fd/N": a descriptor the caller
// handed over (a shell's < or <(...)); the monitor could not open it, so
// the agent relays it. -1 for any other path.
int caller_descriptor(const std::string &path)
{
    if (path == "/dev/stdin")
        return 0;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        std::size_t n = std::strlen(prefix);
        // Only digits may follow the prefix, from one to six of them, so that atoi cannot
        // overflow. "/dev/fd/3" gives 3; "/dev/fd/" and "/dev/fd/3/x" count as ordinary paths.
        if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 6 ||
            path.find_first_not_of("0123456789", n) != std::string::npos)
            continue;
        return std::atoi(path.c_str() + n);
    }
    return -1;
}

// KEY=VALUE: a key of its own, not empty, without '='; the value as given.
void add_label(RunOptions *o, const std::string &text)
{
    // The first '=' splits, so later ones belong to the value: "a=b=c" is key "a" with value
    // "b=c". An empty value, as in "a=", is accepted.
    std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError("--label: '" + text + "' is not KEY=VALUE");
    std::string key = text.substr(0, eq);
    // A repeated key is an error rather than an override. The labels stay in the order given.
    for (const auto &label : o->labels)
        if (label.first == key)
            throw UsageError("--label: " + key + " is given twice");
    o->labels.emplace_back(key, text.substr(eq + 1));
}

}  // namespace

std::string parse_memory_size(const std::string &option, const std::string &text)
{
    if (text == "max")
        return text;
    std::size_t digits = text.find_first_not_of("0123456789.");
    std::string number = text.substr(0, digits), unit = digits == std::string::npos ? "" : text.substr(digits);
    static const std::pair<const char *, double> units[] = {
        {"", 1}, {"K", 1024.0}, {"M", 1048576.0}, {"G", 1073741824.0}, {"T", 1099511627776.0},
    };
    double scale = 0;
    for (const auto &[name, factor] : units)
        if (unit == name || (unit.size() == 1 && std::tolower(unit[0]) == std::tolower(name[0])))
            scale = factor;
    char *end = nullptr;
    errno = 0;
    double value = number.empty() || number.front() == '.' ? -1 : std::strtod(number.c_str(), &end);
    if (scale == 0 || value < 0 || errno != 0 || end == nullptr || *end != '\0' || !(value * scale < 9.2e18))
        throw UsageError(option + ": bad size '" + text + "' (want a number with K, M, G or T, as 512M, or max)");
    return std::to_string(static_cast<long long>(value * scale));
}

namespace {

std::string parse_log_format(const std::string &text)
{
    if (text != "raw" && text != "cri")
        throw UsageError("--log-format: '" + text + "' is neither raw nor cri");
    return text;
}

// A size as the monitor's -F max= takes it: digits and K, M or G, 4K or more.
std::string parse_log_size(const std::string &text)
{
    std::size_t digits = text.find_first_not_of("0123456789");
    std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    long long scale = unit.empty()                 ? 1
                      : unit == "K" || unit == "k" ? 1024
                      : unit == "M" || unit == "m" ? 1 << 20
                      : unit == "G" || unit == "g" ? 1 << 30
                                                   : 0;
    std::string number = text.substr(0, digits);
    if (number.empty() || number.size() > 13 || scale == 0 || std::stoll(number) * scale < 4096 ||
        std::stoll(number) * scale > (1LL << 40))
        throw UsageError("--log-max: bad size '" + text + "' (want 4K to 1024G, as 512K, 100M or 1G)");
    return text;
}

// A whole number from low to high, as its decimal text.
std::string parse_count(const std::string &option, const std::string &text, long long low, long long high)
{
    // The limit of 12 digits comes first because std::stoll would throw std::out_of_range on a
    // longer number, and the user would see that instead of this message.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(text) < low || std::stoll(text) > high)
        throw UsageError(option + ": bad number '" + text + "' (want " + std::to_string(low) + " to " +
                         std::to_string(high) + ")");
    // Converting back drops leading zeros, so "007" is passed on as "7".
    return std::to_string(std::stoll(text));
}

}  // namespace

// The digits are read as octal with or without a leading zero: "022" and "22" both give 18. Four
// octal digits at most bound the result to 07777, and the digit test means that stoul has nothing
// left to throw on.
mode_t parse_umask(const std::string &text)
{
    if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos)
        throw UsageError("--umask: bad mode '" + text + "' (want octal, 0 to 7777)");
    return static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

int parse_nice(const std::string &text)
{
    // Only one leading minus is removed; a plus sign or a second minus fails the digit test below.
    std::string digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--nice: bad number '" + text + "' (want -20 to 19)");
    // digits is shorter than text exactly when a minus was removed, which decides the sign: "-5"
    // leaves "5", one character against two, so the value is -5.
    int value = std::stoi(digits) * (digits.size() < text.size() ? -1 : 1);
    if (value < -20 || value > 19)
        throw UsageError("--nice: bad number '" + text + "' (want -20 to 19)");
    // getpriority can return -1 as a valid nice value, so only errno tells an error apart, and it
    // must be cleared first. If the call fails, the comparison with the agent's own value is
    // skipped.
    errno = 0;
    int own = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && value < own && ::geteuid() != 0)
        throw UsageError("--nice: " + text + " is below the agent's own nice value " + std::to_string(own) +
                         ", which only root may go");
    return value;
}

StartOptions::Limit parse_limit(const std::string &text)
{
    static const std::pair<const char *, int> resources[] = {
        {"as", RLIMIT_AS},           {"core", RLIMIT_CORE},         {"cpu", RLIMIT_CPU},
        {"data", RLIMIT_DATA},       {"fsize", RLIMIT_FSIZE},       {"locks", RLIMIT_LOCKS},
        {"memlock", RLIMIT_MEMLOCK}, {"msgqueue", RLIMIT_MSGQUEUE}, {"nice", RLIMIT_NICE},
        {"nofile", RLIMIT_NOFILE},   {"nproc", RLIMIT_NPROC},       {"rss", RLIMIT_RSS},
        {"rtprio", RLIMIT_RTPRIO},   {"rttime", RLIMIT_RTTIME},     {"sigpending", RLIMIT_SIGPENDING},
        {"stack", RLIMIT_STACK},
    };
    std::size_t eq = text.find('=');
    std::string name = text.substr(0, eq);
    const std::pair<const char *, int> *found = nullptr;
    for (const auto &r : resources)
        if (name == r.first)
            found = &r;
    if (eq == std::string::npos || found == nullptr)
        throw UsageError("--limit: '" + text +
                         "' is not RESOURCE=SOFT[:HARD] with a resource such as nofile, "
                         "nproc, core, as, cpu, fsize, stack");
    auto value = [&](const std::string &v) -> rlim_t {
        if (v == "unlimited" || v == "infinity")
            return RLIM_INFINITY;
        if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
            throw UsageError("--limit: bad value '" + v + "' in '" + text + "' (want a number or unlimited)");
        return static_cast<rlim_t>(std::stoull(v));
    };
    std::string values = text.substr(eq + 1);
    std::size_t colon = values.find(':');
    struct rlimit own {};
    ::getrlimit(found->second, &own);
    StartOptions::Limit l{found->second, value(values.substr(0, colon)),
                          colon == std::string::npos ? own.rlim_max : value(values.substr(colon + 1))};
    // RLIM_INFINITY is the largest value, so plain comparisons hold.
    if (l.soft > l.hard)
        throw UsageError("--limit: the soft limit is above the hard one (" +
                         (l.hard == RLIM_INFINITY ? std::string("unlimited") : std::to_string(l.hard)) + ") in '" +
                         text + "'");
    if (l.hard > own.rlim_max && ::geteuid() != 0)
        throw UsageError("--limit: '" + text + "' raises the hard limit above the agent's own, which only root may");
    return l;
}

// Gives the text for cpu.max, quota and period in microseconds: "1.5" becomes "150000 100000" and
// "0.25" becomes "25000 100000". The smallest accepted value is 0.01, a quota of 1000.
std::string parse_cpus(const std::string &option, const std::string &text)
{
    constexpr long long period = 100000;  // microseconds, the kernel's default
    char *end = nullptr;
    errno = 0;
    // Digits with at most one decimal point: no exponent, sign or blank.
    bool plain = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) &&
                 text.find_first_not_of("0123456789.") == std::string::npos &&
                 std::count(text.begin(), text.end(), '.') <= 1;
    // If the text is not plain, strtod is not called and end stays null, which the check below
    // reports as a bad number.
    double cpus = plain ? std::strtod(text.c_str(), &end) : 0;
    // The kernel takes quotas of at least 1 ms.
    if (errno != 0 || end == nullptr || *end != '\0' || !(cpus * period >= 1000) || !(cpus <= 100000))
        throw UsageError(option + ": bad number of CPUs '" + text + "' (want 0.01 or more, as 1.5)");
    return std::to_string(std::llround(cpus * period)) + " " + std::to_string(period);
}

namespace {

// What parse_run carries while it walks the arguments.
struct RunParse {
    RunOptions o;
    bool stdin_given = false;

    void add_limit(const char *option, const std::string &file, const std::string &value)
    {
        if (o.limit_option.empty())
            o.limit_option = option;
        o.cgroup_settings.push_back(file + "=" + value);
    }
    void set_input(InputSource source)
    {
        if (stdin_given)
            throw UsageError("--stdin and --no-stdin: give the job's input once");
        stdin_given = true;
        o.input = source;
    }
};

using Value = const std::string &;

void add_env(RunParse &p, Value entry)
{
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError("--env: '" + entry + "' is not NAME=VALUE");
    p.o.env.push_back(entry);
}

void set_stdin(RunParse &p, Value file)
{
    int fd = file == "-" ? 0 : caller_descriptor(file);
    if (fd >= 0) {
        if (::fcntl(fd, F_GETFD) < 0)
            throw UsageError("--stdin: " + file + ": descriptor " + std::to_string(fd) + " is not open");
        p.set_input(fd == 0 ? InputSource::inherit : InputSource::descriptor);
        p.o.stdin_fd = fd;
    } else {
        p.set_input(InputSource::file);
        p.o.stdin_file = file;
    }
}

void add_cgroup_setting(RunParse &p, Value setting)
{
    std::size_t eq = setting.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError("--cgroup-set: '" + setting + "' is not FILE=VALUE");
    static const char *const files[] = {"memory.max", "memory.high", "memory.swap.max", "memory.oom.group", "pids.max",
                                        "cpu.max",    "cpu.weight",  "io.max",          "io.weight"};
    if (std::find(std::begin(files), std::end(files), setting.substr(0, eq)) == std::end(files))
        throw UsageError("--cgroup-set: the monitor sets only memory.max, memory.high, memory.swap.max, "
                         "memory.oom.group, pids.max, cpu.max, cpu.weight, io.max and io.weight, not " +
                         setting.substr(0, eq));
    p.add_limit("--cgroup-set", setting.substr(0, eq), setting.substr(eq + 1));
}

// How an option of run takes its value.
enum class Takes {
    nothing,  // a flag: an attached value is an error
    value,    // a value
    line,     // a value that travels on a line of the command stream
};

// The options of run: the name, how it takes its value, and what it sets.
struct RunOption {
    const char *name;
    Takes takes;
    void (*apply)(RunParse &p, Value value);
};

const RunOption run_options[] = {
    {"--user", Takes::line, [](RunParse &p, Value v) { p.o.user = v; }},
    {"--group", Takes::line, [](RunParse &p, Value v) { p.o.group = v; }},
    {"--allow-root", Takes::nothing, [](RunParse &p, Value) { p.o.allow_root = true; }},
    {"--cwd", Takes::line, [](RunParse &p, Value v) { p.o.cwd = v; }},
    {"--env", Takes::line, add_env},
    {"--clean-env", Takes::nothing, [](RunParse &p, Value) { p.o.clean_env = true; }},
    {"--umask", Takes::value, [](RunParse &p, Value v) { p.o.umask = parse_umask(v); }},
    {"--nice", Takes::value, [](RunParse &p, Value v) { p.o.nice = parse_nice(v); }},
    {"--limit", Takes::value, [](RunParse &p, Value v) { p.o.limits.push_back(parse_limit(v)); }},
    {"--stdin", Takes::line, set_stdin},
    {"--no-stdin", Takes::nothing, [](RunParse &p, Value) { p.set_input(InputSource::none); }},
    {"--stdout", Takes::line, [](RunParse &p, Value v) { p.o.stdout_files.push_back(v); }},
    {"--stderr", Takes::line, [](RunParse &p, Value v) { p.o.stderr_files.push_back(v); }},
    {"--output", Takes::line, [](RunParse &p, Value v) { p.o.output_files.push_back(v); }},
    {"--monitor-stdout", Takes::line, [](RunParse &p, Value v) { p.o.monitor_stdout_files.push_back(v); }},
    {"--monitor-stderr", Takes::line, [](RunParse &p, Value v) { p.o.monitor_stderr_files.push_back(v); }},
    {"--monitor-output", Takes::line, [](RunParse &p, Value v) { p.o.monitor_output_files.push_back(v); }},
    {"--log-format", Takes::value,
     [](RunParse &p, Value v) { p.o.file_settings.push_back("format=" + parse_log_format(v)); }},
    {"--log-max", Takes::value, [](RunParse &p, Value v) { p.o.file_settings.push_back("max=" + parse_log_size(v)); }},
    {"--log-keep", Takes::value,
     [](RunParse &p, Value v) { p.o.file_settings.push_back("keep=" + parse_count("--log-keep", v, 1, 1000)); }},
    {"--port-range", Takes::value, [](RunParse &p, Value v) { p.o.ports = parse_port_range("--port-range", v); }},
    {"--launcher", Takes::line, [](RunParse &p, Value v) { p.o.launcher = v; }},
    {"--monitor", Takes::line, [](RunParse &p, Value v) { p.o.monitor = v; }},
    {"--run-dir", Takes::line, [](RunParse &p, Value v) { p.o.run_dir = v; }},
    {"--keep-run-dir", Takes::nothing, [](RunParse &p, Value) { p.o.keep_run_dir = true; }},
    {"--trace-debug", Takes::nothing, [](RunParse &p, Value) { p.o.trace_debug = true; }},
    {"--timeout", Takes::value,
     [](RunParse &p, Value v) {
         p.o.timeout_text = v;
         p.o.timeout = parse_duration("--timeout", v);
     }},
    {"--kill-after", Takes::value,
     [](RunParse &p, Value v) { p.o.kill_after_s = parse_whole_seconds("--kill-after", v); }},
    {"--lease", Takes::value, [](RunParse &p, Value v) { p.o.lease_s = parse_whole_seconds("--lease", v); }},
    {"--stall-limit", Takes::value,
     [](RunParse &p, Value v) { p.o.stall_limit_s = parse_whole_seconds("--stall-limit", v); }},
    {"--drain-limit", Takes::value,
     [](RunParse &p, Value v) { p.o.drain_limit_s = parse_whole_seconds("--drain-limit", v); }},
    {"--allow-output-loss", Takes::nothing, [](RunParse &p, Value) { p.o.allow_output_loss = true; }},
    {"--cgroup", Takes::line, [](RunParse &p, Value v) { p.o.cgroup_parent = v; }},
    {"--forward-signal", Takes::value,
     [](RunParse &p, Value v) { p.o.forwarded_signals.push_back(parse_forward_signal(v)); }},
    {"--report-file", Takes::value, [](RunParse &p, Value v) { p.o.report_file = v; }},
    {"--label", Takes::value, [](RunParse &p, Value v) { add_label(&p.o, v); }},
    {"--history", Takes::value, [](RunParse &p, Value v) { p.o.history = v; }},
    {"--no-history", Takes::nothing, [](RunParse &p, Value) { p.o.no_history = true; }},
    {"--memory-max", Takes::value,
     [](RunParse &p, Value v) { p.add_limit("--memory-max", "memory.max", parse_memory_size("--memory-max", v)); }},
    {"--memory-high", Takes::value,
     [](RunParse &p, Value v) { p.add_limit("--memory-high", "memory.high", parse_memory_size("--memory-high", v)); }},
    {"--swap-max", Takes::value,
     [](RunParse &p, Value v) { p.add_limit("--swap-max", "memory.swap.max", parse_memory_size("--swap-max", v)); }},
    {"--pids-max", Takes::value,
     [](RunParse &p, Value v) {
         p.add_limit("--pids-max", "pids.max", v == "max" ? v : parse_count("--pids-max", v, 1, 4194304));
     }},
    {"--cpus", Takes::value, [](RunParse &p, Value v) { p.add_limit("--cpus", "cpu.max", parse_cpus("--cpus", v)); }},
    {"--io-weight", Takes::value,
     [](RunParse &p, Value v) {
         p.add_limit("--io-weight", "io.weight", "default " + parse_count("--io-weight", v, 1, 10000));
     }},
    {"--cgroup-set", Takes::line, add_cgroup_setting},
    {"--json", Takes::nothing, [](RunParse &p, Value) { p.o.json = true; }},
    {"--quiet", Takes::nothing, [](RunParse &p, Value) { p.o.quiet = true; }},
    {"--no-live", Takes::nothing, [](RunParse &p, Value) { p.o.live = false; }},
    {"--pty", Takes::nothing, [](RunParse &p, Value) { p.o.pty = true; }},
};

// The option of run that the current argument is, consumed with its value
// and applied; false when it is none of them.
bool apply_run_option(Arguments &args, RunParse *p)
{
    for (const RunOption &r : run_options) {
        if (r.takes == Takes::nothing ? !args.flag(r.name) : !args.option(r.name))
            continue;
        r.apply(*p, r.takes == Takes::line ? args.line_value() : r.takes == Takes::value ? args.value() : "");
        return true;
    }
    return false;
}

// The command stream carries one argument per line (an empty one as a line
// of one NUL byte); a newline or a NUL cannot travel in it.
void check_command(const std::vector<std::string> &command)
{
    for (std::size_t i = 0; i < command.size(); ++i) {
        const std::string &a = command[i];
        if ((i == 0 && a.empty()) || a.find('\n') != std::string::npos)
            throw UsageError("run: " + std::string(i == 0 ? "the executable" : "argument " + std::to_string(i)) +
                             (a.empty() ? " is empty" : " holds a newline") +
                             ", which the monitor's command stream cannot carry");
    }
}

// The job writes straight into its terminal only when the terminal is its
// one destination, and reads it only without an input option.
void check_pty(const RunParse &p)
{
    const RunOptions &o = p.o;
    bool files = !o.stdout_files.empty() || !o.stderr_files.empty() || !o.output_files.empty() ||
                 !o.monitor_stdout_files.empty() || !o.monitor_stderr_files.empty() || !o.monitor_output_files.empty();
    if (files || p.stdin_given || !o.live || !o.file_settings.empty())
        throw UsageError("--pty: the terminal is the job's only input and output; it cannot be combined with "
                         "--stdin, --no-stdin, --no-live, output files or --log-*");
}

}  // namespace

RunOptions parse_run(Arguments &args)
{
    RunParse p;
    p.o.forwarded_signals = default_forwarded_signals();
    bool separator = false;
    while (!args.done()) {
        if (args.peek() == "--") {
            args.next();
            separator = true;
            break;
        }
        if (apply_run_option(args, &p))
            continue;
        if (args.peek().size() > 1 && args.peek()[0] == '-')
            unknown_option(args.peek());
        throw UsageError("run: unexpected argument '" + args.peek() + "' (the command goes after --)");
    }
    if (!p.o.cgroup_settings.empty() && !p.o.cgroup_parent)
        throw UsageError(p.o.limit_option + " needs --cgroup PARENT: limits apply to the job's own cgroup");
    if (!separator)
        throw UsageError("run: missing -- before the command");
    p.o.command = args.rest();
    if (p.o.command.empty())
        throw UsageError("run: no command after --");
    check_command(p.o.command);
    if (p.o.pty)
        check_pty(p);
    return std::move(p.o);
}

}  // namespace runwarden::agent_tool
