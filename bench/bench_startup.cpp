// Fixed cost of one run: runwarden running /bin/true through the launcher
// until it has written its exit property file and exited, against
// `/bin/sh -c /bin/true`, measured in the same run and alternating. The
// launcher alone and /bin/true alone are measured beside them for reference.
//
//   rw-bench-startup [--build DIR] [--runs N] [--warmup N] [--scratch DIR]
//
// Peak memory: wait4's ru_maxrss of a runwarden run is the larger of the
// monitor's own and that of the job it reaped (launcher, then /bin/true);
// the exit file's JOB_MEM_USAGE is the job's alone. The monitor's own peak is
// also read directly: runwarden runs `/bin/sleep 0.3` a few times while its
// /proc/PID/status VmHWM is polled.
#include <functional>

#include "bench_util.h"

using namespace bench;

namespace {

struct config {
    std::string build;
    std::string runwarden;
    std::string launcher;
    std::string scratch;
    int runs = 300;
    int warmup = 20;
    bool as_root = false;
};

struct sample {
    double wall_ms = 0;
    long maxrss_kib = 0;
    long job_mem = -1;  // JOB_MEM_USAGE (runwarden only)
    bool ok = false;
};

std::string exit_file(const config &c)
{
    return c.scratch + "/exit.props";
}

std::string command_stream(const config &c, const std::vector<std::string> &job)
{
    std::string s = "runwarden\n";
    auto opt = [&s](const std::string &v) { s += v + "\n"; };
    opt("-f");
    opt(job[0]);
    for (size_t i = 1; i < job.size(); i++) {
        opt("-A");
        opt(job[i]);
    }
    opt("-l");
    opt(c.launcher);
    opt("-m");
    opt(exit_file(c));
    opt("-d");
    opt("bench");
    if (c.as_root)
        opt("-r");
    s += "\n";
    return s;
}

// One runwarden run. With `hwm` set, the monitor's VmHWM is polled into it.
sample run_monitor(const config &c, const std::string &stream, long *hwm = nullptr)
{
    sample r;
    unlink(exit_file(c).c_str());
    int in[2];
    make_pipe(in);
    if (!write_all(in[1], stream.data(), stream.size()))
        die("cannot write the command stream");
    close(in[1]);
    int devnull = open_or_die("/dev/null", O_RDWR);
    int64_t t0 = now_ns();
    pid_t pid = spawn({c.runwarden}, in[0], devnull, devnull);
    close(in[0]);
    close(devnull);
    std::vector<exited> ex = wait_all({pid}, hwm != nullptr ? pid : -1, hwm, 1000);
    int64_t t1 = now_ns();
    r.wall_ms = static_cast<double>(t1 - t0) / 1e6;
    r.maxrss_kib = ex[0].usage.ru_maxrss;
    std::map<std::string, std::string> props = read_properties(exit_file(c));
    r.ok = exited_ok(ex[0]) && props["JOB_RUN"] == "true" && props["JOB_STATUS"] == "ok" &&
           props["JOB_EXIT_CODE"] == "0";
    if (!r.ok) {
        fprintf(stderr, "bench: runwarden run failed (%s); exit file: %s\n", describe_status(ex[0].status).c_str(),
                read_small_file(exit_file(c)).substr(0, 300).c_str());
    }
    if (props.count("JOB_MEM_USAGE") != 0)
        r.job_mem = atol(props["JOB_MEM_USAGE"].c_str());
    return r;
}

sample run_plain(const std::vector<std::string> &args)
{
    sample r;
    int devnull = open_or_die("/dev/null", O_RDWR);
    int64_t t0 = now_ns();
    pid_t pid = spawn(args, devnull, devnull, devnull);
    close(devnull);
    std::vector<exited> ex = wait_all({pid});
    int64_t t1 = now_ns();
    r.wall_ms = static_cast<double>(t1 - t0) / 1e6;
    r.maxrss_kib = ex[0].usage.ru_maxrss;
    r.ok = exited_ok(ex[0]);
    if (!r.ok)
        fprintf(stderr, "bench: %s failed (%s)\n", args[0].c_str(), describe_status(ex[0].status).c_str());
    return r;
}

void usage()
{
    fprintf(stderr,
            "usage: rw-bench-startup [--build DIR] [--runs N] [--warmup N] [--scratch DIR]\n"
            "  --build DIR    build directory holding runwarden and runwarden-launcher (default: ..)\n"
            "  --runs N       measured runs of every contender (default 300)\n"
            "  --warmup N     unmeasured runs of every contender first (default 20)\n"
            "  --scratch DIR  directory for the exit property file (default: a new one under TMPDIR or /tmp)\n");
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
        else if (a == "--runs")
            c.runs = atoi(value().c_str());
        else if (a == "--warmup")
            c.warmup = atoi(value().c_str());
        else if (a == "--scratch")
            c.scratch = value();
        else
            usage();
    }
    if (c.runs < 1 || c.warmup < 0)
        usage();
    c.runwarden = c.build + "/runwarden";
    c.launcher = c.build + "/runwarden-launcher";
    c.as_root = geteuid() == 0;
    bool have_rw = is_executable(c.runwarden);
    bool have_launcher = is_executable(c.launcher);
    if (!have_rw || !have_launcher)
        fprintf(stderr, "bench: %s or its launcher is missing; measuring the others only\n", c.runwarden.c_str());
    bool own_scratch = c.scratch.empty();
    if (own_scratch) {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rw-bench-startup.XXXXXX";
        std::vector<char> t(templ.begin(), templ.end());
        t.push_back('\0');
        if (mkdtemp(t.data()) == nullptr)
            die("mkdtemp: %s", strerror(errno));
        c.scratch = t.data();
    } else {
        mkdir(c.scratch.c_str(), 0755);
    }

    struct contender {
        std::string name;
        std::function<sample()> run;
        std::vector<sample> samples;
    };
    std::string stream = command_stream(c, {"/bin/true"});
    std::vector<contender> cts;
    if (have_rw && have_launcher)
        cts.push_back({"runwarden (launcher, /bin/true)", [&]() { return run_monitor(c, stream); }, {}});
    cts.push_back({"/bin/sh -c /bin/true", []() { return run_plain({"/bin/sh", "-c", "/bin/true"}); }, {}});
    if (have_launcher)
        cts.push_back({"runwarden-launcher /bin/true", [&]() { return run_plain({c.launcher, "/bin/true"}); }, {}});
    cts.push_back({"/bin/true", []() { return run_plain({"/bin/true"}); }, {}});

    printf("fixed cost of a run: %d runs of every contender after %d warm-up runs, alternating\n", c.runs, c.warmup);
    fflush(stdout);
    for (int i = 0; i < c.warmup; i++)
        for (contender &ct : cts)
            ct.run();
    int failures = 0;
    for (int i = 0; i < c.runs; i++) {
        for (size_t k = 0; k < cts.size(); k++) {
            contender &ct = cts[(k + static_cast<size_t>(i)) % cts.size()];
            sample s = ct.run();
            if (!s.ok)
                failures++;
            else
                ct.samples.push_back(s);
        }
    }

    double sh_med = 0, sh_min = 0, rw_med = 0, rw_min = 0;
    printf("\n  %-34s %10s %10s %10s %10s %14s\n", "contender", "wall med", "wall min", "wall p90", "rw/this",
           "ru_maxrss max");
    for (int pass = 0; pass < 2; pass++) {
        for (contender &ct : cts) {
            std::vector<double> w;
            long rss = 0;
            for (const sample &s : ct.samples) {
                w.push_back(s.wall_ms);
                rss = std::max(rss, s.maxrss_kib);
            }
            std::sort(w.begin(), w.end());
            double med = median(w), mn = minimum(w);
            double p90 = w.empty() ? 0 : w[std::min(w.size() - 1, w.size() * 9 / 10)];
            if (pass == 0) {
                if (ct.name.rfind("runwarden (", 0) == 0) {
                    rw_med = med;
                    rw_min = mn;
                } else if (ct.name.rfind("/bin/sh", 0) == 0) {
                    sh_med = med;
                    sh_min = mn;
                }
                continue;
            }
            char ratio[32] = "-";
            if (rw_med > 0 && med > 0 && ct.name.rfind("runwarden (", 0) != 0)
                snprintf(ratio, sizeof ratio, "%.2f", rw_med / med);
            printf("  %-34s %7.3f ms %7.3f ms %7.3f ms %10s %10ld KiB\n", ct.name.c_str(), med, mn, p90, ratio, rss);
        }
    }

    if (have_rw && have_launcher) {
        // The monitor's own peak: a job that lasts long enough to sample it.
        std::string sleeper = command_stream(c, {"/bin/sleep", "0.3"});
        long hwm = -1;
        long job_mem = -1, maxrss = -1;
        for (int i = 0; i < 5; i++) {
            long h = -1;
            sample s = run_monitor(c, sleeper, &h);
            hwm = std::max(hwm, h);
            if (!s.ok)
                failures++;
        }
        for (const contender &ct : cts)
            if (ct.name.rfind("runwarden (", 0) == 0)
                for (const sample &s : ct.samples) {
                    job_mem = std::max(job_mem, s.job_mem);
                    maxrss = std::max(maxrss, s.maxrss_kib);
                }
        printf("\n  runwarden peak memory: ru_maxrss %ld KiB (monitor and job together), job's JOB_MEM_USAGE %ld KiB,\n"
               "  monitor's own VmHWM %ld KiB (polled while it runs /bin/sleep 0.3)\n",
               maxrss, job_mem, hwm);
        printf("\ntargets\n");
        double r = sh_med > 0 ? rw_med / sh_med : 0;
        printf("  wall runwarden/sh = %.2f median, %.2f min (target <= 1.6): %s\n", r,
               sh_min > 0 ? rw_min / sh_min : 0, r <= 1.6 ? "met" : "MISSED");
        // ru_maxrss above the job's own can only be the monitor's.
        long peak = maxrss > job_mem ? std::max(hwm, maxrss) : hwm;
        printf("  peak RSS = %.2f MiB (target <= 4 MiB): %s\n", static_cast<double>(peak) / 1024.0,
               peak <= 4096 ? "met" : "MISSED");
    }
    if (failures > 0)
        printf("%d run(s) FAILED (see standard error)\n", failures);
    unlink(exit_file(c).c_str());
    if (own_scratch)
        rmdir(c.scratch.c_str());
    return failures > 0 ? 1 : 0;
}
