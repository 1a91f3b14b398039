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

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0)
            return true;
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
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    return ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) == 0 ? found : nullptr;
}

}  // namespace

std::optional<ControlConnection> ControlConnection::connect(const std::string &address, int port,
                                                            Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    addrinfo *found = resolve_numeric(address, port);
    if (found == nullptr)
        return std::nullopt;
    std::optional<ControlConnection> result;
    for (addrinfo *a = found; a && !result; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS && wait_ready(fd, POLLOUT, deadline)) {
            int err = 0;
            socklen_t len = sizeof err;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        if (connected)
            result = ControlConnection(fd);
        else
            ::close(fd);
    }
    ::freeaddrinfo(found);
    return result;
}

ControlConnection::ControlConnection(ControlConnection &&other) noexcept
    : fd_(std::exchange(other.fd_, -1))
{
}

ControlConnection &ControlConnection::operator=(ControlConnection &&other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ControlConnection::~ControlConnection() { close(); }

void ControlConnection::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool ControlConnection::send(std::string_view bytes, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd_, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return fd_ >= 0;
}

bool ControlConnection::ping(const std::string &job_id, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    if (!send("ZOR_MON_PING" + job_id + "\n", timeout))
        return false;
    Received reply = receive(job_id.size() + 1, Timeout(remaining_ms(deadline)));
    return reply.data == job_id + "\n";
}

namespace {

// One reply line without its newline, read a byte at a time so nothing
// after it is taken; empty when none came whole in time.
std::optional<std::string> reply_line(ControlConnection &c, Clock::time_point deadline)
{
    std::string line;
    while (line.size() < 65536) {
        ControlConnection::Received got = c.receive(1, Timeout(remaining_ms(deadline)));
        if (got.data.empty())
            return std::nullopt;
        if (got.data[0] == '\n')
            return line;
        line += got.data;
    }
    return std::nullopt;
}

}  // namespace

std::optional<JobStatus> ControlConnection::status(Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    if (!send("ZOR_MON_STATUS\n", timeout))
        return std::nullopt;
    std::optional<std::string> line = reply_line(*this, deadline);
    return line ? parse_status_line(*line) : std::nullopt;
}

std::optional<std::pair<int, int>> ControlConnection::reopen(Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    if (!send("ZOR_MON_REOPEN\n", timeout))
        return std::nullopt;
    std::optional<std::string> line = reply_line(*this, deadline);
    int reopened = 0;
    int failed = 0;
    char rest = 0;
    if (!line || std::sscanf(line->c_str(), "ZOR_MON_REOPEN reopened=%d failed=%d%c", &reopened, &failed, &rest) != 2)
        return std::nullopt;
    return std::make_pair(reopened, failed);
}

std::optional<JobStatus> parse_status_line(const std::string &line)
{
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "ZOR_MON_STATUS" || !(words >> word))
        return std::nullopt;
    JobStatus s;
    if (word == "running")
        s.state = JobStatus::State::running;
    else if (word == "grace")
        s.state = JobStatus::State::grace;
    else if (word == "ended")
        s.state = JobStatus::State::ended;
    else
        return std::nullopt;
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

bool ControlConnection::keep_alive() { return send("ZOR_MON_NOP\n"); }

bool ControlConnection::cancel() { return send("ZOR_MON_CANCEL_JOB\n"); }

bool ControlConnection::signal_job(int number)
{
    return send("ZOR_MON_SIGNAL_JOB" + std::to_string(number) + "\n");
}

ControlConnection::Received ControlConnection::receive(std::size_t count, Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    Received got;
    while (fd_ >= 0 && got.data.size() < count) {
        char chunk[4096];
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

bool ControlConnection::wait_closed(Timeout timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Received got = receive(65536, Timeout(remaining_ms(deadline)));
        if (got.closed)
            return true;
        if (got.data.size() < 65536 && remaining_ms(deadline) == 0)
            return false;
    }
}

std::optional<PendingConnection> PendingConnection::start(const std::string &address, int port,
                                                          const std::string &job_id, Timeout timeout)
{
    addrinfo *found = resolve_numeric(address, port);
    if (found == nullptr)
        return std::nullopt;
    std::optional<PendingConnection> result;
    // A numeric address names one family: the first entry is the one.
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd >= 0) {
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno == EINPROGRESS)
            result = PendingConnection(ControlConnection(fd), job_id + "\n", Clock::now() + timeout);
        else
            ::close(fd);
    }
    ::freeaddrinfo(found);
    if (result && result->advance() < 0)
        return std::nullopt;
    return result;
}

int PendingConnection::advance()
{
    if (connection_.fd() < 0)
        return -1;
    if (state_ == State::awaiting_reply && reply_.size() == expected_.size())
        return 1;
    if (Clock::now() >= deadline_)
        return -1;
    if (state_ == State::connecting) {
        pollfd p{connection_.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0)
            return 0;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(connection_.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return -1;
        // The ping is far below a socket's buffer: it goes out whole or not.
        std::string ping = "ZOR_MON_PING" + expected_;
        if (::send(connection_.fd(), ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(ping.size()))
            return -1;
        state_ = State::awaiting_reply;
    }
    for (;;) {
        char chunk[256];
        std::size_t want = expected_.size() - reply_.size();
        ssize_t n = ::recv(connection_.fd(), chunk, want < sizeof chunk ? want : sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            reply_.append(chunk, static_cast<std::size_t>(n));
            if (expected_.compare(0, reply_.size(), reply_) != 0)
                return -1;
            if (reply_.size() == expected_.size())
                return 1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
}

}  // namespace runwarden::agent
