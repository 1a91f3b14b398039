// The control file of -w, and whether its process is still the monitor.
#include "agent.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace runwarden::agent {

namespace {

// A decimal number without sign or leading zero, within `max`.
std::optional<unsigned long long> plain_number(std::string_view text, unsigned long long max)
{
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (max - static_cast<unsigned>(c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// The value of line `key`=value at the front of `text`, which moves past it.
std::optional<std::string_view> take_line(std::string_view *text, std::string_view key)
{
    std::size_t nl = text->find('\n');
    if (nl == std::string_view::npos || text->substr(0, key.size()) != key || (*text)[key.size()] != '=')
        return std::nullopt;
    std::string_view value = text->substr(key.size() + 1, nl - key.size() - 1);
    text->remove_prefix(nl + 1);
    return value;
}

std::string read_small(const char *path, std::size_t limit)
{
    std::string text;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[8192];
    for (ssize_t n; text.size() < limit && (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Field 22 of /proc/PID/stat; empty when the process is gone.
std::optional<unsigned long long> start_ticks(pid_t pid)
{
    std::string line = read_small(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
    std::size_t at = line.rfind(')');
    if (at == std::string::npos)
        return std::nullopt;
    for (int field = 2; field < 22 && at != std::string::npos; ++field)
        at = line.find(' ', at + 1);
    if (at == std::string::npos)
        return std::nullopt;
    return std::strtoull(line.c_str() + at + 1, nullptr, 10);
}

// The inodes of the sockets listening on the address and port, from the
// kernel's table for that family. Addresses there are the bytes in memory
// order, each 32-bit word printed as a hexadecimal number.
std::set<unsigned long> listening_inodes(const std::string &address, int port)
{
    std::set<unsigned long> found;
    unsigned char want[16];
    bool v6 = ::inet_pton(AF_INET6, address.c_str(), want) == 1;
    if (!v6 && ::inet_pton(AF_INET, address.c_str(), want) != 1)
        return found;
    std::string table = read_small(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", std::size_t{64} << 20);
    std::size_t words = v6 ? 4 : 1;
    std::size_t end = 0;
    for (std::size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size(); at = end) {
        // One line at a time: sscanf measures the whole text it is given.
        char line[256];
        end = table.find('\n', at + 1);
        std::size_t length = std::min((end == std::string::npos ? table.size() : end) - at - 1, sizeof line - 1);
        std::memcpy(line, table.data() + at + 1, length);
        line[length] = '\0';
        char local[40] = {0};
        unsigned local_port = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", local,
                        &local_port, &state, &inode) != 4 ||
            state != 0x0A || static_cast<int>(local_port) != port || std::strlen(local) != words * 8)
            continue;
        unsigned char bytes[16];
        for (std::size_t w = 0; w < words; ++w) {
            char word[9] = {0};
            std::memcpy(word, local + w * 8, 8);
            auto value = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
            std::memcpy(bytes + w * 4, &value, 4);
        }
        if (std::memcmp(bytes, want, words * 4) == 0)
            found.insert(inode);
    }
    return found;
}

// The inode of the listening socket the process holds, 0 none; -1 when its
// descriptors cannot be read (EACCES), -2 when it is gone.
long long held_listener(pid_t pid, const std::set<unsigned long> &listeners)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(fds.c_str());
    if (dir == nullptr)
        return errno == EACCES || errno == EPERM ? -1 : -2;
    long long held = 0;
    while (dirent *entry = ::readdir(dir)) {
        char link[64];
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(link, "socket:[%lu]", &inode) == 1 && listeners.count(inode) != 0)
            held = static_cast<long long>(inode);
    }
    ::closedir(dir);
    return held;
}

// The listening socket the monitor of `file` holds: its inode, or 0 with
// *presence saying why there is none.
long long monitor_listener(const ControlFile &file, MonitorPresence *presence)
{
    *presence = MonitorPresence::gone;
    std::optional<unsigned long long> start = start_ticks(file.monitor_pid);
    if (file.monitor_pid <= 0 || !start || (file.monitor_start != 0 && *start != file.monitor_start))
        return 0;
    long long held = held_listener(file.monitor_pid, listening_inodes(file.address, file.port));
    // The process may have ended while its descriptors were read.
    if (held > 0 && start_ticks(file.monitor_pid) != start)
        held = 0;
    if (held == -1)
        *presence = MonitorPresence::unknown;
    else if (held > 0)
        *presence = MonitorPresence::present;
    return held > 0 ? held : 0;
}

}  // namespace

Result<ControlFile> parse_control_file(std::string_view text)
{
    std::optional<std::string_view> port = take_line(&text, "CONTROL_PORT");
    std::optional<std::string_view> address = port ? take_line(&text, "CONTROL_ADDRESS") : std::nullopt;
    std::optional<std::string_view> pid = address ? take_line(&text, "MONITOR_PID") : std::nullopt;
    std::optional<std::string_view> start = pid ? take_line(&text, "MONITOR_START") : std::nullopt;
    if (!start)
        return Errc::incomplete_control_file;
    std::optional<unsigned long long> p = plain_number(*port, 65535), m = plain_number(*pid, 0x7fffffff),
                                      s = plain_number(*start, ~0ULL);
    unsigned char bytes[16];
    std::string a(*address);
    if (!p || *p == 0 || !m || *m == 0 || !s ||
        (::inet_pton(AF_INET, a.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, a.c_str(), bytes) != 1))
        return Errc::incomplete_control_file;
    ControlFile file;
    file.port = static_cast<int>(*p);
    file.address = a;
    file.monitor_pid = static_cast<pid_t>(*m);
    file.monitor_start = *s;
    return file;
}

Result<ControlFile> read_control_file(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::error_code(errno, std::generic_category());
    struct stat st;
    char buf[4097];
    ssize_t n = -1;
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_size <= 4096 && (n = ::pread(fd, buf, sizeof buf, 0)) < 0)
        error = errno;
    ::close(fd);
    if (error != 0)
        return std::error_code(error, std::generic_category());
    if (n <= 0 || n > 4096)
        return Errc::incomplete_control_file;
    return parse_control_file(std::string_view(buf, static_cast<std::size_t>(n)));
}

MonitorPresence monitor_presence(const ControlFile &file)
{
    MonitorPresence presence;
    monitor_listener(file, &presence);
    return presence;
}

Result<ControlConnection> reattach(const ControlFile &file, const std::string &job_id, Timeout timeout)
{
    MonitorPresence presence = MonitorPresence::gone;
    auto absent = [&presence]() {
        return presence == MonitorPresence::unknown ? make_error_code(std::errc::permission_denied)
                                                    : make_error_code(Errc::monitor_gone);
    };
    long long before = monitor_listener(file, &presence);
    if (before == 0)
        return absent();
    Result<ControlConnection> c = ControlConnection::connect(file.address, file.port, timeout);
    // The same socket, still listening in the same process: the connection
    // reached it, since nothing else can listen there meanwhile.
    if (monitor_listener(file, &presence) != before) {
        if (presence == MonitorPresence::present)
            presence = MonitorPresence::gone;
        return absent();
    }
    if (!c)
        return c;
    if (Status pinged = c->ping(job_id, timeout); !pinged)
        return pinged.error();
    return c;
}

}  // namespace runwarden::agent
