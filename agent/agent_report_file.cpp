// runwarden-agent: the JSON report written into a file of the caller's
// choice (--report-file), whole or not at all, whatever becomes of the
// agent's standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent_report_file.h"
#include "agent_common.h"
#include "agent_files.h"

namespace runwarden::agent_tool {

ReportFile::~ReportFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(dir_fd_, temporary_.c_str(), 0);
    }
    if (dir_fd_ >= 0)
        ::close(dir_fd_);
}

namespace {

// Opens the directory `dir` (absolute) one component at a time, never
// through a symbolic link: a link anywhere on the way, which another user
// may have put there, would let the file land in a directory of theirs.
int open_directory_without_links(const std::string &dir)
{
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 1; fd >= 0 && start < dir.size();) {
        std::size_t end = dir.find('/', start);
        std::string part = dir.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? dir.size() : end + 1;
        if (part.empty() || part == ".")
            continue;
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        ::close(fd);
        if (next < 0) {
            std::string where = dir.substr(0, end == std::string::npos ? dir.size() : end);
            if (saved == ELOOP || saved == ENOTDIR) {
                struct stat st;
                if (::lstat(where.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    throw RunError("--report-file: cannot create a file in " + dir + ": " + where +
                                   " is a symbolic link");
            }
            throw RunError("--report-file: cannot create a file in " + dir + ": " + where + ": " + errno_text(saved));
        }
        fd = next;
    }
    if (fd < 0)
        throw RunError("--report-file: cannot open /: " + errno_text(errno));
    return fd;
}

}  // namespace

void ReportFile::open(const std::string &path)
{
    path_ = absolute(path);
    std::size_t slash = path_.rfind('/');
    std::string dir = path_.substr(0, slash == 0 ? 1 : slash);
    name_ = path_.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..")
        throw UsageError("--report-file: '" + path + "' names no file");
    dir_fd_ = open_directory_without_links(dir);
    struct stat st;
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        throw UsageError("--report-file: " + path_ + " is a directory");
    // A new name of our own beside FILE: O_EXCL and O_NOFOLLOW, so that
    // nothing someone else prepared there is written through.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporary_ = "." + name_ + "." + random_hex(6) + ".tmp";
        fd_ = ::openat(dir_fd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0)
        throw RunError("--report-file: cannot create a file in " + dir + ": " + errno_text(errno));
}

bool ReportFile::commit(const std::string &text, std::string *error)
{
    if (fd_ < 0) {
        *error = "not open";
        return false;
    }
    const char *p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (ok && left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = errno_text(n < 0 ? errno : EIO);
            ok = false;
        } else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    if (ok && ::fsync(fd_) != 0) {
        *error = errno_text(errno);
        ok = false;
    }
    if (::close(fd_) != 0 && ok) {
        *error = errno_text(errno);
        ok = false;
    }
    fd_ = -1;
    if (ok && ::renameat(dir_fd_, temporary_.c_str(), dir_fd_, name_.c_str()) != 0) {
        *error = errno_text(errno);
        ok = false;
    }
    if (!ok) {
        ::unlinkat(dir_fd_, temporary_.c_str(), 0);
        return false;
    }
    // The rename itself reaches the disk with the directory.
    ::fsync(dir_fd_);
    return true;
}

}  // namespace runwarden::agent_tool
