// Reading the exit property file.
#include "agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace runwarden::agent {

namespace {

// A value that does not fit gives empty instead of being cut down: 4294967296 cast to a 32-bit int
// would look like 0.
std::optional<int> as_int(const std::optional<long long> &value)
{
    if (!value || *value < INT_MIN || *value > INT_MAX)
        return std::nullopt;
    return static_cast<int>(*value);
}

// The keys of the outcome's block, before JOB_REPORT_VERSION; true for those
// whose value is a number.
constexpr std::pair<std::string_view, bool> outcome_keys[] = {
    {"JOB_RUN", false},
    {"JOB_STATUS", false},
    {"JOB_ABEND", false},
    {"JOB_SIGNAL", true},
    {"JOB_EXIT_CODE", true},
    {"JOB_ELAPSED_TIME", true},
    {"JOB_CPU_USAGE", true},
    {"JOB_MEM_USAGE", true},
    {"JOB_MEM_LIMIT", true},
    {"JOB_OOM_KILLS", true},
    {"JOB_OOM_KILLED", false},
    {"JOB_MEM_MAX_HITS", true},
    {"JOB_MEM_HIGH_HITS", true},
    {"JOB_PIDS_MAX_HITS", true},
    {"JOB_CPU_THROTTLED_TIME", true},
    {"JOB_IO_READ_BYTES", true},
    {"JOB_IO_WRITE_BYTES", true},
    {"JOB_MON_ERROR", true},
    {"JOB_MON_ERROR_DESCRIPTION", false},
    {"JOB_MON_REASON", true},
    {"JOB_MON_REASON_DESCRIPTION", false},
};

std::optional<long long> strict_number(const std::string &text)
{
    std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits || text.size() > digits + 19 ||
        text.find_first_not_of("0123456789", digits) != std::string::npos)
        return std::nullopt;
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0)
        return std::nullopt;
    return value;
}

// The first reason the entries are no report to believe.
std::optional<std::string> check_entries(const ExitReport &report)
{
    bool outcome_block = true;
    for (std::size_t i = 0; i < report.entries.size(); ++i) {
        const auto &[key, value] = report.entries[i];
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return "a NUL byte in the line of " + key.substr(0, key.find('\0'));
        for (std::size_t j = 0; j < i; ++j)
            if (report.entries[j].first == key)
                return "the key " + key + " is given twice";
        if (key == "JOB_REPORT_VERSION")
            outcome_block = false;
        if (!outcome_block)
            continue;
        const auto *known = std::find_if(std::begin(outcome_keys), std::end(outcome_keys),
                                         [&key](const auto &k) { return k.first == key; });
        if (known == std::end(outcome_keys))
            return "the unknown key " + key + " before JOB_REPORT_VERSION";
        if (known->second && !strict_number(value))
            return key + " is not a number";
    }
    return std::nullopt;
}

}  // namespace

ExitReport parse_exit_report(std::string_view content)
{
    ExitReport report;
    report.readable = true;
    report.size = content.size();
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        bool terminated = end != std::string_view::npos;
        std::string_view line = content.substr(start, terminated ? end - start : std::string_view::npos);
        start = terminated ? end + 1 : content.size();
        if (!line.empty() && line.front() == '#') {
            if (!terminated && line.find_first_not_of('#') == std::string_view::npos)
                report.padding = line.size();
            continue;
        }
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            report.malformed.emplace_back(line);
            continue;
        }
        report.entries.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    report.reservation_only = !content.empty() && content.find_first_not_of('#') == std::string_view::npos;
    report.invalid = check_entries(report);
    return report;
}

Result<ExitReport> parse_exit_file(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::error_code(errno, std::generic_category());
    std::string content;
    char chunk[8192];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::error_code error(errno, std::generic_category());
            ::close(fd);
            return error;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_exit_report(content);
}

std::optional<std::string> ExitReport::get(const std::string &key) const
{
    // With a repeated key the first entry in the file wins.
    for (const auto &[k, v] : entries)
        if (k == key)
            return v;
    return std::nullopt;
}

std::optional<long long> ExitReport::number(const std::string &key) const
{
    std::optional<std::string> text = get(key);
    return text ? strict_number(*text) : std::nullopt;
}

bool ExitReport::job_run() const
{
    return get("JOB_RUN") == std::optional<std::string>("true");
}
std::optional<std::string> ExitReport::status() const
{
    return get("JOB_STATUS");
}
bool ExitReport::abend() const
{
    return get("JOB_ABEND") == std::optional<std::string>("true");
}
std::optional<int> ExitReport::exit_code() const
{
    return as_int(number("JOB_EXIT_CODE"));
}
std::optional<int> ExitReport::signal() const
{
    return as_int(number("JOB_SIGNAL"));
}
std::optional<int> ExitReport::mon_error() const
{
    return as_int(number("JOB_MON_ERROR"));
}
std::optional<std::string> ExitReport::mon_error_name() const
{
    return get("JOB_MON_ERROR_DESCRIPTION");
}
std::optional<int> ExitReport::reason() const
{
    return as_int(number("JOB_MON_REASON"));
}
std::optional<std::string> ExitReport::reason_description() const
{
    return get("JOB_MON_REASON_DESCRIPTION");
}

std::vector<DestinationReport> ExitReport::destinations() const
{
    std::vector<DestinationReport> out;
    std::optional<long long> count = number("JOB_DESTINATIONS");
    for (long long i = 1; count && i <= *count && i <= 100000; ++i) {
        std::string key = "JOB_DESTINATION_" + std::to_string(i);
        std::optional<std::string> line = get(key);
        if (!line)
            continue;
        // stream,kind,bytes,state,errno,target: the target last, commas and all.
        std::string fields[5];
        std::size_t at = 0;
        bool whole = true;
        for (std::string &field : fields) {
            std::size_t comma = line->find(',', at);
            if (comma == std::string::npos) {
                whole = false;
                break;
            }
            field = line->substr(at, comma - at);
            at = comma + 1;
        }
        if (!whole)
            continue;
        DestinationReport d;
        d.number = static_cast<int>(i);
        d.stream = fields[0];
        d.kind = fields[1];
        d.bytes = std::strtoll(fields[2].c_str(), nullptr, 10);
        d.state = fields[3];
        d.error = static_cast<int>(std::strtol(fields[4].c_str(), nullptr, 10));
        d.target = line->substr(at);
        d.stream_bytes = number(key + "_STREAM_BYTES");
        d.queued = number(key + "_QUEUED");
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<MonitorExit> monitor_exit_from_trace(std::string_view trace)
{
    static constexpr std::string_view marker = ", : runwarden exits with status ";
    // Searched from the end, so the last such message in the trace counts.
    std::size_t at = trace.rfind(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = trace.substr(at + marker.size());
    rest = rest.substr(0, rest.find('\n'));
    std::size_t colon = rest.find(": ");
    // The status must be one to three characters before the first ": ". In "239: no space: disk"
    // the colon is at 3, the status builds up as 2, 23, 239, and the reason is "no space: disk".
    if (colon == std::string_view::npos || colon == 0 || colon > 3)
        return std::nullopt;
    MonitorExit e;
    for (char c : rest.substr(0, colon)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        e.status = e.status * 10 + (c - '0');
    }
    // Three digits can reach 999, but an exit status ends at 255.
    if (e.status > 255)
        return std::nullopt;
    e.reason = std::string(rest.substr(colon + 2));
    return e;
}

}  // namespace runwarden::agent
