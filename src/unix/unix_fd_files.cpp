// Files and pipes: those opened with the monitor's rights, which refuse
// what another user could have put in their place, and the job's.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform.h"
#include "unix_raii.h"

namespace {

constexpr char module_path[] = "src/unix/unix_fd.cpp";

// ---------------------------------------------------------------- synchronous transfer

int synch_io(int fd, char *buf, unsigned bytes_avail, unsigned *bytes_processed, access_intent access, int *error)
{
    ssize_t rc;
    if (access == READ_ONLY) {
        rc = read(fd, buf, bytes_avail);
    } else if (access == WRITE_ONLY) {
        rc = write(fd, buf, bytes_avail);
    } else {
        *error = EINVAL;
        return -1;
    }
    if (rc < 1) {
        *error = rc < 0 ? errno : 0;
        return -1;
    }
    *bytes_processed = static_cast<unsigned>(rc);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- files opened with the monitor's rights

namespace {

// Why a file was refused; the trace and the caller show the text.
constexpr char refused_link[] = "it is a symbolic link";
constexpr char refused_owner[] = "it belongs to another user, in a directory others can write";
constexpr char refused_type[] = "it is not a regular file, in a directory others can write";
constexpr char refused_links[] = "it has several hard links, in a directory others can write";

// A directory that someone other than this process's user and root may
// write: anything found in it may have been planted.
bool others_may_write(const struct stat &dir)
{
    return (dir.st_uid != geteuid() && dir.st_uid != 0) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

constexpr char refused_ancestor[] = "a symbolic link on its way lies in a directory others can write";
constexpr int MAX_LINKS_ON_THE_WAY = 40;

// A symbolic link in directory `dir` that someone other than this process's
// user and root may have put there: where others may write, unless the
// directory is sticky and the link ours or root's (then no one else could
// have replaced it).
bool planted_link(const struct stat &dir, const struct stat &link)
{
    bool sticky_and_ours = (dir.st_mode & S_ISVTX) != 0 && (link.st_uid == geteuid() || link.st_uid == 0);
    return others_may_write(dir) && !sticky_and_ours;
}

// Replaces the component that ended at rest[*pos] by the link's target:
// what followed the component stays behind it. 0, or -1 with errno set.
int splice_link(int dir, const char *component, char *rest, size_t size, size_t *pos)
{
    char target[PATH_MAX];
    ssize_t n = readlinkat(dir, component, target, sizeof target);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return -1;
    }
    size_t length = static_cast<size_t>(n);
    size_t tail = strlen(rest + *pos);
    if (length + tail + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memmove(rest + length, rest + *pos, tail + 1);
    memcpy(rest, target, length);
    *pos = 0;
    return 0;
}

// Opens the directory `path` (from the working directory when relative)
// one component at a time, never through a link that another user could
// have put on the way: such a link fails with ELOOP and *refused set. Links
// that only this user or root could have made (/var/run, /proc/self) are
// followed. The descriptor, or -1 with errno set.
int open_dir_walk(const char *path, const char **refused)
{
    char rest[2 * PATH_MAX];
    if (strlen(path) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(rest, path);
    unique_fd at(open(rest[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t pos = 0;
    int links = 0;
    while (at.get() != -1) {
        while (rest[pos] == '/')
            ++pos;
        if (rest[pos] == '\0')
            return at.release();
        size_t end = pos;
        while (rest[end] != '\0' && rest[end] != '/')
            ++end;
        char component[NAME_MAX + 1];
        if (end - pos > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(component, rest + pos, end - pos);
        component[end - pos] = '\0';
        pos = end;
        int next = openat(at.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next != -1) {
            at.reset(next);
            continue;
        }
        int open_errno = errno;
        struct stat link_st;
        struct stat dir_st;
        if (fstatat(at.get(), component, &link_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link_st.st_mode)) {
            errno = open_errno;
            return -1;
        }
        if (fstat(at.get(), &dir_st) != 0)
            return -1;
        if (planted_link(dir_st, link_st)) {
            *refused = refused_ancestor;
            errno = ELOOP;
            return -1;
        }
        if (++links > MAX_LINKS_ON_THE_WAY) {
            errno = ELOOP;
            return -1;
        }
        if (splice_link(at.get(), component, rest, sizeof rest, &pos) != 0)
            return -1;
        if (rest[0] == '/')
            at.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return -1;
}

// Opens the directory that holds path (the directory part as given, "." for
// a bare name; see open_dir_walk) and points *name at the last component.
// The descriptor, or -1 with errno set (and *refused for a planted link).
int open_parent(const char *path, const char **name, const char **refused)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        *name = path;
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    *name = slash + 1;
    size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    char *dir = static_cast<char *>(malloc(n + 1));
    if (dir == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    int fd = open_dir_walk(dir, refused);
    int saved = errno;
    free(dir);
    errno = saved;
    return fd;
}

// What is wrong with the file opened at a name in a directory others may
// write, in the order checked: the first that applies is told.
const struct {
    bool (*applies)(const struct stat &st);
    const char *text;
} refusals[] = {
    {[](const struct stat &st) { return !S_ISREG(st.st_mode); }, refused_type},
    {[](const struct stat &st) { return st.st_uid != geteuid(); }, refused_owner},
    {[](const struct stat &st) { return st.st_nlink > 1; }, refused_links},
};

// Why the file may not be used, or null when it may.
const char *refusal_of(const struct stat &st)
{
    for (const auto &r : refusals) {
        if (r.applies(st))
            return r.text;
    }
    return nullptr;
}

// Opens `name` in `dir`: with O_EXCL first when `create`, so that
// outcome->created tells whether this call made it; a file removed between
// the two opens is created again. The descriptor, or -1 with *open_error.
int open_in_dir(int dir, const char *name, int open_flags, int mode, bool create, bool guarded,
                own_file_outcome *outcome, int *open_error)
{
    unique_fd fd;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (create) {
            fd.reset(openat(dir, name, open_flags | O_CREAT | O_EXCL, mode));
            *open_error = errno;
            if (fd.get() != -1) {
                outcome->created = 1;
                break;
            }
            if (*open_error != EEXIST)
                break;
        }
        fd.reset(openat(dir, name, open_flags));
        *open_error = errno;
        if (fd.get() != -1 || *open_error != ENOENT || !create)
            break;
        if (!guarded) {
            // A link to a missing file in the agent's directory: its target
            // is created, as a plain open would.
            fd.reset(openat(dir, name, open_flags | O_CREAT, mode));
            *open_error = errno;
            break;
        }
    }
    return fd.release();
}

// Checks and adjusts the file just opened at `path`: in a guarded directory
// the refusals (an existing file only) and back to blocking; an existing
// regular file truncated when `truncate` and, when `narrow`, narrowed to
// `mode` if it is our own. 0, or the errno to fail with.
int settle_opened(int fd, const char *path, int mode, bool guarded, bool truncate, bool narrow,
                  own_file_outcome *outcome)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (guarded && !outcome->created) {
        outcome->refused = refusal_of(st);
        if (outcome->refused != nullptr) {
            MON_LOG("refusing to open %s: %s", path, outcome->refused);
            return EPERM;
        }
    }
    if (guarded) {
        int status = fcntl(fd, F_GETFL);
        if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1)
            return errno;
    }
    if (!outcome->created && S_ISREG(st.st_mode)) {
        if (truncate && ftruncate(fd, 0) != 0)
            return errno;
        // Only a file of our own: a device such as /dev/null keeps its mode.
        mode_t current = st.st_mode & 07777;
        mode_t narrowed = current & static_cast<mode_t>(mode);
        if (narrow && st.st_uid == geteuid() && narrowed != current && fchmod(fd, narrowed) != 0)
            return errno;
    }
    return 0;
}

// Opens a file with the monitor's own rights so that nobody else can send
// the open elsewhere: the last component is opened relative to its
// directory and never through a symbolic link. Where others may write the
// directory, only a regular file of the monitor's own with one link is
// accepted; it is opened non-blocking first, so a planted FIFO cannot hold
// the monitor, and is truncated only once it has been checked. flags: the
// access mode with O_CREAT, O_TRUNC and O_APPEND as wanted; a file is
// created with O_EXCL first, so `created` tells whether this call made it.
// narrow: an existing regular file of the monitor's own loses the mode bits
// that `mode` lacks. The descriptor (3 or higher, close-on-exec, blocking), or
// -1 with *error set.
int open_own_file(const char *path, int flags, int mode, bool narrow, own_file_outcome *outcome, int *error)
{
    outcome->created = 0;
    outcome->refused = nullptr;
    const char *name = nullptr;
    unique_fd dir(open_parent(path, &name, &outcome->refused));
    if (dir.get() == -1) {
        *error = errno;
        if (outcome->refused != nullptr)
            MON_LOG("refusing to open %s: %s", path, outcome->refused);
        return -1;
    }
    if (*name == '\0') {
        *error = EISDIR;
        return -1;
    }
    struct stat dir_st;
    if (fstat(dir.get(), &dir_st) != 0) {
        *error = errno;
        return -1;
    }
    bool guarded = others_may_write(dir_st);
    bool create = (flags & O_CREAT) != 0;
    bool truncate = (flags & O_TRUNC) != 0;
    // Links are refused only where others could have planted them: in a
    // directory the agent alone controls, a link such as /dev/stderr is the
    // agent's own choice and is followed as ever.
    int open_flags =
        (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC | O_NOCTTY | (guarded ? O_NOFOLLOW | O_NONBLOCK : 0);

    int open_error = 0;
    unique_fd fd(open_in_dir(dir.get(), name, open_flags, mode, create, guarded, outcome, &open_error));
    if (fd.get() == -1) {
        *error = open_error;
        struct stat st;
        if (*error == ELOOP && guarded) {
            outcome->refused = refused_link;
        } else if (guarded && fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            // A FIFO nobody reads, a socket or a directory planted there.
            outcome->refused = refused_type;
            *error = EPERM;
        }
        if (outcome->refused != nullptr)
            MON_LOG("refusing to open %s: %s", path, outcome->refused);
        return -1;
    }

    // A file this call created and cannot hand out is removed again.
    auto fail = [&](int e) {
        if (outcome->created)
            unlinkat(dir.get(), name, 0);
        *error = e;
        return -1;
    };
    int settled = settle_opened(fd.get(), path, mode, guarded, truncate, narrow, outcome);
    if (settled != 0)
        return fail(settled);
    int moved = dup_no_std(fd.release());
    if (moved == -1)
        return fail(errno);
    fd.reset(moved);
    if (unix_set_inheritable(fd.get(), 0, error) != 0)
        return fail(*error);
    return fd.release();
}

}  // namespace

FILE *platform_open_stream(const char *path, const char *fmode, int mode, own_file_outcome *outcome)
{
    own_file_outcome ignored{};
    if (outcome == nullptr)
        outcome = &ignored;
    outcome->created = 0;
    outcome->refused = nullptr;
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int error = 0;
    int fd = open_own_file(path, O_RDWR | O_CREAT | O_TRUNC, mode, true, outcome, &error);
    if (fd == -1) {
        errno = error;
        return nullptr;
    }
    FILE *f = fdopen(fd, fmode);
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

int platform_remove_stream_file(const char *path, FILE *stream)
{
    struct stat open_st;
    struct stat named_st;
    if (path == nullptr || stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (fstat(fileno(stream), &open_st) != 0)
        return -1;
    const char *name = nullptr;
    const char *refused = nullptr;
    unique_fd dir(open_parent(path, &name, &refused));
    if (dir.get() == -1 || fstatat(dir.get(), name, &named_st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // Someone put another file at the name: it is not ours to remove.
    if (named_st.st_dev != open_st.st_dev || named_st.st_ino != open_st.st_ino) {
        errno = ENOENT;
        return -1;
    }
    return unlinkat(dir.get(), name, 0);
}

// ---------------------------------------------------------------- files and pipes

namespace {

// Opens with the caller's rights: numbered 3 or higher, close-on-exec. The
// descriptor, or -1 with *error set.
int open_plain(const char *path, int flags, int *error)
{
    // O_NOCTTY: a terminal opened for the job never becomes the monitor's
    // controlling terminal (the monitor leads a session of its own).
    unique_fd fd(open(path, flags | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.get() == -1) {
        *error = errno;
        return -1;
    }
    int moved = dup_no_std(fd.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    fd.reset(moved);
    if (unix_set_inheritable(fd.get(), 0, error) != 0)
        return -1;
    return fd.release();
}

void interrupt_open(int) {}

// Opens an input with the caller's rights. A FIFO without a writer would
// hold the open for ever: the open is interrupted after FIFO_OPEN_WAIT_S and
// fails with ENXIO, as a FIFO without a reader does for writing. (The timer
// is set for any input: what the path names may change before the open.)
int open_for_reading(const char *path, int *error)
{
    struct sigaction quiet {};
    quiet.sa_handler = interrupt_open;
    sigemptyset(&quiet.sa_mask);
    struct sigaction saved {};
    sigaction(SIGALRM, &quiet, &saved);
    itimerval limit{};
    limit.it_value.tv_sec = FIFO_OPEN_WAIT_S;
    itimerval none{};
    setitimer(ITIMER_REAL, &limit, nullptr);
    int fd;
    for (;;) {
        fd = open_plain(path, O_RDONLY, error);
        itimerval left{};
        // Another signal (a child's end) interrupts it too: opened again.
        if (fd != -1 || *error != EINTR || getitimer(ITIMER_REAL, &left) != 0 ||
            (left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0))
            break;
    }
    setitimer(ITIMER_REAL, &none, nullptr);
    sigaction(SIGALRM, &saved, nullptr);
    if (fd == -1 && *error == EINTR) {
        MON_LOG("cannot open %s: it is a FIFO that no process opened for writing within %d s (ENXIO)", path,
                FIFO_OPEN_WAIT_S);
        *error = ENXIO;
    }
    return fd;
}

}  // namespace

int platform_open_file(char *path, int writable, int append, int asynch, int own_rights, io_des *file, int *error)
{
    file->description = nullptr;
    file->type = IO_DES_FILE;
    file->des.file = -1;
    file->regular = 0;
    if (path == nullptr) {
        *error = EINVAL;
        return -1;
    }
    // Output is appended at every write, so that two destinations on one
    // file (output and error into one log) never overwrite each other.
    int flags = O_RDONLY;
    if (writable)
        flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);

    size_t n = strlen(path);
    if (n > static_cast<size_t>((INT_MAX - 1) / 3)) {
        *error = ENAMETOOLONG;
        return -1;
    }
    int converted_len = static_cast<int>(3 * n + 1);
    char *converted = static_cast<char *>(malloc(static_cast<size_t>(converted_len)));
    if (converted == nullptr) {
        *error = ENOMEM;
        return -1;
    }
    if (i18n_utf8_to_local(path, static_cast<int>(n), converted, converted_len) != 0) {
        free(converted);
        *error = 0;
        return -1;
    }
    // A FIFO is opened without waiting for its peer: for writing it fails at
    // once (ENXIO) without a reader, for reading it waits a bounded time for
    // a writer. A FIFO destination stays non-blocking, so that a full one
    // never holds the loop; everything else is blocking as ever.
    int fd;
    if (own_rights) {
        own_file_outcome outcome{};
        fd = open_own_file(converted, writable ? flags | O_NONBLOCK : flags, 0600, false, &outcome, error);
    } else if (writable) {
        fd = open_plain(converted, flags | O_NONBLOCK, error);
    } else {
        fd = open_for_reading(converted, error);
    }
    if (fd == -1 && writable && *error == ENXIO)
        MON_LOG("cannot open %s: it is a FIFO that no process has open for reading (ENXIO)", path);
    free(converted);
    if (fd == -1)
        return -1;
    unique_fd opened(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = errno;
        return -1;
    }
    // Only the monitor writes a relayed destination (asynch); one the job
    // writes itself must block as any output does.
    if (writable && (!S_ISFIFO(st.st_mode) || !asynch)) {
        int status = fcntl(fd, F_GETFL);
        if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
            *error = errno;
            return -1;
        }
    }
    // A regular file is always writable: select() would report it so.
    file->regular = S_ISREG(st.st_mode);
    file->des.file = opened.release();
    return 0;
}

int platform_descriptor_is_open(int number)
{
    return number >= 0 && fcntl(number, F_GETFD) != -1 ? 1 : 0;
}

int platform_open_descriptor(int number, int for_job, io_des *des, int *error)
{
    des->description = nullptr;
    des->type = IO_DES_FILE;
    des->des.file = -1;
    des->regular = 0;
    struct stat st;
    if (fstat(number, &st) != 0) {
        *error = errno;
        return -1;
    }
    int fd = -1;
    if (!for_job && !S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
        // A new open file of the same pipe or terminal has status flags of
        // its own; O_NONBLOCK on it changes nothing for the others.
        char path[48];
        snprintf(path, sizeof path, "/proc/self/fd/%d", number);
        fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd != -1 && fd < 3) {
            fd = dup_no_std(fd);
            if (fd != -1 && unix_set_inheritable(fd, 0, error) != 0) {
                close(fd);
                return -1;
            }
        }
        if (fd != -1)
            des->nonblocking = 1;
        else if (S_ISFIFO(st.st_mode))
            des->type = IO_DES_PIPE;
    }
    if (fd == -1) {
        fd = fcntl(number, F_DUPFD_CLOEXEC, 3);
        if (fd == -1) {
            *error = errno;
            return -1;
        }
        if (!for_job && S_ISSOCK(st.st_mode))
            des->type = IO_DES_CSOCKET;
    }
    des->regular = S_ISREG(st.st_mode) ? 1 : 0;
    des->des.file = fd;
    return 0;
}

namespace {

// Opens a pipe into two records; flags go to pipe2 (O_DIRECT: packet mode).
int open_pipe_pair(io_des *read_end, io_des *write_end, int flags, int *error)
{
    for (io_des *d : {read_end, write_end}) {
        d->description = nullptr;
        d->type = IO_DES_PIPE;
        d->des.pipe = -1;
        d->packets = 0;
        d->nonblocking = 0;
    }
    int fds[2];
    if (pipe2(fds, flags) != 0) {
        *error = errno;
        return -1;
    }
    unique_fd rd(fds[0]);
    unique_fd wr(fds[1]);
    // Moving the read end first: with 0 and 1 both free, pipe() returned
    // exactly those, and the write end then moves above the read end.
    int moved = dup_no_std(rd.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    rd.reset(moved);
    moved = dup_no_std(wr.release());
    if (moved == -1) {
        *error = errno;
        return -1;
    }
    wr.reset(moved);
    if (unix_set_inheritable(rd.get(), 0, error) != 0 || unix_set_inheritable(wr.get(), 0, error) != 0)
        return -1;
    read_end->des.pipe = rd.release();
    write_end->des.pipe = wr.release();
    read_end->packets = (flags & O_DIRECT) != 0;
    return 0;
}

// Makes the read end of a pipe the monitor reads from the job non-blocking:
// only the monitor holds that end, and a pass then reads until the pipe is
// empty rather than once per poll().
int make_read_end_nonblocking(io_des *read_end, int *error)
{
    int fd = read_end->des.pipe;
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        *error = errno;
        return -1;
    }
    read_end->nonblocking = 1;
    return 0;
}

}  // namespace

int platform_open_pipe(io_des *read_end, io_des *write_end, int asynch_write, char * /*seed*/, int *error)
{
    if (open_pipe_pair(read_end, write_end, 0, error) != 0)
        return -1;
    // asynch_write 0: the job writes, the monitor reads.
    if (asynch_write == 0 && make_read_end_nonblocking(read_end, error) != 0) {
        platform_close_pipe(&read_end->des.pipe, &write_end->des.pipe);
        return -1;
    }
    return 0;
}

int platform_open_packet_pipe(io_des *read_end, io_des *write_end, int *error)
{
    if (open_pipe_pair(read_end, write_end, O_DIRECT, error) != 0) {
        if (*error != EINVAL)
            return -1;
        // A kernel without packet-mode pipes: a plain pipe still carries every
        // byte, only writes of the two streams may then be cut where they meet.
        MON_LOG("packet-mode pipes are not available, using a plain pipe");
        if (open_pipe_pair(read_end, write_end, 0, error) != 0)
            return -1;
    }
    if (make_read_end_nonblocking(read_end, error) != 0) {
        platform_close_pipe(&read_end->des.pipe, &write_end->des.pipe);
        return -1;
    }
    return 0;
}

int platform_pipe_atomic_size()
{
    return PIPE_BUF;
}

void platform_close_des(io_des *des)
{
    if (des == nullptr || des->des.file == -1)
        return;
    // A socket destination's count is what its peer took by the close.
    if (des->destination != nullptr)
        platform_settle_socket(des);
    close(des->des.file);
    des->des.file = -1;
}

int platform_clone_descriptor(io_des *tgt, io_des *src, int *error)
{
    if (tgt == nullptr || src == nullptr) {
        *error = EINVAL;
        return -1;
    }
    tgt->type = src->type;
    tgt->description = src->description;
    tgt->des = src->des;
    return 0;
}

// Kept uncalled: with platform_close_pipe and platform_duplicate_filedes it
// completes the pipe interface that a platform offers.
// cppcheck-suppress unusedFunction
int platform_pipe_io(PIPEDES *io_pipe, char *buf, unsigned bytes_avail, unsigned *bytes_processed, access_intent access,
                     int *error)
{
    return synch_io(*io_pipe, buf, bytes_avail, bytes_processed, access, error);
}

void platform_close_pipe(PIPEDES *pipe_in, PIPEDES *pipe_out)
{
    for (PIPEDES *p : {pipe_in, pipe_out}) {
        if (p != nullptr && *p != -1) {
            close(*p);
            *p = -1;
        }
    }
}

// Kept uncalled, like platform_pipe_io.
// cppcheck-suppress unusedFunction
int platform_duplicate_filedes(FILEDES *dest_des, FILEDES *source_des, int *error)
{
    int copy = dup_no_std(dup(*source_des));
    if (copy == -1) {
        *error = errno;
        return -1;
    }
    unique_fd fd(copy);
    if (unix_set_inheritable(fd.get(), 0, error) != 0)
        return -1;
    *dest_des = fd.release();
    return 0;
}

int platform_chdir(const char *dir, int *error)
{
    if (chdir(dir) != 0) {
        *error = errno;
        return -1;
    }
    return 0;
}

int platform_chdir_home(proc_execution *pe, int *error)
{
    const char *home = pe->user.home_dir;
    if (home != nullptr && home[0] == '/') {
        if (chdir(home) == 0) {
            MON_LOG("cwd is now %s", home);
            return 0;
        }
        *error = errno;
        MON_LOG("error %d while changing cwd to %s", *error, home);
    }
    if (chdir("/") == 0) {
        MON_LOG("cwd is now /");
    } else {
        *error = errno;
        MON_LOG("error %d while changing cwd to /, giving up", *error);
    }
    return 0;
}
