// The agent's end of the control socket.
#include "agent.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace runwarden::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Speaks the monitor's line protocol over non-blocking TCP sockets, in two styles.
// ControlConnection blocks its caller up to a timeout: connect() opens the socket, send() and
// receive() move bytes, and ping(), status() and the job requests are built on those two.
// PendingConnection does the connect and the ping in small steps that never wait, driven by
// repeated advance() calls. Each timeout is turned into a fixed deadline once, and this helper
// gives what is left of it, so retries and partial transfers do not extend the total wait.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    // The cap keeps the cast to int within range for poll(), which takes its timeout as an int of
    // milliseconds.
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

std::error_code errno_code()
{
    return {errno, std::generic_category()};
}

// The result of a non-blocking connect, from SO_ERROR.
std::error_code socket_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno_code();
    return {err, std::generic_category()};
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        // A positive result also covers an error or hang-up on the descriptor, so callers must
        // learn the real outcome from SO_ERROR or from their next send or recv.
        if (r > 0)
            return true;
        // Only an interrupted poll is retried, and the time left is computed anew, so signals
        // cannot stretch the wait.
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// The socket addresses of a numeric address and port (freed with
// freeaddrinfo), or null.
addrinfo *resolve_numeric(const std::string &address, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With both flags getaddrinfo does no name lookup, so it cannot stall on DNS; a host name
    // makes it fail and the result is null.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    return ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) == 0 ? found : nullptr;
}

}  // namespace

Result<ControlConnection> ControlConnection::connect(const std::string &address, int port, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    addrinfo *found = resolve_numeric(address, port);
    if (found == nullptr)
        return std::errc::invalid_argument;
    // A numeric address names one family: the first entry is the one.
    std::error_code error;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0) {
        error = errno_code();
    } else if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            error = errno_code();
        else if (!wait_ready(fd, POLLOUT, deadline))
            error = std::make_error_code(std::errc::timed_out);
        else
            error = socket_error(fd);
    }
    ::freeaddrinfo(found);
    if (error) {
        if (fd >= 0)
            ::close(fd);
        return error;
    }
    return ControlConnection(fd);
}

ControlConnection::ControlConnection(ControlConnection &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ControlConnection &ControlConnection::operator=(ControlConnection &&other) noexcept
{
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ControlConnection::~ControlConnection()
{
    close();
}

void ControlConnection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting to -1 makes a second close() harmless and lets send() and receive() see that the
    // connection is gone.
    fd_ = -1;
}

Status ControlConnection::send(std::string_view bytes, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    if (fd_ < 0)
        return std::errc::bad_file_descriptor;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd_, POLLOUT, deadline))
                return std::errc::timed_out;
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            return Errc::connection_closed;
        } else {
            return errno_code();
        }
    }
    return {};
}

Status ControlConnection::ping(const std::string &job_id, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    if (Status sent = send("ZOR_MON_PING" + job_id + "\n", timeout); !sent)
        return sent;
    Received reply = receive(job_id.size() + 1, Timeout(remaining_ms(deadline)));
    if (reply.data == job_id + "\n")
        return {};
    if (std::string_view(job_id + "\n").substr(0, reply.data.size()) != reply.data)
        return Errc::malformed_reply;
    return reply.closed ? Status(Errc::ping_refused) : Status(std::errc::timed_out);
}

namespace {

// One reply line without its newline, read a byte at a time so nothing
// after it is taken: Errc::connection_closed, Errc::malformed_reply for one
// without end, std::errc::timed_out.
Result<std::string> reply_line(ControlConnection &c, Clock::time_point deadline)
{
    std::string line;
    while (line.size() < 65536) {
        ControlConnection::Received got = c.receive(1, Timeout(remaining_ms(deadline)));
        if (got.data.empty())
            return got.closed ? Errc::connection_closed : make_error_code(std::errc::timed_out);
        if (got.data[0] == '\n')
            return line;
        line += got.data;
    }
    return Errc::malformed_reply;
}

}  // namespace

Result<JobStatus> ControlConnection::status(Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    if (Status sent = send("ZOR_MON_STATUS\n", timeout); !sent)
        return sent.error();
    Result<std::string> line = reply_line(*this, deadline);
    if (!line)
        return line.error();
    return parse_status_line(*line);
}

Result<std::pair<int, int>> ControlConnection::reopen(Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    if (Status sent = send("ZOR_MON_REOPEN\n", timeout); !sent)
        return sent.error();
    Result<std::string> line = reply_line(*this, deadline);
    if (!line)
        return line.error();
    int reopened = 0;
    int failed = 0;
    char rest = 0;
    if (std::sscanf(line->c_str(), "ZOR_MON_REOPEN reopened=%d failed=%d%c", &reopened, &failed, &rest) != 2)
        return Errc::malformed_reply;
    return std::make_pair(reopened, failed);
}

Result<JobStatus> parse_status_line(const std::string &line)
{
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "ZOR_MON_STATUS" || !(words >> word))
        return Errc::malformed_reply;
    JobStatus s;
    if (word == "running")
        s.state = JobStatus::State::running;
    else if (word == "grace")
        s.state = JobStatus::State::grace;
    else if (word == "ended")
        s.state = JobStatus::State::ended;
    else
        return Errc::malformed_reply;
    while (words >> word) {
        std::size_t eq = word.find('=');
        if (eq == std::string::npos) {
            s.flags.push_back(word);
            continue;
        }
        char *end = nullptr;
        std::string value = word.substr(eq + 1);
        long long number = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0')
            s.texts.emplace_back(word.substr(0, eq), value);
        else
            s.values.emplace_back(word.substr(0, eq), number);
    }
    return s;
}

// Returns the first match when a key occurs twice. An absent key gives nullopt, which stays
// distinct from a reported 0.
std::optional<long long> JobStatus::get(const std::string &key) const
{
    for (const auto &v : values)
        if (v.first == key)
            return v.second;
    return std::nullopt;
}

std::optional<std::string> JobStatus::text(const std::string &key) const
{
    for (const auto &t : texts)
        if (t.first == key)
            return t.second;
    return std::nullopt;
}

Status ControlConnection::keep_alive()
{
    return send("ZOR_MON_NOP\n");
}

Status ControlConnection::cancel()
{
    return send("ZOR_MON_CANCEL_JOB\n");
}

Status ControlConnection::cancel_signaled()
{
    return send("ZOR_MON_CANCEL_JOB_SIGNALED\n");
}

Status ControlConnection::signal_job(int number)
{
    return send("ZOR_MON_SIGNAL_JOB" + std::to_string(number) + "\n");
}

ControlConnection::Received ControlConnection::receive(std::size_t count, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    Received got;
    while (fd_ >= 0 && got.data.size() < count) {
        char chunk[4096];
        // Never asks for more than is still missing, so bytes after the requested count stay in
        // the socket for the next call. A count of 5000 reads at most 4096 bytes first.
        std::size_t want = count - got.data.size();
        ssize_t n = ::recv(fd_, chunk, want < sizeof chunk ? want : sizeof chunk, 0);
        if (n > 0) {
            got.data.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            got.closed = true;
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The wait comes after a recv attempt, so even a zero timeout collects bytes that have
            // already arrived. On expiry the partial data is returned with closed still false.
            if (!wait_ready(fd_, POLLIN, deadline))
                break;
        } else {
            // A reset is the monitor closing with unread bytes pending.
            got.closed = true;
            break;
        }
    }
    return got;
}

Status ControlConnection::wait_closed(Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Received got = receive(65536, Timeout(remaining_ms(deadline)));
        if (got.closed)
            return {};
        if (got.data.size() < 65536 && remaining_ms(deadline) == 0)
            return std::errc::timed_out;
    }
}

Result<PendingConnection> PendingConnection::start(const std::string &address, int port, const std::string &job_id,
                                                   Timeout timeout)
{
    addrinfo *found = resolve_numeric(address, port);
    if (found == nullptr)
        return std::errc::invalid_argument;
    std::error_code error;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0)
        error = errno_code();
    else if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS)
        error = errno_code();
    ::freeaddrinfo(found);
    if (error) {
        if (fd >= 0)
            ::close(fd);
        return error;
    }
    PendingConnection pending(ControlConnection(fd), job_id + "\n", Clock::now() + timeout);
    if (Result<bool> started = pending.advance(); !started)
        return started.error();
    return pending;
}

Result<bool> PendingConnection::advance()
{
    if (error_)
        return error_;
    Result<bool> step = step_forward();
    if (!step)
        error_ = step.error();
    return step;
}

Result<bool> PendingConnection::step_forward()
{
    if (connection_.fd() < 0)
        return std::errc::bad_file_descriptor;
    if (state_ == State::awaiting_reply && reply_.size() == expected_.size())
        return true;
    if (Clock::now() >= deadline_)
        return std::errc::timed_out;
    if (state_ == State::connecting) {
        pollfd p{connection_.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        if (std::error_code refused = socket_error(connection_.fd()))
            return refused;
        // The ping is far below a socket's buffer: it goes out whole or not.
        std::string ping = "ZOR_MON_PING" + expected_;
        ssize_t n = ::send(connection_.fd(), ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EPIPE || errno == ECONNRESET ? make_error_code(Errc::connection_closed) : errno_code();
        if (n != static_cast<ssize_t>(ping.size()))
            return std::errc::no_buffer_space;
        state_ = State::awaiting_reply;
    }
    for (;;) {
        char chunk[256];
        std::size_t want = expected_.size() - reply_.size();
        ssize_t n = ::recv(connection_.fd(), chunk, want < sizeof chunk ? want : sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            reply_.append(chunk, static_cast<std::size_t>(n));
            if (expected_.compare(0, reply_.size(), reply_) != 0)
                return Errc::malformed_reply;
            if (reply_.size() == expected_.size())
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n == 0 || errno == ECONNRESET)
            return Errc::ping_refused;
        return errno_code();
    }
}

PendingRequest::PendingRequest(ControlConnection &c, std::string command, bool answered, Timeout timeout)
    : fd_(c.fd()), command_(std::move(command)), answered_(answered), deadline_(Clock::now() + timeout)
{
}

PendingRequest PendingRequest::status(ControlConnection &c, Timeout timeout)
{
    return PendingRequest(c, "ZOR_MON_STATUS\n", true, timeout);
}

PendingRequest PendingRequest::cancel(ControlConnection &c, Timeout timeout)
{
    return PendingRequest(c, "ZOR_MON_CANCEL_JOB\n", false, timeout);
}

PendingRequest PendingRequest::keep_alive(ControlConnection &c, Timeout timeout)
{
    return PendingRequest(c, "ZOR_MON_NOP\n", false, timeout);
}

PendingRequest PendingRequest::signal_job(ControlConnection &c, int number, Timeout timeout)
{
    return PendingRequest(c, "ZOR_MON_SIGNAL_JOB" + std::to_string(number) + "\n", false, timeout);
}

Result<bool> PendingRequest::advance()
{
    if (error_)
        return error_;
    if (done_)
        return true;
    Result<bool> step = step_forward();
    if (!step)
        error_ = step.error();
    done_ = step && *step;
    return step;
}

Result<bool> PendingRequest::step_forward()
{
    if (fd_ < 0)
        return std::errc::bad_file_descriptor;
    if (Clock::now() >= deadline_)
        return std::errc::timed_out;
    while (sent_ < command_.size()) {
        ssize_t n = ::send(fd_, command_.data() + sent_, command_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else {
            return errno == EPIPE || errno == ECONNRESET ? make_error_code(Errc::connection_closed) : errno_code();
        }
    }
    // The reply line, a byte at a time: nothing after it is taken.
    while (answered_) {
        char byte;
        ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return Errc::connection_closed;
        if (n < 0)
            return errno_code();
        if (byte != '\n') {
            if (line_.size() >= 65536)
                return Errc::malformed_reply;
            line_ += byte;
            continue;
        }
        Result<JobStatus> parsed = parse_status_line(line_);
        if (!parsed)
            return parsed.error();
        reply_ = std::move(*parsed);
        break;
    }
    return true;
}

}  // namespace runwarden::agent
