// runwarden-agent: the job's cgroup with --cgroup. The monitor creates,
// fills and removes it; the agent names it, and clears it away when the
// monitor could not (killed, crashed).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "agent_tool.h"

namespace runwarden::agent_tool {

namespace {

// How long the processes of a killed cgroup may take to leave it.
constexpr milliseconds empty_limit(5000);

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
        if (pid > 0)
            pids.push_back(static_cast<pid_t>(pid));
        at = nl + 1;
    }
    return pids;
}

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

std::string job_cgroup_path(const std::string &parent)
{
    std::string base = absolute(parent);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base != "/")
        base += '/';
    return base + program + "-" + std::to_string(::getpid()) + "-" + random_hex(4);
}

bool signal_cgroup_kill(const std::string &path) { return write_kill_file(path); }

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
    bool by_file = !members.empty() && write_kill_file(path);
    auto deadline = Clock::now() + empty_limit;
    for (;;) {
        // Without cgroup.kill (before Linux 5.14) each member is killed;
        // one that forks meanwhile shows up in the next listing.
        if (!by_file)
            for (pid_t pid : members)
                ::kill(pid, SIGKILL);
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
            return found;
        if (errno != EBUSY || Clock::now() >= deadline) {
            *left = path + " stays: " + errno_text(errno);
            return found;
        }
        std::this_thread::sleep_for(milliseconds(20));
        members = cgroup_members(path, &present);
    }
}

}  // namespace runwarden::agent_tool
