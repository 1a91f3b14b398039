// Many jobs on one host: N monitors started at once, each running
// `/bin/sleep` with one output file, all in one port range (and, for
// comparison, all with any free port). Measures the time from the first
// start until every monitor's notification (port and address on its standard
// output) has arrived, the memory each monitor takes while the jobs sleep
// (PSS from /proc/PID/smaps_rollup), and checks every exit report.
//
//   rw-bench-many [--build DIR] [--monitors N] [--sleep S] [--scratch DIR]
//                 [--range LOW HIGH]
#include <poll.h>
#include <sys/resource.h>

#include "bench_util.h"

using namespace bench;

namespace {

// Settings of one invocation, filled in by main from the options. sleep_s stays text because it is
// copied unchanged into the command stream and the heading. low and high take effect just in the
// ranged run.
struct config {
    std::string build;
    std::string runwarden;
    std::string launcher;
    std::string scratch;
    int monitors = 1000;
    std::string sleep_s = "4";
    int low = 42000;
    int high = 52000;
    bool as_root = false;
};

// What one call of run_many measured. A value of -1 means that the figure could not be taken, and
// main's target tests treat it as missed.
struct result {
    double all_notified_s = -1;  // first start until the last notification
    double pss_kib_each = -1;    // mean PSS of a monitor while its job sleeps
    double pss_kib_max = -1;
    int reports_right = 0;
    int notified = 0;
    // Compared with notified in main: a smaller number means that two monitors reported the same
    // port.
    int distinct_ports = 0;
    bool started = false;
};

std::string path_in(const config &c, const std::string &name)
{
    return c.scratch + "/" + name;
}

std::string command_stream(const config &c, int i, bool ranged)
{
    std::string s = "runwarden\n";
    auto opt = [&s](const std::string &v) { s += v + "\n"; };
    opt("-f");
    opt("/bin/sleep");
    opt("-A");
    opt(c.sleep_s);
    opt("-l");
    opt(c.launcher);
    opt("-m");
    opt(path_in(c, "exit." + std::to_string(i)));
    opt("-o");
    opt("file," + path_in(c, "out." + std::to_string(i)));
    opt("-d");
    opt("bench" + std::to_string(i));
    // The stream comes from a file, which the job must not read back: its
    // input is given.
    opt("-i");
    opt("file,/dev/null");
    if (ranged) {
        opt("-z");
        opt(std::to_string(c.low));
        opt("-Z");
        opt(std::to_string(c.high));
    }
    if (c.as_root)
        opt("-r");
    s += "\n";
    return s;
}

// Returns the Pss figure in KiB, or -1 if the text has no such line, as when the process is gone.
long pss_kib(pid_t pid)
{
    std::string s = read_small_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    // The leading newline and the colon pin the match to the whole field name, so that SwapPss: or
    // Pss_Anon: cannot match. The pattern is 5 characters long, hence the offset below, and atol
    // stops at the unit after the number.
    size_t at = s.find("\nPss:");
    if (at == std::string::npos)
        return -1;
    return atol(s.c_str() + at + 5);
}

// Prepares all inputs, starts n monitors, collects their notifications through poll, samples
// memory while the jobs sleep, and then waits for the exits and checks the reports. Index i means
// the same monitor in inputs, outs, notes, notified_at and pids.
result run_many(const config &c, bool ranged)
{
    result r;
    int n = c.monitors;
    // The command streams are written first, so that starting is only
    // fork and exec.
    std::vector<int> inputs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        std::string stream_path = path_in(c, "cmd." + std::to_string(i));
        int fd = open_or_die(stream_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string stream = command_stream(c, i, ranged);
        if (!write_all(fd, stream.data(), stream.size()))
            die("cannot write %s", stream_path.c_str());
        close(fd);
        // A second open gives a descriptor positioned at the start of the file, ready to become
        // the monitor's standard input.
        inputs[static_cast<size_t>(i)] = open_or_die(stream_path, O_RDONLY);
        // main runs this function twice in one scratch directory. A leftover exit file would
        // otherwise pass for the report of a monitor that wrote none.
        unlink(path_in(c, "exit." + std::to_string(i)).c_str());
        unlink(path_in(c, "out." + std::to_string(i)).c_str());
    }
    int devnull = open_or_die("/dev/null", O_RDWR);
    std::vector<pid_t> pids;
    std::vector<int> outs;
    std::vector<std::string> notes(static_cast<size_t>(n));
    std::vector<int64_t> notified_at(static_cast<size_t>(n), 0);
    // Taken after all files are written and opened, so that the preparation is not measured.
    int64_t t0 = now_ns();
    for (int i = 0; i < n; i++) {
        int out[2];
        make_pipe(out);
        pids.push_back(spawn({c.runwarden}, inputs[static_cast<size_t>(i)], out[1], devnull));
        // While this process holds a write end, the pipe cannot reach end of file, and a monitor
        // that dies silently would go unnoticed until the deadline.
        close(out[1]);
        close(inputs[static_cast<size_t>(i)]);
        outs.push_back(out[0]);
    }
    close(devnull);
    r.started = true;

    // A notification is complete with its second line (port, address).
    int open_outs = n;
    // Bounds the wait at 60 seconds if some monitor stays silent. The clock is looked at between
    // polls, which last a second at most.
    int64_t deadline = now_ns() + 60LL * 1000000000LL;
    std::vector<pollfd> fds(static_cast<size_t>(n));
    while (open_outs > 0 && now_ns() < deadline) {
        size_t m = 0;
        // Maps the packed poll slots back to monitors: with just monitors 0 and 2 still open,
        // slots 0 and 1 hold index values 0 and 2.
        std::vector<int> index;
        for (int i = 0; i < n; i++) {
            if (outs[static_cast<size_t>(i)] == -1)
                continue;
            fds[m].fd = outs[static_cast<size_t>(i)];
            fds[m].events = POLLIN;
            // An interrupted poll leaves the entries as they were, so the zero makes the loop
            // below skip them all.
            fds[m].revents = 0;
            index.push_back(i);
            m++;
        }
        if (poll(fds.data(), m, 1000) < 0 && errno != EINTR)
            die("poll: %s", strerror(errno));
        for (size_t k = 0; k < m; k++) {
            if (fds[k].revents == 0)
                continue;
            size_t i = static_cast<size_t>(index[k]);
            char buf[512];
            // Any event leads to a read, a hangup included, because buffered text may still
            // precede the end of file.
            ssize_t got = read(outs[i], buf, sizeof buf);
            if (got > 0)
                notes[i].append(buf, static_cast<size_t>(got));
            // Counted over all the text so far, since a notification can arrive in pieces, such as
            // "4200" and then the rest of both lines.
            size_t lines = static_cast<size_t>(std::count(notes[i].begin(), notes[i].end(), '\n'));
            if (notified_at[i] == 0 && lines >= 2)
                notified_at[i] = now_ns();
            // A pipe is retired once its notification is complete, or at end of file or a read
            // error. In the latter cases notified_at stays 0 and the monitor does not count as
            // notified.
            if (got <= 0 || lines >= 2) {
                close(outs[i]);
                outs[i] = -1;
                open_outs--;
            }
        }
    }
    int64_t last = 0;
    std::vector<std::string> ports;
    for (int i = 0; i < n; i++) {
        if (notified_at[static_cast<size_t>(i)] == 0)
            continue;
        r.notified++;
        last = std::max(last, notified_at[static_cast<size_t>(i)]);
        ports.push_back(notes[static_cast<size_t>(i)].substr(0, notes[static_cast<size_t>(i)].find('\n')));
    }
    // unique drops just neighbouring duplicates, so the sort must come first: 42001, 42002, 42001
    // then counts as two ports.
    std::sort(ports.begin(), ports.end());
    r.distinct_ports = static_cast<int>(std::unique(ports.begin(), ports.end()) - ports.begin());
    // With some monitors silent, the time of the last arrival would look better than it was, so
    // the figure stays -1.
    if (r.notified == n)
        r.all_notified_s = static_cast<double>(last - t0) / 1e9;

    // Memory while every job sleeps (the monitors are all notified by now).
    double sum = 0;
    int counted = 0;
    // Monitors without a readable figure are left out of the mean instead of counting as zero. PSS
    // divides shared pages among the processes that map them, so the result depends on how many
    // run together.
    for (pid_t pid : pids) {
        long kib = pss_kib(pid);
        if (kib < 0)
            continue;
        sum += static_cast<double>(kib);
        r.pss_kib_max = std::max(r.pss_kib_max, static_cast<double>(kib));
        counted++;
    }
    if (counted > 0)
        r.pss_kib_each = sum / counted;

    // The exit files are read after this wait, when the monitors have ended.
    std::vector<exited> ex = wait_all(pids);
    for (int i = 0; i < n; i++) {
        std::map<std::string, std::string> props = read_properties(path_in(c, "exit." + std::to_string(i)));
        // Looking up an absent key yields an empty string, so a missing or incomplete exit file
        // fails the comparison.
        bool right = exited_ok(ex[static_cast<size_t>(i)]) && props["JOB_RUN"] == "true" &&
                     props["JOB_STATUS"] == "ok" && props["JOB_EXIT_CODE"] == "0";
        if (right)
            r.reports_right++;
        else if (n - r.reports_right < 5)
            fprintf(stderr, "bench: monitor %d: %s; exit file: %s\n", i,
                    describe_status(ex[static_cast<size_t>(i)].status).c_str(),
                    read_small_file(path_in(c, "exit." + std::to_string(i))).substr(0, 200).c_str());
        // The directory must be empty again before main can remove it with rmdir.
        for (const char *f : {"cmd.", "exit.", "out."})
            unlink(path_in(c, f + std::to_string(i)).c_str());
    }
    return r;
}

void usage()
{
    fprintf(stderr, "usage: rw-bench-many [--build DIR] [--monitors N] [--sleep S] [--scratch DIR] [--range LOW HIGH]\n"
                    "  --monitors N     monitors started at once (default 1000)\n"
                    "  --sleep S        what each job sleeps, in seconds (default 4; must outlast the start of all)\n"
                    "  --range LOW HIGH the port range of the ranged run (default 42000 52000)\n");
    exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    config c;
    c.build = self_dir() + "/..";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--build")
            c.build = value();
        else if (a == "--monitors")
            c.monitors = atoi(value().c_str());
        else if (a == "--sleep")
            c.sleep_s = value();
        else if (a == "--scratch")
            c.scratch = value();
        else if (a == "--range") {
            c.low = atoi(value().c_str());
            c.high = atoi(value().c_str());
        } else
            usage();
    }
    if (c.monitors < 1)
        usage();
    c.build = absolute(c.build);
    c.runwarden = c.build + "/runwarden";
    c.launcher = c.build + "/runwarden-launcher";
    c.as_root = geteuid() == 0;
    if (!is_executable(c.runwarden) || !is_executable(c.launcher)) {
        fprintf(stderr, "bench: %s or its launcher is missing\n", c.runwarden.c_str());
        return 2;
    }
    // Every monitor's notification pipe stays open in this process.
    rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < static_cast<rlim_t>(c.monitors) * 2 + 64) {
        nofile.rlim_cur = std::min(nofile.rlim_max, static_cast<rlim_t>(c.monitors) * 2 + 64);
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    bool own_scratch = false;
    c.scratch = scratch_directory(c.scratch, "rw-bench-many", &own_scratch);

    printf("many jobs on one host: %d monitors started at once, each running /bin/sleep %s with one output file\n",
           c.monitors, c.sleep_s.c_str());
    fflush(stdout);
    int failures = 0;
    std::vector<std::string> verdicts;
    for (bool ranged : {true, false}) {
        result r = run_many(c, ranged);
        std::string label =
            ranged ? "in range " + std::to_string(c.low) + "-" + std::to_string(c.high) : "any free port";
        printf("  %-22s notified %d/%d, last after %.3f s; distinct ports %d; PSS %.0f KiB each (max %.0f); "
               "reports right %d/%d\n",
               label.c_str(), r.notified, c.monitors, r.all_notified_s, r.distinct_ports, r.pss_kib_each, r.pss_kib_max,
               r.reports_right, c.monitors);
        fflush(stdout);
        if (r.reports_right != c.monitors || r.notified != c.monitors || r.distinct_ports != r.notified)
            failures++;
        if (ranged) {
            char v[256];
            snprintf(v, sizeof v, "every report right: %s", r.reports_right == c.monitors ? "met" : "MISSED");
            verdicts.push_back(v);
            snprintf(v, sizeof v, "PSS per monitor = %.0f KiB (target <= 160 KiB): %s", r.pss_kib_each,
                     r.pss_kib_each > 0 && r.pss_kib_each <= 160 ? "met" : "MISSED");
            verdicts.push_back(v);
            snprintf(v, sizeof v, "every notification within %.3f s (target <= 0.7 s): %s", r.all_notified_s,
                     r.all_notified_s > 0 && r.all_notified_s <= 0.7 ? "met" : "MISSED");
            verdicts.push_back(v);
        }
    }
    printf("\ntargets (the run in one port range)\n");
    for (const std::string &v : verdicts)
        printf("  %s\n", v.c_str());
    if (own_scratch)
        rmdir(c.scratch.c_str());
    return failures > 0 ? 1 : 0;
}
