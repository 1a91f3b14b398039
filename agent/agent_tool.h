// runwarden-agent, the command-line tool: what its files share. Options
// (agent_options.cpp), files of the run directory (agent_files.cpp), the
// live copy of the job's output (agent_live.cpp), the run itself
// (agent_run.cpp), judging and printing a report (agent_print.cpp), and the
// subcommands that look at a run from outside (agent_query.cpp), and the
// job's cgroup (agent_cgroup.cpp).
#ifndef RUNWARDEN_AGENT_TOOL_H
#define RUNWARDEN_AGENT_TOOL_H

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <runwarden/agent.h>
#include <runwarden/agent_internal.h>

namespace runwarden::agent_tool {

using namespace runwarden::agent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char *program = "runwarden-agent";

// Exit statuses of run and report besides the job's own.
constexpr int status_output_lost = 123;     // the job succeeded, but some of its output was lost
constexpr int status_timeout = 124;         // cancelled on --timeout
constexpr int status_failure = 125;         // the agent's or the monitor's own failure
constexpr int status_cannot_execute = 126;  // the command was found but cannot be run
constexpr int status_not_found = 127;       // the command was not found
constexpr int status_cancelled_elsewhere = 137;
// Exit statuses of ping, cancel and status.
constexpr int status_control_failed = 1;
constexpr int status_usage = 2;

constexpr milliseconds control_timeout(5000);
// The grace a cancel gives the job before it is killed, and the longest
// grace or lease the monitor takes (one day), in seconds.
constexpr int default_kill_after_s = 10;
constexpr int longest_option_s = 86400;
// How often the agent tells the monitor it is there; the default lease is
// three of these.
constexpr milliseconds keep_alive_interval(5000);
constexpr int default_lease_s = 15;
// How long the monitor relays after the job's own process has ended (a
// descendant holding the output), unless --cgroup ends the descendants.
constexpr int default_drain_limit_s = 10;
// How long the monitor waits for a writer of an input FIFO.
constexpr int fifo_open_wait_s = 10;
// An exit property file larger than this is no report.
constexpr std::size_t max_report_size = 64 * 1024;

// A bad option or operand: one line on standard error.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the agent itself: one line, exit status 125.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string errno_text(int error);

// ---------------------------------------------------------------- options

extern const char usage_text[];

// Walks the arguments of a subcommand: --name VALUE and --name=VALUE.
class Arguments {
public:
    Arguments(int argc, char **argv, int first);
    bool done() const { return index_ >= args_.size(); }
    const std::string &peek() const { return args_[index_]; }
    std::string next() { return args_[index_++]; }
    std::vector<std::string> rest();
    // True when the current argument is the option `name` (with or without
    // an attached value); it is then consumed.
    bool option(const char *name);
    // The same for an option without a value; an attached one is an error.
    bool flag(const char *name);
    std::string value();
    // A value that travels on a line of the monitor's command stream.
    std::string line_value();

private:
    std::vector<std::string> args_;
    std::size_t index_ = 0;
    std::string current_;
    std::optional<std::string> attached_;
};

[[noreturn]] void unknown_option(const std::string &arg);

// A duration as timeout(1) reads it: a number as strtod takes it and at
// most one unit, s (default), m, h or d; beside those, ms. Zero and
// infinity are empty (no limit). Throws UsageError naming `option`.
std::optional<milliseconds> parse_duration(const std::string &option, const std::string &text);
// A duration for a monitor option counted in whole seconds: rounded up, 0
// for zero, at most longest_option_s. Throws UsageError naming `option`.
int parse_whole_seconds(const std::string &option, const std::string &text);
// The duration as given, with the implied "s" of a bare number added.
std::string duration_text(const std::string &text);

bool parse_port(const std::string &text, int low, int *port);
std::pair<int, int> parse_port_range(const std::string &option, const std::string &text);

// Where the job's standard input comes from.
enum class InputSource {
    inherit,     // the agent's own standard input, relayed (default, --stdin -)
    descriptor,  // another descriptor of the caller (--stdin /dev/fd/N)
    file,        // a file the monitor opens with the job user's rights
    none,        // /dev/null (--no-stdin)
};

struct RunOptions {
    std::optional<std::string> user, group, cwd, run_dir, monitor, launcher;
    InputSource input = InputSource::inherit;
    std::string stdin_file;  // InputSource::file
    int stdin_fd = 0;        // InputSource::inherit and descriptor
    std::vector<std::string> env;
    // Files for the job's streams: opened with the job user's rights, or
    // with the monitor's own ones (--monitor-...).
    std::vector<std::string> stdout_files, stderr_files, output_files;
    std::vector<std::string> monitor_stdout_files, monitor_stderr_files, monitor_output_files;
    // Those files as logs: the monitor's -F settings (format=, max=, keep=).
    std::vector<std::string> file_settings;
    std::optional<std::pair<int, int>> ports;
    std::optional<milliseconds> timeout;
    std::string timeout_text;
    // A cancel's grace (-k) and the lease (-K), whole seconds; the lease
    // unset takes three keep-alive intervals, 0 is none.
    int kill_after_s = default_kill_after_s;
    std::optional<int> lease_s;
    // -S for every destination but the agent's own live copies (0: none),
    // and -T (unset: default_drain_limit_s without --cgroup, none with it).
    int stall_limit_s = 0;
    std::optional<int> drain_limit_s;
    bool allow_output_loss = false;  // output lost does not change the exit status
    // The directory under which the job gets a cgroup of its own (-G).
    std::optional<std::string> cgroup_parent;
    // Signals passed on to the job as they are instead of cancelling it:
    // SIGUSR1, SIGUSR2 and each --forward-signal.
    std::vector<int> forwarded_signals;
    // The JSON report, also written here at the end; labels carried in it.
    std::optional<std::string> report_file;
    std::vector<std::pair<std::string, std::string>> labels;
    // FILE=VALUE settings of the job's cgroup (-L), from --memory-max and
    // the like and --cgroup-set, in the order given; limit_option names the
    // first option that made one (each needs --cgroup).
    std::vector<std::string> cgroup_settings;
    std::string limit_option;
    bool allow_root = false, trace_debug = false, json = false, quiet = false, live = true, keep_run_dir = false,
         pty = false;
    // What the monitor, and so the job, starts with (--clean-env, --umask,
    // --nice, --limit).
    bool clean_env = false;
    std::optional<mode_t> umask;
    std::optional<int> nice;
    std::vector<StartOptions::Limit> limits;
    // The run history: another directory (--history), or none (--no-history).
    std::optional<std::string> history;
    bool no_history = false;
    std::vector<std::string> command;
};

// --umask: an octal mode of up to four digits. --nice: -20 to 19 (a value
// below the agent's own needs root). --limit: RESOURCE=SOFT[:HARD], a
// resource by its name without RLIMIT_ (nofile, nproc, core, ...) and
// values in decimal or "unlimited"; a hard limit above the agent's own needs
// root. UsageError naming the option when malformed or out of reach.
mode_t parse_umask(const std::string &text);
int parse_nice(const std::string &text);
StartOptions::Limit parse_limit(const std::string &text);

RunOptions parse_run(Arguments &args);

// A size for --memory-max and the like: a whole or decimal number with an
// optional binary unit K, M, G or T (512M, 1.5G, 4096), or "max". The
// control file's value (bytes, or "max"); UsageError when malformed.
std::string parse_memory_size(const std::string &option, const std::string &text);
// --cpus: a positive number of CPUs as cpu.max's "QUOTA PERIOD".
std::string parse_cpus(const std::string &option, const std::string &text);

// ---------------------------------------------------------------- files

// The monitor changes to the job's working directory before it opens
// anything, so every path it receives is made absolute here.
std::string absolute(const std::string &path);
// The directory of the running executable, or empty.
std::string own_directory();
// An executable regular file the agent starts; RunError naming `origin`
// otherwise.
std::string program_path(const std::string &given, const std::string &origin);
// Made anew with mode 0600 (whatever was there is unlinked first).
bool write_private_file(const std::string &path, const std::string &content);
// A small regular file, read without blocking on FIFOs or devices. Empty
// with `*error` set (a reason text) when it cannot.
std::optional<std::string> read_small_file(const std::string &path, std::size_t limit, std::string *error);
std::string random_hex(std::size_t bytes);
std::string first_line(const std::string &text);

// A run directory opened without following a link at its last component,
// owned by root, the agent's user or the user who started it, and writable
// by nobody else. The descriptor, or -1 with `*error` naming the problem.
int open_trusted_dir(const std::string &dir, std::string *error);
// The file `name` of such a directory: not a link, a regular file, with one
// of those owners. Empty with `*error` naming the file and the problem.
std::optional<std::string> read_run_file(const std::string &dir, const char *name, std::size_t limit,
                                         std::string *error);
// When `dir` is a directory of another user than root, the agent's or the
// caller's: whose it is, and how to ask about it as that user instead
// (`command` is the subcommand to repeat). Empty otherwise.
std::optional<std::string> foreign_run_dir(const std::string &dir, const std::string &command);
// A file named on the command line (--id-file, an exit file): the same
// checks on the file itself.
std::optional<std::string> read_trusted_file(const std::string &path, std::size_t limit, std::string *error);
// The first directory on the real path of `dir` (the root first) that
// another user owns or may write without the sticky bit, with the reason;
// empty when there is none.
std::optional<std::string> unsafe_ancestor(const std::string &dir);

// A given run directory (checked: ours, not writable by others; as root,
// also no ancestor another user could write), or a new temporary one under
// TMPDIR or /tmp; for root, under TMPDIR only when no other user can write
// it or its ancestors, else under /run/runwarden-agent.
std::string make_run_dir(const std::optional<std::string> &given);
// Removes the files a run leaves in `dir`, then the directory itself.
void remove_run_dir(const std::string &dir);
// The files a run keeps in its directory.
extern const char *const run_dir_files[];
extern const std::size_t run_dir_file_count;

// A word a POSIX shell reads back as `text`.
std::string shell_quote(const std::string &text);

// ---------------------------------------------------------------- containment

// The agent's own cgroup v2 directory (from /proc/self/cgroup and the
// mount table), when the agent may create cgroups in it; RunError naming the
// directory and the reason otherwise.
std::string own_cgroup_directory();
// The cgroup a --cgroup run gets: under `parent` (made absolute; "self": the
// agent's own cgroup), named after the run (runwarden-agent-PID-RANDOM),
// never after the job.
std::string job_cgroup_path(const std::string &parent);
// Kills every process in the cgroup `path` (cgroup.kill; each listed pid
// where the kernel lacks that file), waits a bounded time until it is
// empty and removes it. The number of processes it held, or -1 when it is
// not there; `*left` set when the directory stays behind, with the reason.
int kill_cgroup(const std::string &path, std::string *left);
// SIGKILL to every process of the cgroup `path` through cgroup.kill, nothing
// else (the monitor still removes it). False when the file cannot be written.
bool signal_cgroup_kill(const std::string &path);
// Whether processes are left in the cgroup `path`; empty when unreadable.
std::optional<bool> cgroup_populated(const std::string &path);

// ---------------------------------------------------------------- judging and printing

// Why the agent cancelled the job.
struct CancelCause {
    enum class Kind { none, timeout, signal, output_closed } kind = Kind::none;
    int signal = 0;
};

std::string signal_name(int number);  // "SIGTERM", or "signal 40"
int cancel_status(const CancelCause &cause);

// What the agent knows about a run beyond the exit property file; empty
// fields are unknown (always so for `report`).
struct RunFacts {
    std::vector<std::string> command;
    std::optional<std::string> user, group, cwd, stdin_file, launcher;
    bool allow_root = false;
    bool cwd_given = false;  // --cwd, not the agent's own directory
    // Files named for the job's output and error (combined ones in both).
    std::vector<std::string> output_targets, error_targets;
    std::optional<std::pair<int, int>> ports;
    std::string timeout_text;
    CancelCause cause;
    std::optional<std::string> agent_error;  // the agent had to step in
    std::optional<double> elapsed_s;         // by the agent's own clock
    std::optional<std::string> start_time, end_time;
    std::optional<long> job_pid;
    std::string trace;                                        // the monitor's trace, when read
    std::optional<std::string> cgroup;                        // the job's cgroup (--cgroup)
    std::vector<std::pair<std::string, std::string>> labels;  // --label, in order
    // Whose run it was: the job's user and group as they resolve here, the
    // host, the agent's pid and the run's own identifier (no secret: the
    // job identifier of the control socket is another).
    std::optional<std::string> user_name, group_name, host, run_id;
    std::optional<long> uid, gid, agent_pid;
    // The agent's live copies: the port the monitor sends each to, and
    // where the agent shows it ("the agent's standard output").
    std::vector<std::pair<int, std::string>> live_ports;
    // What the agent received on each of those ports, by the same index
    // (filled at the end): the peer's own count, which the monitor can only
    // estimate from its send queue.
    std::vector<unsigned long long> live_received;
    // The agent's own standard output or error, where writing the live copy
    // failed or was cut short: what it received and wrote, and why.
    struct OwnOutputLoss {
        std::string what;
        unsigned long long received = 0, written = 0;
        int error = 0;  // errno of the failed write, 0 when cut short
    };
    std::vector<OwnOutputLoss> own_output_losses;
    bool allow_output_loss = false;
};

// What a report means for the caller.
struct Verdict {
    // exited signaled canceled unknown monitor-error no-report invalid-report running
    std::string outcome;
    int status = status_failure;
    std::string headline;
    std::vector<std::string> details;
    std::optional<int> exit_code, signal;
    bool oom_killed = false;   // a SIGKILL the report says was the kernel's for memory
    bool output_lost = false;  // some destination, or the agent's own output, missed bytes
};

// `running`: the monitor answers pings, so a missing report is no failure.
Verdict judge(const ExitReport &report, const RunFacts &facts, bool running);

struct PrintContext {
    std::string exit_file;
    std::optional<std::string> run_dir;  // kept run directory, when there is one
    bool run_dir_removed = false;
    const RunFacts *facts = nullptr;
};

// The JSON object, one line; print_json writes it on standard output.
std::string json_report(const Verdict &v, const ExitReport &report, const PrintContext &context);
// The fields that say whose run it was (user, uid, group, gid, cwd, host,
// agent_pid, run_id, cgroup), each led by a comma, for json_report.
std::string run_owner_fields(const RunFacts &facts);
// A JSON string literal of the text (invalid UTF-8 replaced).
std::string json_quote(const std::string &text);
void print_json(const Verdict &v, const ExitReport &report, const PrintContext &context);

// The --report-file: a temporary file beside FILE, made when the run starts
// (so that a directory that takes no file is told before the job runs), and
// renamed over FILE once the report is in it, synced. A reader of FILE sees
// no report or a whole one.
class ReportFile {
public:
    ReportFile() = default;
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;
    ~ReportFile();
    // RunError naming FILE and the reason when the temporary file cannot be made.
    void open(const std::string &path);
    bool is_open() const { return fd_ >= 0; }
    // Writes, syncs and renames; false with `*error` (a reason text) set.
    bool commit(const std::string &text, std::string *error);

private:
    std::string path_, name_, temporary_;  // temporary_: a name in the directory
    int fd_ = -1;
    int dir_fd_ = -1;  // FILE's directory, reached without following a link
};
void print_human(const Verdict &v, const PrintContext &context);

// ---------------------------------------------------------------- history (agent_history.cpp)

// The job user's entry: USER by name, else by number; the agent's own
// without one. Null when there is none.
const struct passwd *job_passwd(const std::optional<std::string> &user);
// Fills the fields of RunFacts that say whose run it is.
void identify_run(RunFacts *facts, const std::optional<std::string> &user, const std::optional<std::string> &group);

// The bound of a history: the newest records, none older than this.
constexpr std::size_t history_keep_count = 10000;
constexpr int history_keep_days = 30;
// A history record larger than this is no record (the command's arguments,
// at most what exec takes, escaped).
constexpr std::size_t max_record_size = std::size_t{16} << 20;

// RUNWARDEN_HISTORY (an absolute path); else root's /var/lib/runwarden-agent/history, another
// user's $XDG_STATE_HOME/runwarden-agent/history (~/.local/state/...).
// RunError when there is no home directory to take.
// Empty when RUNWARDEN_HISTORY is "off".
std::optional<std::string> default_history_dir();
// The history directory, opened as open_trusted_dir does. With `create`,
// made where missing (mode 0700), and, for root, only where no other user
// can write an ancestor; it must then be the caller's own. RunError naming
// the directory and the problem.
int open_history_dir(const std::string &dir, bool create);

// Records a run: its JSON object goes into a temporary file of the
// history, synced, and is renamed to START-RUNID.json, so that a reader
// never sees half of one; then the records past the bound are removed.
// Agents that record at the same time do not meet: each has its own names.
class History {
public:
    History() = default;
    History(const History &) = delete;
    History &operator=(const History &) = delete;
    ~History();
    void open(const std::string &dir);  // RunError when it cannot be used
    bool is_open() const { return fd_ >= 0; }
    const std::string &dir() const { return dir_; }
    // False with `*error` (the file and the reason) when it cannot.
    bool record(const std::string &run_id, std::chrono::system_clock::time_point start, const std::string &text,
                std::string *error);

private:
    bool prune_due();
    void prune(const std::string &kept);
    std::string dir_;
    int fd_ = -1;
};

// "2h03m04s", "41s", or "1.52s" below a minute with `fraction`.
std::string human_duration(double total, bool fraction);
// Kibibytes as "512 KiB", "3.4 MiB", "1.4 GiB".
std::string human_size(long long kib);
// Wall-clock time as ISO 8601 in UTC with milliseconds.
std::string iso_time(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------- signals

// Every signal whose default action ends the process and that can be
// caught: each cancels the job unless it is forwarded.
std::vector<int> cancel_signal_numbers();
// Forwarded to the job as they are without --forward-signal: SIGUSR1, SIGUSR2.
std::vector<int> default_forwarded_signals();
// A --forward-signal value: a name with or without SIG (USR1, SIGRTMIN+2) or
// a number, of a signal that would otherwise cancel. UsageError otherwise.
int parse_forward_signal(const std::string &text);

// Forwarded signals held for a moment before they are passed on. One that
// reached the guard too (in a session of its own) was sent to every process
// of the job: a batch system's signal to the job's cgroup or additional
// group, or its user's kill -1. The job has that copy already; it gets one
// from the agent only for each copy the agent received beyond those.
class ForwardBursts {
public:
    void received(int number, Clock::time_point now);
    void seen_by_guard(int number, Clock::time_point now);
    std::optional<Clock::time_point> next_due() const;
    // The signals to pass on now, each as often as it is to arrive.
    std::vector<int> due(Clock::time_point now);

private:
    struct Burst {
        int number;
        int received, seen;
        Clock::time_point due;
    };
    Burst &burst(int number, Clock::time_point now);
    std::vector<Burst> bursts_;
};

// Ends the agent by signal `number` (default action restored and unblocked,
// no core dump of the agent's own). Returns `fallback_status` when that
// signal does not end a process (its default is to stop or to be ignored).
int end_by_signal(int number, int fallback_status);

// Under Slurm (SLURM_JOB_ID set), when its configuration can be read
// (SLURM_CONF, else /etc/slurm/slurm.conf) and a cancel's grace of
// `kill_after_s` is not below its KillWait: the warning to give at the start.
std::optional<std::string> batch_kill_wait_warning(int kill_after_s);
// Under Slurm, when the agent's parent is the batch script's shell (it did
// not exec the agent): the warning to give at the start.
std::optional<std::string> batch_shell_warning();

// ---------------------------------------------------------------- the job's streams

// 1 when descriptors a and b of this process are the same open file (one
// shared offset and status flags: `2>&1`); where the kernel cannot tell,
// when they are the same file or device.
bool same_open_file(int a, int b);

// One live copy of job output: the monitor writes into a pipe of ours as
// one more destination (or, with --pty, the terminal's master side is
// read), and what arrives is written to one of the agent's descriptors.
struct Sink {
    int in_fd = -1;
    int out_fd = -1;
    bool owns_in_fd = true;
    bool owns_out_fd = false;  // out_fd is our own opening of the target
    bool eof = false;
    bool output_broken = false;  // our own descriptor went away: drop the copy
    int broken_errno = 0;
    bool cut_short = false;             // the end of the run left bytes unwritten
    unsigned long long received = 0;    // bytes of the job's output received
    unsigned long long written = 0;     // bytes of it written to out_fd
    bool reaches_stderr = false;        // out_fd is the same file as standard error
    char last_byte = '\n';              // the last byte written
    std::size_t skip_lines = 0;         // lines still to drop before copying (an echo)
    unsigned long long last_write = 0;  // when, by a counter over all sinks
    std::string pending;                // received, not yet written

    Sink() = default;
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;
    ~Sink() { close_all(); }

    // Copies from a new pipe to `target`; returns the pipe's write end, for
    // the monitor (the caller closes it once the monitor has it).
    int open_pipe(int target);
    // Copies from `fd` (the caller's, e.g. a terminal's master side) to `target`.
    void attach(int fd, int target);
    void receive();
    void flush();  // called when out_fd is writable
    bool wants_read() const;
    void close_all();
};

// The monitor's standard input: first the command stream, then, once the
// job runs, what the agent's own input holds, read whenever the job's input
// has room (one pipe's worth ahead at most).
struct InputRelay {
    int from = -1;             // the caller's descriptor the job's input comes from
    int to = -1;               // our end of the monitor's standard input
    bool to_terminal = false;  // `to` is a terminal's master side
    std::string stream;        // command stream still to be written
    std::string pending;       // input read, not yet written
    bool relaying = false;     // the job has started: pass input on
    bool from_eof = false;
    bool closed = false;       // `to` closed (end of input, or the job closed it)
    long long relayed = 0;     // input bytes written into `to`
    char last_relayed = '\n';  // the last of them
    // A pipe or a stream socket is not read ahead of the job: its bytes are
    // duplicated into `to` (tee) or peeked at, and taken from `from` only
    // once the job has read them, so that what it leaves stays there for
    // the caller's next reader (a `while read` loop's next command).
    enum class Borrow { no, tee, peek };
    Borrow borrow = Borrow::no;
    long long lent = 0;  // bytes copied out of `from` and still in it

    InputRelay() = default;
    InputRelay(const InputRelay &) = delete;
    InputRelay &operator=(const InputRelay &) = delete;
    ~InputRelay() { finish(); }

    bool wants_read() const;
    // Input is waiting, but the job's input pipe was full when wants_read()
    // looked: wait until it can take more.
    bool waits_for_room() const;
    std::size_t room() const;
    bool wants_write() const { return to >= 0 && !closed && (!stream.empty() || !pending.empty()); }
    void read_input();
    void write_output();
    // Takes out of `from` what the job has read of the bytes lent to it.
    void settle();
    // The run is over: what the job did not read goes back to a seekable
    // input; our end is closed.
    void finish();
};

// ---------------------------------------------------------------- terminals

// The job's pseudo-terminal: both sides, close-on-exec, the master
// non-blocking. The slave side has the modes of the agent's own terminal
// (the first of descriptors 0, 1, 2 that is one), else a new terminal's.
// RunError when it cannot.
struct JobTerminal {
    int master = -1, slave = -1;
    std::string name;
};
JobTerminal open_job_terminal();
// The command stream reaches the monitor through the job's terminal, in
// the job's modes: empty when they pass it unchanged, else why not.
std::string terminal_refuses(int slave, const std::string &stream);
// How many lines of the stream the terminal echoes back: what the live
// copy skips before the job's own output.
std::size_t echoed_lines(int slave, const std::string &stream);

// The agent's own terminal in raw mode while a --pty run lasts. enter()
// changes it only while the agent is in its foreground; leave() gives back
// the saved modes from anywhere (also in the background); resume() enters
// again after a stop, once in the foreground.
class RawTerminal {
public:
    RawTerminal() = default;
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    ~RawTerminal() { leave(); }
    void enter(int terminal);
    void leave();
    void resume();
    bool active() const { return active_; }
    // The modes to give back, once the terminal has been entered.
    const std::optional<struct termios> &saved_modes() const { return saved_; }

private:
    int fd_ = -1;
    bool active_ = false;
    std::optional<struct termios> saved_;
};

// ---------------------------------------------------------------- subcommands

int command_run(Arguments &args);
int command_report(Arguments &args);
int command_status(Arguments &args);
int command_control(Arguments &args, bool cancel);
int command_list(Arguments &args);
// reopen --run-dir DIR: the monitor opens its file destinations again.
int command_reopen(Arguments &args);

// A run directory's control file, written by the monitor (-w). Empty when
// missing or malformed, with `*error` set.
std::optional<ControlFile> read_run_control(const std::string &dir, std::string *error);
bool loopback_address(const std::string &text);
// How a run's monitor was reached.
enum class RunContact {
    answered,   // the monitor answered the ping with the run's identifier
    gone,       // its process has ended (or was killed): nothing was sent
    unchecked,  // no control file yet, or the monitor's process cannot be looked at
    refused,    // it is the monitor, but the connection or the ping failed
};
// Connects to the run directory's monitor, and pings it, only after making
// sure the port still belongs to the monitor's process.
std::optional<ControlConnection> connect_run(const std::string &dir, RunContact *contact);
// True when a monitor listens at the run directory's control socket and
// answers a ping with the directory's job identifier.
bool run_answers_ping(const std::string &dir);
// The monitor's answer to the status command at the run directory's control
// socket (after a ping); empty when it cannot be asked or does not answer.
std::optional<runwarden::agent::JobStatus> run_job_status(const std::string &dir, RunContact *contact);

// ---------------------------------------------------------------- guard (agent_guard.cpp)

// A small process of the agent's in a session of its own. It holds the
// read end of a pipe that only the agent writes; when that pipe ends
// without "done", the agent has been killed (SIGKILL, or an outer cancel
// that killed its process group) and the guard cancels the job in its
// place, so that no job outlives its agent, unless the monitor or the job
// ends within moments too (the whole job killed from outside). While the
// agent is stopped (Ctrl-Z, or SIGSTOP from outside, which the guard sees
// in its state) the guard keeps the monitor's lease for it, and stops the
// job with an agent stopped from outside. Each cancel or forwardable signal
// it receives it tells the agent through a second pipe.
class Guard {
public:
    Guard() = default;
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    ~Guard() { stop(); }

    void start(pid_t monitor, const std::string &job_id, const std::string &dir, bool remove_dir);
    // "control PORT ADDRESS", "job PID", "cgroup PATH", "grace SECONDS",
    // "interval MS" (of the keep-alives), "hold" and "release" (the lease),
    // "tty RDEV PATH" and "modes HEX" (the agent's terminal and the modes
    // to give back), "raw" and "cooked" (whether it is in raw mode now),
    // "history DIR", "run START_MS RUNID" and "record JSON" (what goes into
    // the run history when the agent is killed).
    void tell(const std::string &line);
    // The run is over: the guard ends without doing anything.
    void stop();
    // Readable when the guard has received signals: one byte, the signal's
    // number, for each. -1 without a guard.
    int report_fd() const { return report_fd_; }
    void close_report();

private:
    [[noreturn]] static void serve(int fd, int report);
    int fd_ = -1, report_fd_ = -1;
    pid_t pid_ = -1;
};

}  // namespace runwarden::agent_tool

#endif
