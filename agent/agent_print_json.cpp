// runwarden-agent: the report as one JSON object, on standard output, in
// the --report-file and in the run history.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_print.h"
#include "agent_common.h"
#include "agent_signals.h"

namespace runwarden::agent_tool {

namespace {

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

template <typename T> std::string json_number(const std::optional<T> &value)
{
    return value ? std::to_string(*value) : "null";
}

std::string json_text(const std::optional<std::string> &value)
{
    return value ? json_string(*value) : "null";
}

}  // namespace

std::string json_quote(const std::string &text)
{
    return json_string(text);
}

namespace {

// A JSON object written field by field.
class JsonObject {
public:
    void field(const std::string &key, const std::string &value)
    {
        if (out_.size() > 1)
            out_ += ",";
        out_ += json_string(key) + ":" + value;
    }
    std::string close() const { return out_ + "}"; }

private:
    std::string out_ = "{";
};

// An object of text values, in the order given.
std::string json_texts(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    JsonObject o;
    for (const auto &[key, value] : pairs)
        o.field(key, json_string(value));
    return o.close();
}

// A list of the objects `each` makes of the items.
template <typename List, typename Each> std::string json_list(const List &items, Each each)
{
    std::string out = "[";
    for (const auto &item : items)
        out += std::string(out.size() > 1 ? "," : "") + each(item);
    return out + "]";
}

// The monitor's error, when the outcome is one.
std::string json_error(const Verdict &v, const ExitReport &report)
{
    if (v.outcome != "monitor-error")
        return "null";
    return "{\"code\":" + json_number(report.mon_error()) + ",\"name\":" + json_text(report.mon_error_name()) +
           ",\"reason\":" + json_number(report.reason()) +
           ",\"reason_text\":" + json_text(report.reason_description()) + "}";
}

std::optional<std::string> canceled_by(const Verdict &v, const RunFacts &facts)
{
    if (v.outcome != "canceled")
        return std::nullopt;
    switch (facts.cause.kind) {
    case CancelCause::Kind::timeout:
        return "timeout";
    case CancelCause::Kind::signal:
        return signal_name(facts.cause.signal);
    case CancelCause::Kind::output_closed:
        return "output-closed";
    case CancelCause::Kind::none:
        break;
    }
    return std::nullopt;
}

// The report's limit counters, as fields.
void json_limits(JsonObject *o, const Verdict &v, const ExitReport &report)
{
    o->field("oom_killed", v.oom_killed ? "true" : report.get("JOB_OOM_KILLED") ? "false" : "null");
    o->field("memory_limit_bytes", json_number(report.number("JOB_MEM_LIMIT")));
    o->field("oom_kills", json_number(report.number("JOB_OOM_KILLS")));
    o->field("memory_max_hits", json_number(report.number("JOB_MEM_MAX_HITS")));
    o->field("memory_high_hits", json_number(report.number("JOB_MEM_HIGH_HITS")));
    o->field("pids_max_hits", json_number(report.number("JOB_PIDS_MAX_HITS")));
    o->field("cpu_throttled_ms", json_number(report.number("JOB_CPU_THROTTLED_TIME")));
    o->field("io_read_bytes", json_number(report.number("JOB_IO_READ_BYTES")));
    o->field("io_write_bytes", json_number(report.number("JOB_IO_WRITE_BYTES")));
}

// Each destination as the report gives it, and whether it lost bytes.
std::string json_destinations(const ExitReport &report, const RunFacts &facts)
{
    return json_list(report.destinations(), [&facts](const DestinationReport &d) {
        return "{\"number\":" + std::to_string(d.number) + ",\"stream\":" + json_string(d.stream) +
               ",\"kind\":" + json_string(d.kind) + ",\"target\":" + json_string(d.target) +
               ",\"bytes\":" + std::to_string(d.bytes) + ",\"stream_bytes\":" + json_number(d.stream_bytes) +
               ",\"state\":" + json_string(d.state) + ",\"errno\":" + std::to_string(d.error) +
               ",\"queued\":" + json_number(d.queued) +
               ",\"lost\":" + (d.lost() && !live_copy_received_all(d, facts) ? "true" : "false") + "}";
    });
}

std::string json_own_losses(const RunFacts &facts)
{
    return json_list(facts.own_output_losses, [](const RunFacts::OwnOutputLoss &loss) {
        return "{\"what\":" + json_string(loss.what) + ",\"received\":" + std::to_string(loss.received) +
               ",\"written\":" + std::to_string(loss.written) + ",\"errno\":" + std::to_string(loss.error) + "}";
    });
}

// The fields that say whose run it was.
void json_owner(JsonObject *o, const RunFacts &facts)
{
    o->field("user", json_text(facts.user_name));
    o->field("uid", json_number(facts.uid));
    o->field("group", json_text(facts.group_name));
    o->field("gid", json_number(facts.gid));
    o->field("cwd", json_text(facts.cwd));
    o->field("host", json_text(facts.host));
    o->field("agent_pid", json_number(facts.agent_pid));
    o->field("run_id", json_text(facts.run_id));
    o->field("cgroup", json_text(facts.cgroup));
}

}  // namespace

std::string json_report(const Verdict &v, const ExitReport &report, const PrintContext &context)
{
    static const RunFacts none;
    const RunFacts &facts = context.facts ? *context.facts : none;
    JsonObject o;
    o.field("outcome", json_string(v.outcome));
    o.field("exit_status", std::to_string(v.status));
    o.field("message", json_string(v.headline));
    std::optional<std::string> run = report.get("JOB_RUN");
    o.field("job_run", run == std::optional<std::string>("true")    ? "true"
                       : run == std::optional<std::string>("false") ? "false"
                                                                    : "null");
    o.field("exit_code", json_number(v.exit_code));
    o.field("signal", json_number(v.signal));
    o.field("elapsed_time_s", json_number(report.number("JOB_ELAPSED_TIME")));
    char elapsed[32] = "null";
    if (facts.elapsed_s)
        std::snprintf(elapsed, sizeof elapsed, "%.3f", *facts.elapsed_s);
    o.field("agent_elapsed_s", elapsed);
    o.field("cpu_time_ms", json_number(report.number("JOB_CPU_USAGE")));
    o.field("max_rss_kib", json_number(report.number("JOB_MEM_USAGE")));
    json_limits(&o, v, report);
    o.field("error", json_error(v, report));
    o.field("canceled_by", json_text(canceled_by(v, facts)));
    o.field("agent_error", json_text(facts.agent_error));
    o.field("output_lost", v.output_lost ? "true" : "false");
    o.field("destinations", json_destinations(report, facts));
    o.field("agent_output_lost", json_own_losses(facts));
    o.field("command", context.facts ? json_list(facts.command, json_string) : "null");
    o.field("job_pid", json_number(facts.job_pid));
    o.field("start_time", json_text(facts.start_time));
    o.field("end_time", json_text(facts.end_time));
    o.field("exit_file", context.run_dir_removed ? "null" : json_string(context.exit_file));
    o.field("run_dir", json_text(context.run_dir));
    o.field("report", json_texts(report.entries));
    o.field("labels", json_texts(facts.labels));
    json_owner(&o, facts);
    return o.close() + "\n";
}

void print_json(const Verdict &v, const ExitReport &report, const PrintContext &context)
{
    std::string out = json_report(v, report, context);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace runwarden::agent_tool
