// The command record, redirections, error codes, exit hooks, and the
// diagnostics interface (trace, diagnostic file, exit property file).
#ifndef RUNWARDEN_MONITOR_H
#define RUNWARDEN_MONITOR_H

#include <cstdio>
#include <type_traits>

struct proc_execution;

// ---------------------------------------------------------------- error codes

enum : int {
    ZOR_MON_CWD_ERR = 0,
    ZOR_MON_INVALID_USER_NAME = 1,
    ZOR_MON_INVALID_GROUP_NAME = 2,
    ZOR_MON_ROOT_NOT_ALLOWED = 3,
    ZOR_MON_SETGID_ERROR = 4,
    ZOR_MON_SETUID_ERROR = 5,
    ZOR_MON_SOCKET_ERR = 6,
    ZOR_MON_FILE_ERR = 7,
    ZOR_MON_IO_ERR = 8,
    ZOR_MON_PIPE_ERR = 9,
    ZOR_MON_JOB_UNKNOWN = 10,
    ZOR_MON_THREAD_ERR = 11,
    ZOR_MON_STDIN_OPEN_ERR = 12,
    ZOR_MON_CTRL_PIPE_ERR = 13,
    ZOR_MON_SOCK_LISTEN_ERR = 14,
    ZOR_MON_PROC_PIPE_ERR = 15,
    ZOR_MON_LOGOUT_OPEN_ERR = 16,
    ZOR_MON_LOGERR_OPEN_ERR = 17,
    ZOR_MON_STDOUT_OPEN_ERR = 18,
    ZOR_MON_STDERR_OPEN_ERR = 19,
    ZOR_MON_EXIT_FILE_OPEN_ERR = 20,
    ZOR_MON_SOCK_ACCEPT_ERR = 21,
    ZOR_MON_SOCK_BIND_ERR = 22,
    ZOR_MON_JOB_CANCELED = 23,
    ZOR_MON_BAD_ARGS = 24,
    ZOR_MON_SOCK_INIT_ERR = 25,
    ZOR_MON_STRING_CONVERSION = 26,
    ZOR_MON_PRIMARY_TOKEN_ERR = 27,
    ZOR_MON_REVERT_TO_SELF_ERR = 28,
    ZOR_MON_CREATE_PROCESS_ERR = 29,
    ZOR_MON_RESUME_PROCESS_ERR = 30,
    ZOR_MON_WAIT_PROCESS_ERR = 31,
    ZOR_MON_CMD_ERROR = 32,
    ZOR_MON_CMD_NOT_FOUND = 33,
    ZOR_MON_FORK_ERROR = 34,
    ZOR_MON_CMD_PERM_DENIED = 35,
    ZOR_MON_INTERNAL_ERROR = 36,
};

constexpr int ZOR_MON_NUM_ERRORS = 37;
// Names by code, written verbatim into the exit property file.
extern const char *const error_descr[ZOR_MON_NUM_ERRORS];

// ---------------------------------------------------------------- exit hooks

enum zor_mon_user_exits : int {
    ZOR_MON_PRE_LOG = 0,
    ZOR_MON_POST_LOG,
    ZOR_MON_PRE_AUTH,
    ZOR_MON_POST_AUTH,
    ZOR_MON_PRE_FORK,
    ZOR_MON_POST_FORK,
    ZOR_MON_PRE_UID,
    ZOR_MON_POST_UID,
    ZOR_MON_PRE_STD,
    ZOR_MON_POST_STD,
    ZOR_MON_PRE_EXEC,
    ZOR_MON_POST_END,
    ZOR_MON_NUM_USER_EXITS
};

// Environment variable naming each hook, by zor_mon_user_exits.
extern const char *const user_exit_names[ZOR_MON_NUM_USER_EXITS];

struct proc_params;
// Reads the twelve hook commands from the environment into p->user_exits.
void fill_user_exits(proc_params *p);

// ---------------------------------------------------------------- command

struct csocket_redir_target {
    char *host;
    int port;
};

struct ssocket_redir_target {
    char *bind_address;
    int port;
};

struct file_redir_target {
    char *path;
};

// A descriptor the monitor inherited from whoever started it (3 or above).
struct fd_redir_target {
    int number;
};

enum : int {
    REDIR_TARGET_FILE = 0,
    REDIR_TARGET_CSOCKET = 2,
    REDIR_TARGET_FD = 3,
};

struct redir_target {
    int type;  // REDIR_TARGET_FILE, REDIR_TARGET_CSOCKET or REDIR_TARGET_FD
    union {
        csocket_redir_target cs_redir;
        ssocket_redir_target ss_redir;
        file_redir_target f_redir;
        fd_redir_target fd_redir;
    } rt;
};

// One requested redirection.
struct redir {
    char *description;  // from REDIR_DESCRIPTIONS, not copied
    redir_target tgt;
    int direction;           // 1 input (monitor reads the target), 0 otherwise
    int required_privilege;  // 1 job user's rights, 0 monitor's own rights
    // Appended, not part of the documented record:
    int no_stall;  // "+nostall" after the kind word: -S does not apply
};

// Redirection names by kind (0 input, 1 output, 2 error, 3 combined) and by
// level (0 lower-case option, 1 upper-case option).
extern const char *const REDIR_DESCRIPTIONS[4][2];

// The parsed command. String fields point into argv; arrays are heap arrays
// ended by a null entry; nothing is freed before the process ends.
struct proc_params {
    char *command;    // -j
    char *exec_file;  // -f
    char **args;      // -A
    int args_num;
    int args_size;
    int skip_check_exec;  // -s
    char *job_id;         // -d
    char *cwd;            // -c
    redir *job_in;        // -i
    int num_job_in;
    redir *job_out;  // -o, -O
    int num_job_out;
    redir *job_err;  // -e, -E
    int num_job_err;
    redir *job_outerr;  // -b, -B
    int num_job_outerr;
    char *user;        // -u
    char *group;       // -g
    char *pwd;         // -p, never echoed
    int allow_nopwd;   // -n
    int allow_root;    // -r
    int load_profile;  // -P
    char *user_exits[ZOR_MON_NUM_USER_EXITS];
    char *plauncher;  // -l
    int assigned_port;
    int port_min;  // -z
    int port_max;  // -Z
    char **env;    // -D, converted to the locale's character set
    int env_num;
    int env_size;
    char *trc_path;   // -t
    char *diag_path;  // -h
    int trc_level;    // -a gives 2
    char *mon_path;   // -m
    char *nls_path;   // -N
    int interactive;  // -I
    int argc;
    char **argv;
    // Appended options, not part of the documented record:
    int kill_grace;        // -k seconds between SIGTERM and SIGKILL on a cancel; 0 kills at once
    char *cgroup_path;     // -G the cgroup v2 directory created for the job, or null
    int lease;             // -K seconds without an authenticated command before a cancel; 0 none
    char **cgroup_limits;  // -L FILE=VALUE settings of the job's cgroup, null-ended heap array
    int cgroup_limits_num;
    int cgroup_limits_size;
    // -F settings of the file destinations (FILE_LOG_*): their line format,
    // the size at which they rotate (0 never) and how many old files stay.
    int log_format;
    long long log_max;
    int log_keep;
    char *ctl_path;          // -w the control file: the socket's port and address, the monitor's process
    int stall_limit;         // -S seconds a destination may take nothing while bytes wait for it; 0 never
    int drain_limit;         // -T seconds of relaying after the job's own process ended; 0 no limit
    int zero_byte_argument;  // index of the first command-stream argument holding a zero byte, 0 none
    int report_unsynced;     // -Q the report is written but not synced: its reader reads it at once, on this host
};

// -F format=: raw bytes as the job wrote them, or one tagged, timestamped
// line per line of the job; 0 (raw) when not given. A format given, or max=,
// has even a single -b file relayed rather than written by the job.
enum : int {
    FILE_LOG_UNSET = 0,
    FILE_LOG_RAW = 1,
    FILE_LOG_CRI = 2,
};
// Bounds of -F max= (bytes) and keep=; keep's default with max=.
constexpr long long FILE_LOG_MIN_MAX = 4096;
constexpr int FILE_LOG_MAX_KEEP = 1000;
constexpr int FILE_LOG_DEFAULT_KEEP = 1;

// The largest value -k, -K, -S and -T take, in seconds (one day).
constexpr int MAX_OPTION_SECONDS = 86400;

static_assert(std::is_trivial_v<redir> && std::is_standard_layout_v<redir>);
static_assert(std::is_trivial_v<proc_params> && std::is_standard_layout_v<proc_params>);

// ---------------------------------------------------------------- monitor_cli

// The most bytes a command stream may hold, its final empty line included:
// far beyond what the system would take as one job's arguments.
constexpr size_t CMD_STREAM_MAX_BYTES = 4 * 1024 * 1024;
// monitor_read_cmd's result for a stream longer than that.
constexpr int CMD_STREAM_TOO_LONG = -3;

// Reads a command stream (one argument per line, ended by an empty line).
// The argument count (0 or more) with the null-terminated vector in *argv;
// -1 when input ends before the empty line, cannot be read, or the vector
// cannot grow; -2 when an argument's text cannot grow; CMD_STREAM_TOO_LONG
// past CMD_STREAM_MAX_BYTES. Nothing is stored in *argv on failure. From a
// regular file the stream is read in blocks and the file is set back to the
// byte after the empty line; from a pipe only the bytes up to the empty
// line are taken, after looking at what the pipe holds; from anything else
// (a terminal the job may keep) it is read a byte at a time. A stream that
// is not a regular file must be unbuffered for the job to read exactly what
// follows. Either way the stream
// must hold no read-ahead of its own. *problem, when given, receives a short
// description of a failure for the person running the monitor.
// *zero_byte_argument, when given, receives the index (from 1) of the first
// argument holding a zero byte, or 0; the parser refuses such a command.
int monitor_read_cmd(FILE *stream, char ***argv, const char **problem = nullptr, int *zero_byte_argument = nullptr);
// Parses p->argv (from argument 1) into p. 0, or -1; on -1 *problem (when
// given) receives a one-line description naming the offending argument,
// valid until the next call.
int monitor_parse_cmd(proc_params *p, const char **problem = nullptr);
// Checks one -L argument: "FILE=VALUE" with FILE one of the control files
// the monitor sets (CGROUP_LIMIT_FILES) and VALUE on one line. 0, or -1 with
// *problem naming what is wrong (valid until the next call).
int monitor_check_cgroup_limit(const char *setting, const char **problem);
// The control files -L may set, null-ended.
extern const char *const CGROUP_LIMIT_FILES[];
// Applies one -F setting (format=raw|cri, max=SIZE, keep=N) to p. 0, or -1
// with *problem naming what is wrong (valid until the next call).
int monitor_apply_file_setting(proc_params *p, const char *setting, const char **problem);
// Fills r from "kind,target" (file,PATH, csock,HOST,PORT or fd,N with N
// decimal digits up to INT_MAX). 0 or -1. Whether N is 3 or above and open
// is the parser's check.
int make_redir(redir *r, char *arg, int what, int who);
// Writes argv as a command stream (one line each, then an empty line) with
// the password masked. Always 0.
int monitor_write_cmd(int argc, char **argv, FILE *stream);
// Writes the echo file "<trc_path>_cmd" (mode 0600) when a trace path is set.
void monitor_log_cli(proc_params *p);

// ---------------------------------------------------------------- monitor_lib

void monitor_trc_init(const char *file, const char *diagFile, int l);
void monitor_trc_level(int l);
// Holds back the lines of work done for a peer whose lines are not traced
// (`quiet`): the level drops to 0 (failures are written at every level)
// until monitor_trc_release. Lines are held back only below the debug
// level, so the level restored is 1. 1 when it held, else 0.
int monitor_trc_hold(int quiet);
void monitor_trc_release(int held);
// Closes the trace, exit-file and diagnostic streams (in the job's process).
// A trace on standard error is released without closing descriptor 2.
void monitor_trc_fini();
// Drops the trace when it is standard error, once the standard streams have
// been closed, so no line reaches a descriptor that later takes number 2.
void monitor_trc_std_closed();
// 1 when debug lines are written (level above 1).
int monitor_trc_debug_enabled();
// The descriptor of the trace file, -1 when the trace is standard error or
// off (for a helper process that writes its own lines there).
int monitor_trc_fd();

void monitor_log(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void monitor_debug(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void monitor_fail(int error, int errorjr, const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
void monitor_diag(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The report's JOB_REPORT_VERSION: raised when keys are added.
constexpr int EXIT_FILE_REPORT_VERSION = 2;

// Writes the control file of -w: the control socket's port and address and
// the monitor's process, in one write (not synced: its readers are on this
// host). 0 (also without -w), or -1 with the cause recorded in pe and *error.
[[nodiscard]] int monitor_write_control_file(const char *path, proc_execution *pe, int *error);
// Creates the exit property file holding 1024 "#". 0, or -1 with errno in *error.
[[nodiscard]] int monitor_prealloc_exit_file(const char *path, int *error);
// Whether the report is synced once written (the default), or only written
// (-Q: its reader reads it at once on this host, and the file does not
// outlive the host's next start).
void monitor_set_exit_file_sync(bool sync);
// Writes the report over the placeholder once (raising the soft file-size
// limit to the hard one first), syncs and closes the file. 0 when the report
// is in the file whole, or when no file was created; -1 when it could not be
// composed, written whole, synced or closed: the trace says why, and what was
// written is covered with "#" again so the file never reads as a report.
[[nodiscard]] int monitor_write_exit_file(proc_execution *pe);

// Trace wrappers: each module defines `module_path` ("src/io_buf.cpp").
#define MON_LOG(...) monitor_log(module_path, __LINE__, "", __VA_ARGS__)
#define MON_DEBUG(...) monitor_debug(module_path, __LINE__, "", __VA_ARGS__)
#define MON_FAIL(e, j, ...) monitor_fail((e), (j), module_path, __LINE__, "", __VA_ARGS__)

#endif
