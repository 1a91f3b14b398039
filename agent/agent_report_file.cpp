// runwarden-agent: the JSON report written into a file of the caller's
// choice (--report-file), whole or not at all, whatever becomes of the
// agent's standard output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent_tool.h"

namespace runwarden::agent_tool {

ReportFile::~ReportFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

void ReportFile::open(const std::string &path)
{
    path_ = absolute(path);
    std::size_t slash = path_.rfind('/');
    std::string dir = path_.substr(0, slash == 0 ? 1 : slash);
    std::string name = path_.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        throw UsageError("--report-file: '" + path + "' names no file");
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw UsageError("--report-file: " + path_ + " is a directory");
    // A new name of our own beside FILE: O_EXCL and O_NOFOLLOW, so that
    // nothing someone else prepared there is written through.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporary_ = dir + (dir == "/" ? "" : "/") + "." + name + "." + random_hex(6) + ".tmp";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
    if (ok && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
        *error = errno_text(errno);
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary_.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    std::size_t slash = path_.rfind('/');
    int dir = ::open(slash == 0 ? "/" : path_.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace runwarden::agent_tool
