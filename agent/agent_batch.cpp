// runwarden-agent under a batch system: what Slurm's environment tells about
// the grace a cancel can have there.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "agent_batch.h"
#include "agent_files.h"

namespace runwarden::agent_tool {

namespace {

// Slurm's default KillWait, in seconds, where its configuration names none.
constexpr int slurm_default_kill_wait_s = 30;

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for a negative value
    // other than EOF, which a byte above 127 would be where char is signed.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// KillWait from a slurm.conf text: the last assignment, or the default.
// Empty when a KillWait is there but is no number.
std::optional<int> kill_wait_from(const std::string &conf)
{
    // A text with no KillWait line keeps this 30. A later good assignment also replaces the empty
    // result of an earlier bad one.
    std::optional<int> found = slurm_default_kill_wait_s;
    for (std::size_t at = 0; at < conf.size();) {
        std::size_t nl = conf.find('\n', at);
        std::string line = conf.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? conf.size() : nl + 1;
        // Comments are cut off before the key is looked for: "#KillWait=60" leaves nothing and is
        // skipped, "KillWait=60 # note" still gives 60.
        if (std::size_t hash = line.find('#'); hash != std::string::npos)
            line.resize(hash);
        std::size_t from = line.find_first_not_of(" \t");
        if (from == std::string::npos || lower(line.substr(from, 9)) != "killwait=")
            continue;
        std::string value = line.substr(from + 9);
        if (std::size_t blank = value.find_first_of(" \t\r"); blank != std::string::npos)
            value.resize(blank);
        // Six digits at most keep atoi within int: 999999 is taken, 1000000 gives the empty result
        // just as "abc" does.
        if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
            found.reset();
        else
            found = std::atoi(value.c_str());
    }
    return found;
}

}  // namespace

// Gives a text only inside a Slurm job with a positive grace and a configuration that can be read.
// Equal values warn too: with KillWait 30, a grace of 30 warns and 29 does not.
std::optional<std::string> batch_kill_wait_warning(int kill_after_s)
{
    const char *job = std::getenv("SLURM_JOB_ID");
    if (!job || !*job || kill_after_s <= 0)
        return std::nullopt;
    const char *env = std::getenv("SLURM_CONF");
    std::string path = env && *env ? env : "/etc/slurm/slurm.conf";
    std::string error;
    std::optional<std::string> conf = read_small_file(path, 1 << 20, &error);
    if (!conf)
        return std::nullopt;
    std::optional<int> kill_wait = kill_wait_from(*conf);
    if (!kill_wait || kill_after_s < *kill_wait)
        return std::nullopt;
    return "warning: --kill-after " + std::to_string(kill_after_s) + "s is not below Slurm's KillWait of " +
           std::to_string(*kill_wait) + " s (" + path +
           "): Slurm kills the job before its grace ends and no report is made; give a shorter --kill-after";
}

// Looks at the parent's command line. Started with exec, the agent takes the place of the script's
// shell, so the shell is no longer its parent.
std::optional<std::string> batch_shell_warning()
{
    const char *job = std::getenv("SLURM_JOB_ID");
    if (!job || !*job)
        return std::nullopt;
    std::string error;
    std::optional<std::string> cmdline =
        read_small_file("/proc/" + std::to_string(::getppid()) + "/cmdline", 1 << 16, &error);
    if (!cmdline)
        return std::nullopt;
    // Slurm runs a batch script as "<interpreter> .../slurm_script".
    for (std::size_t at = 0, n = 0; at < cmdline->size() && n < 3; ++n) {
        // The arguments in /proc/<pid>/cmdline end in NUL bytes. The first three at most are
        // looked at, so the name as a later argument does not count.
        std::size_t end = cmdline->find('\0', at);
        std::string arg = cmdline->substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? cmdline->size() : end + 1;
        // "/slurm_script" has 13 characters, and the size test keeps the subtraction from
        // wrapping. "/var/spool/slurm_script" matches, "my_slurm_script" does not.
        if (arg == "slurm_script" || (arg.size() > 13 && arg.compare(arg.size() - 13, 13, "/slurm_script") == 0))
            return std::string("warning: the batch script runs the agent without exec: on scancel or the time "
                               "limit Slurm ends the script's shell first and the job's graceful cancel is lost; "
                               "start the agent with exec");
    }
    return std::nullopt;
}

}  // namespace runwarden::agent_tool
