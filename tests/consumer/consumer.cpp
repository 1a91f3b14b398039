// A C++20 program built against the installed client library, as an
// integrator's would be: it must stay C++20 (no -std flag of the package may
// override its own) and find the library's API, and only that, in the shared
// library. Prints the library's version and exits with 0 when all holds.
#include <runwarden/agent.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

static_assert(__cplusplus >= 202002L, "built as C++20");

namespace rw = runwarden::agent;

namespace {

bool all_ok(std::span<const bool> checks)
{
    for (bool ok : checks)
        if (!ok)
            return false;
    return true;
}

}  // namespace

int main()
{
    rw::JobCommand command;
    command.executable("/bin/true").exit_file("/tmp/exit").job_id("x");
    rw::ExitReport report = rw::parse_exit_report("JOB_RUN=true\nJOB_STATUS=ok\nJOB_ABEND=false\n"
                                                  "JOB_EXIT_CODE=0\n###");
    const bool checks[] = {
        std::strcmp(rw::library_version(), RUNWARDEN_VERSION_STRING) == 0,
        rw::library_version_number() == RUNWARDEN_VERSION_NUMBER,
        command.command_stream().value().starts_with("runwarden\n"),
        report.exit_code() == 0,
        // Errors cross the library's boundary with their category.
        rw::Monitor::start("/nonexistent/runwarden", command).error() == std::errc::no_such_file_or_directory,
        std::string_view(rw::make_error_code(rw::Errc::ping_refused).category().name()) == "runwarden",
    };
    std::printf("%s\n", rw::library_version());
    return all_ok(checks) ? 0 : 1;
}
