// Client side of runwarden: building a job's command, starting a monitor,
// reading its notification, speaking the control protocol and reading the
// exit property file. Used by runwarden-agent, the end-to-end tests and
// integrators' agents (shared library librunwarden-agent.so.N, or the
// static one).
//
// Failures: every call that can fail returns a Result<T> or a Status, the
// value or a std::error_code saying why (errno values in
// std::generic_category(), protocol failures as Errc); nothing throws but
// std::bad_alloc and Result::value() of an error. See <runwarden/result.h>.
//
// Threads: no call blocks a signal for the process or keeps state outside
// its object, so different objects may be used from different threads at
// once. One object (a Monitor, a ControlConnection, a PendingConnection, a
// PendingRequest) is not to be used from two threads at once without a lock
// of the caller's; the value types (JobCommand, Notification, JobStatus,
// ControlFile, ExitReport, StartOptions, Result) are safe to read from
// several threads while none writes.
// Monitor::start forks: the child makes only async-signal-safe calls, so it
// is safe in a threaded program.
#ifndef RUNWARDEN_AGENT_H
#define RUNWARDEN_AGENT_H

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <runwarden/result.h>
#include <runwarden/version.h>

// What the shared library exports: the API below and nothing else (it is
// built with hidden visibility). Default visibility also in the user's
// view, so that a program built with -fvisibility=hidden links with it.
#if defined(__GNUC__)
#define RUNWARDEN_AGENT_API __attribute__((visibility("default")))
#define RUNWARDEN_AGENT_LOCAL __attribute__((visibility("hidden")))
#else
#define RUNWARDEN_AGENT_API
#define RUNWARDEN_AGENT_LOCAL
#endif

namespace runwarden::agent {

using Timeout = std::chrono::milliseconds;

// The version of the library loaded at run time ("0.1.0"), which may be
// newer than RUNWARDEN_VERSION_STRING of the headers compiled against.
RUNWARDEN_AGENT_API const char *library_version() noexcept;
RUNWARDEN_AGENT_API int library_version_number() noexcept;

// ---------------------------------------------------------------- command

// Who opens a redirection target: the job user (lower-case options, after
// the monitor has switched identity) or the monitor with its own rights
// (upper-case options, before the switch).
enum class Opener { user, monitor };

// Redirection target texts as the monitor parses them.
RUNWARDEN_AGENT_API std::string file_target(const std::string &path);              // "file,PATH"
RUNWARDEN_AGENT_API std::string socket_target(const std::string &host, int port);  // "csock,HOST,PORT"
// The same target exempt from the stall limit (-S): "csock+nostall,HOST,PORT", "fd+nostall,N".
RUNWARDEN_AGENT_API std::string without_stall_limit(const std::string &target);
// "fd,N": a descriptor the monitor inherits as N (StartOptions::pass_fds).
RUNWARDEN_AGENT_API std::string descriptor_target(int number);

// A job's command. Setters return *this so a command reads as one chain;
// list setters (arg, env, redirections) append in call order.
class RUNWARDEN_AGENT_API JobCommand {
public:
    JobCommand &executable(std::string path);  // -f
    JobCommand &arg(std::string value);        // -A
    JobCommand &args(const std::vector<std::string> &values);
    JobCommand &user(std::string name);                                  // -u
    JobCommand &group(std::string name);                                 // -g
    JobCommand &allow_root(bool allow = true);                           // -r
    JobCommand &cwd(std::string dir);                                    // -c
    JobCommand &env(std::string entry);                                  // -D NAME=VALUE
    JobCommand &input(std::string target);                               // -i
    JobCommand &output(std::string target, Opener by = Opener::user);    // -o / -O
    JobCommand &error(std::string target, Opener by = Opener::user);     // -e / -E
    JobCommand &combined(std::string target, Opener by = Opener::user);  // -b / -B
    JobCommand &port_range(int min_port, int max_port);                  // -z / -Z
    JobCommand &launcher(std::string path);                              // -l
    JobCommand &trace(std::string path);                                 // -t
    JobCommand &debug_trace(bool on = true);                             // -a
    JobCommand &diagnostic_file(std::string path);                       // -h
    JobCommand &exit_file(std::string path);                             // -m
    JobCommand &job_id(std::string id);                                  // -d
    JobCommand &skip_check(bool skip = true);                            // -s
    JobCommand &interactive(bool on = true);                             // -I
    JobCommand &kill_grace(int seconds);                                 // -k
    JobCommand &lease(int seconds);                                      // -K
    JobCommand &cgroup(std::string path);                                // -G
    JobCommand &cgroup_limit(std::string setting);                       // -L FILE=VALUE (repeatable)
    JobCommand &stall_limit(int seconds);                                // -S
    JobCommand &drain_limit(int seconds);                                // -T
    // -F: the file destinations' format=raw|cri, max=SIZE, keep=N (repeatable).
    JobCommand &file_setting(std::string setting);
    JobCommand &control_file(std::string path);  // -w
    // Arguments appended verbatim after everything else (for commands the
    // builder has no setter for, or deliberately malformed ones).
    JobCommand &raw(std::string argument);

    const std::optional<std::string> &job_id_value() const { return job_id_; }
    const std::optional<std::string> &exit_file_value() const { return exit_file_; }
    const std::optional<std::string> &trace_value() const { return trace_; }
    const std::optional<std::string> &cgroup_value() const { return cgroup_; }
    const std::optional<std::string> &control_file_value() const { return control_file_; }

    // The option arguments, without the program name.
    std::vector<std::string> arguments() const;
    // The command stream: the program-name line, one line per argument (an
    // empty one as the line of a single NUL byte) and the closing empty
    // line. Errc::unsendable_argument when an argument holds a newline or a
    // NUL byte: the stream cannot carry it.
    Result<std::string> command_stream(const std::string &program_name = "runwarden") const;

private:
    struct Option {
        char letter;
        std::string value;
    };
    std::optional<std::string> executable_, user_, group_, cwd_, launcher_, trace_, diagnostic_, exit_file_, job_id_,
        cgroup_, control_file_;
    std::optional<int> kill_grace_, lease_, stall_limit_, drain_limit_;
    std::optional<std::pair<int, int>> ports_;
    bool allow_root_ = false, debug_ = false, skip_check_ = false, interactive_ = false;
    std::vector<std::string> args_, env_, raw_, cgroup_limits_, file_settings_;
    std::vector<Option> redirections_;
};

// ---------------------------------------------------------------- monitor

// Where the monitor reaches the agent: the two notification lines.
struct Notification {
    int port = 0;
    std::string address;
};

// Hook run in the child between fork and exec (entering a namespace,
// dropping privileges). It must restrict itself to async-signal-safe calls
// and end the child with _exit() on failure (start then returns a Monitor
// whose wait status tells it).
using ChildSetup = void (*)(void *context);

struct StartOptions {
    // The command reaches the monitor on its standard input (default: keeps
    // identifiers out of the process list) or as its arguments.
    enum class Mode { stream, arguments } mode = Mode::stream;
    // Standard error of the monitor: a file created or emptied with mode
    // 0600, or inherited when not set.
    std::optional<std::string> stderr_path;
    // A descriptor of the caller's to put on the monitor's standard input
    // in place of the command-stream pipe or /dev/null (the caller then
    // writes the command stream into it itself); it stays open in the caller.
    int stdin_fd = -1;
    // The monitor leads a session of its own (out of reach of the caller's
    // terminal and its signals).
    bool new_session = false;
    // Without a child_setup the child shares the caller's memory until the
    // exec (vfork), which makes starting a monitor cheap; with one it is a
    // forked copy of the caller.
    ChildSetup child_setup = nullptr;
    void *child_context = nullptr;
    // What the monitor, and so the job, inherits. Unset: the caller's own.
    // The whole environment of the monitor ("NAME=VALUE" entries); the job
    // gets it, then its -D entries and its user's HOME, USER and LOGNAME.
    std::optional<std::vector<std::string>> environment;
    std::optional<mode_t> umask;
    std::optional<int> nice;  // the nice value, -20 to 19 (lower ones need root)
    struct Limit {
        int resource;  // RLIMIT_NOFILE, ...
        rlim_t soft, hard;
    };
    std::vector<Limit> limits;  // set before the monitor's exec, in order
    // The caller's descriptors that the monitor inherits as 3, 4, ... in
    // this order (for fd,N redirections: descriptor_target(3 + index)). The
    // same open files, not copies: they stay open in the caller.
    std::vector<int> pass_fds;
};

class RUNWARDEN_AGENT_API Monitor {
public:
    // Starts `binary` with the command. The errno of the step that failed
    // when the process cannot be created or the monitor not executed (a
    // missing binary: ENOENT; one without execute permission: EACCES; a
    // limit or nice value of the options the system refused: its errno),
    // the child then already reaped; Errc::unsendable_argument when the
    // command cannot travel in the chosen mode.
    static Result<Monitor> start(const std::string &binary, const JobCommand &command,
                                 const StartOptions &options = {});
    // Starts `binary` with exactly these arguments (argument 0 excluded) and,
    // when given, these bytes on its standard input (closed after them);
    // otherwise its standard input is /dev/null.
    static Result<Monitor> start_raw(const std::string &binary, const std::vector<std::string> &arguments,
                                     const std::optional<std::string> &stdin_bytes, const StartOptions &options = {});

    Monitor(Monitor &&other) noexcept;
    Monitor &operator=(Monitor &&other) noexcept;
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    // Ends and reaps a monitor still running, with its job, as kill_tree().
    ~Monitor();

    pid_t pid() const { return pid_; }

    // Reads the two notification lines. Errc::no_notification when standard
    // output ended first (the monitor failed before the job: its report says
    // why), Errc::malformed_notification when it held something else,
    // std::errc::timed_out.
    Result<Notification> read_notification(Timeout timeout);
    // Non-blocking form for callers with an event loop of their own: reads
    // what standard output holds now; the notification once both lines are
    // there, an empty optional while they may still come, the errors of
    // read_notification when they cannot.
    Result<std::optional<Notification>> poll_notification();
    // Standard output, for poll(); -1 once closed.
    int stdout_fd() const { return stdout_fd_; }
    // Reads standard output until end of file or the timeout; returns what
    // came after the notification lines (or everything when they were not
    // read). `complete` tells whether end of file was seen.
    std::string read_rest_of_stdout(Timeout timeout, bool *complete = nullptr);

    // Waits for the monitor to end and reaps it: the raw wait status (the
    // same again on later calls); std::errc::timed_out first;
    // Errc::reaped_elsewhere when another part of the program (a SIGCHLD
    // handler, waitpid(-1)) reaped it: it has ended, its status is theirs.
    // With Timeout(0) it never blocks: the reap for an event loop.
    Result<int> wait(Timeout timeout);
    // Readable once the monitor has ended (a pidfd: Linux 5.3 and later),
    // for poll() or epoll; then wait(Timeout(0)) reaps it. -1 where the
    // kernel has no pidfd (or once reaped): such a caller learns of the end
    // from SIGCHLD (a signalfd or a self-pipe of its own) and calls
    // wait(Timeout(0)) for each.
    int end_fd() const { return end_fd_; }
    // Not yet ended (and not detached).
    bool running();
    // Signals the monitor alone (through its pidfd where there is one, so a
    // later process with the same pid is never hit).
    Status kill(int signal_number = 9);
    // Ends the monitor and its job, as the destructor does, and reaps the
    // monitor; wait() then returns its status. A contained job (-G: the
    // monitor has a keeper) ends through its cgroup: cgroup.kill when the
    // command named it, and the keeper, which is never signalled, kills
    // what is left once the monitor is gone and removes the cgroup.
    // Otherwise the monitor and the process groups of its descendants are
    // killed.
    void kill_tree();
    // Hands the monitor over instead of ending it: the object forgets it
    // (its standard output is closed) and its destructor does nothing. The
    // caller stays the monitor's parent and reaps it with waitpid() (or
    // ignores SIGCHLD). The monitor's pid, -1 when it was already reaped.
    pid_t detach() noexcept;

private:
    RUNWARDEN_AGENT_LOCAL Monitor() = default;
    RUNWARDEN_AGENT_LOCAL void reset() noexcept;
    // Closes the descriptors and forgets the process, without a signal.
    RUNWARDEN_AGENT_LOCAL void forget() noexcept;
    RUNWARDEN_AGENT_LOCAL void kill_descendants_and_reap() noexcept;
    RUNWARDEN_AGENT_LOCAL bool fill_stdout(Timeout timeout);
    // Parses the two lines at the front of the buffer: 1 found, 0 not yet
    // complete, -1 malformed.
    RUNWARDEN_AGENT_LOCAL int take_notification(Notification *note);

    pid_t pid_ = -1;
    int end_fd_ = -1;
    int stdout_fd_ = -1;
    bool stdout_eof_ = false;
    bool reaped_elsewhere_ = false;
    std::optional<int> status_;
    std::string stdout_buffer_;
    std::string cgroup_;  // -G of the command, when start() had one
};

// ---------------------------------------------------------------- control

// The monitor's answer to ZOR_MON_STATUS.
struct RUNWARDEN_AGENT_API JobStatus {
    // running; in a cancel's grace; ended (its output still being delivered).
    enum class State { running, grace, ended } state = State::running;
    // The KEY=VALUE words in the order sent: pid, elapsed_ms, and
    // grace_since / grace_until (UTC ms) in a grace, lease_left_ms with a lease.
    // Also cpu_ms, memory_kb and memory_peak_kb, where the monitor can tell.
    std::vector<std::pair<std::string, long long>> values;
    std::vector<std::string> flags;  // bare words ("draining")
    // KEY=VALUE words whose value is no number, in the order sent:
    // dest<N>=<stream>,<kind>,<bytes>,<state> for each destination (in the
    // report's order), cgroup=<path> with a cgroup.
    std::vector<std::pair<std::string, std::string>> texts;
    std::optional<long long> get(const std::string &key) const;
    std::optional<std::string> text(const std::string &key) const;
};
// Parses one status line without its newline; Errc::malformed_reply when it
// is none.
RUNWARDEN_AGENT_API Result<JobStatus> parse_status_line(const std::string &line);

class RUNWARDEN_AGENT_API ControlConnection {
public:
    // Connects to the control socket (address as numeric IPv4 or IPv6
    // text: std::errc::invalid_argument otherwise). ECONNREFUSED when nobody
    // listens, std::errc::timed_out.
    static Result<ControlConnection> connect(const std::string &address, int port, Timeout timeout);

    ControlConnection(ControlConnection &&other) noexcept;
    ControlConnection &operator=(ControlConnection &&other) noexcept;
    ControlConnection(const ControlConnection &) = delete;
    ControlConnection &operator=(const ControlConnection &) = delete;
    ~ControlConnection();

    // Sends every byte: Errc::connection_closed when the monitor has gone,
    // std::errc::timed_out.
    Status send(std::string_view bytes, Timeout timeout = Timeout(5000));
    // "ZOR_MON_PING<id>\n" and its reply "<id>\n": authenticated, the lease
    // renewed. Errc::ping_refused when the monitor closed instead
    // (a wrong identifier, or the run has ended), Errc::malformed_reply.
    Status ping(const std::string &job_id, Timeout timeout);
    Status keep_alive();  // "ZOR_MON_NOP\n"
    Status cancel();      // "ZOR_MON_CANCEL_JOB\n"
    // "ZOR_MON_CANCEL_JOB_SIGNALED\n": the cancel of a job that has had its
    // SIGTERM already (sent to every process of the job): the grace starts
    // without a second one.
    Status cancel_signaled();
    // "ZOR_MON_STATUS\n" and its one-line reply, on an authenticated
    // connection. Read-only: it does not renew the lease.
    // Errc::connection_closed, Errc::malformed_reply, std::errc::timed_out.
    Result<JobStatus> status(Timeout timeout);
    // "ZOR_MON_REOPEN\n": the monitor opens every file destination again by
    // its path (after a rotation done outside). The counts of those reopened
    // and of those that could not be; the errors of status().
    Result<std::pair<int, int>> reopen(Timeout timeout);
    // "ZOR_MON_SIGNAL_JOB<number>\n": the signal delivered to the job as it is.
    Status signal_job(int number);

    struct Received {
        std::string data;
        bool closed = false;  // the monitor closed its end (or reset it)
    };
    // Reads until `count` bytes arrived, the peer closed, or the timeout.
    Received receive(std::size_t count, Timeout timeout);
    // Discards incoming bytes until the peer closes; std::errc::timed_out.
    Status wait_closed(Timeout timeout);
    void close();
    int fd() const { return fd_; }

private:
    friend class PendingConnection;
    friend class PendingRequest;
    explicit ControlConnection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A control connection made without blocking the caller's loop: the
// connect, the ping and its reply each go on as poll() says, all within one
// deadline. A stopped or busy monitor costs the caller nothing meanwhile.
class RUNWARDEN_AGENT_API PendingConnection {
public:
    // Starts connecting: the errors of ControlConnection::connect that come
    // at once. It has moved on as far as it could: call advance() before
    // waiting (on loopback the answer may be there already).
    static Result<PendingConnection> start(const std::string &address, int port, const std::string &job_id,
                                           Timeout timeout);
    PendingConnection(PendingConnection &&other) noexcept = default;
    PendingConnection &operator=(PendingConnection &&other) noexcept = default;

    // What to poll for, on fd().
    int fd() const { return connection_.fd(); }
    short events() const { return state_ == State::connecting ? POLLOUT : POLLIN; }
    // Moves on with what the descriptor allows now (never blocks): true the
    // monitor answered the ping (take the connection), false still under
    // way; the errors of connect and ping, std::errc::timed_out past the
    // deadline. An error stays.
    Result<bool> advance();
    ControlConnection take() { return std::move(connection_); }

private:
    RUNWARDEN_AGENT_LOCAL Result<bool> step_forward();
    enum class State { connecting, awaiting_reply };
    PendingConnection(ControlConnection c, std::string expected, std::chrono::steady_clock::time_point deadline)
        : connection_(std::move(c)), expected_(std::move(expected)), deadline_(deadline)
    {
    }
    ControlConnection connection_;
    std::string expected_, reply_;
    std::chrono::steady_clock::time_point deadline_;
    State state_ = State::connecting;
    std::error_code error_;
};

// A request on an open connection that does not block the caller's loop:
// the command goes out as the socket takes it, and a status request's
// reply comes in as poll() says, within one deadline. The connection must
// outlive the request, and carry one request at a time.
class RUNWARDEN_AGENT_API PendingRequest {
public:
    static PendingRequest status(ControlConnection &connection, Timeout timeout);
    static PendingRequest cancel(ControlConnection &connection, Timeout timeout);
    static PendingRequest keep_alive(ControlConnection &connection, Timeout timeout);
    static PendingRequest signal_job(ControlConnection &connection, int number, Timeout timeout);

    int fd() const { return fd_; }
    short events() const { return sent_ < command_.size() ? POLLOUT : POLLIN; }
    // Moves on without blocking: true done (a status request's reply in
    // reply()), false under way; the errors of the blocking forms. An error
    // stays.
    Result<bool> advance();
    const JobStatus &reply() const { return reply_; }

private:
    RUNWARDEN_AGENT_LOCAL Result<bool> step_forward();
    RUNWARDEN_AGENT_LOCAL PendingRequest(ControlConnection &c, std::string command, bool answered, Timeout timeout);
    int fd_;
    std::string command_, line_;
    std::size_t sent_ = 0;
    bool answered_;  // a reply line is awaited
    bool done_ = false;
    JobStatus reply_;
    std::chrono::steady_clock::time_point deadline_;
    std::error_code error_;
};

// ---------------------------------------------------------------- control file

// What a monitor started with -w wrote (runwarden(1), THE CONTROL FILE):
// where its control socket listens and which process holds it.
struct ControlFile {
    int port = 0;
    std::string address;
    pid_t monitor_pid = 0;
    unsigned long long monitor_start = 0;  // clock ticks after boot; 0 unknown
};
// The four lines, whole; Errc::incomplete_control_file for anything else (a
// file being written, a monitor that failed before its socket listened).
RUNWARDEN_AGENT_API Result<ControlFile> parse_control_file(std::string_view text);
// Reads and parses the file (never through a link, a regular file of at
// most 4096 bytes): the errno of the open or read (ENOENT for a missing
// file, ELOOP for a link), or the errors of parse_control_file.
RUNWARDEN_AGENT_API Result<ControlFile> read_control_file(const std::string &path);

// Whether the process of a control file is still that run's monitor: it
// runs, has the recorded start time, and holds the socket that listens on
// the port at the address (Linux: /proc/PID/fd against /proc/net/tcp and
// tcp6). unknown: its descriptors cannot be looked at (a monitor that
// switched identity is not dumpable: only root may look).
enum class MonitorPresence { present, gone, unknown };
RUNWARDEN_AGENT_API MonitorPresence monitor_presence(const ControlFile &file);

// Reattaches to the monitor of a control file: connects and pings only
// when the port is the monitor's before and after the connection (so no
// byte, the job identifier least of all, goes to a listener that took the
// port of a dead monitor). Errc::monitor_gone for a monitor that has
// ended or was killed (read the report), std::errc::permission_denied when
// its presence cannot be told (MonitorPresence::unknown), and the errors
// of connect and ping.
RUNWARDEN_AGENT_API Result<ControlConnection> reattach(const ControlFile &file, const std::string &job_id,
                                                       Timeout timeout);

// ---------------------------------------------------------------- report

// One JOB_DESTINATION_<i> line of a report, with the keys that follow it.
struct DestinationReport {
    int number = 0;  // i, from 1
    std::string stream, kind, state, target;
    long long bytes = 0;                    // what reached it (-1: the job wrote it itself)
    int error = 0;                          // errno of the failure that gave it up
    std::optional<long long> stream_bytes;  // what its stream carried for it
    std::optional<long long> queued;        // a socket's send queue at its close
    // Not everything its stream carried reached it.
    bool lost() const { return state != "complete" && state != "direct"; }
};

// The exit property file as the monitor left it.
struct RUNWARDEN_AGENT_API ExitReport {
    bool readable = false;                                     // set by the parsers: a report that was read
    bool reservation_only = false;                             // only the "#" reservation: no report
    std::size_t size = 0;                                      // bytes in the file
    std::size_t padding = 0;                                   // "#" bytes of the final unterminated line
    std::vector<std::pair<std::string, std::string>> entries;  // in file order
    std::vector<std::string> malformed;                        // lines neither key=value nor comment
    // Why the file is no report to believe, when it is not: a NUL byte in a
    // line, a key given twice, a key of the outcome's block (before
    // JOB_REPORT_VERSION) that no version has, or a number there with
    // anything else in it. Empty for a valid report.
    std::optional<std::string> invalid;

    std::optional<std::string> get(const std::string &key) const;
    bool has(const std::string &key) const { return get(key).has_value(); }
    // An entry as a decimal integer; empty when missing or not exactly an
    // optional minus and digits (nothing before, after or inside them).
    std::optional<long long> number(const std::string &key) const;

    // The accessors below read the file as it is, also when it is invalid
    // (a repeated key answers with its first value): check invalid first.
    bool job_run() const;                                   // JOB_RUN=true
    std::optional<std::string> status() const;              // JOB_STATUS
    bool abend() const;                                     // JOB_ABEND=true
    std::optional<int> exit_code() const;                   // JOB_EXIT_CODE
    std::optional<int> signal() const;                      // JOB_SIGNAL
    std::optional<int> mon_error() const;                   // JOB_MON_ERROR
    std::optional<std::string> mon_error_name() const;      // JOB_MON_ERROR_DESCRIPTION
    std::optional<int> reason() const;                      // JOB_MON_REASON
    std::optional<std::string> reason_description() const;  // JOB_MON_REASON_DESCRIPTION
    // The destination lines in order; one that cannot be read is left out.
    std::vector<DestinationReport> destinations() const;
};

RUNWARDEN_AGENT_API ExitReport parse_exit_report(std::string_view content);
// The file read whole: the errno of the open or read when it cannot be.
RUNWARDEN_AGENT_API Result<ExitReport> parse_exit_file(const std::string &path);

// The monitor's own word on how it ended: the last line of its trace (-t)
// names its exit status and why. Status 239 with an exit file holding no
// report: the report could not be written. No such line in a trace the
// monitor wrote: it was killed.
struct MonitorExit {
    int status = 0;
    std::string reason;
};
RUNWARDEN_AGENT_API std::optional<MonitorExit> monitor_exit_from_trace(std::string_view trace);

}  // namespace runwarden::agent

#endif
