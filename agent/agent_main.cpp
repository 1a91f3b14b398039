// runwarden-agent: runs one job under runwarden the way a scheduling agent
// does, shows its output live, and exits like the job; reads exit property
// files; tells how a run stands; pings and cancels running monitors.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "agent_commands.h"
#include "agent_common.h"
#include "agent_options.h"

using namespace runwarden::agent_tool;

int main(int argc, char **argv)
{
    // Descriptors 0, 1 and 2 that the caller closed would be taken by the
    // first sockets and files; put /dev/null there instead.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd)
            return status_failure;
    std::string sub = argc > 1 ? argv[1] : "";
    // run and report exit like the job, so their own failures, bad options
    // included, take 125 as timeout(1) and env(1) do; the others use 2.
    bool job_status = sub == "run" || sub == "report";
    try {
        if (sub == "--help" || sub == "-h" || sub == "help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (sub == "--version") {
            std::printf("%s %s\n", program, RUNWARDEN_VERSION);
            return 0;
        }
        // Within a subcommand's options too, as its manual says.
        for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                std::fputs(usage_text, stdout);
                return 0;
            }
            if (std::strcmp(argv[i], "--version") == 0) {
                std::printf("%s %s\n", program, RUNWARDEN_VERSION);
                return 0;
            }
        }
        Arguments args(argc, argv, 2);
        if (sub == "run")
            return command_run(args);
        if (sub == "report")
            return command_report(args);
        if (sub == "status")
            return command_status(args);
        if (sub == "reopen")
            return command_reopen(args);
        if (sub == "ping" || sub == "cancel")
            return command_control(args, sub == "cancel");
        if (sub == "list")
            return command_list(args);
        if (sub.empty())
            throw UsageError("no command given (run, report, status, list, reopen, ping or cancel)");
        if (sub[0] == '-')
            unknown_option(sub);
        throw UsageError("unknown command '" + sub + "' (run, report, status, list, reopen, ping or cancel)");
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s (see %s --help)\n", program, e.what(), program);
        return job_status ? status_failure : status_usage;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return job_status ? status_failure : status_usage;
    }
}
