// A redirection argument with any kind and level. The record is checked
// against an independent reading of the argument (file, csock and fd
// targets, the "+nostall" marker); the argument itself must stay unchanged.
// fuzz-sources: src/monitor_cli.cpp src/monitor_cli_stream.cpp src/monitor_lib.cpp src/monitor_fd.cpp
// src/monitor_fd_wiring.cpp src/monitor_fd_agent.cpp src/monitor_fd_control.cpp src/monitor_run.cpp src/io_buf.cpp
// src/io_op.cpp src/unix/i18n.cpp src/unix/unix_fd.cpp src/unix/unix_fd_files.cpp src/unix/unix_fd_socket.cpp
// src/unix/unix_fd_loop.cpp src/unix/unix_proc.cpp src/unix/unix_proc_identity.cpp src/unix/unix_proc_env.cpp
// src/unix/unix_proc_spawn.cpp src/unix/unix_cgroup.cpp src/unix/unix_cgroup_limits.cpp src/monitor_fd_log.cpp
// src/unix/unix_file_log.cpp src/monitor_ledger.cpp src/unix/unix_ledger.cpp
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "monitor.h"

namespace {

int saturated(const char *text)
{
    long v = strtol(text, nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// The descriptor number of an fd target: one or more decimal digits up to
// INT_MAX, or -1.
long long descriptor_number(const std::string &text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    size_t nonzero = text.find_first_not_of('0');
    std::string digits = nonzero == std::string::npos ? "0" : text.substr(nonzero);
    if (digits.size() > 10)
        return -1;
    long long v = std::stoll(digits);
    return v > INT_MAX ? -1 : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // Kinds -1..4 and levels -1..2: the out-of-range ones must fail.
    int what = data[0] % 6 - 1;
    int who = data[1] % 4 - 1;
    std::string arg(reinterpret_cast<const char *>(data + 2), size - 2);
    arg = arg.c_str();  // the function sees a C string
    std::string before = arg;

    redir r;
    memset(&r, 0xa5, sizeof r);
    int rc = make_redir(&r, arg.data(), what, who);
    if (arg != before)
        abort();

    size_t first = arg.find(',');
    size_t last = arg.rfind(',');
    bool in_range = what >= 0 && what <= 3 && who >= 0 && who <= 1;
    std::string kind = arg.substr(0, first);
    const std::string no_stall = "+nostall";
    bool marked =
        kind.size() >= no_stall.size() && kind.compare(kind.size() - no_stall.size(), no_stall.size(), no_stall) == 0;
    bool csock = arg.compare(0, 5, "csock") == 0;
    // fd takes nothing between its word and the comma but the marker.
    bool fd = !csock && first != std::string::npos && (kind == "fd" || kind == "fd" + no_stall);
    bool file = !csock && !fd && arg.compare(0, 4, "file") == 0;
    long long number = fd ? descriptor_number(arg.substr(first + 1)) : -1;
    bool valid = in_range && first != std::string::npos && (csock || file || (fd && number >= 0));
    if (rc != (valid ? 0 : -1))
        abort();
    if (rc != 0)
        return 0;

    // An inherited descriptor is opened by nobody: no rights are needed.
    if (r.description != REDIR_DESCRIPTIONS[what][who] || r.direction != (what == 0 ? 1 : 0) ||
        r.required_privilege != (who == 0 && !fd ? 1 : 0) || r.no_stall != (marked ? 1 : 0))
        abort();
    if (fd) {
        if (r.tgt.type != REDIR_TARGET_FD || r.tgt.rt.fd_redir.number != number)
            abort();
        return 0;
    }
    if (csock) {
        std::string host = first == last ? arg.substr(first + 1) : arg.substr(first + 1, last - first - 1);
        if (r.tgt.type != REDIR_TARGET_CSOCKET || host != r.tgt.rt.cs_redir.host ||
            r.tgt.rt.cs_redir.port != saturated(arg.c_str() + last + 1))
            abort();
        free(r.tgt.rt.cs_redir.host);
    } else {
        if (r.tgt.type != REDIR_TARGET_FILE || arg.substr(first + 1) != r.tgt.rt.f_redir.path)
            abort();
        free(r.tgt.rt.f_redir.path);
    }
    return 0;
}
