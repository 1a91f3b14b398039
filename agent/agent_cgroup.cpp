// runwarden-agent: the job's cgroup with --cgroup. The monitor creates,
// fills and removes it; the agent names it, and clears it away when the
// monitor could not (killed, crashed).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "agent_cgroup.h"
#include "agent_common.h"
#include "agent_files.h"

namespace runwarden::agent_tool {

namespace {

// How long the processes of a killed cgroup may take to leave it.
constexpr milliseconds empty_limit(5000);

// The list comes back empty both for a cgroup without processes and for one that cannot be read;
// `present` tells the two apart.
std::vector<pid_t> cgroup_members(const std::string &path, bool *present)
{
    std::string error;
    std::optional<std::string> text = read_small_file(path + "/cgroup.procs", 1 << 20, &error);
    *present = text.has_value();
    std::vector<pid_t> pids;
    if (!text)
        return pids;
    for (std::size_t at = 0; at < text->size();) {
        std::size_t nl = text->find('\n', at);
        if (nl == std::string::npos)
            nl = text->size();
        long pid = std::atol(text->c_str() + at);
        // A 0 must not get into the list: kill() with pid 0 would signal the caller's own process
        // group, and a negative number another group.
        if (pid > 0)
            pids.push_back(static_cast<pid_t>(pid));
        at = nl + 1;
    }
    return pids;
}

// Writing "1" to cgroup.kill makes the kernel kill the whole cgroup, child cgroups included. False
// when the file is not there or the write fails, and kill_cgroup then sends signals itself.
bool write_kill_file(const std::string &path)
{
    int fd = ::open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return written;
}

}  // namespace

// Joins the agent's path within the cgroup v2 hierarchy to the place where that hierarchy is
// mounted: "0::/user.slice/a" and a mount at /sys/fs/cgroup give /sys/fs/cgroup/user.slice/a.
std::string own_cgroup_directory()
{
    std::string error;
    std::optional<std::string> membership = read_small_file("/proc/self/cgroup", 1 << 16, &error);
    if (!membership)
        throw RunError("--cgroup self: cannot read /proc/self/cgroup: " + error);
    std::string relative;
    for (std::size_t at = 0; at < membership->size();) {
        std::size_t nl = membership->find('\n', at);
        std::string line = membership->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // Lines of v1 hierarchies start with another number or name controllers, so they are
        // passed over on a system that has both kinds mounted.
        if (line.rfind("0::", 0) == 0)
            relative = line.substr(3);
        at = nl == std::string::npos ? membership->size() : nl + 1;
    }
    if (relative.empty() || relative[0] != '/')
        throw RunError("--cgroup self: the agent is in no cgroup v2 hierarchy (/proc/self/cgroup has no 0:: line)");
    // Where that hierarchy is mounted: the fifth field of a cgroup2 line of
    // mountinfo (whose root is the hierarchy's own, "/").
    std::optional<std::string> mounts = read_small_file("/proc/self/mountinfo", 1 << 20, &error);
    std::string mount_point;
    for (std::size_t at = 0; mounts && at < mounts->size() && mount_point.empty();) {
        std::size_t nl = mounts->find('\n', at);
        std::string line = mounts->substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? mounts->size() : nl + 1;
        // The number of optional fields in a mountinfo line varies, so the file system type is
        // found from the " - " that ends them, not by counting.
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::vector<std::string> fields;
        for (std::size_t from = 0; from < dash && fields.size() < 5;) {
            std::size_t sp = line.find(' ', from);
            // Where no blank is left, sp is npos, the largest value, and min() falls back to the
            // dash. "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 ..." gives "/" in fields[3] and the
            // mount point in fields[4].
            fields.push_back(line.substr(from, std::min(sp, dash) - from));
            from = sp == std::string::npos ? dash : sp + 1;
        }
        // mountinfo writes blanks and similar characters as backslash escapes. They are not
        // decoded here, so a mount point that has one is passed over and the search goes on.
        if (fields.size() == 5 && fields[3] == "/" && fields[4].find('\\') == std::string::npos)
            mount_point = fields[4];
    }
    if (mount_point.empty())
        throw RunError("--cgroup self: no cgroup v2 file system is mounted here");
    // Keeps doubled and trailing slashes out: a mount at "/" with "/a" gives "/a", and
    // /sys/fs/cgroup with "/" gives /sys/fs/cgroup.
    std::string dir = mount_point == "/" ? relative : mount_point + (relative == "/" ? "" : relative);
    // Making a directory inside another takes both write and search permission on it.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        throw RunError("--cgroup self: cannot create the job's cgroup under the agent's own cgroup " + dir + ": " +
                       errno_text(errno) + " (it is not delegated to the agent's user)");
    return dir;
}

// Only makes up the name and creates nothing. The process id and eight random hex digits keep the
// cgroups of different runs under one parent apart.
std::string job_cgroup_path(const std::string &parent)
{
    std::string base = parent == "self" ? own_cgroup_directory() : absolute(parent);
    // "/a//" becomes "/a" and gets one slash back below; the root keeps its single slash.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base != "/")
        base += '/';
    return base + program + "-" + std::to_string(::getpid()) + "-" + random_hex(4);
}

bool signal_cgroup_kill(const std::string &path)
{
    return write_kill_file(path);
}

// Empty means not known: the file cannot be read or has no such key. The kernel's flag covers
// child cgroups too, so true can come from a process further down.
std::optional<bool> cgroup_populated(const std::string &path)
{
    std::string error;
    std::optional<std::string> text = read_small_file(path + "/cgroup.events", 4096, &error);
    if (!text)
        return std::nullopt;
    std::size_t at = text->find("populated ");
    if (at == std::string::npos)
        return std::nullopt;
    return text->compare(at, 11, "populated 0") != 0;
}

// Returns how many members the first listing had, or -1 when the cgroup is already gone. *left is
// written only when the directory stays behind, so the caller passes an empty string and tests it
// afterwards.
int kill_cgroup(const std::string &path, std::string *left)
{
    bool present = false;
    std::vector<pid_t> members = cgroup_members(path, &present);
    if (!present) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return -1;
    }
    int found = static_cast<int>(members.size());
    // Decided once, before the loop. If the write fails, or the first listing is empty, later
    // members are killed by signal.
    bool by_file = !members.empty() && write_kill_file(path);
    auto deadline = Clock::now() + empty_limit;
    for (;;) {
        // Without cgroup.kill (before Linux 5.14) each member is killed;
        // one that forks meanwhile shows up in the next listing.
        if (!by_file)
            for (pid_t pid : members)
                ::kill(pid, SIGKILL);
        // rmdir is also the test for emptiness, as the kernel refuses it with EBUSY while
        // processes or child cgroups remain. ENOENT means that somebody else, such as the monitor,
        // removed it first.
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
            return found;
        // Only EBUSY is worth waiting for, every 20 ms until the 5 s are over; another error ends
        // the attempt at once.
        if (errno != EBUSY || Clock::now() >= deadline) {
            *left = path + " stays: " + errno_text(errno);
            return found;
        }
        std::this_thread::sleep_for(milliseconds(20));
        members = cgroup_members(path, &present);
    }
}

}  // namespace runwarden::agent_tool
