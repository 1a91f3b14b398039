// runwarden-agent: paths, the run directory and its small private files.
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent_tool.h"

namespace runwarden::agent_tool {

namespace {

std::string current_directory()
{
    std::vector<char> buffer(PATH_MAX);
    if (!::getcwd(buffer.data(), buffer.size()))
        throw RunError("cannot determine the current directory: " + errno_text(errno));
    return buffer.data();
}

}  // namespace

const char *const run_dir_files[] = {"exit", "trace", "trace_cmd", "job-id", "control", "started", "monitor.stderr"};
const std::size_t run_dir_file_count = sizeof run_dir_files / sizeof run_dir_files[0];

std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string base = current_directory();
    if (path == ".")
        return base;
    return base == "/" ? "/" + path : base + "/" + path;
}

std::string own_directory()
{
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (n <= 0)
        return "";
    std::string self(buffer.data(), static_cast<std::size_t>(n));
    std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "" : self.substr(0, slash == 0 ? 1 : slash);
}

std::string program_path(const std::string &given, const std::string &origin)
{
    std::string path = absolute(given);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw RunError(origin + ": " + path + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        throw RunError(origin + ": " + path + ": not an executable file");
    return path;
}

bool write_private_file(const std::string &path, const std::string &content)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

std::optional<std::string> read_small_file(const std::string &path, std::size_t limit, std::string *error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno_text(errno);
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    std::string content;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno_text(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(chunk, static_cast<std::size_t>(n));
        if (content.size() > limit) {
            *error = "larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes) {
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        got = 0;
        while (fd >= 0 && got < bytes) {
            ssize_t n = ::read(fd, raw.data() + got, bytes - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (fd >= 0)
            ::close(fd);
        if (got < bytes)
            throw RunError("cannot get random bytes for the job identifier");
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

std::string make_run_dir(const std::optional<std::string> &given)
{
    if (given) {
        std::string dir = absolute(*given);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw UsageError("--run-dir: cannot create " + dir + ": " + errno_text(errno));
        // It holds the job identifier: nobody else may own it or put
        // files into it.
        struct stat st;
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UsageError("--run-dir: " + dir + " is not a directory");
        if (st.st_uid != ::geteuid())
            throw UsageError("--run-dir: " + dir + " is not owned by this user");
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            throw UsageError("--run-dir: " + dir + " may be written by group or others");
        return dir;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? absolute(tmp) : "/tmp";
    std::string pattern = base + "/runwarden-agent.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        throw RunError("cannot create a run directory in " + base + " (TMPDIR): " + errno_text(errno));
    return name.data();
}

void remove_run_dir(const std::string &dir)
{
    for (std::size_t i = 0; i < run_dir_file_count; ++i)
        ::unlink((dir + "/" + run_dir_files[i]).c_str());
    ::rmdir(dir.c_str());
}

std::string shell_quote(const std::string &text)
{
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789/._-+=:,@%") == std::string::npos)
        return text;
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace runwarden::agent_tool
