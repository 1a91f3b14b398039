// runwarden-agent: the job's streams between the agent and the monitor: the
// live copies of the job's output (pipes the monitor writes, or the --pty
// terminal) and the relay of the agent's input where the job cannot read it.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent_live.h"
#include "agent_common.h"

namespace runwarden::agent_tool {

namespace {

constexpr std::size_t high_water = 1 << 20;
// At most this much of the agent's input is read ahead of the job.
constexpr std::size_t input_chunk = 65536;

unsigned long long write_counter = 0;

// A terminal or a pipe reports writable with any room at all, and a
// blocking write then waits until all of it fits, with the timeout,
// keep-alives and the drain limit stalled. A new opening of the same
// terminal or pipe has file status flags of its own, so it can be made
// non-blocking without touching the descriptor others share with us.
// A regular file does not block; for it, or when reopening fails (a
// socket), the descriptor itself is used.
int open_nonblocking(int target)
{
    struct stat st;
    if (::fstat(target, &st) != 0 || S_ISREG(st.st_mode))
        return target;
    std::string path = "/proc/self/fd/" + std::to_string(target);
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd >= 0 ? fd : target;
}

bool same_file(int a, int b)
{
    struct stat sa, sb;
    if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0)
        return false;
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode))
        return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool same_open_file(int a, int b)
{
    if (a == b)
        return true;
#ifdef SYS_kcmp
    constexpr int kcmp_file = 0;
    pid_t self = ::getpid();
    long order = ::syscall(SYS_kcmp, self, self, kcmp_file, a, b);
    if (order >= 0)
        return order == 0;
#endif
    return same_file(a, b);
}

// ---------------------------------------------------------------- live output

int Sink::open_pipe(int target)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw RunError("cannot create a pipe for the live output: " + errno_text(errno));
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    attach(fds[0], target);
    owns_in_fd = true;
    return fds[1];
}

void Sink::attach(int fd, int target)
{
    out_fd = open_nonblocking(target);
    owns_out_fd = out_fd != target;
    reaches_stderr = target == 2 || same_file(target, 2);
    in_fd = fd;
    owns_in_fd = false;
}

void Sink::close_all()
{
    if (in_fd >= 0 && owns_in_fd)
        ::close(in_fd);
    in_fd = -1;
    if (owns_out_fd)
        ::close(out_fd);
    owns_out_fd = false;
    out_fd = -1;
}

void Sink::receive()
{
    char chunk[65536];
    for (int round = 0; round < 4 && pending.size() < high_water; ++round) {
        ssize_t n = ::read(in_fd, chunk, sizeof chunk);
        if (n > 0) {
            std::size_t from = 0;
            while (skip_lines > 0 && from < static_cast<std::size_t>(n)) {
                const void *nl = std::memchr(chunk + from, '\n', static_cast<std::size_t>(n) - from);
                if (!nl) {
                    from = static_cast<std::size_t>(n);
                    break;
                }
                from = static_cast<std::size_t>(static_cast<const char *>(nl) - chunk) + 1;
                --skip_lines;
            }
            received += static_cast<std::size_t>(n) - from;
            if (!output_broken)
                pending.append(chunk + from, static_cast<std::size_t>(n) - from);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of file, or EIO from a terminal's master side once nothing
        // holds the other side open.
        eof = true;
        if (owns_in_fd)
            ::close(in_fd);
        in_fd = -1;
        return;
    }
}

// On our own non-blocking opening a write takes what fits and EAGAIN leaves
// the rest pending for the next POLLOUT. On the shared descriptor (a
// regular file, or a reopening that failed) the writes are PIPE_BUF bytes
// at most, and they stop as soon as poll no longer reports room.
void Sink::flush()
{
    std::size_t chunk = owns_out_fd ? std::size_t(65536) : std::size_t(PIPE_BUF);
    while (!pending.empty()) {
        ssize_t n = ::write(out_fd, pending.data(), std::min(pending.size(), chunk));
        if (n > 0) {
            last_byte = pending[static_cast<std::size_t>(n) - 1];
            last_write = ++write_counter;
            written += static_cast<unsigned long long>(n);
            pending.erase(0, static_cast<std::size_t>(n));
            if (owns_out_fd)
                continue;
            pollfd p{out_fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)))
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Nobody reads our output any more: drop the copy; the run decides
        // what that means.
        output_broken = true;
        broken_errno = n < 0 ? errno : 0;
        pending.clear();
        // A descriptor that failed for good (a full disk, an I/O error) is
        // not a reader that left: the copy's pipe closes, so that its
        // writer's next write fails as it would have into that file, and
        // nothing more is taken in only to be thrown away.
        if (broken_errno != EPIPE && owns_in_fd && in_fd >= 0) {
            ::close(in_fd);
            in_fd = -1;
            eof = true;
        }
    }
}

bool Sink::wants_read() const
{
    return in_fd >= 0 && pending.size() < high_water;
}

// ---------------------------------------------------------------- input

bool InputRelay::wants_read() const
{
    if (!relaying || from < 0 || from_eof || closed || !stream.empty() || !pending.empty())
        return false;
    // Lent bytes are at the head of `from`: what follows them can be taken
    // only once the job has read them all.
    if (borrow != Borrow::no && lent > 0)
        return false;
    // A terminal is read only while we are in its foreground: in the
    // background the read would stop the agent (or fail).
    if (::isatty(from) && ::tcgetpgrp(from) != ::getpgrp())
        return false;
    return to_terminal || room() > 0;
}

// Asked when wants_read() said no. Room that appeared since then makes
// the wait return at once, so the two need not agree on one instant. At the
// end of the input the pipe is closed only once the job has taken what it
// holds (a one-page pipe reports room only when empty), so that what the
// job leaves is still counted when it goes back to a seekable input.
bool InputRelay::waits_for_room() const
{
    if (!relaying || to < 0 || closed || to_terminal || !stream.empty() || !pending.empty())
        return false;
    if (from < 0 || from_eof)
        return relayed > 0;
    return !::isatty(from) || ::tcgetpgrp(from) == ::getpgrp();
}

// What the job's input pipe can take now. The input is read no further
// ahead of the job than that, so that what the job leaves unread can go
// back to a seekable input at the end.
std::size_t InputRelay::room() const
{
    int capacity = ::fcntl(to, F_GETPIPE_SZ);
    int queued = 0;
    if (capacity <= 0 || ::ioctl(to, FIONREAD, &queued) != 0)
        return input_chunk;
    return queued >= capacity ? 0 : static_cast<std::size_t>(capacity - queued);
}

void InputRelay::read_input()
{
    settle();
    char chunk[input_chunk];
    std::size_t want = to_terminal ? sizeof chunk : std::min(sizeof chunk, room());
    want = std::max<std::size_t>(want, 1);
    ssize_t n;
    if (borrow == Borrow::tee) {
        n = ::tee(from, to, want, SPLICE_F_NONBLOCK);
        if (n > 0) {
            lent += n;
            relayed += n;
            return;
        }
        if (n < 0 && errno == EPIPE) {
            closed = true;
            return;
        }
        if (n < 0 && errno == EINVAL) {
            borrow = Borrow::no;  // not two pipes after all: copy
            n = ::read(from, chunk, want);
        }
    } else if (borrow == Borrow::peek) {
        n = ::recv(from, chunk, want, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            lent += n;
    } else {
        n = ::read(from, chunk, want);
    }
    if (n > 0)
        pending.assign(chunk, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EIO))
        from_eof = true;
    if (from_eof && pending.empty())
        write_output();
}

void InputRelay::settle()
{
    if (borrow == Borrow::no || lent == 0 || from < 0)
        return;
    int queued = 0;
    if (to >= 0 && !to_terminal && ::ioctl(to, FIONREAD, &queued) != 0)
        queued = 0;
    long long read_by_job = lent - static_cast<long long>(pending.size()) - queued;
    // Never blocking: another reader of the same pipe may have taken them.
    static int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    char scrap[input_chunk];
    while (read_by_job > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<long long>(read_by_job, sizeof scrap));
        // Without /dev/null the bytes are read: they must go, or the next
        // tee would hand the job the same bytes again.
        ssize_t n = borrow == Borrow::peek ? ::recv(from, scrap, want, MSG_DONTWAIT)
                    : null_fd >= 0         ? ::splice(from, nullptr, null_fd, nullptr, want, SPLICE_F_NONBLOCK)
                                           : ::read(from, scrap, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Gone already (another reader took them): nothing more to take.
            lent -= read_by_job;
            break;
        }
        read_by_job -= n;
        lent -= n;
    }
}

void InputRelay::write_output()
{
    settle();
    while (to >= 0 && !closed && (!stream.empty() || !pending.empty())) {
        std::string &bytes = stream.empty() ? pending : stream;
        ssize_t n = ::write(to, bytes.data(), bytes.size());
        if (n > 0) {
            if (&bytes == &pending) {
                relayed += n;
                last_relayed = bytes[static_cast<std::size_t>(n) - 1];
            }
            bytes.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        // The job closed its input (EPIPE): it wants no more.
        closed = true;
        return;
    }
    if (to < 0 || closed || !stream.empty() || !pending.empty())
        return;
    if (from_eof || from < 0) {
        if (to_terminal) {
            // Only once the monitor has read its command stream.
            if (!relaying)
                return;
            // A terminal has no end of file of its own: its end-of-file
            // character ends the job's read; after a line without its
            // newline the first one only ends that line.
            termios t{};
            cc_t eof = ::tcgetattr(to, &t) == 0 ? t.c_cc[VEOF] : cc_t(4);
            char eof_chars[2] = {static_cast<char>(eof), static_cast<char>(eof)};
            (void)!::write(to, eof_chars, last_relayed == '\n' ? 1 : 2);
            closed = true;
            return;
        }
        int queued = 0;
        if (relayed > 0 && ::ioctl(to, FIONREAD, &queued) == 0 && queued > 0)
            return;
        ::close(to);
        to = -1;
        closed = true;
    }
}

void InputRelay::finish()
{
    if (borrow != Borrow::no) {
        // What the job did not read is still in `from`.
        settle();
        lent = 0;
        pending.clear();
        relayed = 0;
    }
    if (from >= 0 && relayed > 0) {
        // Put back what the job did not read, where the input can seek.
        int queued = 0;
        long long unread = static_cast<long long>(pending.size());
        if (to >= 0 && !to_terminal && ::ioctl(to, FIONREAD, &queued) == 0)
            unread += std::min<long long>(queued, relayed);
        struct stat st;
        if (unread > 0 && ::fstat(from, &st) == 0 && S_ISREG(st.st_mode))
            ::lseek(from, -static_cast<off_t>(unread), SEEK_CUR);
    }
    pending.clear();
    relayed = 0;
    if (to >= 0 && !to_terminal)
        ::close(to);
    to = -1;
    from = -1;
}

}  // namespace runwarden::agent_tool
