// The control channel's rules: which line is which command, what is refused
// before and after authentication, and how long a line may grow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "monitor_fd_control.h"

namespace {

struct line_case {
    const char *why;
    std::string line;
    const char *job_id;
    int authenticated;
    control_verdict verdict;
    int signal;  // a signal's number; for a cancel, whether the job has had its SIGTERM
};

TEST(ControlLine, EachLineGetsItsVerdict)
{
    const line_case cases[] = {
        {"a ping with the job identifier", "ZOR_MON_PINGjob-1", "job-1", 0, CONTROL_PING, 0},
        {"a ping again once authenticated", "ZOR_MON_PINGjob-1", "job-1", 1, CONTROL_PING, 0},
        {"another identifier", "ZOR_MON_PINGjob-2", "job-1", 0, CONTROL_REFUSED_PING, 0},
        {"a prefix of the identifier", "ZOR_MON_PINGjob-", "job-1", 0, CONTROL_REFUSED_PING, 0},
        {"the identifier and more", "ZOR_MON_PINGjob-11", "job-1", 0, CONTROL_REFUSED_PING, 0},
        {"a ping ends at its identifier", "ZOR_MON_PINGjob-1\r", "job-1", 0, CONTROL_REFUSED_PING, 0},
        {"the bare prefix without a job identifier", "ZOR_MON_PING", nullptr, 0, CONTROL_REFUSED_PING, 0},
        {"the bare prefix with an empty job identifier", "ZOR_MON_PING", "", 0, CONTROL_REFUSED_PING, 0},
        {"an authenticated ping that fails", "ZOR_MON_PINGx", "job-1", 1, CONTROL_REFUSED_PING, 0},
        {"a NUL cuts no identifier short", std::string("ZOR_MON_PINGjob-1\0x", 19), "job-1", 0, CONTROL_REFUSED_NUL, 0},
        {"a NUL after authentication", std::string("ZOR_MON_NOP\0", 12), "job-1", 1, CONTROL_REFUSED_NUL, 0},
        {"keep-alive before a ping", "ZOR_MON_NOP", "job-1", 0, CONTROL_REFUSED_UNAUTHENTICATED, 0},
        {"status before a ping", "ZOR_MON_STATUS", "job-1", 0, CONTROL_REFUSED_UNAUTHENTICATED, 0},
        {"cancel before a ping", "ZOR_MON_CANCEL_JOB", "job-1", 0, CONTROL_REFUSED_UNAUTHENTICATED, 0},
        {"a signal before a ping", "ZOR_MON_SIGNAL_JOB15", "job-1", 0, CONTROL_REFUSED_UNAUTHENTICATED, 0},
        {"reopen before a ping", "ZOR_MON_REOPEN", "job-1", 0, CONTROL_REFUSED_UNAUTHENTICATED, 0},
        {"an unknown line before a ping", "hello", "job-1", 0, CONTROL_REFUSED_UNAUTHENTICATED, 0},
        {"keep-alive", "ZOR_MON_NOP", "job-1", 1, CONTROL_NOP, 0},
        {"keep-alive with a carriage return", "ZOR_MON_NOP\r", "job-1", 1, CONTROL_NOP, 0},
        {"status", "ZOR_MON_STATUS", "job-1", 1, CONTROL_STATUS, 0},
        {"reopen", "ZOR_MON_REOPEN", "job-1", 1, CONTROL_REOPEN, 0},
        {"cancel", "ZOR_MON_CANCEL_JOB", "job-1", 1, CONTROL_CANCEL, 0},
        {"cancel of a job that has had its SIGTERM", "ZOR_MON_CANCEL_JOB_SIGNALED", "job-1", 1, CONTROL_CANCEL, 1},
        {"the same with a carriage return", "ZOR_MON_CANCEL_JOB_SIGNALED\r", "job-1", 1, CONTROL_CANCEL, 1},
        {"other bytes after cancel are ignored", "ZOR_MON_CANCEL_JOB_SIGNALEDx", "job-1", 1, CONTROL_CANCEL, 0},
        {"a signal", "ZOR_MON_SIGNAL_JOB15", "job-1", 1, CONTROL_SIGNAL, 15},
        {"a signal with a carriage return", "ZOR_MON_SIGNAL_JOB9\r", "job-1", 1, CONTROL_SIGNAL, 9},
        {"three digits", "ZOR_MON_SIGNAL_JOB123", "job-1", 1, CONTROL_SIGNAL, 123},
        {"a signal without its number", "ZOR_MON_SIGNAL_JOB", "job-1", 1, CONTROL_REFUSED_SIGNAL_NUMBER, 0},
        {"signal zero", "ZOR_MON_SIGNAL_JOB0", "job-1", 1, CONTROL_REFUSED_SIGNAL_NUMBER, 0},
        {"a leading zero", "ZOR_MON_SIGNAL_JOB015", "job-1", 1, CONTROL_REFUSED_SIGNAL_NUMBER, 0},
        {"four digits", "ZOR_MON_SIGNAL_JOB1000", "job-1", 1, CONTROL_REFUSED_SIGNAL_NUMBER, 0},
        {"a sign", "ZOR_MON_SIGNAL_JOB-9", "job-1", 1, CONTROL_REFUSED_SIGNAL_NUMBER, 0},
        {"a blank before the number", "ZOR_MON_SIGNAL_JOB 9", "job-1", 1, CONTROL_REFUSED_SIGNAL_NUMBER, 0},
        {"words after the number", "ZOR_MON_SIGNAL_JOB9 x", "job-1", 1, CONTROL_REFUSED_SIGNAL_NUMBER, 0},
        {"an unknown command", "ZOR_MON_RESTART", "job-1", 1, CONTROL_REFUSED_UNKNOWN, 0},
        {"a keyword cut short", "ZOR_MON_NO", "job-1", 1, CONTROL_REFUSED_UNKNOWN, 0},
        {"an empty line", "", "job-1", 1, CONTROL_REFUSED_UNKNOWN, 0},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.why);
        // The connection keeps its line NUL-terminated.
        control_command got =
            control_parse_line(c.line.c_str(), static_cast<int>(c.line.size()), c.job_id, c.authenticated);
        EXPECT_EQ(got.verdict, c.verdict);
        if (c.verdict == CONTROL_SIGNAL) {
            EXPECT_EQ(got.signal, c.signal);
        }
        if (c.verdict == CONTROL_CANCEL) {
            EXPECT_EQ(got.delivered, c.signal);
        }
    }
}

TEST(ControlLine, ALineMayGrowToTheLimitOrToALongerPing)
{
    EXPECT_EQ(control_line_limit(nullptr), 4096);
    EXPECT_EQ(control_line_limit("job-1"), 4096);
    std::string long_id(5000, 'j');
    EXPECT_EQ(control_line_limit(long_id.c_str()), CONTROL_PING_LEN + 5000);
    std::string ping = "ZOR_MON_PING" + long_id;
    EXPECT_EQ(control_parse_line(ping.c_str(), static_cast<int>(ping.size()), long_id.c_str(), 0).verdict,
              CONTROL_PING);
}

}  // namespace
