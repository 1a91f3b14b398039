// Bytes as a command stream. The reader's result is checked against an
// independent reading of the same bytes: the lines up to the first empty
// one, a line of one NUL byte as an empty argument, the first argument
// after the program name holding any other NUL byte; or a failure that
// returns nothing when there is no empty line.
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

namespace {

// The lines before the first empty line, the stream's length up to and
// including that line, and the index of the first argument (from 1) holding
// a NUL byte other than the one of an empty argument, or 0; false when the
// input has no empty line.
bool expected_arguments(const std::string &input, std::vector<std::string> &args, size_t *length, int *zero_at)
{
    *zero_at = 0;
    for (size_t pos = 0;;) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            return false;
        if (end == pos) {
            *length = end + 1;
            return true;
        }
        std::string line = input.substr(pos, end - pos);
        if (line == std::string(1, '\0'))
            line.clear();
        else if (*zero_at == 0 && !args.empty() && line.find('\0') != std::string::npos)
            *zero_at = static_cast<int>(args.size());
        args.push_back(line);
        pos = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen refuses an empty buffer: give it one byte and consume it.
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    FILE *stream = fmemopen(bytes.data(), size == 0 ? 1 : size, "r");
    if (stream == nullptr)
        abort();
    if (size == 0)
        fgetc(stream);

    char **argv = nullptr;
    const char *problem = nullptr;
    int zero_at = -1;
    int n = monitor_read_cmd(stream, &argv, &problem, &zero_at);
    fclose(stream);

    std::vector<std::string> expected;
    size_t length = 0;
    int expected_zero_at = 0;
    bool complete = expected_arguments(std::string(bytes.data(), size), expected, &length, &expected_zero_at);
    // More bytes than the cap before the stream's end are refused.
    bool too_long = (complete ? length : size) > CMD_STREAM_MAX_BYTES;
    if (n < 0) {
        if ((complete && !too_long) || argv != nullptr || problem == nullptr || (n == CMD_STREAM_TOO_LONG) != too_long)
            abort();
        return 0;
    }
    if (!complete || too_long || argv == nullptr || static_cast<size_t>(n) != expected.size() || argv[n] != nullptr ||
        zero_at != expected_zero_at)
        abort();
    for (int i = 0; i < n; ++i) {
        // Compared as strings: a NUL byte inside an argument ends it.
        if (strcmp(argv[i], expected[static_cast<size_t>(i)].c_str()) != 0)
            abort();
        free(argv[i]);
    }
    free(argv);
    return 0;
}
