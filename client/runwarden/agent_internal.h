// Helpers of the client library for its own tools and tests (runwarden-agent,
// the end-to-end tests), not installed and not exported from the shared
// library: they are no part of its API.
#ifndef RUNWARDEN_AGENT_INTERNAL_H
#define RUNWARDEN_AGENT_INTERNAL_H

#include <sys/types.h>

#include <vector>

namespace runwarden::agent {

// Descendants of `pid` (children, their children...), from /proc.
std::vector<pid_t> descendant_processes(pid_t pid);
// The direct children of `pid`, from /proc.
std::vector<pid_t> child_processes(pid_t pid);

}  // namespace runwarden::agent

#endif
