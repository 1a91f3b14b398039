// runwarden-agent: the usage text, the walk over a subcommand's arguments,
// the parsers of option values, and the options of run (agent_options.cpp).
#ifndef RUNWARDEN_AGENT_OPTIONS_H
#define RUNWARDEN_AGENT_OPTIONS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_common.h"

namespace runwarden::agent_tool {

extern const char usage_text[];

// Walks the arguments of a subcommand: --name VALUE and --name=VALUE.
class Arguments {
public:
    Arguments(int argc, char **argv, int first);
    bool done() const { return index_ >= args_.size(); }
    const std::string &peek() const { return args_[index_]; }
    std::string next() { return args_[index_++]; }
    std::vector<std::string> rest();
    // True when the current argument is the option `name` (with or without
    // an attached value); it is then consumed.
    bool option(const char *name);
    // The same for an option without a value; an attached one is an error.
    bool flag(const char *name);
    std::string value();
    // A value that travels on a line of the monitor's command stream.
    std::string line_value();

private:
    std::vector<std::string> args_;
    std::size_t index_ = 0;
    std::string current_;
    std::optional<std::string> attached_;
};

[[noreturn]] void unknown_option(const std::string &arg);

// A duration as timeout(1) reads it: a number as strtod takes it and at
// most one unit, s (default), m, h or d; beside those, ms. Zero and
// infinity are empty (no limit). Throws UsageError naming `option`.
std::optional<milliseconds> parse_duration(const std::string &option, const std::string &text);
// A duration for a monitor option counted in whole seconds: rounded up, 0
// for zero, at most longest_option_s. Throws UsageError naming `option`.
int parse_whole_seconds(const std::string &option, const std::string &text);
// The duration as given, with the implied "s" of a bare number added.
std::string duration_text(const std::string &text);

bool parse_port(const std::string &text, int low, int *port);
std::pair<int, int> parse_port_range(const std::string &option, const std::string &text);

// Where the job's standard input comes from.
enum class InputSource {
    inherit,     // the agent's own standard input, relayed (default, --stdin -)
    descriptor,  // another descriptor of the caller (--stdin /dev/fd/N)
    file,        // a file the monitor opens with the job user's rights
    none,        // /dev/null (--no-stdin)
};

struct RunOptions {
    std::optional<std::string> user, group, cwd, run_dir, monitor, launcher;
    InputSource input = InputSource::inherit;
    std::string stdin_file;  // InputSource::file
    int stdin_fd = 0;        // InputSource::inherit and descriptor
    std::vector<std::string> env;
    // Files for the job's streams: opened with the job user's rights, or
    // with the monitor's own ones (--monitor-...).
    std::vector<std::string> stdout_files, stderr_files, output_files;
    std::vector<std::string> monitor_stdout_files, monitor_stderr_files, monitor_output_files;
    // Those files as logs: the monitor's -F settings (format=, max=, keep=).
    std::vector<std::string> file_settings;
    std::optional<std::pair<int, int>> ports;
    std::optional<milliseconds> timeout;
    std::string timeout_text;
    // A cancel's grace (-k) and the lease (-K), whole seconds; the lease
    // unset takes three keep-alive intervals, 0 is none.
    int kill_after_s = default_kill_after_s;
    std::optional<int> lease_s;
    // -S for every destination but the agent's own live copies (0: none),
    // and -T (unset: default_drain_limit_s without --cgroup, none with it).
    int stall_limit_s = 0;
    std::optional<int> drain_limit_s;
    bool allow_output_loss = false;  // output lost does not change the exit status
    // The directory under which the job gets a cgroup of its own (-G).
    std::optional<std::string> cgroup_parent;
    // Signals passed on to the job as they are instead of cancelling it:
    // SIGUSR1, SIGUSR2 and each --forward-signal.
    std::vector<int> forwarded_signals;
    // The JSON report, also written here at the end; labels carried in it.
    std::optional<std::string> report_file;
    std::vector<std::pair<std::string, std::string>> labels;
    // FILE=VALUE settings of the job's cgroup (-L), from --memory-max and
    // the like and --cgroup-set, in the order given; limit_option names the
    // first option that made one (each needs --cgroup).
    std::vector<std::string> cgroup_settings;
    std::string limit_option;
    bool allow_root = false, trace_debug = false, json = false, quiet = false, live = true, keep_run_dir = false,
         pty = false;
    // What the monitor, and so the job, starts with (--clean-env, --umask,
    // --nice, --limit).
    bool clean_env = false;
    std::optional<mode_t> umask;
    std::optional<int> nice;
    std::vector<StartOptions::Limit> limits;
    // The run history: another directory (--history), or none (--no-history).
    std::optional<std::string> history;
    bool no_history = false;
    std::vector<std::string> command;
};

// --umask: an octal mode of up to four digits. --nice: -20 to 19 (a value
// below the agent's own needs root). --limit: RESOURCE=SOFT[:HARD], a
// resource by its name without RLIMIT_ (nofile, nproc, core, ...) and
// values in decimal or "unlimited"; a hard limit above the agent's own needs
// root. UsageError naming the option when malformed or out of reach.
mode_t parse_umask(const std::string &text);
int parse_nice(const std::string &text);
StartOptions::Limit parse_limit(const std::string &text);

RunOptions parse_run(Arguments &args);

// A size for --memory-max and the like: a whole or decimal number with an
// optional binary unit K, M, G or T (512M, 1.5G, 4096), or "max". The
// control file's value (bytes, or "max"); UsageError when malformed.
std::string parse_memory_size(const std::string &option, const std::string &text);
// --cpus: a positive number of CPUs as cpu.max's "QUOTA PERIOD".
std::string parse_cpus(const std::string &option, const std::string &text);

}  // namespace runwarden::agent_tool

#endif
