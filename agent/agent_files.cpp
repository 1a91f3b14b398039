// runwarden-agent: paths, the run directory and its small private files.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent_files.h"
#include "agent_common.h"

namespace runwarden::agent_tool {

namespace {

// Throws instead of returning an empty text, which would turn a relative path into one under the
// root in absolute().
std::string current_directory()
{
    std::vector<char> buffer(PATH_MAX);
    if (!::getcwd(buffer.data(), buffer.size()))
        throw RunError("cannot determine the current directory: " + errno_text(errno));
    return buffer.data();
}

// Root, the agent's own user, or the user who started it.
bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid() || uid == ::getuid();
}

std::string owner_text(uid_t uid)
{
    return "uid " + std::to_string(uid);
}

// Reads what is left of an open regular file, up to `limit` bytes.
std::optional<std::string> read_open_file(int fd, std::size_t limit, std::string *error)
{
    std::string content;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno_text(errno);
            return std::nullopt;
        }
        if (n == 0)
            return content;
        content.append(chunk, static_cast<std::size_t>(n));
        // Tested after each chunk, so content of exactly `limit` bytes passes and one byte more
        // fails. The size that fstat reports is not used, because files in /proc show 0 there.
        if (content.size() > limit) {
            *error = "larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
    }
}

// Where the agent keeps the run directories it makes as root: a directory
// of root's that no other user can write, never TMPDIR.
constexpr const char *root_run_base = "/run/runwarden-agent";

}  // namespace

// Returns a descriptor the caller must close, or -1 with *error set. Owner and mode are read from
// the open descriptor, so the directory that was checked is the one used, even if the name is
// moved meanwhile.
int open_trusted_dir(const std::string &dir, std::string *error)
{
    // O_NOFOLLOW refuses a link in the last component only; links earlier in the path are
    // followed.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        // Only picks the message, since the open has failed already. Together with O_DIRECTORY a
        // link can be reported as ENOTDIR, which would not tell the user what is wrong.
        bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        *error = link ? "the directory " + dir + " is a symbolic link" : dir + ": " + errno_text(errno);
        return -1;
    }
    struct stat st;
    // The sticky bit does not help here as it does in unsafe_ancestor: 0755 passes, 0775 and 1777
    // are refused.
    if (::fstat(fd, &st) != 0 || !trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        *error = !trusted_owner(st.st_uid)
                     ? "the directory " + dir + " is owned by " + owner_text(st.st_uid) + ", not by root or you"
                     : "the directory " + dir + " may be written by group or others";
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Reads an opened file after checking what it is. `path` names it in messages.
std::optional<std::string> read_checked(int fd, int open_errno, const std::string &path, std::size_t limit,
                                        std::string *error)
{
    // Takes over `fd` and closes it on each path where it is open. The error of the open comes as
    // an argument because errno may have changed since.
    if (fd < 0) {
        *error = open_errno == ELOOP ? path + " is a symbolic link" : errno_text(open_errno);
        return std::nullopt;
    }
    struct stat st;
    std::optional<std::string> content;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        *error = path + " is not a regular file";
    else if (!trusted_owner(st.st_uid))
        *error = path + " is owned by " + owner_text(st.st_uid) + ", not by root or you";
    else
        content = read_open_file(fd, limit, error);
    ::close(fd);
    return content;
}

}  // namespace

// The file is opened relative to the checked directory's descriptor, so renaming or replacing the
// directory in between cannot lead the read elsewhere.
std::optional<std::string> read_run_file(const std::string &dir, const char *name, std::size_t limit,
                                         std::string *error)
{
    int dfd = open_trusted_dir(dir, error);
    if (dfd < 0)
        return std::nullopt;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; read_checked then refuses
    // it as not a regular file.
    int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Saved before the close, which may overwrite errno.
    int saved = errno;
    ::close(dfd);
    return read_checked(fd, saved, dir + "/" + name, limit, error);
}

std::optional<std::string> foreign_run_dir(const std::string &dir, const std::string &command)
{
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || trusted_owner(st.st_uid))
        return std::nullopt;
    const passwd *pw = ::getpwuid(st.st_uid);
    std::string who = pw ? "user " + std::string(pw->pw_name) + " (uid " + std::to_string(st.st_uid) + ")"
                         : "uid " + std::to_string(st.st_uid) + " (a user without a name)";
    std::string again = std::string(program) + " " + command + " --run-dir " + shell_quote(dir);
    std::string advice = pw && ::geteuid() == 0
                             ? "ask as that user: runuser -u " + shell_quote(pw->pw_name) + " -- " + again
                             : "ask as that user: " + again;
    return dir + " belongs to " + who + ", whose files this agent does not take for its own; " + advice;
}

// Checks the file as read_run_file does, but not the directory it lies in; a link is refused only
// as the last component.
std::optional<std::string> read_trusted_file(const std::string &path, std::size_t limit, std::string *error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int saved = errno;
    return read_checked(fd, saved, path, limit, error);
}

// Returns the reason against the path, or nothing when each directory down to and including `dir`
// passes. Links are resolved first, so the walk covers the real directories. `dir` must exist: a
// failing realpath is itself a reason.
std::optional<std::string> unsafe_ancestor(const std::string &dir)
{
    std::vector<char> real(PATH_MAX + 1);
    if (!::realpath(dir.c_str(), real.data()))
        return dir + ": " + errno_text(errno);
    std::string path = real.data();
    // Each directory from the root down: another user who could write one
    // (without the sticky bit) could move the run directory away.
    for (std::size_t end = 1;; end = path.find('/', end + 1)) {
        // For /run/x the prefixes are "/" (end 1), "/run" (end 4) and then, with no slash left,
        // the whole path, after which the loop returns.
        std::string prefix = end == std::string::npos ? path : path.substr(0, end);
        struct stat st;
        if (::lstat(prefix.c_str(), &st) != 0)
            return prefix + ": " + errno_text(errno);
        if (!trusted_owner(st.st_uid))
            return prefix + " is owned by " + owner_text(st.st_uid);
        // In a sticky directory other users cannot rename or remove entries they do not own, so
        // /tmp with mode 1777 passes as an ancestor.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return prefix + " may be written by group or others";
        if (end == std::string::npos)
            return std::nullopt;
    }
}

// remove_run_dir deletes these names and no others. A new kind of run file has to be added here,
// or the directory is not empty at the end and stays.
const char *const run_dir_files[] = {"exit", "trace", "trace_cmd", "job-id", "control", "started", "monitor.stderr"};
const std::size_t run_dir_file_count = sizeof run_dir_files / sizeof run_dir_files[0];

// Only puts the current directory in front: ".." and links stay as they are, and an empty path
// stays empty. "a/b" in /home becomes /home/a/b.
std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    std::string base = current_directory();
    if (path == ".")
        return base;
    return base == "/" ? "/" + path : base + "/" + path;
}

// Gives an empty text on failure instead of throwing, so the caller has to test for it.
std::string own_directory()
{
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (n <= 0)
        return "";
    // readlink adds no terminating NUL, so the length has to come from its result.
    std::string self(buffer.data(), static_cast<std::size_t>(n));
    std::size_t slash = self.rfind('/');
    // "/opt/bin/agent" gives "/opt/bin"; "/agent" gives "/" and not an empty text, which would
    // mean failure.
    return slash == std::string::npos ? "" : self.substr(0, slash == 0 ? 1 : slash);
}

// A bare name is taken from the current directory; PATH is not searched. `origin` leads both
// messages, to tell the user where the path came from.
std::string program_path(const std::string &given, const std::string &origin)
{
    std::string path = absolute(given);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw RunError(origin + ": " + path + ": " + errno_text(errno));
    // The file type has to be tested as well, since X_OK on a directory just means that it can be
    // searched.
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        throw RunError(origin + ": " + path + ": not an executable file");
    return path;
}

// The old name is removed and O_EXCL insists on a new file. Opening an existing one would keep its
// mode, write through a link, or show the content to whoever has it open.
bool write_private_file(const std::string &path, const std::string &content)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure. The close below comes first in its expression, so the
    // descriptor is released even when the write failed.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return ::close(fd) == 0 && ok;
}

// Follows links and does not look at the owner, unlike read_trusted_file, so it is for files whose
// content need not be vouched for, such as those in /proc.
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
    std::optional<std::string> content = read_open_file(fd, limit, error);
    ::close(fd);
    return content;
}

// The result has two characters for each byte: random_hex(4) gives eight. Throws when neither
// source delivers enough, so a short or predictable text is not returned.
std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked, so the loop goes on behind what it has.
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Reached when getrandom fails, for example on a kernel without it. The bytes are then read
    // again from the start.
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
        // High half first: the byte 0xa7 becomes "a7".
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

// A given directory keeps its name and may exist already; otherwise a new one with a unique name
// is made. Faults in a given directory are thrown as UsageError, those of the default place as
// RunError.
std::string make_run_dir(const std::optional<std::string> &given)
{
    bool root = ::geteuid() == 0;
    if (given) {
        std::string dir = absolute(*given);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        // Root's files there are written and removed by name: no other user
        // may be able to put another directory in its place. Checked before
        // anything is made there.
        std::string parent = dir.rfind('/') == 0 ? "/" : dir.substr(0, dir.rfind('/'));
        if (std::optional<std::string> unsafe = root ? unsafe_ancestor(parent) : std::nullopt)
            throw UsageError("--run-dir: " + dir + " is not safe for root: " + *unsafe +
                             " (use a directory under a path only root can write, or the default under " +
                             root_run_base + ")");
        // An existing directory is accepted, but the 0700 applies only to a new one, so the checks
        // below run in both cases.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw UsageError("--run-dir: cannot create " + dir + ": " + errno_text(errno));
        // It holds the job identifier: nobody else may own it or put
        // files into it.
        struct stat st;
        // lstat and not stat: mkdir reports EEXIST for a symbolic link too, and it has to be
        // refused here.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw UsageError("--run-dir: " + dir + " is not a directory");
        // Stricter than trusted_owner: a directory of root's is refused when the agent runs as
        // another user.
        if (st.st_uid != ::geteuid())
            throw UsageError("--run-dir: " + dir + " is not owned by this user");
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            throw UsageError("--run-dir: " + dir + " may be written by group or others");
        return dir;
    }
    std::string base;
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpdir = tmp && *tmp ? absolute(tmp) : "";
    // Root takes TMPDIR only when it is a directory of its own that nobody
    // else can write, all the way up (never a shared /tmp).
    struct stat st;
    // The order counts, as stat fills `st` before its mode is read. The directory itself gets no
    // exception for the sticky bit, so root with TMPDIR=/tmp goes on to root_run_base.
    bool private_tmpdir = !tmpdir.empty() && ::stat(tmpdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          !(st.st_mode & (S_IWGRP | S_IWOTH)) && !unsafe_ancestor(tmpdir);
    if (root && private_tmpdir) {
        base = tmpdir;
    } else if (root) {
        base = root_run_base;
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
            throw RunError("cannot create " + base + ": " + errno_text(errno));
        // Checked after the mkdir because an existing directory passes that too, whatever its
        // owner and mode.
        if (std::optional<std::string> unsafe = unsafe_ancestor(base))
            throw RunError("cannot keep run directories in " + base + ": " + *unsafe);
    } else {
        base = tmpdir.empty() ? "/tmp" : tmpdir;
    }
    std::string pattern = base + "/runwarden-agent.XXXXXX";
    // mkdtemp writes the final name over the six X, so it needs a writable, NUL-terminated copy.
    // It creates the directory with mode 0700.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        throw RunError("cannot create a run directory in " + base + (base == root_run_base ? "" : " (TMPDIR)") + ": " +
                       errno_text(errno));
    return name.data();
}

void remove_run_dir(const std::string &dir)
{
    // Only the files of a run, in the directory the agent made: opened
    // without following a link, and only while it is still ours alone.
    std::string ignored;
    int fd = open_trusted_dir(dir, &ignored);
    if (fd < 0)
        return;
    struct stat st;
    // open_trusted_dir also lets through directories of root's or of the real user; here the owner
    // must be the effective user.
    bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
    for (std::size_t i = 0; ours && i < run_dir_file_count; ++i)
        ::unlinkat(fd, run_dir_files[i], 0);
    ::close(fd);
    if (!ours)
        return;
    // Expects a path with a slash in it and none at its end: /tmp/a splits into the parent /tmp
    // and the name "a".
    std::size_t slash = dir.rfind('/');
    std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
    int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0)
        return;
    // Removed by name in its parent only if that name is still this directory.
    struct stat now;
    // Device and inode together identify the directory opened above. AT_REMOVEDIR fails on one
    // that is not empty, so files not on the list are kept along with it.
    if (::fstatat(pfd, dir.c_str() + slash + 1, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
        ::unlinkat(pfd, dir.c_str() + slash + 1, AT_REMOVEDIR);
    ::close(pfd);
}

// Text made only of the listed characters stays as it is. An empty text becomes '' so that it
// still counts as an argument.
std::string shell_quote(const std::string &text)
{
    if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789/._-+=:,@%") == std::string::npos)
        return text;
    std::string out = "'";
    // Nothing can be escaped within single quotes, so a quote closes them, adds \' and opens them
    // again: it's becomes 'it'\''s'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace runwarden::agent_tool
