// Failure recording, the trace and diagnostic files, and the exit property
// file.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "monitor.h"
#include "monitor_run.h"
#include "platform.h"

const char *const error_descr[ZOR_MON_NUM_ERRORS] = {
    "ZOR_MON_CWD_ERR",
    "ZOR_MON_INVALID_USER_NAME",
    "ZOR_MON_INVALID_GROUP_NAME",
    "ZOR_MON_ROOT_NOT_ALLOWED",
    "ZOR_MON_SETGID_ERROR",
    "ZOR_MON_SETUID_ERROR",
    "ZOR_MON_SOCKET_ERR",
    "ZOR_MON_FILE_ERR",
    "ZOR_MON_IO_ERR",
    "ZOR_MON_PIPE_ERR",
    "ZOR_MON_JOB_UNKNOWN",
    "ZOR_MON_THREAD_ERR",
    "ZOR_MON_STDIN_OPEN_ERR",
    "ZOR_MON_CTRL_PIPE_ERR",
    "ZOR_MON_SOCK_LISTEN_ERR",
    "ZOR_MON_PROC_PIPE_ERR",
    "ZOR_MON_LOGOUT_OPEN_ERR",
    "ZOR_MON_LOGERR_OPEN_ERR",
    "ZOR_MON_STDOUT_OPEN_ERR",
    "ZOR_MON_STDERR_OPEN_ERR",
    "ZOR_MON_EXIT_FILE_OPEN_ERR",
    "ZOR_MON_SOCK_ACCEPT_ERR",
    "ZOR_MON_SOCK_BIND_ERR",
    "ZOR_MON_JOB_CANCELED",
    "ZOR_MON_BAD_ARGS",
    "ZOR_MON_SOCK_INIT_ERR",
    "ZOR_MON_STRING_CONVERSION",
    "ZOR_MON_PRIMARY_TOKEN_ERR",
    "ZOR_MON_REVERT_TO_SELF_ERR",
    "ZOR_MON_CREATE_PROCESS_ERR",
    "ZOR_MON_RESUME_PROCESS_ERR",
    "ZOR_MON_WAIT_PROCESS_ERR",
    "ZOR_MON_CMD_ERROR",
    "ZOR_MON_CMD_NOT_FOUND",
    "ZOR_MON_FORK_ERROR",
    "ZOR_MON_CMD_PERM_DENIED",
    "ZOR_MON_INTERNAL_ERROR",
};
static_assert(sizeof(error_descr) / sizeof(error_descr[0]) == 37);

const char *const user_exit_names[ZOR_MON_NUM_USER_EXITS] = {
    "ZOR_MON_PRE_LOG_OPEN", "ZOR_MON_POST_LOG_OPEN", "ZOR_MON_PRE_AUTH",          "ZOR_MON_POST_AUTH",
    "ZOR_MON_PRE_FORK",     "ZOR_MON_POST_FORK",     "ZOR_MON_PRE_IMPERSONATION", "ZOR_MON_POST_IMPERSONATION",
    "ZOR_MON_PRE_STD_OPEN", "ZOR_MON_POST_STD_OPEN", "ZOR_MON_PRE_EXEC",          "ZOR_MON_POST_END",
};
static_assert(sizeof(user_exit_names) / sizeof(user_exit_names[0]) == 12);

namespace {

constexpr char module_path[] = "src/monitor_lib.cpp";

constexpr int EXIT_FILE_RESERVED = 1024;
constexpr int MESSAGE_MAX = 4094;

FILE *tf;             // trace stream: the trace file or standard error
FILE *df;             // diagnostic stream
FILE *ef;             // exit property file
bool ef_sync = true;  // the report is synced once written
int level = 2;        // trace level
bool discard;         // the trace goes to the null device: lines are not formatted
int last_error = -1;
int last_errorjr = -1;

// Writes one trace line: date, source position, empty function, message.
void write_line(const char *file, int line, const char *function, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
void write_line(const char *file, int line, const char *function, const char *format, va_list ap)
{
    // The date is formatted once a second, not for every line.
    static char date[64];
    static time_t date_of = -1;
    if (discard)
        return;
    char message[4096];
    time_t now = time(nullptr);
    if (now != date_of) {
        platform_local_time_text(static_cast<int64_t>(now), date, sizeof date);
        date_of = now;
    }
    vsnprintf(message, MESSAGE_MAX + 1, format, ap);
    fprintf(tf, "%s %s:%d, %s: %s\n", date, file, line, function, message);
    fflush(tf);
}

// The report, composed in memory so that it reaches the file in one write.
// It grows on the heap: many destinations with long targets may take more
// than the reservation.
struct report_text {
    char *text;
    size_t length;
    size_t size;
    bool complete;  // false once a line could not be added
};

void append(report_text *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(report_text *r, const char *format, ...)
{
    if (!r->complete)
        return;
    for (;;) {
        size_t room = r->size - r->length;
        va_list ap;
        va_start(ap, format);
        int n = r->text != nullptr ? vsnprintf(r->text + r->length, room, format, ap) : 0;
        va_end(ap);
        if (n < 0) {
            r->complete = false;
            return;
        }
        if (r->text != nullptr && static_cast<size_t>(n) < room) {
            r->length += static_cast<size_t>(n);
            return;
        }
        size_t size = r->size * 2 + static_cast<size_t>(n) + 1;
        char *text = static_cast<char *>(realloc(r->text, size));
        if (text == nullptr) {
            r->complete = false;
            return;
        }
        r->text = text;
        r->size = size;
    }
}

// A destination's target as one line of ASCII: bytes outside the printable
// range, and the backslash, as \xHH.
void append_target(report_text *r, const char *target)
{
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(target != nullptr ? target : ""); *c != '\0';
         ++c) {
        if (*c < 0x20 || *c > 0x7e || *c == '\\')
            append(r, "\\x%02x", *c);
        else
            append(r, "%c", *c);
    }
}

// What a destination's stream carried for it: every byte written into its
// buffers and what the job's pipes still held when the relay was cut.
long long stream_bytes(const job_destination *d)
{
    long long offered = 0;
    for (const io_buf *b : d->bufs)
        offered += b != nullptr ? b->bytes_in + b->bytes_cut : 0;
    return offered;
}

const char *destination_state(const job_destination *d)
{
    if (d->direct)
        return "direct";
    if (d->given_up)
        return "given_up";
    if (d->stalled)
        return "stalled";
    if (d->delivered < stream_bytes(d) || d->queued > 0)
        return "undelivered";
    return "complete";
}

// One line per job destination: stream, kind, bytes delivered, state,
// errno of the failure that gave it up, target (last: it may hold commas).
// Then, as later keys, what each stream carried and each socket's send
// queue at its close.
void append_destinations(report_text *r, const proc_execution *pe)
{
    int count = 0;
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next)
        count++;
    if (count == 0)
        return;
    append(r, "JOB_DESTINATIONS=%d\n", count);
    int n = 0;
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next) {
        append(r, "JOB_DESTINATION_%d=%s,%s,%lld,%s,%d,", ++n, d->stream, d->kind, d->direct ? -1LL : d->delivered,
               destination_state(d), d->given_up ? d->error : 0);
        append_target(r, d->target);
        if (d->port >= 0)
            append(r, ":%d", d->port);
        append(r, "\n");
    }
    n = 0;
    for (const job_destination *d = pe->destinations; d != nullptr; d = d->next) {
        ++n;
        if (d->direct)
            continue;
        append(r, "JOB_DESTINATION_%d_STREAM_BYTES=%lld\n", n, stream_bytes(d));
        if (d->port >= 0 || d->queued > 0)
            append(r, "JOB_DESTINATION_%d_QUEUED=%lld\n", n, d->queued > 0 ? d->queued : 0);
    }
    if (pe->relay_cut == CUT_BY_CANCEL || pe->relay_cut == CUT_BY_DRAIN_LIMIT)
        append(r, "JOB_RELAY_CUT=%s\n", pe->relay_cut == CUT_BY_CANCEL ? "cancel" : "drain_limit");
}

// The keys that follow every outcome's own lines.
void append_account(report_text *r, const proc_execution *pe, bool canceled)
{
    append(r, "JOB_REPORT_VERSION=%d\n", EXIT_FILE_REPORT_VERSION);
    if (pe == nullptr)
        return;
    if (pe->job_pid > 0) {
        append(r, "JOB_PID=%d\n", pe->job_pid);
        append(r, "JOB_START_TIME=%lld\n", static_cast<long long>(pe->start_wall_ms));
        if (pe->end_mono_ms != 0) {
            append(r, "JOB_END_TIME=%lld\n", static_cast<long long>(pe->end_wall_ms));
            append(r, "JOB_ELAPSED_MS=%lld\n", static_cast<long long>(pe->end_mono_ms - pe->start_mono_ms));
        }
    }
    if (canceled) {
        static const char *const causes[] = {"unknown", "agent", "lease", "keeper"};
        int cause = pe->cancel_cause >= 0 && pe->cancel_cause <= CANCEL_BY_KEEPER ? pe->cancel_cause : 0;
        append(r, "JOB_CANCEL_CAUSE=%s\n", causes[cause]);
        append(r, "JOB_CANCEL_KILLED=%s\n", pe->cancel_killed ? "true" : "false");
        // How the job itself ended, once it was reaped.
        if (pe->end_mono_ms != 0) {
            if (pe->stats.abend)
                append(r, "JOB_CANCEL_SIGNAL=%d\n", pe->stats.exit_info.signal);
            else
                append(r, "JOB_CANCEL_EXIT_CODE=%d\n", pe->stats.exit_info.exit_code);
        }
    }
    append_destinations(r, pe);
}

// The lines of the cgroup's counters after -L limits, each only where the
// cgroup has the counter. `ended` is set for a job that ran to its end (not
// cancelled): only there can a SIGKILL be told to be the kernel's for memory.
void append_counts(report_text *r, const proc_execution *pe, bool ended)
{
    const cgroup_counts &c = pe->counts;
    if (c.memory_limit >= 0)
        append(r, "JOB_MEM_LIMIT=%lld\n", c.memory_limit);
    if (c.oom_kills >= 0) {
        append(r, "JOB_OOM_KILLS=%lld\n", c.oom_kills);
        if (ended) {
            bool oom = pe->stats.abend && pe->stats.exit_info.signal == 9 && c.oom_kills > 0;
            append(r, "JOB_OOM_KILLED=%s\n", oom ? "true" : "false");
        }
    }
    if (c.memory_max_hits >= 0)
        append(r, "JOB_MEM_MAX_HITS=%lld\n", c.memory_max_hits);
    if (c.memory_high_hits >= 0)
        append(r, "JOB_MEM_HIGH_HITS=%lld\n", c.memory_high_hits);
    if (c.pids_max_hits >= 0)
        append(r, "JOB_PIDS_MAX_HITS=%lld\n", c.pids_max_hits);
    if (c.cpu_throttled_usec >= 0)
        append(r, "JOB_CPU_THROTTLED_TIME=%lld\n", c.cpu_throttled_usec / 1000);
    if (c.io_read_bytes >= 0)
        append(r, "JOB_IO_READ_BYTES=%lld\n", c.io_read_bytes);
    if (c.io_write_bytes >= 0)
        append(r, "JOB_IO_WRITE_BYTES=%lld\n", c.io_write_bytes);
}

// The outcome's lines of a job that was spawned: unknown when its status
// could not be collected, else canceled or ok with its figures. True for
// canceled.
bool append_job_outcome(report_text *r, const proc_execution *pe, int e)
{
    append(r, "JOB_RUN=true\n");
    if (e == ZOR_MON_JOB_UNKNOWN) {
        append(r, "JOB_STATUS=unknown\n");
        return false;
    }
    bool canceled = pe->cancelled != 0;
    append(r, canceled ? "JOB_STATUS=canceled\n" : "JOB_STATUS=ok\n");
    if (!canceled) {
        append(r, "JOB_ABEND=%s\n", pe->stats.abend ? "true" : "false");
        if (pe->stats.abend)
            append(r, "JOB_SIGNAL=%d\n", pe->stats.exit_info.signal);
        else
            append(r, "JOB_EXIT_CODE=%d\n", pe->stats.exit_info.exit_code);
    }
    append(r, "JOB_ELAPSED_TIME=%lld\n", static_cast<long long>(pe->stats.elapsed_time));
    append(r, "JOB_CPU_USAGE=%lld\n", static_cast<long long>(pe->stats.cpu_time));
    append(r, "JOB_MEM_USAGE=%ld\n", pe->stats.mem_usage);
    if (pe->counts.read)
        append_counts(r, pe, !canceled);
    return canceled;
}

// The monitor's failure: its code, name and system cause.
void append_failure(report_text *r, int e, int j)
{
    // Codes come only from the table; anything else is reported as an
    // internal error rather than read outside the name table.
    if (e < 0 || e >= ZOR_MON_NUM_ERRORS)
        e = ZOR_MON_INTERNAL_ERROR;
    append(r, "JOB_MON_ERROR=%d\n", e);
    append(r, "JOB_MON_ERROR_DESCRIPTION=%s\n", error_descr[e]);
    if (j != -1 && j != 0) {
        append(r, "JOB_MON_REASON=%d\n", j);
        append(r, "JOB_MON_REASON_DESCRIPTION=%s\n", strerror(j));
    }
}

// Overwrites the first `written` bytes of a report that could not be written
// whole with "#", so that the file reads as a bare reservation and never as
// a report cut at a line's end. That region lay below any file-size limit
// that let it be written, so the overwrite fits where the report did.
void cover_cut_report(FILE *file, size_t written)
{
    char hashes[EXIT_FILE_RESERVED];
    memset(hashes, '#', sizeof hashes);
    for (size_t at = 0; at < written;) {
        size_t chunk = written - at < sizeof hashes ? written - at : sizeof hashes;
        size_t done = 0;
        int error = 0;
        if (platform_stream_write_at(file, static_cast<long long>(at), hashes, chunk, &done, &error) != 0) {
            MON_LOG("exit property file holds a cut report: covering it failed at byte %zu, errno %d (%s)", at + done,
                    error, strerror(error));
            return;
        }
        at += chunk;
    }
}

void close_stream(FILE **stream)
{
    if (*stream != nullptr && *stream != stderr)
        fclose(*stream);
    *stream = nullptr;
}

}  // namespace

// ---------------------------------------------------------------- trace

void monitor_trc_init(const char *file, const char *diagFile, int l)
{
    FILE *f = nullptr;
    if (file != nullptr) {
        own_file_outcome outcome{};
        f = platform_open_stream(file, "w+", 0600, &outcome);
        // There is no trace to say why: the agent learns it on standard error.
        if (f == nullptr && outcome.refused != nullptr && platform_stream_is_open(stderr))
            fprintf(stderr, "runwarden: trace file %s refused: %s\n", file, outcome.refused);
    } else if (platform_stream_is_open(stderr)) {
        f = stderr;
    }
    close_stream(&tf);
    tf = f;
    discard = f != nullptr && platform_stream_is_null_device(f) != 0;
    // Set before the diagnostic file is opened, so that a refusal of it is
    // traced at the run's level.
    level = l;
    close_stream(&df);
    df = diagFile != nullptr ? platform_open_stream(diagFile, "w+", 0600, nullptr) : nullptr;
    last_error = -1;
    last_errorjr = -1;
}

void monitor_trc_level(int l)
{
    level = l;
}

int monitor_trc_hold(int quiet)
{
    if (!quiet)
        return 0;
    monitor_trc_level(0);
    return 1;
}

void monitor_trc_release(int held)
{
    if (held)
        monitor_trc_level(1);
}

int monitor_trc_debug_enabled()
{
    return tf != nullptr && !discard && level > 1;
}

// Kept uncalled: part of the trace interface for a child that must release
// the streams; this one's are close-on-exec, so exec releases them.
// cppcheck-suppress unusedFunction
void monitor_trc_fini()
{
    close_stream(&tf);
    close_stream(&ef);
    close_stream(&df);
}

void monitor_trc_std_closed()
{
    if (tf == stderr)
        tf = nullptr;
}

int monitor_trc_fd()
{
    if (tf == nullptr || tf == stderr)
        return -1;
    return fileno(tf);
}

void monitor_log(const char *file, int line, const char *function, const char *format, ...)
{
    if (tf == nullptr || level <= 0)
        return;
    va_list ap;
    va_start(ap, format);
    write_line(file, line, function, format, ap);
    va_end(ap);
}

void monitor_debug(const char *file, int line, const char *function, const char *format, ...)
{
    if (tf == nullptr || level <= 1)
        return;
    va_list ap;
    va_start(ap, format);
    write_line(file, line, function, format, ap);
    va_end(ap);
}

void monitor_fail(int error, int errorjr, const char *file, int line, const char *function, const char *format, ...)
{
    if (tf == nullptr)
        return;
    last_error = error;
    last_errorjr = errorjr;
    va_list ap;
    va_start(ap, format);
    write_line(file, line, function, format, ap);
    va_end(ap);
}

void monitor_diag(const char *format, ...)
{
    if (df == nullptr)
        return;
    char message[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, MESSAGE_MAX + 1, format, ap);
    va_end(ap);
    fprintf(df, "%s\n", message);
    fflush(df);
}

// ---------------------------------------------------------------- exit property file

int monitor_prealloc_exit_file(const char *path, int *error)
{
    if (path == nullptr) {
        *error = EINVAL;
        return -1;
    }
    // 0644 before the umask: nobody but the monitor may ever write a report.
    own_file_outcome outcome{};
    ef = platform_open_stream(path, "wb", 0644, &outcome);
    if (ef == nullptr) {
        *error = errno;
        return -1;
    }
    char hashes[EXIT_FILE_RESERVED];
    memset(hashes, '#', sizeof hashes);
    errno = 0;
    if (fwrite(hashes, 1, sizeof hashes, ef) != sizeof hashes || fflush(ef) != 0) {
        *error = errno != 0 ? errno : EIO;
        MON_LOG("cannot reserve %d bytes in exit file %s (%d)", EXIT_FILE_RESERVED, path, *error);
        // A file left behind would look like a report still being written.
        if (outcome.created && platform_remove_stream_file(path, ef) == 0)
            MON_LOG("removed exit file %s", path);
        fclose(ef);
        ef = nullptr;
        return -1;
    }
    rewind(ef);
    return 0;
}

int monitor_write_control_file(const char *path, proc_execution *pe, int *error)
{
    if (path == nullptr)
        return 0;
    long pid = 0;
    unsigned long long start = 0;
    platform_own_process(&pid, &start);
    char text[1200];
    int length =
        snprintf(text, sizeof text, "CONTROL_PORT=%d\nCONTROL_ADDRESS=%s\nMONITOR_PID=%ld\nMONITOR_START=%llu\n",
                 pe->assigned_sock_port, pe->assigned_sock_address, pid, start);
    // Opened like the exit file: a reader trusts what it says about the
    // monitor's process, so nobody but the monitor may write it.
    own_file_outcome outcome{};
    FILE *file = platform_open_stream(path, "wb", 0644, &outcome);
    *error = file == nullptr ? errno : 0;
    // Not synced: every reader runs on this host, where the write is seen at
    // once, and a crash of the host ends the monitor it describes.
    size_t written = 0;
    if (file != nullptr)
        (void)platform_stream_write_at(file, 0, text, static_cast<size_t>(length), &written, error);
    if (file != nullptr && fclose(file) != 0 && *error == 0)
        *error = errno;
    if (*error == 0) {
        MON_LOG("control file %s written", path);
        return 0;
    }
    pe->error = ZOR_MON_FILE_ERR;
    pe->errorjr = *error;
    MON_LOG("cannot write the control file %s%s%s (%d)", path, outcome.refused != nullptr ? ": " : "",
            outcome.refused != nullptr ? outcome.refused : "", *error);
    return -1;
}

void monitor_set_exit_file_sync(bool sync)
{
    ef_sync = sync;
}

int monitor_write_exit_file(proc_execution *pe)
{
    if (ef == nullptr)
        return 0;
    if (pe != nullptr) {
        last_error = pe->error;
        last_errorjr = pe->errorjr;
    }
    int e = last_error;
    int j = last_errorjr;
    MON_LOG("last error is %d, last errorjr is %d", e, j);

    report_text r{};
    r.complete = true;
    bool canceled = false;
    if (pe != nullptr && run_was_spawned(pe)) {
        // A job that was spawned ran, whatever failed after: its end as far
        // as it is known, then the monitor's failure, if any.
        canceled = append_job_outcome(&r, pe, e);
        if (e != -1 && e != ZOR_MON_JOB_UNKNOWN)
            append_failure(&r, e, j);
    } else if (pe == nullptr && (e == -1 || e == ZOR_MON_JOB_CANCELED || e == ZOR_MON_JOB_UNKNOWN)) {
        append(&r, "JOB_RUN=true\n");
        append(&r, e == ZOR_MON_JOB_UNKNOWN ? "JOB_STATUS=unknown\n"
                   : e == -1                ? "JOB_STATUS=ok\n"
                                            : "JOB_STATUS=canceled\n");
    } else {
        // No job: the failure that prevented it (a run that recorded none
        // is reported as an internal error, never as a job that ran).
        append(&r, "JOB_RUN=false\n");
        append_failure(&r, e, j);
    }
    append_account(&r, pe, canceled);

    // The file is closed whatever happens: the report is written once.
    FILE *file = ef;
    ef = nullptr;
    int error = 0;
    int result = 0;
    if (!r.complete) {
        MON_LOG("exit property file not written: no memory to compose the report");
        result = -1;
    } else {
        if (platform_raise_file_size_limit(&error) != 0)
            MON_LOG("cannot raise the file-size limit for the report, errno %d", error);
        size_t written = 0;
        if (platform_stream_write_at(file, 0, r.text, r.length, &written, &error) != 0) {
            MON_LOG("exit property file not written whole (%zu of %zu bytes), errno %d (%s)", written, r.length, error,
                    strerror(error));
            result = -1;
            cover_cut_report(file, written);
            if (ef_sync && platform_stream_sync(file, &error) != 0)
                MON_LOG("cannot sync the exit property file, errno %d (%s)", error, strerror(error));
        } else if (ef_sync && platform_stream_sync(file, &error) != 0) {
            // A report that may not have reached the storage must not be
            // read as one when the monitor says it failed.
            MON_LOG("cannot sync the exit property file, errno %d (%s)", error, strerror(error));
            result = -1;
            cover_cut_report(file, written);
        }
    }
    errno = 0;
    if (fclose(file) != 0) {
        error = errno;
        MON_LOG("cannot close the exit property file, errno %d (%s)", error, strerror(error));
        result = -1;
    }
    free(r.text);
    return result;
}
