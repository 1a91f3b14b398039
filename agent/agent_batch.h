// runwarden-agent: warnings about a batch system's cancel, given at the
// start of a run (agent_batch.cpp).
#ifndef RUNWARDEN_AGENT_BATCH_H
#define RUNWARDEN_AGENT_BATCH_H

#include <optional>
#include <string>

namespace runwarden::agent_tool {

// Under Slurm (SLURM_JOB_ID set), when its configuration can be read
// (SLURM_CONF, else /etc/slurm/slurm.conf) and a cancel's grace of
// `kill_after_s` is not below its KillWait: the warning to give at the start.
std::optional<std::string> batch_kill_wait_warning(int kill_after_s);
// Under Slurm, when the agent's parent is the batch script's shell (it did
// not exec the agent): the warning to give at the start.
std::optional<std::string> batch_shell_warning();

}  // namespace runwarden::agent_tool

#endif
