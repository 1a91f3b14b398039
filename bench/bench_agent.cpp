// rw-bench-agent: what runwarden-agent costs a shell user, side by side with
// what the user would run without it, alternating in one run:
//   - the fixed cost: `runwarden-agent run --quiet -- /bin/true` against
//     `timeout 10 /bin/true` (target <= 2.0x), with the run directory where
//     the agent puts it and, when that is not on tmpfs, on tmpfs;
//   - a workflow: 30 trivial targets under `make -j8` with the agent as each
//     recipe's wrapper against make alone (target <= 1.3x; timeout(1) as
//     the wrapper for reference);
//   - volume: MIB of data through the agent into and out of a job, against
//     the same pipeline without it (target <= 1.1x), and with --output
//     beside the live copy against tee (target <= 1.0x).
// Every contender runs under /bin/sh -c, so the shell's own cost is on both
// sides; the fixed cost is also measured with each program started directly
// (no shell), and beside a chain of four timeout(1)s, the floor of four
// programs started one by the other. A ratio is the median of the paired
// ratios of one round.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"

using namespace bench;

namespace {

constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;

struct config {
    std::string build, scratch;
    std::string before;  // another build's agent, measured beside this one
    int runs = 200, warmup = 10, make_runs = 20, reps = 5, mib = 200;
    std::string only;
};

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: rw-bench-agent [--build DIR] [--runs N] [--warmup N] [--make-runs N] [--mib N] [--reps N]\n"
                    "                      [--scratch DIR] [--only startup|make|volume] [--before DIR]\n");
    exit(2);
}

std::string quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One run of `script` under /bin/sh -c (or of `argv` itself when it is
// given) with its output to /dev/null: the wall time in ms, or -1 when it
// failed.
double run_shell(const std::string &script, const std::vector<std::string> &argv = {})
{
    int devnull = open_or_die("/dev/null", O_RDWR);
    int64_t t0 = now_ns();
    pid_t pid =
        spawn(argv.empty() ? std::vector<std::string>{"/bin/sh", "-c", script} : argv, devnull, devnull, devnull);
    close(devnull);
    std::vector<exited> ex = wait_all({pid});
    int64_t t1 = now_ns();
    if (!exited_ok(ex[0])) {
        fprintf(stderr, "bench: failed (%s): %s\n", describe_status(ex[0].status).c_str(), script.c_str());
        return -1;
    }
    return static_cast<double>(t1 - t0) / 1e6;
}

struct contender {
    std::string name, script;
    std::function<void()> before;  // untimed preparation of each run
    std::vector<double> ms;
    std::vector<std::string> argv{};  // started directly, not by the shell, when given
};

// Runs the contenders round by round, the order rotating, and prints each
// one's median and its paired ratio to the first; checks `targets` (name,
// most allowed ratio of the first to it). Returns the number of failures.
int compare(const char *title, std::vector<contender> &cts, int rounds, int warmup,
            const std::vector<std::pair<std::string, double>> &targets, std::vector<std::string> *verdicts)
{
    printf("\n%s: %d rounds after %d warm-up, alternating\n", title, rounds, warmup);
    fflush(stdout);
    int failures = 0;
    for (int i = 0; i < warmup + rounds; i++)
        for (size_t k = 0; k < cts.size(); k++) {
            contender &ct = cts[(k + static_cast<size_t>(i)) % cts.size()];
            if (ct.before)
                ct.before();
            double ms = run_shell(ct.script, ct.argv);
            if (ms < 0)
                failures++;
            if (i >= warmup)
                ct.ms.push_back(ms);
        }
    const contender &first = cts[0];
    printf("  %-58s %10s %10s %10s\n", "contender", "wall med", "wall min", "first/this");
    for (const contender &ct : cts) {
        std::vector<double> ok, ratios;
        for (size_t i = 0; i < ct.ms.size(); i++) {
            if (ct.ms[i] > 0)
                ok.push_back(ct.ms[i]);
            if (i < first.ms.size() && ct.ms[i] > 0 && first.ms[i] > 0)
                ratios.push_back(first.ms[i] / ct.ms[i]);
        }
        double ratio = &ct == &first || ratios.empty() ? -1 : median(ratios);
        char shown[32] = "-";
        if (ratio > 0)
            snprintf(shown, sizeof shown, "%.2f", ratio);
        printf("  %-58s %7.3f ms %7.3f ms %10s\n", ct.name.c_str(), median(ok), minimum(ok), shown);
        for (const auto &t : targets)
            if (t.first == ct.name && ratio > 0) {
                char v[320];
                snprintf(v, sizeof v, "%s / %s = %.2f (target <= %.2f): %s", first.name.c_str(), ct.name.c_str(), ratio,
                         t.second, ratio <= t.second ? "met" : "MISSED");
                verdicts->push_back(v);
            }
    }
    return failures;
}

bool on_tmpfs(const std::string &path)
{
    struct statfs fs {};
    return statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == TMPFS_MAGIC_NUMBER;
}

// The directory the agent makes its run directories in by default.
std::string default_run_base()
{
    if (geteuid() == 0)
        return "/run/runwarden-agent";
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

int main(int argc, char **argv)
{
    config c;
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
        else if (a == "--make-runs")
            c.make_runs = atoi(value().c_str());
        else if (a == "--mib")
            c.mib = atoi(value().c_str());
        else if (a == "--reps")
            c.reps = atoi(value().c_str());
        else if (a == "--scratch")
            c.scratch = value();
        else if (a == "--only")
            c.only = value();
        else if (a == "--before")
            c.before = absolute(value());
        else
            usage();
    }
    if (c.runs < 1 || c.warmup < 0 || c.make_runs < 1 || c.reps < 1 || c.mib < 1)
        usage();
    c.build = absolute(c.build.empty() ? self_dir() + "/.." : c.build);
    std::string agent_bin = c.build + "/runwarden-agent";
    if (!is_executable(agent_bin) || !is_executable(c.build + "/runwarden")) {
        fprintf(stderr, "bench: %s or runwarden is missing; build first\n", agent_bin.c_str());
        return 2;
    }
    bool own_scratch = false;
    c.scratch = scratch_directory(c.scratch, "rw-bench-agent", &own_scratch);
    std::string agent = quote(agent_bin) + " run --quiet" + (geteuid() == 0 ? " --allow-root" : "");
    std::string before_agent = c.before.empty() ? std::string()
                                                : quote(c.before + "/runwarden-agent") + " run --quiet" +
                                                      (geteuid() == 0 ? " --allow-root" : "");
    std::vector<std::string> verdicts;
    int failures = 0;
    printf("runwarden-agent against the shell's tools; run directories in %s (%s)\n", default_run_base().c_str(),
           on_tmpfs(default_run_base()) ? "tmpfs" : "not tmpfs: the monitor's sync of its report reaches the disk");

    // A private directory on tmpfs for the agent's run directories, where
    // the default is on a disk.
    std::string memory_base;
    if (!on_tmpfs(default_run_base()) && on_tmpfs("/dev/shm")) {
        char templ[] = "/dev/shm/rw-bench-agent.XXXXXX";
        if (mkdtemp(templ) != nullptr)
            memory_base = templ;
    }

    if (c.only.empty() || c.only == "startup") {
        std::vector<contender> cts{{"runwarden-agent run --quiet -- /bin/true", agent + " -- /bin/true", {}, {}},
                                   {"timeout 10 /bin/true", "timeout 10 /bin/true", {}, {}}};
        if (!memory_base.empty())
            cts.insert(cts.begin() + 1, {"agent, run directory and history on tmpfs",
                                         "TMPDIR=" + quote(memory_base) + " RUNWARDEN_HISTORY=" +
                                             quote(memory_base + "/history") + " " + agent + " -- /bin/true",
                                         {},
                                         {}});
        cts.push_back({"/bin/true", "/bin/true", {}, {}});
        if (!before_agent.empty())
            cts.push_back({"--before build's agent", before_agent + " -- /bin/true", {}, {}});
        failures += compare("fixed cost", cts, c.runs, c.warmup, {{"timeout 10 /bin/true", 2.0}}, &verdicts);
        if (!memory_base.empty()) {
            std::vector<double> ratios;
            for (size_t i = 0; i < cts[1].ms.size() && i < cts[2].ms.size(); i++)
                if (cts[1].ms[i] > 0 && cts[2].ms[i] > 0)
                    ratios.push_back(cts[1].ms[i] / cts[2].ms[i]);
            char v[200];
            snprintf(v, sizeof v,
                     "with the run directory and history on tmpfs: agent / timeout = %.2f (target <= 2.00): %s",
                     median(ratios), median(ratios) <= 2.0 ? "met" : "MISSED");
            verdicts.push_back(v);
        }
        // The same, every program started directly, and the floor of four
        // programs each starting the next (the agent, its monitor, the
        // launcher and the job are four).
        std::vector<std::string> agent_argv{agent_bin, "run", "--quiet"};
        if (geteuid() == 0)
            agent_argv.push_back("--allow-root");
        agent_argv.insert(agent_argv.end(), {"--", "/bin/true"});
        std::vector<contender> direct{{"runwarden-agent run --quiet -- /bin/true", "", {}, {}, agent_argv},
                                      {"timeout 10 /bin/true", "", {}, {}, {"/usr/bin/timeout", "10", "/bin/true"}},
                                      {"timeout 10 timeout 10 timeout 10 /bin/true (four programs)",
                                       "",
                                       {},
                                       {},
                                       {"/usr/bin/timeout", "10", "timeout", "10", "timeout", "10", "/bin/true"}},
                                      {"/bin/true", "", {}, {}, {"/bin/true"}}};
        failures += compare("fixed cost, every program started directly (no shell)", direct, c.runs, c.warmup,
                            {{"timeout 10 /bin/true", 2.0}}, &verdicts);
    }

    if (c.only.empty() || c.only == "make") {
        std::string mk = c.scratch + "/make";
        mkdir(mk.c_str(), 0700);
        FILE *f = fopen((mk + "/Makefile").c_str(), "w");
        if (f == nullptr) {
            perror("bench: Makefile");
            return 1;
        }
        fputs("T := $(addprefix t,$(shell seq 1 30))\nW ?=\nall: $(T)\n$(T):\n\t@$(W) touch $@\n", f);
        fclose(f);
        std::string clean = "rm -f " + quote(mk) + "/t[0-9]*";
        auto make = [&](const std::string &wrapper) {
            return "make -s -j8 -C " + quote(mk) + (wrapper.empty() ? "" : " W=" + quote(wrapper));
        };
        auto before = [&]() { (void)!system(clean.c_str()); };
        std::vector<contender> cts{{"make -j8, 30 targets, agent as the wrapper", make(agent + " --"), before, {}},
                                   {"make -j8, 30 targets", make(""), before, {}},
                                   {"make -j8, 30 targets, timeout 10 as the wrapper", make("timeout 10"), before, {}},
                                   {"... four programs as the wrapper (timeout 10 three times)",
                                    make("timeout 10 timeout 10 timeout 10"),
                                    before,
                                    {}}};
        if (!memory_base.empty())
            cts.insert(cts.begin() + 1, {"... agent as the wrapper, run directories and history on tmpfs",
                                         "TMPDIR=" + quote(memory_base) + " RUNWARDEN_HISTORY=" +
                                             quote(memory_base + "/history") + " " + make(agent + " --"),
                                         before,
                                         {}});
        if (!before_agent.empty())
            cts.push_back({"... the --before build's agent as the wrapper", make(before_agent + " --"), before, {}});
        failures += compare("a workflow", cts, c.make_runs, 2, {{"make -j8, 30 targets", 1.3}}, &verdicts);
        (void)!system(("rm -rf " + quote(mk)).c_str());
    }

    if (c.only.empty() || c.only == "volume") {
        std::string data = c.scratch + "/data", copy = c.scratch + "/copy";
        {
            int fd = open_or_die(data, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::string block(1 << 20, '\0');
            uint64_t x = 0x9e3779b97f4a7c15ULL;
            for (int m = 0; m < c.mib; m++) {
                for (size_t i = 0; i + 8 <= block.size(); i += 8) {
                    x ^= x << 13;
                    x ^= x >> 7;
                    x ^= x << 17;
                    memcpy(&block[i], &x, 8);
                }
                write_all(fd, block.data(), block.size());
            }
            close(fd);
        }
        std::string d = quote(data), o = quote(copy);
        auto fresh = [copy]() { unlink(copy.c_str()); };
        std::string title = std::to_string(c.mib) + " MiB";
        std::vector<contender> out{
            {"agent run -- cat DATA | sha256sum", agent + " -- cat " + d + " | sha256sum", {}, {}},
            {"cat DATA | sha256sum", "cat " + d + " | sha256sum", {}, {}}};
        failures +=
            compare((title + " out of a job").c_str(), out, c.reps, 1, {{"cat DATA | sha256sum", 1.1}}, &verdicts);
        std::vector<contender> in{
            {"cat DATA | agent run -- sha256sum", "cat " + d + " | " + agent + " -- sha256sum", {}, {}},
            {"cat DATA | sha256sum", "cat " + d + " | sha256sum", {}, {}}};
        failures += compare((title + " into a job").c_str(), in, c.reps, 1, {{"cat DATA | sha256sum", 1.1}}, &verdicts);
        std::vector<contender> file{
            {"agent run --output COPY -- cat DATA | sha256sum",
             agent + " --output " + o + " -- cat " + d + " | sha256sum",
             fresh,
             {}},
            {"cat DATA | tee COPY | sha256sum", "cat " + d + " | tee " + o + " | sha256sum", fresh, {}}};
        failures += compare((title + " out of a job, with a file beside").c_str(), file, c.reps, 1,
                            {{"cat DATA | tee COPY | sha256sum", 1.0}}, &verdicts);
        unlink(data.c_str());
        unlink(copy.c_str());
    }

    printf("\ntargets\n");
    for (const std::string &v : verdicts)
        printf("  %s\n", v.c_str());
    if (failures > 0)
        printf("%d run(s) FAILED (see standard error)\n", failures);
    if (!memory_base.empty())
        (void)!system(("rm -rf " + quote(memory_base)).c_str());
    if (own_scratch)
        rmdir(c.scratch.c_str());
    return failures > 0 ? 1 : 0;
}
