// runwarden-agent: the job's cgroup under --cgroup: where it goes, and
// clearing it away when the monitor could not (agent_cgroup.cpp).
#ifndef RUNWARDEN_AGENT_CGROUP_H
#define RUNWARDEN_AGENT_CGROUP_H

#include <optional>
#include <string>

namespace runwarden::agent_tool {

// The agent's own cgroup v2 directory (from /proc/self/cgroup and the
// mount table), when the agent may create cgroups in it; RunError naming the
// directory and the reason otherwise.
std::string own_cgroup_directory();
// The cgroup a --cgroup run gets: under `parent` (made absolute; "self": the
// agent's own cgroup), named after the run (runwarden-agent-PID-RANDOM),
// never after the job.
std::string job_cgroup_path(const std::string &parent);
// Kills every process in the cgroup `path` (cgroup.kill; each listed pid
// where the kernel lacks that file), waits a bounded time until it is
// empty and removes it. The number of processes it held, or -1 when it is
// not there; `*left` set when the directory stays behind, with the reason.
int kill_cgroup(const std::string &path, std::string *left);
// SIGKILL to every process of the cgroup `path` through cgroup.kill, nothing
// else (the monitor still removes it). False when the file cannot be written.
bool signal_cgroup_kill(const std::string &path);
// Whether processes are left in the cgroup `path`; empty when unreadable.
std::optional<bool> cgroup_populated(const std::string &path);

}  // namespace runwarden::agent_tool

#endif
