// Bytes split at line feeds into an argument vector (after the program
// name), parsed, then echoed. Checks that the record is well formed, that
// its strings point into the vector, and that the echo gives back every
// argument except the one holding the password, which reads "*****", and
// that the seconds of -k and -K and the path of -G are within their rules,
// and that each -L setting the check lets through names a listed control
// file and holds one line.
// fuzz-sources: src/monitor_cli.cpp src/monitor_cli_stream.cpp src/monitor_lib.cpp src/monitor_fd.cpp
// src/monitor_fd_wiring.cpp src/monitor_fd_agent.cpp src/monitor_fd_control.cpp src/monitor_run.cpp src/io_buf.cpp
// src/io_op.cpp src/unix/i18n.cpp src/unix/unix_fd.cpp src/unix/unix_fd_files.cpp src/unix/unix_fd_socket.cpp
// src/unix/unix_fd_loop.cpp src/unix/unix_proc.cpp src/unix/unix_proc_identity.cpp src/unix/unix_proc_env.cpp
// src/unix/unix_proc_spawn.cpp src/unix/unix_cgroup.cpp src/unix/unix_cgroup_limits.cpp src/monitor_fd_log.cpp
// src/unix/unix_file_log.cpp src/monitor_ledger.cpp src/unix/unix_ledger.cpp
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor.h"
#include "platform.h"

// A -D entry that cannot be converted keeps its conversion buffer by
// design; nothing else may leak.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:platform_make_envvar\n";
}

namespace {

std::vector<std::string> *arguments;  // the storage behind argv

// The index of the argument whose text holds p, or -1.
int argument_holding(char **argv, int argc, const char *p)
{
    for (int i = 0; i < argc; ++i) {
        const std::string &a = (*arguments)[static_cast<size_t>(i)];
        if (p >= argv[i] && p <= argv[i] + a.size())
            return i;
    }
    return -1;
}

void check_string(char **argv, int argc, const char *s)
{
    if (s != nullptr && argument_holding(argv, argc, s) < 0)
        abort();
}

void check_redirs(const redir *list, int num)
{
    if ((list == nullptr) != (num == 0))
        abort();
    for (int i = 0; i < num; ++i) {
        const redir &r = list[i];
        bool known = false;
        for (auto &kind : REDIR_DESCRIPTIONS)
            for (const char *d : kind)
                known = known || r.description == d;
        if (!known || (r.tgt.type != REDIR_TARGET_FILE && r.tgt.type != REDIR_TARGET_CSOCKET))
            abort();
        if (r.tgt.type == REDIR_TARGET_FILE ? r.tgt.rt.f_redir.path == nullptr : r.tgt.rt.cs_redir.host == nullptr)
            abort();
    }
}

void free_redirs(redir *list, int num)
{
    for (int i = 0; i < num; ++i)
        free(list[i].tgt.type == REDIR_TARGET_FILE ? list[i].tgt.rt.f_redir.path : list[i].tgt.rt.cs_redir.host);
    free(list);
}

void check_list(char **list, int num, int size)
{
    if (list == nullptr ? num != 0 || size != 0 : num + 1 > size || list[num] != nullptr)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("LC_ALL", "C.utf8", 1);
    platform_i18n_init(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> storage = {"runwarden"};
    std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t pos = 0; pos < size;) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = size;
        storage.push_back(input.substr(pos, end - pos));
        pos = end + 1;
    }
    arguments = &storage;
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    proc_params p{};
    p.trc_level = 1;
    p.argc = argc;
    p.argv = argv.data();
    const char *problem = nullptr;
    int rc = monitor_parse_cmd(&p, &problem);
    if (rc != 0 && (rc != -1 || problem == nullptr || problem[0] == '\0'))
        abort();

    for (const char *s : {p.command, p.exec_file, p.job_id, p.cwd, p.user, p.group, p.pwd, p.plauncher, p.trc_path,
                          p.diag_path, p.mon_path, p.nls_path, p.cgroup_path})
        check_string(argv.data(), argc, s);
    // The grace and the lease stay within their bounds, and a cgroup path
    // is absolute and names a directory.
    if (p.kill_grace < 0 || p.kill_grace > MAX_OPTION_SECONDS || p.lease < 0 || p.lease > MAX_OPTION_SECONDS)
        abort();
    if (p.cgroup_path != nullptr && (p.cgroup_path[0] != '/' || strrchr(p.cgroup_path, '/')[1] == '\0'))
        abort();
    check_list(p.args, p.args_num, p.args_size);
    for (int i = 0; i < p.args_num; ++i)
        if (p.args[i] == nullptr || argument_holding(argv.data(), argc, p.args[i]) < 0)
            abort();
    check_list(p.env, p.env_num, p.env_size);
    check_list(p.cgroup_limits, p.cgroup_limits_num, p.cgroup_limits_size);
    for (int i = 0; i < p.cgroup_limits_num; ++i) {
        const char *setting = p.cgroup_limits[i];
        if (setting == nullptr || argument_holding(argv.data(), argc, setting) < 0)
            abort();
        const char *limit_problem = nullptr;
        int checked = monitor_check_cgroup_limit(setting, &limit_problem);
        if (checked != 0 && (checked != -1 || limit_problem == nullptr || limit_problem[0] == '\0'))
            abort();
        if (checked == 0) {
            const char *equals = strchr(setting, '=');
            bool listed = false;
            for (const char *const *file = CGROUP_LIMIT_FILES; *file != nullptr; ++file)
                listed = listed || (equals != nullptr && strlen(*file) == static_cast<size_t>(equals - setting) &&
                                    strncmp(*file, setting, strlen(*file)) == 0);
            if (!listed || strpbrk(equals, "\n\r") != nullptr)
                abort();
        }
    }
    check_redirs(p.job_in, p.num_job_in);
    check_redirs(p.job_out, p.num_job_out);
    check_redirs(p.job_err, p.num_job_err);
    check_redirs(p.job_outerr, p.num_job_outerr);
    if (p.trc_level != 1 && p.trc_level != 2)
        abort();

    char *echo = nullptr;
    size_t echo_size = 0;
    FILE *out = open_memstream(&echo, &echo_size);
    if (out == nullptr)
        abort();
    monitor_write_cmd(argc, argv.data(), out);
    fclose(out);
    int password_at = p.pwd != nullptr ? argument_holding(argv.data(), argc, p.pwd) : -1;
    size_t pos = 0;
    for (int i = 0; i < argc; ++i) {
        const char *line_end = static_cast<const char *>(memchr(echo + pos, '\n', echo_size - pos));
        if (line_end == nullptr)
            abort();
        std::string line(echo + pos, static_cast<size_t>(line_end - (echo + pos)));
        if (line != argv[static_cast<size_t>(i)] && line != "*****")
            abort();
        if (i == password_at && line != "*****")
            abort();
        pos += line.size() + 1;
    }
    if (pos + 1 != echo_size || echo[pos] != '\n')
        abort();
    free(echo);

    free(p.args);
    free(p.cgroup_limits);
    for (int i = 0; i < p.env_num; ++i)
        free(p.env[i]);
    free(p.env);
    free_redirs(p.job_in, p.num_job_in);
    free_redirs(p.job_out, p.num_job_out);
    free_redirs(p.job_err, p.num_job_err);
    free_redirs(p.job_outerr, p.num_job_outerr);
    return 0;
}
