// Bytes split at line feeds into an argument vector (after the program
// name), read as the command stream has them: a line of one NUL byte is an
// empty argument, and a line holding any other NUL byte makes the parser
// refuse the command, naming that argument. Then parsed and echoed. Checks
// that the record is well formed, that its strings point into the vector,
// that an inherited descriptor is 3 or above, open and not given twice for
// a stream, that the echo gives back every argument (an empty one as its
// NUL line) except the one holding the password, which reads "*****", that
// the seconds of -k and -K and the path of -G are within their rules, and
// that each -L setting the check lets through names a listed control file
// and holds one line.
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

#include <fcntl.h>
#include <unistd.h>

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

// A refused fd,N leaves the list's storage grown with nothing counted in
// it; the caller frees the list either way.
void check_redirs(const redir *list, int num, bool parsed)
{
    if (list == nullptr ? num != 0 : num == 0 && parsed)
        abort();
    for (int i = 0; i < num; ++i) {
        const redir &r = list[i];
        bool known = false;
        for (auto &kind : REDIR_DESCRIPTIONS)
            for (const char *d : kind)
                known = known || r.description == d;
        if (!known)
            abort();
        if (r.tgt.type == REDIR_TARGET_FD) {
            if (r.tgt.rt.fd_redir.number < 3 || fcntl(r.tgt.rt.fd_redir.number, F_GETFD) < 0)
                abort();
        } else if (r.tgt.type == REDIR_TARGET_FILE) {
            if (r.tgt.rt.f_redir.path == nullptr)
                abort();
        } else if (r.tgt.type != REDIR_TARGET_CSOCKET || r.tgt.rt.cs_redir.host == nullptr) {
            abort();
        }
    }
}

// No descriptor stands twice among the destinations of one stream (a and
// b together), nor twice as input.
void check_distinct_descriptors(const redir *a, int num_a, const redir *b, int num_b)
{
    std::vector<int> seen;
    for (int i = 0; i < num_a + num_b; ++i) {
        const redir &r = i < num_a ? a[i] : b[i - num_a];
        if (r.tgt.type != REDIR_TARGET_FD)
            continue;
        for (int n : seen)
            if (n == r.tgt.rt.fd_redir.number)
                abort();
        seen.push_back(r.tgt.rt.fd_redir.number);
    }
}

void free_redirs(redir *list, int num)
{
    for (int i = 0; i < num; ++i)
        if (list[i].tgt.type != REDIR_TARGET_FD)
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
    // An inherited descriptor for fd,7 to name.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || (null_fd != 7 && dup2(null_fd, 7) != 7))
        abort();
    platform_i18n_init(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> storage = {"runwarden"};
    std::string input(reinterpret_cast<const char *>(data), size);
    int zero_at = 0;  // the first argument holding a NUL byte, as the stream reader counts it
    for (size_t pos = 0; pos < size;) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = size;
        std::string line = input.substr(pos, end - pos);
        if (line == std::string(1, '\0'))
            line.clear();
        else if (zero_at == 0 && line.find('\0') != std::string::npos)
            zero_at = static_cast<int>(storage.size());
        storage.push_back(line);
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
    p.zero_byte_argument = zero_at;
    const char *problem = nullptr;
    int rc = monitor_parse_cmd(&p, &problem);
    if (rc != 0 && (rc != -1 || problem == nullptr || problem[0] == '\0'))
        abort();
    if (zero_at > 0 && rc == 0)
        abort();
    std::string zero_problem = problem != nullptr ? problem : "";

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
    check_redirs(p.job_in, p.num_job_in, rc == 0);
    check_redirs(p.job_out, p.num_job_out, rc == 0);
    check_redirs(p.job_err, p.num_job_err, rc == 0);
    check_redirs(p.job_outerr, p.num_job_outerr, rc == 0);
    check_distinct_descriptors(p.job_in, p.num_job_in, nullptr, 0);
    check_distinct_descriptors(p.job_out, p.num_job_out, p.job_outerr, p.num_job_outerr);
    check_distinct_descriptors(p.job_err, p.num_job_err, p.job_outerr, p.num_job_outerr);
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
        const char *arg = argv[static_cast<size_t>(i)];
        // An empty argument is echoed as the stream carries it.
        std::string as_sent = arg[0] == '\0' ? std::string(1, '\0') : std::string(arg);
        if (line != as_sent && line != "*****")
            abort();
        if (i == password_at && line != "*****")
            abort();
        // The refusal of an argument holding a NUL byte names it, and
        // shows its text no more than the echo does.
        if (i == zero_at && zero_at > 0) {
            std::string shown = line == "*****" ? line : std::string(arg).substr(0, 256);
            if (zero_problem != "argument " + std::to_string(i) + " holds a zero byte after '" + shown + "'")
                abort();
        }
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
