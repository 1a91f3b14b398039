// File destinations kept as logs: lines tagged with their time and stream
// (-F format=cri), rotation before a size (-F max=, keep=) that splits no line
// shorter than that size, and opening every file again by its path for a
// rotation done by someone else (the reopen command).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "monitor_fd.h"

namespace {

constexpr char module_path[] = "src/monitor_fd_log.cpp";

// "2027-01-04T03:53:32.123456789Z stdout F ": time, stream and tag.
constexpr int STAMP_LEN = 31;
constexpr int CRI_PREFIX_LEN = STAMP_LEN + 7 + 2;
// A chunk's formatted lines are written together once they pass this size.
constexpr int STAGE_LIMIT = 256 * 1024;
constexpr int STAGE_SIZE = STAGE_LIMIT + FILE_LOG_LINE_HOLD + CRI_PREFIX_LEN + 1;

// The time of a chunk of lines: UTC, RFC 3339 with nanoseconds, never
// earlier than the last one given (the clock may be set back).
struct stamp_cache {
    long long last_sec;
    long last_nsec;
    long long shown_sec;
    char text[STAMP_LEN + 1];
} stamps = {-1, 0, -1, {}};

const char *stamp_now()
{
    timespec ts{};
    timespec_get(&ts, TIME_UTC);
    long long sec = static_cast<long long>(ts.tv_sec);
    long nsec = ts.tv_nsec;
    if (sec < stamps.last_sec || (sec == stamps.last_sec && nsec < stamps.last_nsec)) {
        sec = stamps.last_sec;
        nsec = stamps.last_nsec;
    }
    stamps.last_sec = sec;
    stamps.last_nsec = nsec;
    if (sec != stamps.shown_sec) {
        time_t t = static_cast<time_t>(sec);
        tm utc{};
        const tm *got = gmtime(&t);
        if (got != nullptr)
            utc = *got;
        char head[64];
        snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                 utc.tm_hour, utc.tm_min, utc.tm_sec);
        memcpy(stamps.text, head, 20);
        stamps.shown_sec = sec;
    }
    char *digits = stamps.text + 20;
    for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + nsec % 10);
        nsec /= 10;
    }
    digits[9] = 'Z';
    digits[10] = ' ';
    stamps.text[STAMP_LEN] = '\0';
    return stamps.text;
}

file_log_stream *stream_of(file_log *log, const io_buf *buf)
{
    for (file_log_stream &s : log->streams) {
        if (s.buf == buf)
            return &s;
    }
    for (file_log_stream &s : log->streams) {
        if (s.buf == nullptr) {
            s.buf = buf;
            return &s;
        }
    }
    return nullptr;
}

// Writes what the stage holds. 1 when all of it is out, 0 when part is left
// for the descriptor's next readiness, -1 with errno in *error.
int write_stage(file_log *log, int *error)
{
    while (log->stage_done < log->stage_len) {
        int n = platform_write_des(log->des, log->stage + log->stage_done, log->stage_len - log->stage_done, error);
        if (n < 0)
            return -1;
        log->stage_done += n;
        log->size += n;
        if (!log->des->regular && log->stage_done < log->stage_len)
            return 0;
    }
    log->stage_len = 0;
    log->stage_done = 0;
    log->stage_owner = nullptr;
    log->stage_raw = 0;
    return 1;
}

// Moves FILE to FILE.1 (and so on) and starts a new FILE. A rotation that
// fails stops rotating this destination: it goes on growing, nothing is lost.
void rotate(file_log *log)
{
    int error = 0;
    if (platform_rotate_file(log->path, log->keep, log->opener, &error) != 0) {
        MON_LOG("cannot rotate %s (errno %d, %s): writing on without rotating it", log->path, error, strerror(error));
        log->max = 0;
        return;
    }
    if (platform_reopen_file(log->des, log->path, log->own_rights, log->opener, &error) != 0) {
        // The bytes go on into FILE.1, under its new name.
        MON_LOG("cannot open %s anew after rotating it (errno %d, %s): writing on into %s.1 without rotating",
                log->path, error, strerror(error), log->path);
        log->max = 0;
        return;
    }
    log->rotations++;
    long long size = platform_des_size(log->des);
    log->size = size > 0 ? size : 0;
    // A small size may rotate often: the trace tells the first ones, then every thousandth.
    if (log->rotations <= 10 || log->rotations % 1000 == 0)
        MON_LOG("rotated %s (rotation %lld, %d kept)", log->path, log->rotations, log->keep);
}

// Results of make_room besides a count of bytes a line may have.
constexpr int ROOM_ENOUGH = -1;
constexpr int ROOM_WRITE_FIRST = -2;

// Whether a line taking `out_len` bytes in the file fits before the size
// limit: ROOM_ENOUGH; ROOM_WRITE_FIRST when the stage must go out before the
// file rotates; else (a fresh file and a longer line) how many of the line's
// own bytes fit, at least 1.
int make_room(file_log *log, int out_len, int overhead)
{
    if (log->max <= 0 || !log->des->regular)
        return ROOM_ENOUGH;
    if (log->size + log->stage_len + out_len <= log->max)
        return ROOM_ENOUGH;
    if (!log->by_path) {
        MON_LOG("%s is a relative path opened with the monitor's rights: it is not rotated", log->path);
        log->max = 0;
        return ROOM_ENOUGH;
    }
    if (log->stage_len > 0)
        return ROOM_WRITE_FIRST;
    if (log->size > 0) {
        rotate(log);
        if (log->max <= 0 || log->size + out_len <= log->max)
            return ROOM_ENOUGH;
    }
    long long fits = log->max - log->size - overhead;
    return fits < 1 ? 1 : static_cast<int>(fits < FILE_LOG_LINE_HOLD ? fits : FILE_LOG_LINE_HOLD);
}

// Appends one record to the stage: the held bytes, then `more` bytes.
void stage_line(file_log *log, const file_log_stream *s, const char *more, int more_len, bool full, const char *stamp)
{
    char *out = log->stage + log->stage_len;
    if (log->format == FILE_LOG_CRI) {
        memcpy(out, stamp, STAMP_LEN);
        memcpy(out + STAMP_LEN, s->tag, 6);
        out[STAMP_LEN + 6] = ' ';
        out[STAMP_LEN + 7] = full ? 'F' : 'P';
        out[STAMP_LEN + 8] = ' ';
        out += CRI_PREFIX_LEN;
    }
    memcpy(out, s->held, static_cast<size_t>(s->held_len));
    out += s->held_len;
    if (more_len > 0)
        memcpy(out, more, static_cast<size_t>(more_len));
    out += more_len;
    // Raw bytes stay as the job wrote them: a part gets no newline of its own.
    if (full || log->format == FILE_LOG_CRI)
        *out++ = '\n';
    log->stage_len = static_cast<int>(out - log->stage);
}

// Stages the lines of at[0..bytes) for stream s; the bytes consumed (staged
// or held back).
int stage_chunk(file_log *log, file_log_stream *s, const char *at, int bytes)
{
    const char *stamp = log->format == FILE_LOG_CRI ? stamp_now() : nullptr;
    int overhead = (log->format == FILE_LOG_CRI ? CRI_PREFIX_LEN : 0) + 1;
    int pos = 0;
    while (pos < bytes && log->stage_len < STAGE_LIMIT) {
        const char *seg = at + pos;
        int avail = bytes - pos;
        const char *nl = static_cast<const char *>(memchr(seg, '\n', static_cast<size_t>(avail)));
        int seg_len = nl != nullptr ? static_cast<int>(nl - seg) : avail;
        if (nl == nullptr && s->held_len + seg_len <= FILE_LOG_LINE_HOLD) {
            memcpy(s->held + s->held_len, seg, static_cast<size_t>(seg_len));
            s->held_len += seg_len;
            pos += seg_len;
            break;
        }
        bool full = nl != nullptr;
        int take = seg_len;
        if (s->held_len + take > FILE_LOG_LINE_HOLD) {
            take = FILE_LOG_LINE_HOLD - s->held_len;
            full = false;
        }
        int room = make_room(log, s->held_len + take + overhead, overhead);
        if (room == ROOM_WRITE_FIRST)
            break;
        if (room >= 0 && room < s->held_len + take) {
            // A line longer than the size limit: the part that fills the file.
            full = false;
            if (room <= s->held_len) {
                file_log_stream part = *s;
                part.held_len = room;
                stage_line(log, &part, nullptr, 0, false, stamp);
                memmove(s->held, s->held + room, static_cast<size_t>(s->held_len - room));
                s->held_len -= room;
                continue;
            }
            take = room - s->held_len;
        }
        stage_line(log, s, seg, take, full, stamp);
        s->held_len = 0;
        pos += take + (full ? 1 : 0);
    }
    return pos;
}

}  // namespace

namespace {

const io_filter transforming_log = {fd_log_write, fd_log_finish};

}  // namespace

int fd_log_attach(proc_params *par, io_des *des, const redir *r, job_destination *d)
{
    file_log *log = static_cast<file_log *>(calloc(1, sizeof(file_log)));
    if (log == nullptr)
        return -1;
    log->des = des;
    log->path = r->tgt.rt.f_redir.path;
    log->own_rights = r->required_privilege == 0;
    // The monitor has changed to the job's directory since it opened a
    // relative upper-case path.
    log->by_path = !(log->own_rights && log->path[0] != '/');
    log->opener = -1;
    log->format = par->log_format;
    log->max = par->log_max;
    log->keep = par->log_keep > 0 ? par->log_keep : FILE_LOG_DEFAULT_KEEP;
    log->transform = log->format == FILE_LOG_CRI || log->max > 0;
    long long size = platform_des_size(des);
    log->size = size > 0 ? size : 0;
    if (log->transform) {
        log->stage = static_cast<char *>(malloc(STAGE_SIZE));
        log->streams[0].held = static_cast<char *>(malloc(FILE_LOG_LINE_HOLD));
        log->streams[1].held = static_cast<char *>(malloc(FILE_LOG_LINE_HOLD));
        if (log->stage == nullptr || log->streams[0].held == nullptr || log->streams[1].held == nullptr) {
            free(log->stage);
            free(log->streams[0].held);
            free(log->streams[1].held);
            free(log);
            return -1;
        }
    }
    des->log = log;
    // A log that transforms writes its lines itself.
    if (log->transform)
        des->filter = &transforming_log;
    d->log = log;
    return 0;
}

int fd_log_write(io_op *op, const char *at, int bytes, int *error)
{
    file_log *log = op->fd->log;
    if (log->stage_done < log->stage_len) {
        // A write that stopped part way: its own bytes go out first, and the
        // descriptor's other stream waits so that no record is cut.
        if (log->stage_owner != op)
            return 0;
        int raw = log->stage_raw;
        int rc = write_stage(log, error);
        return rc <= 0 ? rc : raw;
    }
    file_log_stream *s = stream_of(log, op->buf);
    if (s == nullptr) {
        *error = EINVAL;
        return -1;
    }
    if (s->tag == nullptr) {
        const proc_execution *pe = static_cast<const proc_execution *>(op->cb_param);
        s->tag = op->buf == pe->job_std_buffers[2] ? "stderr" : "stdout";
    }
    int consumed = stage_chunk(log, s, at, bytes);
    if (log->stage_len == 0)
        return consumed;
    log->stage_owner = op;
    log->stage_raw = consumed;
    int rc = write_stage(log, error);
    return rc <= 0 ? rc : consumed;
}

void fd_log_finish(io_op *op)
{
    file_log *log = op->fd != nullptr ? op->fd->log : nullptr;
    if (log == nullptr || !log->transform || log->des == nullptr)
        return;
    int error = 0;
    if (log->stage_owner == op && write_stage(log, &error) != 1)
        return;
    file_log_stream *s = stream_of(log, op->buf);
    if (s == nullptr || s->held_len == 0 || log->stage_len > 0)
        return;
    // The job's last bytes on this stream, without their newline.
    int overhead = (log->format == FILE_LOG_CRI ? CRI_PREFIX_LEN : 0) + 1;
    make_room(log, s->held_len + overhead, overhead);
    stage_line(log, s, nullptr, 0, false, log->format == FILE_LOG_CRI ? stamp_now() : nullptr);
    int held = s->held_len;
    s->held_len = 0;
    while (log->stage_len > 0) {
        if (write_stage(log, &error) < 0) {
            MON_LOG("the last %d bytes for %s could not be written (errno %d)", held, log->path, error);
            if (op->fd->destination != nullptr)
                op->fd->destination->delivered -= held;
            log->stage_len = 0;
            log->stage_done = 0;
            log->stage_owner = nullptr;
            return;
        }
    }
}

void fd_log_end(proc_execution *pe)
{
    for (io_op_list *l = pe->io_ops[IO_OP_WRITE]; l != nullptr; l = l->next) {
        io_op *op = l->op;
        file_log *log = op->fd != nullptr ? op->fd->log : nullptr;
        if (op->complete || log == nullptr || !log->transform)
            continue;
        // A regular file takes what was held back at once; anything else
        // might not, and the report must not count it as delivered.
        if (log->des->regular && log->stage_owner == nullptr) {
            fd_log_finish(op);
            continue;
        }
        if (op->fd->destination != nullptr)
            op->fd->destination->delivered -= fd_log_held(op);
        for (file_log_stream &s : log->streams) {
            if (s.buf == op->buf)
                s.held_len = 0;
        }
    }
}

int fd_log_held(const io_op *op)
{
    file_log *log = op->fd != nullptr ? op->fd->log : nullptr;
    if (log == nullptr || !log->transform)
        return 0;
    for (const file_log_stream &s : log->streams) {
        if (s.buf == op->buf)
            return s.held_len;
    }
    return 0;
}

void fd_log_drop(const io_op *op)
{
    file_log *log = op->fd != nullptr ? op->fd->log : nullptr;
    if (log == nullptr || log->stage_owner != op)
        return;
    log->stage_len = 0;
    log->stage_done = 0;
    log->stage_owner = nullptr;
    log->stage_raw = 0;
}

void fd_log_reopen(proc_execution *pe, int *reopened, int *failed)
{
    *reopened = 0;
    *failed = 0;
    for (job_destination *d = pe->destinations; d != nullptr; d = d->next) {
        if (d->given_up || d->closed || strcmp(d->kind, "file") != 0)
            continue;
        file_log *log = d->log;
        if (log == nullptr || log->des == nullptr || !log->by_path) {
            MON_LOG("cannot reopen %s: %s", d->target != nullptr ? d->target : "N/A",
                    log == nullptr ? "the job writes it itself" : "a relative path opened with the monitor's rights");
            ++*failed;
            continue;
        }
        int error = 0;
        if (platform_reopen_file(log->des, log->path, log->own_rights, log->opener, &error) != 0) {
            MON_LOG("cannot reopen %s (errno %d, %s): writing on into the file open so far", log->path, error,
                    strerror(error));
            ++*failed;
            continue;
        }
        long long size = platform_des_size(log->des);
        log->size = size > 0 ? size : 0;
        MON_LOG("reopened %s", log->path);
        ++*reopened;
    }
}

void fd_log_start_opener(proc_execution *pe)
{
    int count = 0;
    for (job_destination *d = pe->destinations; d != nullptr; d = d->next)
        count += d->log != nullptr && d->log->own_rights ? 1 : 0;
    if (count == 0)
        return;
    const char **paths = static_cast<const char **>(calloc(static_cast<size_t>(count), sizeof(const char *)));
    if (paths == nullptr) {
        MON_LOG("no memory to start the opener of the monitor's files");
        return;
    }
    int n = 0;
    for (job_destination *d = pe->destinations; d != nullptr; d = d->next) {
        if (d->log != nullptr && d->log->own_rights)
            paths[n++] = d->log->path;
    }
    int error = 0;
    int rc = platform_start_file_opener(paths, count, &error);
    free(paths);
    if (rc < 0) {
        MON_LOG("cannot start the opener of the monitor's files (errno %d): they are opened again with the "
                "job user's rights",
                error);
        return;
    }
    if (rc == 0)
        return;
    n = 0;
    for (job_destination *d = pe->destinations; d != nullptr; d = d->next) {
        if (d->log != nullptr && d->log->own_rights) {
            d->log->opener = n++;
            d->log->by_path = 1;
        }
    }
    MON_LOG("started the opener of %d file%s opened with the monitor's rights", count, count == 1 ? "" : "s");
}
