// The agent control channel's rules: the verdict on each line and the limit
// on its length, apart from the connections that carry the lines.
#include <cstring>

#include "monitor_fd_control.h"

namespace {

// Longest command an unauthenticated peer may make the monitor hold without
// its newline (a valid ping may be longer when the job identifier is).
constexpr int AGENT_COMMAND_LIMIT = 4096;

constexpr char NOP[] = "ZOR_MON_NOP";
constexpr char CANCEL[] = "ZOR_MON_CANCEL_JOB";
constexpr char DELIVERED[] = "_SIGNALED";
constexpr int DELIVERED_LEN = sizeof DELIVERED - 1;
constexpr char SIGNAL[] = "ZOR_MON_SIGNAL_JOB";
constexpr char REOPEN[] = "ZOR_MON_REOPEN";
constexpr int REOPEN_LEN = sizeof REOPEN - 1;
constexpr int NOP_LEN = sizeof NOP - 1;
constexpr int CANCEL_LEN = sizeof CANCEL - 1;
constexpr int SIGNAL_LEN = sizeof SIGNAL - 1;
static_assert(CONTROL_PING_LEN == 12 && NOP_LEN == 11 && CANCEL_LEN == 18 && SIGNAL_LEN == 18);

bool starts_with(const char *line, int len, const char *word, int word_len)
{
    return len >= word_len && memcmp(line, word, static_cast<size_t>(word_len)) == 0;
}

// Compares the identifier a ping carries with the job's without an early
// exit: every byte of the job identifier is looked at whatever the lengths
// and contents, so the time taken tells nothing about how much matched.
bool same_identifier(const char *given, size_t given_len, const char *job_id, size_t n)
{
    volatile unsigned char diff = given_len != n ? 1 : 0;
    for (size_t i = 0; i < n; i++) {
        // Past its end the given text is read at its terminator.
        size_t at = i < given_len ? i : given_len;
        diff = static_cast<unsigned char>(
            diff | (static_cast<unsigned char>(given[at]) ^ static_cast<unsigned char>(job_id[i])));
    }
    return diff == 0;
}

// The number after the signal command's prefix (`n` bytes): 1 to 3 decimal
// digits, the first not 0, and nothing after them but a carriage return, as
// the other commands allow. -1 for anything else.
int parse_signal_number(const char *text, int n)
{
    if (n > 0 && text[n - 1] == '\r')
        n--;
    if (n < 1 || n > 3 || text[0] == '0')
        return -1;
    int value = 0;
    for (int i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

control_command control_parse_line(const char *line, int len, const char *job_id, int authenticated)
{
    control_command command = {CONTROL_REFUSED_UNKNOWN, 0, 0};
    if (len < 0 || memchr(line, '\0', static_cast<size_t>(len)) != nullptr) {
        command.verdict = CONTROL_REFUSED_NUL;
        return command;
    }
    if (starts_with(line, len, CONTROL_PING_WORD, CONTROL_PING_LEN)) {
        // Without an identifier nobody can authenticate: the bare prefix
        // must not be taken as a valid ping.
        size_t n = job_id != nullptr ? strlen(job_id) : 0;
        bool valid =
            n != 0 && same_identifier(line + CONTROL_PING_LEN, static_cast<size_t>(len - CONTROL_PING_LEN), job_id, n);
        command.verdict = valid ? CONTROL_PING : CONTROL_REFUSED_PING;
        return command;
    }
    if (!authenticated)
        command.verdict = CONTROL_REFUSED_UNAUTHENTICATED;
    else if (starts_with(line, len, NOP, NOP_LEN))
        command.verdict = CONTROL_NOP;
    else if (starts_with(line, len, CONTROL_STATUS_WORD, CONTROL_STATUS_LEN))
        command.verdict = CONTROL_STATUS;
    else if (starts_with(line, len, REOPEN, REOPEN_LEN))
        command.verdict = CONTROL_REOPEN;
    else if (starts_with(line, len, SIGNAL, SIGNAL_LEN)) {
        // A decimal number without sign or leading zero.
        command.signal = parse_signal_number(line + SIGNAL_LEN, len - SIGNAL_LEN);
        command.verdict = command.signal < 0 ? CONTROL_REFUSED_SIGNAL_NUMBER : CONTROL_SIGNAL;
    } else if (starts_with(line, len, CANCEL, CANCEL_LEN)) {
        command.verdict = CONTROL_CANCEL;
        // Other bytes after the keyword are ignored, as ever.
        int rest = len - CANCEL_LEN;
        if (rest > 0 && line[len - 1] == '\r')
            --rest;
        command.delivered = rest == DELIVERED_LEN && memcmp(line + CANCEL_LEN, DELIVERED, DELIVERED_LEN) == 0;
    }
    return command;
}

int control_line_limit(const char *job_id)
{
    int ping = CONTROL_PING_LEN + (job_id != nullptr ? static_cast<int>(strlen(job_id)) : 0);
    return ping > AGENT_COMMAND_LIMIT ? ping : AGENT_COMMAND_LIMIT;
}
