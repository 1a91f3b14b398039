// Building a job's command: the argument vector and the command stream.
#include "agent.h"

namespace runwarden::agent {

std::string file_target(const std::string &path)
{
    return "file," + path;
}

std::string socket_target(const std::string &host, int port)
{
    return "csock," + host + "," + std::to_string(port);
}

std::string without_stall_limit(const std::string &target)
{
    std::size_t comma = target.find(',');
    if (comma == std::string::npos)
        return target;
    return target.substr(0, comma) + "+nostall" + target.substr(comma);
}

std::string descriptor_target(int number)
{
    return "fd," + std::to_string(number);
}

JobCommand &JobCommand::executable(std::string path)
{
    executable_ = std::move(path);
    return *this;
}
JobCommand &JobCommand::arg(std::string value)
{
    args_.push_back(std::move(value));
    return *this;
}
JobCommand &JobCommand::args(const std::vector<std::string> &values)
{
    args_.insert(args_.end(), values.begin(), values.end());
    return *this;
}
JobCommand &JobCommand::user(std::string name)
{
    user_ = std::move(name);
    return *this;
}
JobCommand &JobCommand::group(std::string name)
{
    group_ = std::move(name);
    return *this;
}
JobCommand &JobCommand::allow_root(bool allow)
{
    allow_root_ = allow;
    return *this;
}
JobCommand &JobCommand::cwd(std::string dir)
{
    cwd_ = std::move(dir);
    return *this;
}
JobCommand &JobCommand::env(std::string entry)
{
    env_.push_back(std::move(entry));
    return *this;
}
JobCommand &JobCommand::input(std::string target)
{
    redirections_.push_back({'i', std::move(target)});
    return *this;
}
JobCommand &JobCommand::output(std::string target, Opener by)
{
    redirections_.push_back({by == Opener::user ? 'o' : 'O', std::move(target)});
    return *this;
}
JobCommand &JobCommand::error(std::string target, Opener by)
{
    redirections_.push_back({by == Opener::user ? 'e' : 'E', std::move(target)});
    return *this;
}
JobCommand &JobCommand::combined(std::string target, Opener by)
{
    redirections_.push_back({by == Opener::user ? 'b' : 'B', std::move(target)});
    return *this;
}
JobCommand &JobCommand::port_range(int min_port, int max_port)
{
    ports_ = std::make_pair(min_port, max_port);
    return *this;
}
JobCommand &JobCommand::launcher(std::string path)
{
    launcher_ = std::move(path);
    return *this;
}
JobCommand &JobCommand::trace(std::string path)
{
    trace_ = std::move(path);
    return *this;
}
JobCommand &JobCommand::debug_trace(bool on)
{
    debug_ = on;
    return *this;
}
JobCommand &JobCommand::diagnostic_file(std::string path)
{
    diagnostic_ = std::move(path);
    return *this;
}
JobCommand &JobCommand::exit_file(std::string path)
{
    exit_file_ = std::move(path);
    return *this;
}
JobCommand &JobCommand::job_id(std::string id)
{
    job_id_ = std::move(id);
    return *this;
}
JobCommand &JobCommand::skip_check(bool skip)
{
    skip_check_ = skip;
    return *this;
}
JobCommand &JobCommand::interactive(bool on)
{
    interactive_ = on;
    return *this;
}
JobCommand &JobCommand::kill_grace(int seconds)
{
    kill_grace_ = seconds;
    return *this;
}
JobCommand &JobCommand::lease(int seconds)
{
    lease_ = seconds;
    return *this;
}
JobCommand &JobCommand::cgroup(std::string path)
{
    cgroup_ = std::move(path);
    return *this;
}
JobCommand &JobCommand::control_file(std::string path)
{
    control_file_ = std::move(path);
    return *this;
}
JobCommand &JobCommand::cgroup_limit(std::string setting)
{
    cgroup_limits_.push_back(std::move(setting));
    return *this;
}
JobCommand &JobCommand::stall_limit(int seconds)
{
    stall_limit_ = seconds;
    return *this;
}
JobCommand &JobCommand::drain_limit(int seconds)
{
    drain_limit_ = seconds;
    return *this;
}
JobCommand &JobCommand::file_setting(std::string setting)
{
    file_settings_.push_back(std::move(setting));
    return *this;
}
JobCommand &JobCommand::raw(std::string argument)
{
    raw_.push_back(std::move(argument));
    return *this;
}

std::vector<std::string> JobCommand::arguments() const
{
    std::vector<std::string> out;
    // Values always travel as a separate argument: the monitor takes the
    // whole next argument as the value even when it begins with a dash.
    auto value = [&out](char letter, const std::string &text) {
        out.push_back(std::string("-") + letter);
        out.push_back(text);
    };
    auto optional_value = [&value](char letter, const std::optional<std::string> &text) {
        if (text)
            value(letter, *text);
    };
    optional_value('l', launcher_);
    optional_value('t', trace_);
    if (debug_)
        out.push_back("-a");
    optional_value('h', diagnostic_);
    optional_value('m', exit_file_);
    optional_value('d', job_id_);
    if (ports_) {
        value('z', std::to_string(ports_->first));
        value('Z', std::to_string(ports_->second));
    }
    optional_value('u', user_);
    optional_value('g', group_);
    if (allow_root_)
        out.push_back("-r");
    optional_value('c', cwd_);
    for (const std::string &entry : env_)
        value('D', entry);
    for (const Option &redirection : redirections_)
        value(redirection.letter, redirection.value);
    if (skip_check_)
        out.push_back("-s");
    if (interactive_)
        out.push_back("-I");
    if (kill_grace_)
        value('k', std::to_string(*kill_grace_));
    if (lease_)
        value('K', std::to_string(*lease_));
    if (stall_limit_)
        value('S', std::to_string(*stall_limit_));
    if (drain_limit_)
        value('T', std::to_string(*drain_limit_));
    optional_value('G', cgroup_);
    optional_value('w', control_file_);
    for (const std::string &setting : cgroup_limits_)
        value('L', setting);
    for (const std::string &setting : file_settings_)
        value('F', setting);
    optional_value('f', executable_);
    for (const std::string &a : args_)
        value('A', a);
    out.insert(out.end(), raw_.begin(), raw_.end());
    return out;
}

Result<std::string> JobCommand::command_stream(const std::string &program_name) const
{
    std::vector<std::string> lines = arguments();
    lines.insert(lines.begin(), program_name);
    std::string stream;
    for (const std::string &line : lines) {
        // A newline would split the argument; an empty line would end the
        // stream, so an empty argument travels as the line of one NUL byte.
        if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
            return Errc::unsendable_argument;
        stream += line.empty() ? std::string(1, '\0') : line;
        stream += '\n';
    }
    stream += '\n';
    return stream;
}

}  // namespace runwarden::agent
