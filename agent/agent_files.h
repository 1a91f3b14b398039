// runwarden-agent: paths, the run directory and its files, and files a
// user names, read only after checking who may have written them
// (agent_files.cpp).
#ifndef RUNWARDEN_AGENT_FILES_H
#define RUNWARDEN_AGENT_FILES_H

#include <cstddef>
#include <optional>
#include <string>

#include "agent_common.h"

namespace runwarden::agent_tool {

// The monitor changes to the job's working directory before it opens
// anything, so every path it receives is made absolute here.
std::string absolute(const std::string &path);
// The directory of the running executable, or empty.
std::string own_directory();
// An executable regular file the agent starts; RunError naming `origin`
// otherwise.
std::string program_path(const std::string &given, const std::string &origin);
// Made anew with mode 0600 (whatever was there is unlinked first).
bool write_private_file(const std::string &path, const std::string &content);
// A small regular file, read without blocking on FIFOs or devices. Empty
// with `*error` set (a reason text) when it cannot.
std::optional<std::string> read_small_file(const std::string &path, std::size_t limit, std::string *error);
std::string random_hex(std::size_t bytes);
std::string first_line(const std::string &text);

// A run directory opened without following a link at its last component,
// owned by root, the agent's user or the user who started it, and writable
// by nobody else. The descriptor, or -1 with `*error` naming the problem.
int open_trusted_dir(const std::string &dir, std::string *error);
// The file `name` of such a directory: not a link, a regular file, with one
// of those owners. Empty with `*error` naming the file and the problem.
std::optional<std::string> read_run_file(const std::string &dir, const char *name, std::size_t limit,
                                         std::string *error);
// When `dir` is a directory of another user than root, the agent's or the
// caller's: whose it is, and how to ask about it as that user instead
// (`command` is the subcommand to repeat). Empty otherwise.
std::optional<std::string> foreign_run_dir(const std::string &dir, const std::string &command);
// A file named on the command line (--id-file, an exit file): the same
// checks on the file itself.
std::optional<std::string> read_trusted_file(const std::string &path, std::size_t limit, std::string *error);
// The first directory on the real path of `dir` (the root first) that
// another user owns or may write without the sticky bit, with the reason;
// empty when there is none.
std::optional<std::string> unsafe_ancestor(const std::string &dir);

// A given run directory (checked: ours, not writable by others; as root,
// also no ancestor another user could write), or a new temporary one under
// TMPDIR or /tmp; for root, under TMPDIR only when no other user can write
// it or its ancestors, else under /run/runwarden-agent.
std::string make_run_dir(const std::optional<std::string> &given);
// Removes the files a run leaves in `dir`, then the directory itself.
void remove_run_dir(const std::string &dir);
// The files a run keeps in its directory.
extern const char *const run_dir_files[];
extern const std::size_t run_dir_file_count;

// A word a POSIX shell reads back as `text`.
std::string shell_quote(const std::string &text);

}  // namespace runwarden::agent_tool

#endif
