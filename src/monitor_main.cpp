// The monitor's entry point: one run, step by step.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monitor_fd.h"

namespace {

constexpr char module_path[] = "src/monitor_main.cpp";

// Exit statuses of the run.
enum : int {
    EXIT_NO_COMMAND = 255,
    EXIT_BAD_COMMAND = -2,
    EXIT_NO_EXIT_FILE = -17,  // also: the report could not be written whole
    EXIT_IO_SETUP = -3,
    EXIT_USER_SWITCH = -4,
};

// Tells the person running the monitor by hand why it stopped before the
// trace was open; nothing else records these failures.
void report_untraced(const char *what, const char *problem)
{
    fprintf(stderr, "runwarden: %s%s%s\n", what, problem != nullptr ? ": " : "", problem != nullptr ? problem : "");
}

// A set-up step that failed without naming the cause (an allocation, a
// binding) must not leave the report saying that the job ran.
void record_unnamed_failure(proc_execution *pe, int error)
{
    if (pe->error == -1) {
        pe->error = ZOR_MON_INTERNAL_ERROR;
        pe->errorjr = error;
    }
}

// The trace's last line: the status the monitor ends with and why, so an
// agent that did not collect the status (a restarted one) still learns it.
// A trace without it belongs to a monitor that was killed.
constexpr char REPORT_NOT_WRITTEN[] = "the report could not be written whole";

int end_run(int status, const char *why)
{
    MON_LOG("runwarden exits with status %d: %s", status & 0xff, why);
    return status;
}

// Writes the report and picks the status to end with: `status` when the
// report is in the file whole, the exit file's status when it is not (the
// agent must not take a missing or cut report for the run's outcome).
// Without `why` the caller writes the status line itself.
int end_with_report(proc_execution *pe, int status, const char *why)
{
    // The job's cgroup goes first: its figures belong in the report, and
    // nothing of the job may outlive it.
    platform_remove_cgroup(pe);
    if (monitor_write_exit_file(pe) != 0) {
        MON_LOG("cannot write exit property file");
        status = EXIT_NO_EXIT_FILE;
        why = why != nullptr ? REPORT_NOT_WRITTEN : nullptr;
    }
    return why != nullptr ? end_run(status, why) : status;
}

// Takes the command's arguments, or reads them from the command stream on
// standard input when there are none. True to go on; false with the status
// main ends with (the failure on standard error).
bool read_command(int argc, char **argv, proc_params *p, proc_execution *pe, int *status)
{
    if (argc != 1) {
        p->argc = argc;
        p->argv = argv;
        return true;
    }
    // A person who started the monitor by hand learns what it waits for.
    if (platform_stdin_is_terminal())
        fputs("runwarden: reading the command stream from the terminal: one argument per line, "
              "the program name first, an empty line ends it (runwarden --help)\n",
              stderr);
    // What follows the stream's empty line belongs to the job, which
    // keeps this standard input: unbuffered, a pipe or terminal is read
    // exactly to that line (a regular file is read in blocks and set
    // back to it).
    setvbuf(stdin, nullptr, _IONBF, 0);
    const char *problem = nullptr;
    p->argc = monitor_read_cmd(stdin, &p->argv, &problem, &p->zero_byte_argument);
    if (p->argc == CMD_STREAM_TOO_LONG) {
        pe->error = ZOR_MON_BAD_ARGS;
        pe->errorjr = 0;
        MON_FAIL(pe->error, pe->errorjr, "command stream too long");
        report_untraced("command stream too long", nullptr);
        *status = EXIT_NO_COMMAND;
        return false;
    }
    if (p->argc < 1) {
        pe->error = ZOR_MON_BAD_ARGS;
        pe->errorjr = 0;
        MON_FAIL(pe->error, pe->errorjr, "not enough parameters");
        report_untraced("not enough parameters", p->argc == 0 ? "the command stream holds no argument" : problem);
        *status = EXIT_NO_COMMAND;
        return false;
    }
    return true;
}

// Parses the command; `from_stream` when it came on standard input. True to
// go on; false with the status main ends with.
bool parse_command(bool from_stream, proc_params *p, proc_execution *pe, int *status)
{
    const char *problem = nullptr;
    if (monitor_parse_cmd(p, &problem) != 0) {
        pe->error = ZOR_MON_BAD_ARGS;
        pe->errorjr = 0;
        MON_FAIL(pe->error, pe->errorjr, "bad arguments");
        report_untraced("bad arguments", problem);
        *status = EXIT_BAD_COMMAND;
        return false;
    }
    // The job inherits a regular file it reads as its standard input with
    // the file itself: it could seek back to the stream and read the job
    // identifier, and then renew its own lease for ever.
    if (from_stream && p->job_id != nullptr && p->job_id[0] != '\0' && p->num_job_in == 0 &&
        platform_stream_is_regular_file(stdin)) {
        pe->error = ZOR_MON_BAD_ARGS;
        pe->errorjr = 0;
        report_untraced("bad arguments", "a command stream from a regular file cannot carry -d: the job would read "
                                         "it back; send the stream through a pipe, or give the job's input with -i");
        *status = EXIT_BAD_COMMAND;
        return false;
    }
    return true;
}

// The run's limits and identifier, from the command.
void take_limits(const proc_params *p, proc_execution *pe)
{
    pe->kill_grace_ms = p->kill_grace * 1000;
    pe->lease_ms = p->lease * 1000;
    pe->stall_limit_ms = p->stall_limit * 1000;
    pe->drain_limit_ms = p->drain_limit * 1000;
    pe->job_id = p->job_id;
    pe->secret = p->job_id;
    pe->seed = p->job_id;
}

// The set-up with the monitor's own rights, before the identity switch:
// sockets, the monitor-side I/O, the control file, the cgroup and its
// limits. True to go on; false with the status main ends with (the report
// written).
bool set_up_monitor_side(proc_params *p, proc_execution *pe, int *status)
{
    int error = 0;
    if (platform_socket_init(&error) != 0) {
        pe->error = ZOR_MON_SOCK_INIT_ERR;
        pe->errorjr = error;
        MON_LOG("cannot initialize socket subsystem, error is %d", error);
        *status = end_with_report(pe, EXIT_IO_SETUP, "the socket set-up failed, see the report");
        return false;
    }

    if (fd_init_io(p, pe, &error) != 0) {
        record_unnamed_failure(pe, error);
        *status = end_with_report(pe, EXIT_IO_SETUP, "the monitor's I/O set-up failed, see the report");
        return false;
    }

    // Written with the monitor's own rights, and before the job starts, so a
    // restarted agent finds every monitor that may have a job.
    const char *failed = nullptr;
    if (monitor_write_control_file(p->ctl_path, pe, &error) != 0) {
        *status = EXIT_IO_SETUP;
        failed = "the control file could not be written, see the report";
    } else if (platform_create_cgroup(p, pe, &error) != 0) {
        // Created with the monitor's own rights, which the job user lacks.
        *status = -1;
        failed = "the cgroup could not be created, see the report";
    } else if (platform_limit_cgroup(p, pe, &error) != 0) {
        // Its limits, before the job is in it.
        *status = -1;
        failed = "the cgroup's limits could not be set, see the report";
    }
    if (failed != nullptr) {
        *status = end_with_report(pe, *status, failed);
        return false;
    }
    return true;
}

// Spawns the job and tells the agent where to reach the monitor. True to
// go on; false with the status main ends with (the report written).
bool start_job(proc_params *p, proc_execution *pe, int *status)
{
    int error = 0;
    int ret = platform_spawn_process(p, pe, &error);
    if (ret != 0) {
        MON_LOG("job failed to be spawned (%d)", ret);
        // The process that failed before the job's exec was never the job:
        // the report names no pid for it.
        pe->job_pid = 0;
        record_unnamed_failure(pe, error);
        *status = end_with_report(pe, ret, "the job could not be started, see the report");
        return false;
    }
    MON_LOG("job spawned (%d), notifying agent that job was spawned", ret);
    fd_notify_job(pe);
    return true;
}

}  // namespace

// What --help prints: the short form of the command; the manual page has
// the rest.
constexpr char USAGE[] = "usage: runwarden -l LAUNCHER -f EXECUTABLE -m EXIT-FILE [OPTION...]\n"
                         "       runwarden < COMMAND-STREAM     (one argument per line, the program name\n"
                         "                                       first, an empty line at the end)\n"
                         "Runs one job as its user through LAUNCHER, relays its standard streams, serves\n"
                         "a loopback control socket and writes the job's outcome into EXIT-FILE.\n"
                         "\n"
                         "  -f EXECUTABLE   the job's program      -A ARGUMENT  one argument (repeatable)\n"
                         "  -u USER         the job's user         -g GROUP     the job's group\n"
                         "  -r              allow user or group 0  -c DIR       the job's working directory\n"
                         "  -D NAME=VALUE   an environment entry   -s           skip the executable check\n"
                         "  -i REDIR        standard input         -o/-O REDIR  standard output\n"
                         "  -e/-E REDIR     standard error         -b/-B REDIR  both streams\n"
                         "                  REDIR: file,PATH, csock,HOST,PORT or fd,N (inherited, N>=3);\n"
                         "                  upper case: opened with the monitor's rights, lower case\n"
                         "                  with the job user's\n"
                         "  -d JOB-ID       what a ping must carry -z/-Z PORT   control port range\n"
                         "  -w FILE         write the control socket's port and address and the\n"
                         "                  monitor's process id into FILE before the job starts\n"
                         "  -t TRACE        the trace file         -a           debug trace\n"
                         "  -h DIAG         the diagnostic file    -l LAUNCHER  the launcher program\n"
                         "  -k SECONDS      a cancel's grace: SIGTERM first, SIGKILL after SECONDS\n"
                         "  -K SECONDS      lease: cancel after SECONDS without an agent command\n"
                         "  -S SECONDS      give up a destination that takes nothing for SECONDS while\n"
                         "                  bytes wait for it (kind+nostall,...: never this one)\n"
                         "  -T SECONDS      end the relay SECONDS after the job's own process ended\n"
                         "  -G PATH         run the job contained in the new cgroup v2 directory PATH\n"
                         "  -L FILE=VALUE   write VALUE into the job cgroup's FILE (memory.max, pids.max,\n"
                         "                  cpu.max, ...) before the job starts; needs -G (repeatable)\n"
                         "  -F SETTING      the file destinations as logs (repeatable): format=raw|cri\n"
                         "                  (cri: 'TIME STREAM F|P TEXT' lines), max=SIZE (rotate to\n"
                         "                  FILE.1 ... before SIZE), keep=N (old files kept, default 1)\n"
                         "  -Q              write the report without syncing it to the disk, for a\n"
                         "                  reader on this host that reads it at once\n"
                         "\n"
                         "Exit status: 0 the run went through (the job's outcome is in EXIT-FILE),\n"
                         "255/254 no or a bad command, 239 no exit file or no whole report, 253 I/O\n"
                         "set-up, 252 identity. See runwarden(1).\n";

// Reads the twelve exit-hook commands from the environment.
// Kept uncalled with call_user_exit: the exit-hook facility, reserved for
// the hook points of runwarden(1).
// cppcheck-suppress unusedFunction
void fill_user_exits(proc_params *p)
{
    for (int i = 0; i < ZOR_MON_NUM_USER_EXITS; i++)
        p->user_exits[i] = getenv(user_exit_names[i]);
}

int main(int argc, char **argv)
{
    // Recognised only as the sole argument, so that no command an agent
    // sends changes its meaning.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "--version") == 0)) {
        fputs(strcmp(argv[1], "--help") == 0 ? USAGE : "runwarden " RUNWARDEN_VERSION "\n", stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }

    // The run's records are static rather than on the stack: the run frees
    // nothing by design, and what they reference then stays reachable until
    // the process ends, so a leak checker reports only memory really lost.
    static proc_params p;
    static proc_execution pe;
    p = proc_params{};
    pe = proc_execution{};
    int error = 0;
    int ret;

    pe.privilege_level = 0;
    pe.error = -1;
    pe.errorjr = -1;
    p.trc_level = 1;

    platform_block_broken_pipe_signal();
    platform_block_file_size_signal();
    platform_i18n_init(p.nls_path);

    int status = 0;
    if (!read_command(argc, argv, &p, &pe, &status) || !parse_command(argc == 1, &p, &pe, &status))
        return status;

    monitor_trc_init(p.trc_path, p.diag_path, p.trc_level);
    monitor_log_cli(&p);
    take_limits(&p, &pe);

    monitor_set_exit_file_sync(p.report_unsynced == 0);
    if (monitor_prealloc_exit_file(p.mon_path, &error) != 0) {
        MON_LOG("cannot prealloc exit file");
        return end_run(EXIT_NO_EXIT_FILE, "the exit property file could not be created");
    }

    if (!set_up_monitor_side(&p, &pe, &status))
        return status;

    if (platform_become_user(&p, &pe, &error) != 0) {
        record_unnamed_failure(&pe, error);
        return end_with_report(&pe, EXIT_USER_SWITCH, "the identity switch failed, see the report");
    }

    if (fd_open_user(&p, &pe, &error) != 0) {
        record_unnamed_failure(&pe, error);
        return end_with_report(&pe, EXIT_IO_SETUP, "the job's I/O set-up failed, see the report");
    }

    pe.interactive = p.interactive;

    if (!start_job(&p, &pe, &status))
        return status;

    MON_LOG("entering I/O loop");
    ret = fd_thread(&pe, &error);
    if (ret == 0)
        MON_LOG("I/O loop done, waiting for process");
    else
        MON_LOG("I/O loop done with errors, waiting for process (ret was %d, error %d)", ret, error);

    ret = platform_wait_process(&pe, &error);
    MON_LOG("writing exit property file (ret was %d, error %d)", ret, error);
    status = end_with_report(&pe, 0, nullptr);

    MON_LOG("notifying agents of job termination");
    fd_notify_termination(p.mon_path);

    MON_LOG("cleaning up");
    platform_cleanup(&pe);

    MON_LOG("all done, exiting");
    // The status line comes last, after everything else the run traces.
    return end_run(status, status == 0 ? "the run went through, its outcome is in the report" : REPORT_NOT_WRITTEN);
}
