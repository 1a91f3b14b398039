// The agent control channel's rules: which line is which command, who may
// give it, and how long a line may grow. No sockets and no run state: the
// connection code acts on what these functions decide.
#ifndef RUNWARDEN_MONITOR_FD_CONTROL_H
#define RUNWARDEN_MONITOR_FD_CONTROL_H

// What a line of the control channel asks for, or why it is refused.
enum control_verdict : int {
    CONTROL_PING = 0,  // carries the job identifier: authenticates, reply it
    CONTROL_NOP,       // keep-alive
    CONTROL_STATUS,
    CONTROL_REOPEN,
    CONTROL_SIGNAL,  // with control_command::signal
    CONTROL_CANCEL,
    CONTROL_REFUSED_NUL,              // a NUL byte inside the line
    CONTROL_REFUSED_PING,             // an identifier other than the job's, or no job identifier
    CONTROL_REFUSED_UNAUTHENTICATED,  // any other line before a valid ping
    CONTROL_REFUSED_SIGNAL_NUMBER,    // not 1 to 3 digits without a leading zero
    CONTROL_REFUSED_UNKNOWN,
};

struct control_command {
    control_verdict verdict;
    int signal;  // for CONTROL_SIGNAL: the number; not yet known to be a signal
    // For CONTROL_CANCEL: the job has had the grace's SIGTERM already from
    // whoever asked for the cancel (a batch system that signals every
    // process of the job): the grace starts without the monitor's own.
    int delivered;
};

// The verdict on one line of `len` bytes without its newline; line[len] is
// its terminating NUL. `job_id` may be null, `authenticated` tells whether
// the connection has sent a valid ping before. A command matches by its
// prefix, a ping only with exactly the job identifier after it.
control_command control_parse_line(const char *line, int len, const char *job_id, int authenticated);

// Longest line a connection may send without its newline: the fixed limit,
// or a ping with the job identifier when that is longer.
int control_line_limit(const char *job_id);

// Keywords the connection code needs too: a refused ping is not traced as
// sent, and the status reply starts with its command.
inline constexpr char CONTROL_PING_WORD[] = "ZOR_MON_PING";
inline constexpr int CONTROL_PING_LEN = sizeof CONTROL_PING_WORD - 1;
inline constexpr char CONTROL_STATUS_WORD[] = "ZOR_MON_STATUS";
inline constexpr int CONTROL_STATUS_LEN = sizeof CONTROL_STATUS_WORD - 1;

#endif
