// The run's state: the moves a run may make, and what each state tells the
// loop, the status reply and the report.
#include <gtest/gtest.h>

#include <cstring>

#include "monitor_run.h"

namespace {

TEST(RunState, OnlyTheMovesOfARunAreTaken)
{
    const struct {
        int from, to;
        bool taken;
        const char *why;
    } cases[] = {
        {RUN_NOT_STARTED, RUN_RUNNING, true, "the spawn"},
        {RUN_RUNNING, RUN_GRACE, true, "a graceful cancel"},
        {RUN_GRACE, RUN_RUNNING, true, "the grace's SIGKILL"},
        {RUN_RUNNING, RUN_DRAINING, true, "the job's end"},
        {RUN_GRACE, RUN_DRAINING, true, "the job's end within its grace"},
        {RUN_DRAINING, RUN_ENDED, true, "the loop's end"},
        {RUN_RUNNING, RUN_ENDED, true, "a loop that failed while the job ran"},
        {RUN_NOT_STARTED, RUN_ENDED, false, "no loop runs without a job"},
        {RUN_NOT_STARTED, RUN_GRACE, false, "no cancel without a job"},
        {RUN_DRAINING, RUN_GRACE, false, "a cancel after the job's end has no grace"},
        {RUN_DRAINING, RUN_RUNNING, false, "an ended job does not run again"},
        {RUN_ENDED, RUN_DRAINING, false, "nothing follows the end"},
        {RUN_RUNNING, RUN_NOT_STARTED, false, "a spawned job stays spawned"},
        {RUN_RUNNING, 7, false, "no such state"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        proc_execution pe;
        memset(&pe, 0, sizeof pe);
        pe.run_state = c.from;
        pe.proc_running = run_job_runs(&pe);
        EXPECT_EQ(run_enter(&pe, c.to), c.taken ? 0 : -1);
        int now = c.taken ? c.to : c.from;
        EXPECT_EQ(pe.run_state, now);
        EXPECT_EQ(pe.proc_running, now == RUN_RUNNING || now == RUN_GRACE ? 1 : 0);
        EXPECT_EQ(run_was_spawned(&pe), now != RUN_NOT_STARTED ? 1 : 0);
    }
}

TEST(RunState, StatusReplyCallsADrainingJobEnded)
{
    EXPECT_STREQ(run_state_word(RUN_RUNNING), "running");
    EXPECT_STREQ(run_state_word(RUN_GRACE), "grace");
    EXPECT_STREQ(run_state_word(RUN_DRAINING), "ended");
    EXPECT_STREQ(run_state_word(RUN_ENDED), "ended");
}

}  // namespace
