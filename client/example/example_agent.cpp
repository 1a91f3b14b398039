// A small agent built on the installed client library: starts one job
// under runwarden, follows it over the control socket and prints its report.
//
//   example-agent RUNWARDEN LAUNCHER DIR PROGRAM [ARGUMENT...]
//
// DIR (which must exist and be the caller's alone) receives the exit file
// and the trace. Exits with 0 when the job ran and exited with 0.
#include <runwarden/agent.h>

#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

namespace rw = runwarden::agent;
using std::chrono::seconds;

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s RUNWARDEN LAUNCHER DIR PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[3];
    // The identifier authenticates the agent: unguessable, never on a command line.
    std::random_device random;
    const std::string job_id = std::to_string(random()) + std::to_string(random());

    rw::JobCommand command;
    command.launcher(argv[2])
        .executable(argv[4])
        .exit_file(dir + "/exit")
        .trace(dir + "/trace")
        .job_id(job_id)
        .lease(30)
        .kill_grace(5);
    for (int i = 5; i < argc; ++i)
        command.arg(argv[i]);
    if (::geteuid() == 0)
        command.allow_root();  // this example runs the job as its caller

    // Every call that can fail returns a Result: the value, or why not.
    rw::Result<rw::Monitor> started = rw::Monitor::start(argv[1], command);
    if (!started) {
        std::fprintf(stderr, "example-agent: cannot start %s: %s\n", argv[1], started.error().message().c_str());
        return 1;
    }
    rw::Monitor &monitor = *started;
    rw::Result<rw::Notification> note = monitor.read_notification(seconds(30));
    if (!note) {
        std::fprintf(stderr, "example-agent: %s\n", note.error().message().c_str());
        monitor.wait(seconds(30));
        rw::ExitReport failed = rw::parse_exit_file(dir + "/exit").value_or(rw::ExitReport{});
        std::fprintf(stderr, "example-agent: %s\n", failed.mon_error_name().value_or("no report").c_str());
        return 1;
    }
    rw::Result<rw::ControlConnection> control = rw::ControlConnection::connect(note->address, note->port, seconds(10));
    if (control && control->ping(job_id, seconds(10))) {
        if (rw::Result<rw::JobStatus> status = control->status(seconds(10)))
            std::printf("status: %s, job pid %lld\n",
                        status->state == rw::JobStatus::State::running ? "running"
                        : status->state == rw::JobStatus::State::grace ? "in its grace"
                                                                       : "ended",
                        status->get("pid").value_or(0));
    }
    // The connection sees end of file when the monitor ends.
    if (control)
        control->wait_closed(seconds(60));
    if (!monitor.wait(seconds(60))) {
        std::fprintf(stderr, "example-agent: the monitor did not end, cancelling\n");
        if (control)
            control->cancel();
        // The last resort: the monitor and its job (a -G job through its
        // cgroup; its keeper is left to remove it).
        monitor.kill_tree();
        return 1;
    }

    rw::Result<rw::ExitReport> read = rw::parse_exit_file(dir + "/exit");
    if (!read) {
        std::fprintf(stderr, "example-agent: cannot read %s/exit: %s\n", dir.c_str(), read.error().message().c_str());
        return 1;
    }
    const rw::ExitReport &report = *read;
    if (!report.readable || report.reservation_only) {
        std::string trace;
        if (FILE *f = std::fopen((dir + "/trace").c_str(), "r")) {
            char chunk[4096];
            for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
                trace.append(chunk, n);
            std::fclose(f);
        }
        std::optional<rw::MonitorExit> exit = rw::monitor_exit_from_trace(trace);
        std::fprintf(stderr, "example-agent: no report: %s\n", exit ? exit->reason.c_str() : "the monitor was killed");
        return 1;
    }
    std::printf("report version %s: status %s, exit code %d, job pid %lld\n",
                report.get("JOB_REPORT_VERSION").value_or("?").c_str(), report.status().value_or("?").c_str(),
                report.exit_code().value_or(-1), report.number("JOB_PID").value_or(0));
    return report.status() == std::optional<std::string>("ok") && report.exit_code() == 0 ? 0 : 1;
}
