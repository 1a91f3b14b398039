// A small execution daemon on the installed client library: runs a queue of
// jobs at a given concurrency in one poll() loop, with no thread and no
// periodic timer. Every run has its own directory, keeps a lease that the
// daemon renews, is cancelled at its timeout, and has its outcome recorded
// once, from its report.
//
//   queue-daemon [-c CONCURRENCY] [-n COUNT] [-t TIMEOUT] [-l LEASE] [-b] [-R]
//                RUNWARDEN LAUNCHER DIR PROGRAM [ARGUMENT...]
//
// runs PROGRAM COUNT times (default 1) under RUNWARDEN, CONCURRENCY at once
// (default 4); DIR (the caller's alone) receives a directory per job. Prints
// one line per outcome and a summary; exits with 0 when every job ran and
// exited with 0. -R takes over the queue a daemon killed before left in
// DIR: its runs still going are reattached through their control files,
// those ended meanwhile recorded, and the queue goes on to COUNT jobs in
// all; every outcome is recorded once (in the run's "outcome" file). -b runs
// the same queue with fork, exec and waitpid and no monitor: the baseline
// of what the monitor costs.
#include <runwarden/agent.h>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace rw = runwarden::agent;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

struct Settings {
    int concurrency = 4, count = 1, timeout_s = 3600, lease_s = 30;
    bool baseline = false, take_over = false;
    std::string runwarden, launcher, dir;
    std::vector<std::string> program;
};

// One job of the queue, from its start to its outcome. A run taken over
// from a killed daemon has no Monitor (it is not this process's child): its
// end is the monitor closing the connection.
struct Run {
    int number;
    std::string dir, job_id;
    std::optional<rw::Monitor> monitor;
    bool noted = false;                              // the notification came
    std::optional<rw::PendingConnection> connecting;
    std::optional<rw::ControlConnection> control;
    std::optional<rw::PendingRequest> request;       // a keep-alive or the cancel
    Clock::time_point timeout_at, renew_at;
    bool cancelled = false;
};

struct Totals {
    int ok = 0, failed = 0;
    long wakeups = 0, idle_wakeups = 0;  // returns of poll(), and those without an event or deadline
};

std::string random_id()
{
    static std::random_device random;
    return std::to_string(random()) + std::to_string(random());
}

// Starts job `number`; a monitor that cannot be started is an outcome.
bool start_run(const Settings &s, int number, Run *run, Totals *totals)
{
    run->number = number;
    run->dir = s.dir + "/job-" + std::to_string(number);
    run->job_id = random_id();
    ::mkdir(run->dir.c_str(), 0700);
    std::ofstream(run->dir + "/job-id") << run->job_id << "\n";
    std::ofstream(run->dir + "/started") << std::chrono::system_clock::now().time_since_epoch().count() << "\n";
    rw::JobCommand command;
    command.launcher(s.launcher).executable(s.program[0]).exit_file(run->dir + "/exit")
        .trace(run->dir + "/trace").control_file(run->dir + "/control").job_id(run->job_id)
        .lease(s.lease_s).kill_grace(5);
    command.args(std::vector<std::string>(s.program.begin() + 1, s.program.end()));
    if (::geteuid() == 0)
        command.allow_root();  // this example runs the jobs as its caller
    rw::Result<rw::Monitor> monitor = rw::Monitor::start(s.runwarden, command);
    if (!monitor) {
        std::printf("job %d: not started: %s\n", number, monitor.error().message().c_str());
        totals->failed++;
        return false;
    }
    run->monitor.emplace(std::move(*monitor));
    auto now = Clock::now();
    run->timeout_at = now + seconds(s.timeout_s);
    run->renew_at = now + seconds(s.lease_s) / 3;
    return true;
}

// The outcome of an ended run, from its report.
void record(const Run &run, int wait_status, Totals *totals)
{
    rw::Result<rw::ExitReport> read = rw::parse_exit_file(run.dir + "/exit");
    std::string what;
    bool ok = false;
    if (!read)
        what = "no report: " + read.error().message();
    else if (read->invalid)
        what = "invalid report: " + *read->invalid;
    else if (read->reservation_only || !read->has("JOB_RUN"))
        what = "no report (monitor status " + std::to_string(WEXITSTATUS(wait_status)) + ")";
    else if (!read->job_run())
        what = "monitor failed: " + read->mon_error_name().value_or("?");
    else if (read->status() != std::optional<std::string>("ok"))
        what = read->status().value_or("?");
    else if (read->abend())
        what = "signal " + std::to_string(read->signal().value_or(0));
    else {
        ok = read->exit_code() == 0;
        what = "exit " + std::to_string(read->exit_code().value_or(-1));
    }
    std::printf("job %d: %s\n", run.number, what.c_str());
    std::ofstream(run.dir + "/outcome") << what << "\n";
    (ok ? totals->ok : totals->failed)++;
}

// A keep-alive when the lease is due, the cancel at the timeout; both go
// out as the socket takes them.
void send_due(Run &run, Clock::time_point now)
{
    if (!run.control || run.request)
        return;
    if (!run.cancelled && now >= run.timeout_at) {
        run.request.emplace(rw::PendingRequest::cancel(*run.control, seconds(10)));
        run.cancelled = true;
    } else if (now >= run.renew_at) {
        run.request.emplace(rw::PendingRequest::keep_alive(*run.control, seconds(10)));
    }
}

// Moves the run on with whatever its descriptors allow; true once it ended.
bool advance(Run &run, const Settings &s, Totals *totals)
{
    if (!run.monitor) {
        // Taken over: it has ended once its monitor closed the connection.
        if (run.control && !run.control->receive(4096, milliseconds(0)).closed) {
            send_due(run, Clock::now());
            if (run.request) {
                rw::Result<bool> done = run.request->advance();
                if (!done || *done) {
                    run.request.reset();
                    run.renew_at = Clock::now() + seconds(s.lease_s) / 3;
                }
            }
            return false;
        }
        record(run, 0, totals);
        return true;
    }
    if (!run.noted) {
        rw::Result<std::optional<rw::Notification>> note = run.monitor->poll_notification();
        if (note && *note) {
            run.noted = true;
            if (rw::Result<rw::PendingConnection> p =
                    rw::PendingConnection::start((*note)->address, (*note)->port, run.job_id, seconds(10)))
                run.connecting.emplace(std::move(*p));
        } else if (!note) {
            run.noted = true;  // it failed before the job: its end tells
        }
    }
    if (run.connecting) {
        rw::Result<bool> done = run.connecting->advance();
        if (done && *done)
            run.control.emplace(run.connecting->take());
        if (!done || *done)
            run.connecting.reset();  // a quick job's monitor may be gone already
    }
    if (run.request) {
        rw::Result<bool> done = run.request->advance();
        if (!done || *done) {
            run.request.reset();
            run.renew_at = Clock::now() + seconds(s.lease_s) / 3;
        }
    }
    if (run.control) {
        rw::ControlConnection::Received r = run.control->receive(4096, milliseconds(0));
        if (r.closed)
            run.control.reset();
    }
    send_due(run, Clock::now());
    rw::Result<int> ended = run.monitor->wait(milliseconds(0));
    if (!ended && ended.error() == std::errc::timed_out)
        return false;
    record(run, ended.value_or(0), totals);
    return true;
}

// The descriptors of a run and the events awaited on each. A kernel
// without pidfds (before Linux 5.3) gives no end_fd(): such a daemon would
// watch SIGCHLD through a signalfd instead; this one then polls every 10 ms.
void watch(const Run &run, std::vector<pollfd> *fds)
{
    if (run.monitor)
        fds->push_back({run.monitor->end_fd(), POLLIN, 0});
    if (run.monitor && !run.noted)
        fds->push_back({run.monitor->stdout_fd(), POLLIN, 0});
    if (run.connecting)
        fds->push_back({run.connecting->fd(), run.connecting->events(), 0});
    if (run.request)
        fds->push_back({run.request->fd(), run.request->events(), 0});
    else if (run.control)
        fds->push_back({run.control->fd(), POLLIN, 0});
}

// When the run has something to send without an event: its lease's renewal
// or its timeout's cancel, on an idle connection.
std::optional<Clock::time_point> due(const Run &run)
{
    if (!run.control || run.request)
        return std::nullopt;
    return run.cancelled ? run.renew_at : std::min(run.renew_at, run.timeout_at);
}

// Milliseconds to the nearest deadline of any run, -1 for none.
int next_deadline_ms(const std::list<Run> &runs, Clock::time_point now)
{
    std::optional<Clock::time_point> next;
    for (const Run &run : runs) {
        if (run.monitor && run.monitor->end_fd() < 0)
            return 10;
        if (std::optional<Clock::time_point> d = due(run))
            next = next ? std::min(*next, *d) : *d;
    }
    if (!next)
        return -1;
    auto ms = std::chrono::duration_cast<milliseconds>(*next - now).count() + 1;
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

std::string first_line_of(const std::string &path)
{
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    return line;
}

// The runs a killed daemon left in DIR: those without an outcome are
// reattached, or recorded when their monitor has ended. Returns the highest
// job number found.
int take_over(const Settings &s, std::list<Run> *runs, Totals *totals)
{
    int highest = 0;
    DIR *dir = ::opendir(s.dir.c_str());
    while (dirent *entry = dir ? ::readdir(dir) : nullptr) {
        int number = 0;
        if (std::sscanf(entry->d_name, "job-%d", &number) != 1 || number <= 0)
            continue;
        highest = std::max(highest, number);
        Run run;
        run.number = number;
        run.dir = s.dir + "/" + entry->d_name;
        run.job_id = first_line_of(run.dir + "/job-id");
        if (!first_line_of(run.dir + "/outcome").empty())
            continue;
        // The control file, checked against the process that holds the port,
        // before the identifier goes there.
        if (rw::Result<rw::ControlFile> file = rw::read_control_file(run.dir + "/control"))
            if (rw::Result<rw::ControlConnection> c = rw::reattach(*file, run.job_id, seconds(10)))
                run.control.emplace(std::move(*c));
        // The timeout counts from the job's start, as the killed daemon's did.
        auto now = Clock::now();
        auto started = std::chrono::system_clock::time_point(
            std::chrono::system_clock::duration(std::atoll(first_line_of(run.dir + "/started").c_str())));
        run.timeout_at = now + seconds(s.timeout_s) - (std::chrono::system_clock::now() - started);
        run.renew_at = now + seconds(s.lease_s) / 3;  // the ping renewed the lease
        if (run.control)
            runs->push_back(std::move(run));
        else
            record(run, 0, totals);
    }
    if (dir)
        ::closedir(dir);
    return highest;
}

int run_queue(const Settings &s, Totals *totals)
{
    std::list<Run> runs;
    int started = s.take_over ? take_over(s, &runs, totals) : 0;
    for (;;) {
        while (static_cast<int>(runs.size()) < s.concurrency && started < s.count) {
            runs.emplace_back();
            if (!start_run(s, ++started, &runs.back(), totals))
                runs.pop_back();
        }
        if (runs.empty())
            return totals->failed == 0 ? 0 : 1;
        std::vector<pollfd> fds;
        std::vector<std::size_t> first;  // each run's first descriptor in fds
        for (const Run &run : runs) {
            first.push_back(fds.size());
            watch(run, &fds);
        }
        first.push_back(fds.size());
        auto before = Clock::now();
        int timeout = next_deadline_ms(runs, before);
        int ready = ::poll(fds.data(), fds.size(), timeout);
        auto now = Clock::now();
        totals->wakeups++;
        if (ready == 0 && (timeout < 0 || now < before + milliseconds(timeout)))
            totals->idle_wakeups++;
        // A run moves on when one of its descriptors is ready or its
        // deadline has come, and then without blocking.
        std::size_t index = 0;
        for (auto it = runs.begin(); it != runs.end(); ++index) {
            bool event = false;
            for (std::size_t i = first[index]; i < first[index + 1]; ++i)
                event = event || fds[i].revents != 0;
            std::optional<Clock::time_point> d = due(*it);
            bool moves = event || (d && now >= *d) || (it->monitor && it->monitor->end_fd() < 0);
            it = moves && advance(*it, s, totals) ? runs.erase(it) : std::next(it);
        }
    }
}

// The same queue without a monitor: fork, exec, and waitpid for any child.
int run_baseline(const Settings &s, Totals *totals)
{
    std::vector<char *> argv;
    for (const std::string &a : s.program)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int running = 0, started = 0;
    while (started < s.count || running > 0) {
        while (running < s.concurrency && started < s.count) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            started++;
            if (pid > 0)
                running++;
            else
                totals->failed++;
        }
        int status;
        if (::waitpid(-1, &status, 0) > 0) {
            running--;
            (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? totals->ok : totals->failed)++;
        }
    }
    return totals->failed == 0 ? 0 : 1;
}

bool parse(int argc, char **argv, Settings *s)
{
    int opt;
    while ((opt = ::getopt(argc, argv, "+c:n:t:l:bR")) != -1) {
        switch (opt) {
        case 'c': s->concurrency = std::atoi(optarg); break;
        case 'n': s->count = std::atoi(optarg); break;
        case 't': s->timeout_s = std::atoi(optarg); break;
        case 'l': s->lease_s = std::atoi(optarg); break;
        case 'b': s->baseline = true; break;
        case 'R': s->take_over = true; break;
        default: return false;
        }
    }
    if (argc - optind < 4 || s->concurrency < 1 || s->count < 0 || s->timeout_s < 1 || s->lease_s < 3)
        return false;
    s->runwarden = argv[optind];
    s->launcher = argv[optind + 1];
    s->dir = argv[optind + 2];
    s->program.assign(argv + optind + 3, argv + argc);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Settings s;
    if (!parse(argc, argv, &s)) {
        std::fprintf(stderr, "usage: %s [-c CONCURRENCY] [-n COUNT] [-t TIMEOUT] [-l LEASE] [-b] [-R] "
                             "RUNWARDEN LAUNCHER DIR PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    Totals totals;
    auto begin = Clock::now();
    int status = s.baseline ? run_baseline(s, &totals) : run_queue(s, &totals);
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("%d jobs: %d ok, %d failed in %.3f s (%.1f jobs/s, concurrency %d%s); "
                "%ld wake-ups, %ld without an event\n",
                totals.ok + totals.failed, totals.ok, totals.failed, elapsed,
                elapsed > 0 ? (totals.ok + totals.failed) / elapsed : 0.0, s.concurrency,
                s.baseline ? ", fork/exec baseline" : "", totals.wakeups, totals.idle_wakeups);
    return status;
}
