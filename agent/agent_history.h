// runwarden-agent: whose run it is, and the run history: its directory,
// its bound, and a record per run (agent_history.cpp).
#ifndef RUNWARDEN_AGENT_HISTORY_H
#define RUNWARDEN_AGENT_HISTORY_H

#include <pwd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "agent_common.h"

namespace runwarden::agent_tool {

struct RunFacts;

// The job user's entry: USER by name, else by number; the agent's own
// without one. Null when there is none.
const struct passwd *job_passwd(const std::optional<std::string> &user);
// Fills the fields of RunFacts that say whose run it is.
void identify_run(RunFacts *facts, const std::optional<std::string> &user, const std::optional<std::string> &group);

// The bound of a history: the newest records, none older than this.
constexpr std::size_t history_keep_count = 10000;
constexpr int history_keep_days = 30;
// A history record larger than this is no record (the command's arguments,
// at most what exec takes, escaped).
constexpr std::size_t max_record_size = std::size_t{16} << 20;

// RUNWARDEN_HISTORY (an absolute path); else root's /var/lib/runwarden-agent/history, another
// user's $XDG_STATE_HOME/runwarden-agent/history (~/.local/state/...).
// RunError when there is no home directory to take.
// Empty when RUNWARDEN_HISTORY is "off".
std::optional<std::string> default_history_dir();
// The history directory, opened as open_trusted_dir does. With `create`,
// made where missing (mode 0700), and, for root, only where no other user
// can write an ancestor; it must then be the caller's own. RunError naming
// the directory and the problem.
int open_history_dir(const std::string &dir, bool create);

// Records a run: its JSON object goes into a temporary file of the
// history, synced, and is renamed to START-RUNID.json, so that a reader
// never sees half of one; then the records past the bound are removed.
// Agents that record at the same time do not meet: each has its own names.
class History {
public:
    History() = default;
    History(const History &) = delete;
    History &operator=(const History &) = delete;
    ~History();
    void open(const std::string &dir);  // RunError when it cannot be used
    bool is_open() const { return fd_ >= 0; }
    const std::string &dir() const { return dir_; }
    // False with `*error` (the file and the reason) when it cannot.
    bool record(const std::string &run_id, std::chrono::system_clock::time_point start, const std::string &text,
                std::string *error);

private:
    bool prune_due();
    void prune(const std::string &kept);
    std::string dir_;
    int fd_ = -1;
};

}  // namespace runwarden::agent_tool

#endif
