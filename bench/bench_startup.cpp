// Fixed cost of one run: runwarden running /bin/true through the launcher
// until it has written its exit property file and exited, against
// `/bin/sh -c /bin/true`, measured in the same run and alternating. The
// launcher alone and /bin/true alone are measured beside them for reference.
//
//   rw-bench-startup [--build DIR] [--runs N] [--warmup N] [--scratch DIR]
//   rw-bench-startup --parts [--build DIR] [--runs N]
//
// --parts times, each in a fresh process (the C library caches what it has
// loaded), the library steps that a run of the monitor goes through, to show
// where the fixed cost goes.
//
// Peak memory: wait4's ru_maxrss of a runwarden run is the larger of the
// monitor's own and that of the job it reaped (launcher, then /bin/true);
// the exit file's JOB_MEM_USAGE is the job's alone. The monitor's own peak is
// also read directly: runwarden runs `/bin/sleep 0.3` a few times while its
// /proc/PID/status VmHWM is polled.
#include <arpa/inet.h>
#include <clocale>
#include <functional>
#include <iconv.h>
#include <langinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>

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
    std::vector<exited> ex = wait_all({pid}, hwm != nullptr ? pid : -1, hwm, 1000, base_name(c.runwarden));
    int64_t t1 = now_ns();
    r.wall_ms = static_cast<double>(t1 - t0) / 1e6;
    r.maxrss_kib = ex[0].usage.ru_maxrss;
    std::map<std::string, std::string> props = read_properties(exit_file(c));
    r.ok =
        exited_ok(ex[0]) && props["JOB_RUN"] == "true" && props["JOB_STATUS"] == "ok" && props["JOB_EXIT_CODE"] == "0";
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

// ------------------------------------------------------------------ --parts

struct part {
    const char *name;
    std::function<void()> step;
};

void trace_line(FILE *f, const char *msg)
{
    char date[64];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(date, sizeof date, "%b %d, %Y %I:%M:%S %p", &local) == 0)
        date[0] = '\0';
    fprintf(f, "%s %s:%d, %s: %s\n", date, "src/x.cpp", 1, "", msg);
    fflush(f);
}

void resolve_and_bind(int ni_flags)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo("localhost", "0", &hints, &res) != 0)
        return;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        char host[1025], service[32];
        getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, service, sizeof service, ni_flags);
    }
    freeaddrinfo(res);
}

// Median microseconds of one step, each repetition in a fresh child.
double time_part(const part &p, int reps)
{
    std::vector<double> us;
    for (int i = 0; i < reps; i++) {
        int fds[2];
        make_pipe(fds);
        pid_t pid = fork();
        if (pid == -1)
            die("fork: %s", strerror(errno));
        if (pid == 0) {
            int64_t t0 = now_ns();
            p.step();
            int64_t t = now_ns() - t0;
            write_all(fds[1], &t, sizeof t);
            _exit(0);
        }
        close(fds[1]);
        int64_t t = 0;
        if (read(fds[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t))
            t = -1;
        close(fds[0]);
        wait_all({pid});
        if (t >= 0)
            us.push_back(static_cast<double>(t) / 1e3);
    }
    return median(us);
}

int run_parts(const config &c)
{
    int reps = std::min(c.runs, 100);
    FILE *null_stream = fopen("/dev/null", "we");
    std::vector<part> parts = {
        {"setlocale(LC_ALL, \"\") + iconv_open",
         []() {
             setlocale(LC_ALL, "");
             iconv_t cd = iconv_open(nl_langinfo(CODESET), "UTF-8");
             if (cd != reinterpret_cast<iconv_t>(-1))
                 iconv_close(cd);
         }},
        {"getaddrinfo(localhost) + getnameinfo(NI_NUMERICHOST)", []() { resolve_and_bind(NI_NUMERICHOST); }},
        {"getaddrinfo(localhost) + getnameinfo(NI_NUMERICHOST|NI_NUMERICSERV)",
         []() { resolve_and_bind(NI_NUMERICHOST | NI_NUMERICSERV); }},
        {"getpwuid(getuid())", []() { getpwuid(getuid()); }},
        {"socket + bind 127.0.0.1:0 + listen",
         []() {
             int s = socket(AF_INET, SOCK_STREAM, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                 listen(s, 10);
             close(s);
         }},
        {"first trace line (localtime_r, strftime, fprintf, fflush)",
         [null_stream]() { trace_line(null_stream, "x"); }},
        {"30 trace lines",
         [null_stream]() {
             for (int i = 0; i < 30; i++)
                 trace_line(null_stream, "a message of some fifty characters, give or take");
         }},
        {"setsid + setpgrp",
         []() {
             setsid();
             setpgrp();
         }},
    };
    printf("library steps of a run, each timed in a fresh process (median of %d, microseconds);\n"
           "the start of the launcher and the job is the launcher's row of the main table\n",
           reps);
    for (const part &p : parts)
        printf("  %-68s %8.1f us\n", p.name, time_part(p, reps));
    return 0;
}

void usage()
{
    fprintf(stderr, "usage: rw-bench-startup [--build DIR] [--runs N] [--warmup N] [--scratch DIR]\n"
                    "       rw-bench-startup --parts [--build DIR] [--runs N]\n"
                    "  --build DIR    build directory holding runwarden and runwarden-launcher (default: ..)\n"
                    "  --runs N       measured runs of every contender (default 300)\n"
                    "  --warmup N     unmeasured runs of every contender first (default 20)\n"
                    "  --scratch DIR  directory for the exit property file (default: a new one under TMPDIR or /tmp)\n"
                    "  --parts        time the library steps of a run one by one instead\n");
    exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    config c;
    c.build = self_dir() + "/..";
    bool parts = false;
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
        else if (a == "--parts")
            parts = true;
        else
            usage();
    }
    if (c.runs < 1 || c.warmup < 0)
        usage();
    // The monitor changes to the job's directory before it starts the
    // launcher, so every path it is given must be absolute.
    c.build = absolute(c.build);
    c.runwarden = c.build + "/runwarden";
    c.launcher = c.build + "/runwarden-launcher";
    if (parts)
        return run_parts(c);
    c.as_root = geteuid() == 0;
    bool have_rw = is_executable(c.runwarden);
    bool have_launcher = is_executable(c.launcher);
    if (!have_rw || !have_launcher)
        fprintf(stderr, "bench: %s or its launcher is missing; measuring the others only\n", c.runwarden.c_str());
    bool own_scratch = false;
    c.scratch = scratch_directory(c.scratch, "rw-bench-startup", &own_scratch);

    struct contender {
        std::string name;
        std::function<sample()> run;
        std::vector<sample> samples;
    };
    std::string stream = command_stream(c, {"/bin/true"});
    std::vector<contender> cts;
    if (have_rw && have_launcher)
        cts.push_back({"runwarden (launcher, /bin/true)", [&]() { return run_monitor(c, stream); }, {}});
    // The same run with its report on a memory file system, where the
    // report's sync to the storage costs nothing: the difference between the
    // two rows is that sync.
    config in_memory = c;
    std::string memory_stream;
    struct statfs fs {};
    if (have_rw && have_launcher && statfs(c.scratch.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC &&
        statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
        char templ[] = "/dev/shm/rw-bench-startup.XXXXXX";
        if (mkdtemp(templ) != nullptr) {
            in_memory.scratch = templ;
            memory_stream = command_stream(in_memory, {"/bin/true"});
            cts.push_back({"runwarden, report on tmpfs", [&]() { return run_monitor(in_memory, memory_stream); }, {}});
        }
    }
    // The tools a user would start a job with instead; tini only where it
    // is installed (scripts/bench.sh installs it when it can).
    std::string tini;
    for (const char *path : {"/usr/bin/tini", "/usr/local/bin/tini", "/sbin/tini"})
        if (tini.empty() && is_executable(path))
            tini = path;
    if (!tini.empty()) {
        cts.push_back({"tini -s -- /bin/true", [tini]() { return run_plain({tini, "-s", "--", "/bin/true"}); }, {}});
        // The monitor's chain of programs with none of its work: a parent
        // that forks and waits, the launcher and the job.
        if (have_launcher)
            cts.push_back({"tini -s -- launcher /bin/true",
                           [tini, &c]() {
                               return run_plain({tini, "-s", "--", c.launcher, "/bin/true"});
                           },
                           {}});
    } else
        printf("peer skipped: tini is not installed\n");
    cts.push_back({"/bin/sh -c /bin/true", []() { return run_plain({"/bin/sh", "-c", "/bin/true"}); }, {}});
    if (is_executable("/usr/bin/timeout"))
        cts.push_back({"timeout 5 /bin/true", []() { return run_plain({"/usr/bin/timeout", "5", "/bin/true"}); }, {}});
    else
        printf("peer skipped: timeout is not installed\n");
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
            // Kept even when failed, so that sample i of every contender
            // belongs to round i (paired ratios); failed ones are skipped.
            ct.samples.push_back(s);
        }
    }

    const contender *rw = nullptr;
    for (const contender &ct : cts)
        if (ct.name.rfind("runwarden (", 0) == 0)
            rw = &ct;
    // The median of runwarden's run of a round divided by this contender's
    // run of the same round: the two ran next to each other in time.
    auto paired_ratio = [&](const contender &ct) -> double {
        std::vector<double> r;
        for (size_t i = 0; rw != nullptr && i < ct.samples.size() && i < rw->samples.size(); i++)
            if (ct.samples[i].ok && rw->samples[i].ok && ct.samples[i].wall_ms > 0)
                r.push_back(rw->samples[i].wall_ms / ct.samples[i].wall_ms);
        return r.empty() ? -1 : median(r);
    };
    std::vector<std::string> verdicts;
    printf("\n  %-34s %10s %10s %10s %10s %14s\n", "contender", "wall med", "wall min", "wall p90", "rw/this",
           "ru_maxrss max");
    for (int pass = 0; pass < 2; pass++) {
        for (contender &ct : cts) {
            std::vector<double> w;
            long rss = 0;
            for (const sample &s : ct.samples) {
                if (!s.ok)
                    continue;
                w.push_back(s.wall_ms);
                rss = std::max(rss, s.maxrss_kib);
            }
            std::sort(w.begin(), w.end());
            double med = median(w), mn = minimum(w);
            double p90 = w.empty() ? 0 : w[std::min(w.size() - 1, w.size() * 9 / 10)];
            if (pass == 0)
                continue;
            char ratio[32] = "-";
            double paired = &ct == rw ? -1 : paired_ratio(ct);
            if (paired > 0)
                snprintf(ratio, sizeof ratio, "%.2f", paired);
            for (const auto &t :
                 {std::pair<const char *, double>{"tini -s -- /bin/true", 1.25}, {"/bin/sh -c /bin/true", 1.4}}) {
                if (paired > 0 && ct.name == t.first) {
                    char v[256];
                    snprintf(v, sizeof v, "wall runwarden/%s = %.2f, median of paired ratios (target <= %.2f): %s",
                             ct.name.c_str(), paired, t.second, paired <= t.second ? "met" : "MISSED");
                    verdicts.push_back(v);
                }
            }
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
                    if (!s.ok)
                        continue;
                    job_mem = std::max(job_mem, s.job_mem);
                    maxrss = std::max(maxrss, s.maxrss_kib);
                }
        printf("\n  runwarden peak memory: ru_maxrss %ld KiB (monitor and job together), job's JOB_MEM_USAGE %ld KiB,\n"
               "  monitor's own VmHWM %ld KiB (polled while it runs /bin/sleep 0.3)\n",
               maxrss, job_mem, hwm);
        printf("\ntargets\n");
        for (const std::string &v : verdicts)
            printf("  %s\n", v.c_str());
        // ru_maxrss above the job's own can only be the monitor's.
        long peak = maxrss > job_mem ? std::max(hwm, maxrss) : hwm;
        printf("  peak RSS = %.2f MiB (target <= 4 MiB): %s\n", static_cast<double>(peak) / 1024.0,
               peak <= 4096 ? "met" : "MISSED");
    }
    if (failures > 0)
        printf("%d run(s) FAILED (see standard error)\n", failures);
    unlink(exit_file(c).c_str());
    if (!memory_stream.empty()) {
        unlink(exit_file(in_memory).c_str());
        rmdir(in_memory.scratch.c_str());
    }
    if (own_scratch)
        rmdir(c.scratch.c_str());
    return failures > 0 ? 1 : 0;
}
