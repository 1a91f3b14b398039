// Relay throughput of runwarden against the tools a user would otherwise
// reach for. One job writes a volume of pseudo-random data (1 MiB blocks,
// default 1 GiB) to its standard output; each case relays it to files and a
// loopback TCP sink, once through runwarden and once through the peer
// pipelines (cat, tee, a pipe-to-socket forwarder), alternating, several
// repetitions. Every destination is checked afterwards (size and checksum).
//
//   rw-bench-relay [--build DIR] [--mib N] [--reps N] [--scratch DIR]
//                  [--cases LIST] [--label TEXT]
//
// The program also serves as the job and its helpers (hidden subcommands):
//   rw-bench-relay writer MIB MODE [STATS_FILE]   the job
//   rw-bench-relay fwd HOST PORT                  stdin to a TCP socket
//   rw-bench-relay sink                           loopback TCP sink
#include <arpa/inet.h>
#include <cinttypes>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bench_util.h"

using namespace bench;

namespace {

// The unit of the job's writes, so the number of blocks equals the volume in MiB. It must stay a
// multiple of 8, because the generator fills its buffer in 8-byte steps and would otherwise write
// past the end.
constexpr size_t BLOCK = 1 << 20;
constexpr size_t CHUNK = 8192;  // the forwarder's buffer, the same as tee's
constexpr uint64_t HASH_INIT = 0xcbf29ce484222325ULL;
// Being odd, the prime makes the multiplication modulo 2^64 reversible, so a mixing step maps
// different states to different states.
constexpr uint64_t HASH_PRIME = 0x100000001b3ULL;

// ------------------------------------------------------------------ checksum

// An order-sensitive 64-bit checksum over 8-byte words at fixed offsets, so
// that it is independent of how the stream is cut into reads, and fast
// enough not to slow a sink down (FNV-1a over words, the tail bytewise).
struct hasher {
    // h covers the complete 8-byte words seen so far; the bytes after the last complete word wait
    // in pend. Between calls npend lies between 0 and 7.
    uint64_t h = HASH_INIT;
    uint64_t bytes = 0;
    unsigned char pend[8]{};
    size_t npend = 0;

    // Completes a word left over from the previous call, mixes the whole words of the new data,
    // and keeps the remainder. Updates of 5 and 11 bytes thus equal one of 16: the second call
    // takes 3 bytes to fill pend and has exactly one word left.
    void update(const void *data, size_t len)
    {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        bytes += len;
        // If the data run out before pend is full, len is 0 and the later steps do nothing, so
        // short pieces simply accumulate.
        while (npend > 0 && npend < 8 && len > 0) {
            pend[npend++] = *p++;
            len--;
        }
        if (npend == 8) {
            mix(pend);
            npend = 0;
        }
        // p may point at any object, h included, as far as the compiler can tell. Working on a
        // local copy avoids a store to the member on each round.
        uint64_t local = h;
        for (; len >= 8; p += 8, len -= 8) {
            uint64_t w;
            // After pend has been filled, p need not be aligned for a 64-bit load, which memcpy
            // allows. The word is in the machine's byte order, so sums are comparable between
            // processes of one host but not across byte orders.
            memcpy(&w, p, 8);
            local = (local ^ w) * HASH_PRIME;
        }
        h = local;
        // When bytes remain here, npend is 0 and len is below 8, so pend cannot overflow.
        while (len > 0) {
            pend[npend++] = *p++;
            len--;
        }
    }
    void mix(const unsigned char *w8)
    {
        uint64_t w;
        memcpy(&w, w8, 8);
        h = (h ^ w) * HASH_PRIME;
    }
    // Finishes on a copy, so it can be asked for in mid-stream and updates can continue. The
    // pending tail goes in byte by byte and the length last: equal states with different lengths
    // then still give different results.
    uint64_t value() const
    {
        uint64_t v = h;
        for (size_t i = 0; i < npend; i++)
            v = (v ^ pend[i]) * HASH_PRIME;
        return (v ^ bytes) * HASH_PRIME;
    }
};

// ------------------------------------------------------------------ the job's data

// Writer modes: "out" writes every block to standard output; "split"
// alternates standard output (even blocks, bytes with the high bit clear) and
// standard error (odd blocks, high bit set), so that a file holding both
// streams can be taken apart byte by byte and each stream checked on its own.
struct generator {
    // raw serves the unsplit mode; lo and hi hold the same data with the high bit cleared or set,
    // for standard output and standard error in split mode.
    std::vector<unsigned char> raw, lo, hi;
    generator() : raw(BLOCK), lo(BLOCK), hi(BLOCK)
    {
        // The fixed seed is what makes the check possible: the writer process and compute_expected
        // each build their own generator and must get identical bytes. The seed may not be zero,
        // because the shifts and exclusive-ors below would then stay at zero.
        uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (size_t i = 0; i < BLOCK; i += 8) {
            x ^= x >> 12;
            x ^= x << 25;
            x ^= x >> 27;
            uint64_t v = x * 0x2545f4914f6cdd1dULL;
            memcpy(&raw[i], &v, 8);
        }
        // The high bit becomes the stream's mark, which leaves 7 pseudo-random bits per byte in
        // split mode.
        for (size_t i = 0; i < BLOCK; i++) {
            lo[i] = raw[i] & 0x7f;
            hi[i] = raw[i] | 0x80;
        }
    }
    // Block i of the stream (valid until the next call) and the descriptor
    // it goes to. Only the first 8 bytes, the block's number, change from one
    // block to the next, so every block differs from the others.
    const unsigned char *block(uint64_t i, bool split, int *fd)
    {
        // The buffer is changed in place and handed out without a copy, so a caller must be done
        // with one block before asking for the next.
        std::vector<unsigned char> &b = !split ? raw : (i % 2 == 1 ? hi : lo);
        *fd = !split || i % 2 == 0 ? 1 : 2;
        // The number is stored lowest byte first: unsplit block 258 begins 02 01 00. In split mode
        // the mark has to be put back on these bytes too, or check_file would sort them into the
        // wrong stream; block 3 begins 83 80 80.
        for (int k = 0; k < 8; k++) {
            unsigned char c = static_cast<unsigned char>(i >> (8 * k));
            b[static_cast<size_t>(k)] = !split ? c : (i % 2 == 1 ? (c | 0x80) : (c & 0x7f));
        }
        return b.data();
    }
};

// The size and checksum of one stream. Two sums are equal when both parts agree.
struct sum {
    uint64_t bytes = 0;
    uint64_t hash = 0;
    bool operator==(const sum &o) const { return bytes == o.bytes && hash == o.hash; }
};

// What the destinations must contain. In the unsplit mode all and out are the same and err
// describes an empty stream.
struct expected_sums {
    sum all;  // the whole stream in the order written
    sum out;  // standard output only
    sum err;  // standard error only
};

// Replays the writer's blocks in memory, without any file or pipe, and sums them once as a whole
// and once per descriptor. The result depends on nothing but the volume and the mode, so one
// computation serves all runs.
expected_sums compute_expected(uint64_t mib, bool split)
{
    generator g;
    hasher all, out, err;
    for (uint64_t i = 0; i < mib; i++) {
        int fd = 1;
        const unsigned char *blk = g.block(i, split, &fd);
        all.update(blk, BLOCK);
        (fd == 1 ? out : err).update(blk, BLOCK);
    }
    return {{all.bytes, all.value()}, {out.bytes, out.value()}, {err.bytes, err.value()}};
}

// The job itself: writes mib blocks to the descriptors the generator names. A mode other than
// "split" is treated as "out". A failed write ends it with status 1, which run_one reports as a
// failed process.
int run_writer(int argc, char **argv)
{
    if (argc < 4)
        die("usage: writer MIB out|split [STATS_FILE]");
    uint64_t mib = strtoull(argv[2], nullptr, 10);
    bool split = strcmp(argv[3], "split") == 0;
    generator g;
    for (uint64_t i = 0; i < mib; i++) {
        int fd = 1;
        const unsigned char *blk = g.block(i, split, &fd);
        if (!write_all(fd, blk, BLOCK))
            return 1;
    }
    // Written after the data, so that the processor time covers the whole output.
    if (argc >= 5) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        char line[128];
        int n = snprintf(line, sizeof line, "cpu_s=%.6f maxrss_kib=%ld\n", cpu_seconds(ru), ru.ru_maxrss);
        int fd = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A statistics file that cannot be opened does not fail the job; writer_cpu then finds
        // nothing and reports -1.
        if (fd >= 0) {
            write_all(fd, line, static_cast<size_t>(n));
            close(fd);
        }
    }
    return 0;
}

// ------------------------------------------------------------------ socket helpers

int run_fwd(int argc, char **argv)
{
    // A minimal relay from a pipe to a socket, the last stage of the pipeline with tee and fwd. It
    // ends with 0 at end of input and with 1 on a read or write error.
    if (argc < 4)
        die("usage: fwd HOST PORT");
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
    if (s == -1 || inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1 ||
        connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        die("fwd: cannot connect: %s", strerror(errno));
    static char buf[CHUNK];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        // End of input means that the stage before has closed its end. Leaving the loop closes the
        // socket, which in turn ends the sink's reading.
        if (n == 0)
            break;
        if (!write_all(s, buf, static_cast<size_t>(n)))
            return 1;
    }
    close(s);
    return 0;
}

// Listens on loopback, reports its port on the first line of its output, takes one connection,
// sums what arrives until the end and reports that on a second line. start_sink reads the first
// line and run_one the second.
int run_sink()
{
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the room available and overwrites it with the size used. The port
    // in addr is zero at bind, so the kernel picks a free one, and getsockname is how the sink
    // learns it.
    socklen_t len = sizeof addr;
    if (ls == -1 || bind(ls, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        die("sink: cannot listen: %s", strerror(errno));
    printf("%d\n", ntohs(addr.sin_port));
    // Standard output is a pipe here and therefore fully buffered. Without the flush the port
    // would stay in the buffer while start_sink waits for it and accept waits for a client.
    fflush(stdout);
    int s = accept(ls, nullptr, nullptr);
    if (s == -1)
        die("sink: accept: %s", strerror(errno));
    static char buf[1 << 16];
    hasher h;
    for (;;) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the stream just like a close. The missing bytes then show up when
        // run_one compares the size.
        if (n <= 0)
            break;
        h.update(buf, static_cast<size_t>(n));
    }
    // run_one parses this line with sscanf, so the format must match on both sides.
    printf("bytes=%" PRIu64 " hash=%016" PRIx64 "\n", h.bytes, h.value());
    return 0;
}

// ------------------------------------------------------------------ checking destinations

enum class expect { all, out, both_split };

// Reads a file and checks it against the expected stream(s). For a file that
// holds both streams interleaved in an unknown order, the bytes are taken
// apart by their high bit and each stream is checked separately.
bool check_file(const std::string &path, expect what, const expected_sums &exp, std::string *why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    static std::vector<unsigned char> buf(BLOCK);
    static std::vector<unsigned char> lo(BLOCK), hi(BLOCK);
    hasher a, b;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (what != expect::both_split) {
            a.update(buf.data(), static_cast<size_t>(n));
            continue;
        }
        size_t nl = 0, nh = 0;
        for (ssize_t i = 0; i < n; i++) {
            unsigned char c = buf[static_cast<size_t>(i)];
            if (c & 0x80)
                hi[nh++] = c;
            else
                lo[nl++] = c;
        }
        a.update(lo.data(), nl);
        b.update(hi.data(), nh);
    }
    close(fd);
    sum got_a{a.bytes, a.value()}, got_b{b.bytes, b.value()};
    bool ok;
    if (what == expect::all)
        ok = got_a == exp.all;
    else if (what == expect::out)
        ok = got_a == exp.out;
    else
        ok = got_a == exp.out && got_b == exp.err;
    if (!ok) {
        char msg[256];
        snprintf(msg, sizeof msg, "%s: %" PRIu64 " bytes (+%" PRIu64 ") hash %016" PRIx64 " does not match",
                 path.c_str(), a.bytes, b.bytes, a.value());
        *why = msg;
    }
    return ok;
}

// ------------------------------------------------------------------ cases and contenders

struct config {
    // Settings of one invocation. self is the path under which this program starts itself again as
    // writer, sink or forwarder.
    std::string build;
    std::string self;
    std::string runwarden;
    std::string launcher;
    std::string scratch;
    uint64_t mib = 1024;
    int reps = 5;
    std::string label;
    bool as_root = false;
};

// One run's outcome.
struct outcome {
    bool ok = false;
    std::string why;
    double wall = 0;        // seconds, from the start of the job (or monitor) to the end of every process
    double relay_cpu = -1;  // seconds of processor time of the relaying processes, -1 when there are none
    double job_cpu = -1;    // the job's processor time as reported (monitor) or measured
    long peak_kib = -1;     // VmHWM of the relaying process (polled)
    long maxrss_kib = -1;   // ru_maxrss of the relaying process from wait4
};

struct destination {
    // One place the data must arrive at. For a socket the name is empty, and run_one compares the
    // sink's report with the whole stream instead of opening a file.
    bool socket = false;
    std::string name;  // file name in the scratch directory
    expect what = expect::all;
};

struct contender {
    // One way to do the relaying. With monitor set, run_one builds a command stream from rw_opts
    // and start is null; otherwise rw_opts is empty and start launches the pipeline.
    std::string name;
    bool monitor = false;
    // runwarden: redirection options, with "A", "B" for files and "SOCK" for the sink.
    std::vector<std::string> rw_opts;
    // A peer: builds and starts its processes; returns the pids, the index of
    // the relaying processes (for processor time) and the one to sample.
    std::function<void(const config &, const std::string &sock_port, std::vector<pid_t> &pids,
                       std::vector<size_t> &relays, std::string *sample_name)>
        start;
};

struct bench_case {
    // One scenario: the writer's mode, the destinations to check after a run, and the contenders
    // that must all produce them.
    std::string name;
    std::string title;
    bool split = false;  // writer mode
    std::vector<destination> dests;
    std::vector<contender> contenders;
    // Must equal the name of one of the contenders, character for character; without a match main
    // prints no verdict on the ratio.
    std::string target_peer;  // the peer the target ratio refers to
    // The upper bound for runwarden's wall time divided by that peer's, so 0.6 asks for at most 60
    // percent of the peer's time.
    double target = 0;
};

std::string path_in(const config &c, const std::string &name)
{
    return c.scratch + "/" + name;
}

// The same command for the peers and the monitor, so that all contenders relay an identical job.
// run_one skips the first element for the monitor, which gets the program and its arguments as
// separate options.
std::vector<std::string> writer_argv(const config &c, bool split)
{
    return {c.self, "writer", std::to_string(c.mib), split ? "split" : "out", path_in(c, "writer.stats")};
}

// The offset of 6 skips "cpu_s=", and atof stops at the blank before the next field. Returns -1 if
// the writer left no statistics.
double writer_cpu(const config &c)
{
    std::string s = read_small_file(path_in(c, "writer.stats"));
    const char *p = strstr(s.c_str(), "cpu_s=");
    return p != nullptr ? atof(p + 6) : -1;
}

// Starts the sink; returns its pid and the descriptor of its output.
pid_t start_sink(const config &c, std::string *port, int *out_fd)
{
    // The caller gets the read end of this pipe and has to close it; run_one does so after reading
    // the sink's checksum line.
    int p[2];
    make_pipe(p);
    int devnull = open_or_die("/dev/null", O_RDWR);
    pid_t pid = spawn({c.self, "sink"}, devnull, p[1], -1);
    // With the write end closed here, a sink that dies before reporting gives end of file and the
    // message below, instead of a read that waits forever.
    close(p[1]);
    close(devnull);
    std::string line;
    char ch;
    // Reading single bytes stops exactly at the newline, so nothing of the later checksum line is
    // swallowed.
    while (read(p[0], &ch, 1) == 1 && ch != '\n')
        line += ch;
    if (line.empty())
        die("the sink did not report its port");
    *port = line;
    *out_fd = p[0];
    return pid;
}

// Clears old files, starts the sink if one is needed, starts the monitor or the peer's pipeline,
// waits for all processes, and then checks exit statuses, the exit file, the sink's report and the
// files. Failures are recorded in the outcome, while trouble in setting up the run ends the
// program.
outcome run_one(const config &c, const bench_case &bc, const contender &ct, const expected_sums &exp)
{
    outcome o;
    // Several peers open their files for appending, so bytes from an earlier run would remain in
    // front of the new ones. Old statistics or an old exit file would likewise be read as this
    // run's.
    for (const destination &d : bc.dests)
        if (!d.socket)
            unlink(path_in(c, d.name).c_str());
    unlink(path_in(c, "writer.stats").c_str());
    unlink(path_in(c, "exit.props").c_str());

    bool has_sock = false;
    for (const destination &d : bc.dests)
        has_sock |= d.socket;
    std::string port;
    int sink_out = -1;
    // Started before the clock, so that its start-up is not part of the wall time.
    pid_t sink = has_sock ? start_sink(c, &port, &sink_out) : -1;

    std::vector<pid_t> pids;
    std::vector<size_t> relays;
    // The name of the program whose memory is sampled. A peer's start replaces it with that of its
    // first relay.
    std::string sample_name = base_name(c.runwarden);
    int64_t t0 = now_ns();
    if (ct.monitor) {
        // A heading line, one option or value per line, and an empty line at the end.
        std::string stream = "runwarden\n";
        auto opt = [&stream](const std::string &s) { stream += s + "\n"; };
        opt("-f");
        opt(c.self);
        std::vector<std::string> wa = writer_argv(c, bc.split);
        // Starts at 1 because the program itself has already gone in with -f. Each remaining
        // argument gets an -A of its own.
        for (size_t i = 1; i < wa.size(); i++) {
            opt("-A");
            opt(wa[i]);
        }
        opt("-l");
        opt(c.launcher);
        opt("-m");
        opt(path_in(c, "exit.props"));
        opt("-d");
        opt("bench");
        if (c.as_root)
            opt("-r");
        // Replaces the placeholders with real targets: "A" becomes "file," and its path in the
        // scratch directory, and "SOCK" becomes the sink's address with the port of this run.
        // Other strings, such as -o and -b, pass through unchanged.
        for (const std::string &r : ct.rw_opts) {
            if (r == "SOCK")
                opt("csock,127.0.0.1," + port);
            else if (r == "A" || r == "B")
                opt("file," + path_in(c, r));
            else
                opt(r);
        }
        stream += "\n";
        int in[2];
        make_pipe(in);
        // The stream is written before its reader exists, so it has to fit into the pipe's buffer;
        // a longer one would block here for good.
        if (!write_all(in[1], stream.data(), stream.size()))
            die("cannot write the command stream");
        // The monitor thereby finds end of file behind the stream.
        close(in[1]);
        int devnull = open_or_die("/dev/null", O_RDWR);
        // Kept in a file so that its last 600 bytes can be added to the message when the monitor's
        // report is not right.
        int log = open_or_die(path_in(c, "runwarden.stderr"), O_WRONLY | O_CREAT | O_TRUNC);
        t0 = now_ns();
        pids.push_back(spawn({c.runwarden}, in[0], devnull, log));
        // The monitor is process 0 and the sole relay; its processor time is separated from the
        // job's further down.
        relays.push_back(0);
        close(in[0]);
        close(devnull);
        close(log);
    } else {
        t0 = now_ns();
        ct.start(c, port, pids, relays, &sample_name);
    }
    // Added last, because relays holds positions in pids that an earlier insertion would shift.
    // Waiting for the sink too makes the wall time include the draining of the socket.
    if (sink >= 0)
        pids.push_back(sink);
    long peak = -1;
    // The process to sample is the first relay. A direct attachment has none, so process 0 is
    // named and its peak is discarded below.
    std::vector<exited> ex = wait_all(pids, pids[relays.empty() ? 0 : relays[0]], &peak, 2000, sample_name);
    // The slowest process sets the end of the run, whichever it is.
    int64_t t1 = 0;
    for (const exited &e : ex)
        t1 = std::max(t1, e.end_ns);
    o.wall = static_cast<double>(t1 - t0) / 1e9;
    o.peak_kib = relays.empty() ? -1 : peak;

    o.ok = true;
    // The number in the message is the position in starting order, with the sink last if there is
    // one.
    for (size_t i = 0; i < ex.size(); i++)
        if (!exited_ok(ex[i])) {
            o.ok = false;
            o.why = "process " + std::to_string(i) + ": " + describe_status(ex[i].status);
        }
    double wcpu = writer_cpu(c);
    if (!relays.empty()) {
        // A pipeline may have several relays, such as tee and fwd, and their times are added.
        // Memory is taken from the first alone.
        double cpu = 0;
        for (size_t r : relays)
            cpu += cpu_seconds(ex[r].usage);
        o.maxrss_kib = ex[relays[0]].usage.ru_maxrss;
        o.relay_cpu = cpu;
    }
    o.job_cpu = wcpu;
    if (ct.monitor) {
        // wait4 counts the monitor together with the job it reaped; the exit
        // file reports the job's share (launcher and writer) in milliseconds.
        std::map<std::string, std::string> props = read_properties(path_in(c, "exit.props"));
        // An absent key reads as an empty string, so a missing exit file fails here even if the
        // monitor itself exited well.
        if (props["JOB_RUN"] != "true" || props["JOB_STATUS"] != "ok" || props["JOB_EXIT_CODE"] != "0") {
            o.ok = false;
            std::string err = read_small_file(path_in(c, "runwarden.stderr"));
            if (err.size() > 600)
                err = "..." + err.substr(err.size() - 600);
            o.why = "exit file: " + read_small_file(path_in(c, "exit.props")).substr(0, 120) + "\nstderr: " + err;
        } else {
            // With 1.5 s from wait4 and a JOB_CPU_USAGE of 1200, the job accounts for 1.2 s and
            // 0.3 s remain for the relaying.
            o.job_cpu = atof(props["JOB_CPU_USAGE"].c_str()) / 1000.0;
            o.relay_cpu -= o.job_cpu;
        }
    }
    if (sink_out >= 0) {
        std::string res;
        char buf[256];
        ssize_t n;
        // The sink has exited by now, so this reads its one remaining line and then reaches end of
        // file without waiting.
        while ((n = read(sink_out, buf, sizeof buf)) > 0)
            res.append(buf, static_cast<size_t>(n));
        close(sink_out);
        unsigned long long bytes = 0, hash = 0;
        if (sscanf(res.c_str(), "bytes=%llu hash=%llx", &bytes, &hash) != 2 || bytes != exp.all.bytes ||
            hash != exp.all.hash) {
            o.ok = false;
            o.why = "socket sink: " + res;
        }
    }
    // Files are read back just for runs that are still good, so that a mismatch does not hide an
    // earlier and more telling reason.
    if (o.ok) {
        for (const destination &d : bc.dests) {
            if (!d.socket && !check_file(path_in(c, d.name), d.what, exp, &o.why)) {
                o.ok = false;
                break;
            }
        }
    }
    // Removed after failed runs as well; otherwise the volume of each contender would pile up in
    // the scratch directory.
    for (const destination &d : bc.dests)
        if (!d.socket)
            unlink(path_in(c, d.name).c_str());
    return o;
}

// ------------------------------------------------------------------ the peers

// Appends one process of a pipeline, remembering it as a relay when asked.
struct proc_list {
    // The members refer to the vectors run_one passed to start, so a list may not outlive that
    // call.
    std::vector<pid_t> &pids;
    std::vector<size_t> &relays;
    std::string *sample_name;  // the program name of the first relay, whose memory is sampled

    // Starts one process with the given descriptors, which remain the caller's to close.
    void add(bool relay, const std::vector<std::string> &argv, int in, int out, int err)
    {
        if (relay) {
            if (relays.empty())
                *sample_name = base_name(argv[0]);
            // Taken before the push below, this is the position the new process is about to get:
            // with just the writer started, the relay becomes number 1.
            relays.push_back(pids.size());
        }
        pids.push_back(spawn(argv, in, out, err));
    }
};

// Append mode does not empty an existing file; it relies on run_one having removed it. It is
// needed where two processes write to one file, so that each write goes to the current end and
// neither overwrites the other.
int create_file(const config &c, const std::string &name, bool append = false)
{
    return open_or_die(path_in(c, name), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
}

// Declared ahead because a peer in make_cases uses it.
int connect_loopback(const std::string &port);

std::vector<bench_case> make_cases()
{
    std::vector<bench_case> cases;

    {  // one file
        bench_case bc;
        bc.name = "one-file";
        bc.title = "standard output into one file";
        bc.dests = {{false, "A", expect::all}};
        bc.contenders.push_back({"runwarden -o file,A", true, {"-o", "A"}, nullptr});
        bc.contenders.push_back({"writer | cat >> A",
                                 false,
                                 {},
                                 [](const config &c, const std::string &, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int p[2];
                                     make_pipe(p);
                                     int a = create_file(c, "A", true);
                                     pl.add(false, writer_argv(c, false), -1, p[1], -1);
                                     pl.add(true, {"/bin/cat"}, p[0], a, -1);
                                     close(p[0]);
                                     close(p[1]);
                                     close(a);
                                 }});
        bc.contenders.push_back({"writer >> A",
                                 false,
                                 {},
                                 [](const config &c, const std::string &, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int a = create_file(c, "A", true);
                                     pl.add(false, writer_argv(c, false), -1, a, -1);
                                     close(a);
                                 }});
        bc.target_peer = "writer | cat >> A";
        bc.target = 1.0;
        cases.push_back(bc);
    }
    {  // two files
        bench_case bc;
        bc.name = "two-files";
        bc.title = "standard output into two files";
        bc.dests = {{false, "A", expect::all}, {false, "B", expect::all}};
        bc.contenders.push_back({"runwarden -o file,A -o file,B", true, {"-o", "A", "-o", "B"}, nullptr});
        bc.contenders.push_back({"writer | tee -a A >> B",
                                 false,
                                 {},
                                 [](const config &c, const std::string &, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int p[2];
                                     make_pipe(p);
                                     int b = create_file(c, "B", true);
                                     pl.add(false, writer_argv(c, false), -1, p[1], -1);
                                     pl.add(true, {"/usr/bin/tee", "-a", path_in(c, "A")}, p[0], b, -1);
                                     close(p[0]);
                                     close(p[1]);
                                     close(b);
                                 }});
        bc.target_peer = "writer | tee -a A >> B";
        bc.target = 0.6;
        cases.push_back(bc);
    }
    {  // a file and a socket
        bench_case bc;
        bc.name = "file-socket";
        bc.title = "standard output into a file and a loopback TCP sink";
        bc.dests = {{false, "A", expect::all}, {true, "", expect::all}};
        bc.contenders.push_back({"runwarden -o file,A -o csock,127.0.0.1,P", true, {"-o", "A", "-o", "SOCK"}, nullptr});
        bc.contenders.push_back({"writer | tee -a A > socket",
                                 false,
                                 {},
                                 [](const config &c, const std::string &port, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int p[2];
                                     make_pipe(p);
                                     int sock = connect_loopback(port);
                                     pl.add(false, writer_argv(c, false), -1, p[1], -1);
                                     pl.add(true, {"/usr/bin/tee", "-a", path_in(c, "A")}, p[0], sock, -1);
                                     for (int fd : {p[0], p[1], sock})
                                         close(fd);
                                 }});
        bc.contenders.push_back({"writer | tee -a A | fwd 127.0.0.1 P",
                                 false,
                                 {},
                                 [](const config &c, const std::string &port, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int p[2], q[2];
                                     make_pipe(p);
                                     make_pipe(q);
                                     pl.add(false, writer_argv(c, false), -1, p[1], -1);
                                     pl.add(true, {"/usr/bin/tee", "-a", path_in(c, "A")}, p[0], q[1], -1);
                                     pl.add(true, {c.self, "fwd", "127.0.0.1", port}, q[0], -1, -1);
                                     for (int fd : {p[0], p[1], q[0], q[1]})
                                         close(fd);
                                 }});
        bc.target_peer = "writer | tee -a A > socket";
        bc.target = 0.7;
        cases.push_back(bc);
    }
    {  // both streams, one pipe, two combined files
        bench_case bc;
        bc.name = "combined";
        bc.title = "standard output and error together into combined files (one pipe, combined buffer)";
        bc.split = true;
        bc.dests = {{false, "A", expect::all}, {false, "B", expect::all}};
        bc.contenders.push_back({"runwarden -b file,A -b file,B", true, {"-b", "A", "-b", "B"}, nullptr});
        bc.contenders.push_back({"writer 2>&1 | tee -a A >> B",
                                 false,
                                 {},
                                 [](const config &c, const std::string &, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int p[2];
                                     make_pipe(p);
                                     int b = create_file(c, "B", true);
                                     pl.add(false, writer_argv(c, true), -1, p[1], p[1]);
                                     pl.add(true, {"/usr/bin/tee", "-a", path_in(c, "A")}, p[0], b, -1);
                                     close(p[0]);
                                     close(p[1]);
                                     close(b);
                                 }});
        bc.target_peer = "writer 2>&1 | tee -a A >> B";
        bc.target = 0.6;
        cases.push_back(bc);
    }
    {  // both streams into one combined file: the job is attached to it directly
        bench_case bc;
        bc.name = "combined-direct";
        bc.title = "standard output and error into one combined file (direct attachment, no relay)";
        bc.split = true;
        bc.dests = {{false, "A", expect::all}};
        bc.contenders.push_back({"runwarden -b file,A", true, {"-b", "A"}, nullptr});
        bc.contenders.push_back({"writer >> A 2>&1",
                                 false,
                                 {},
                                 [](const config &c, const std::string &, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int a = create_file(c, "A", true);
                                     pl.add(false, writer_argv(c, true), -1, a, a);
                                     close(a);
                                 }});
        bc.target_peer = "writer >> A 2>&1";
        bc.target = 1.05;
        cases.push_back(bc);
    }
    {  // both streams in one file plus output alone in another: two pipes
        bench_case bc;
        bc.name = "combined-split";
        bc.title = "combined file A (output and error) beside output file B (two pipes, two buffers)";
        bc.split = true;
        bc.dests = {{false, "A", expect::both_split}, {false, "B", expect::out}};
        bc.contenders.push_back({"runwarden -b file,A -o file,B", true, {"-b", "A", "-o", "B"}, nullptr});
        bc.contenders.push_back({"writer 2> >(cat >> A) | tee -a A > B",
                                 false,
                                 {},
                                 [](const config &c, const std::string &, std::vector<pid_t> &pids,
                                    std::vector<size_t> &relays, std::string *name) {
                                     proc_list pl{pids, relays, name};
                                     int p[2], q[2];
                                     make_pipe(p);
                                     make_pipe(q);
                                     int b = create_file(c, "B");
                                     int a = create_file(c, "A", true);
                                     pl.add(false, writer_argv(c, true), -1, p[1], q[1]);
                                     pl.add(true, {"/usr/bin/tee", "-a", path_in(c, "A")}, p[0], b, -1);
                                     pl.add(true, {"/bin/cat"}, q[0], a, -1);
                                     for (int fd : {p[0], p[1], q[0], q[1], a, b})
                                         close(fd);
                                 }});
        bc.target_peer = "writer 2> >(cat >> A) | tee -a A > B";
        bc.target = 1.3;
        cases.push_back(bc);
    }
    return cases;
}

// A connected socket to the sink on 127.0.0.1, for a peer's standard output.
int connect_loopback(const std::string &port)
{
    // The caller owns the descriptor returned and must close its copy after the peer has been
    // started.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s == -1)
        die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("connect to the sink");
    return s;
}

// Ends the program with status 2, so it can be called from within the parsing of a value.
void usage()
{
    fprintf(stderr,
            "usage: rw-bench-relay [--build DIR] [--mib N] [--reps N] [--scratch DIR] [--cases LIST] [--label TEXT]\n"
            "  --build DIR    build directory holding runwarden and runwarden-launcher (default: ..)\n"
            "  --mib N        volume the job writes, in MiB (default 1024)\n"
            "  --reps N       repetitions of every contender (default 5)\n"
            "  --scratch DIR  directory for the files (default: a new directory under TMPDIR or /tmp)\n"
            "  --cases LIST   comma-separated: one-file,two-files,file-socket,combined,combined-split\n"
            "                 (default: all)\n"
            "  --label TEXT   printed in the heading (for example the buffer size)\n");
    exit(2);
}

// Negative means not measured and prints as a dash; 1536 KiB prints as 1.50 MiB.
std::string fmt_kib(long kib)
{
    if (kib < 0)
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f MiB", static_cast<double>(kib) / 1024.0);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "writer") == 0)
        return run_writer(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "fwd") == 0)
        return run_fwd(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "sink") == 0)
        return run_sink();

    config c;
    c.self = self_dir() + "/" + "rw-bench-relay";
    c.build = self_dir() + "/..";
    std::string wanted;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--build")
            c.build = value();
        else if (a == "--mib")
            c.mib = strtoull(value().c_str(), nullptr, 10);
        else if (a == "--reps")
            c.reps = atoi(value().c_str());
        else if (a == "--scratch")
            c.scratch = value();
        else if (a == "--cases")
            wanted = "," + value() + ",";
        else if (a == "--label")
            c.label = value();
        else
            usage();
    }
    if (c.mib < 1 || c.reps < 1)
        usage();
    // The monitor changes to the job's directory before it starts the
    // launcher, so every path it is given must be absolute.
    c.build = absolute(c.build);
    c.runwarden = c.build + "/runwarden";
    c.launcher = c.build + "/runwarden-launcher";
    c.as_root = geteuid() == 0;
    bool have_rw = is_executable(c.runwarden) && is_executable(c.launcher);
    if (!have_rw)
        fprintf(stderr, "bench: %s or its launcher is missing; measuring the peers only\n", c.runwarden.c_str());
    bool own_scratch = false;
    c.scratch = scratch_directory(c.scratch, "rw-bench-relay", &own_scratch);

    printf("relay throughput: %" PRIu64 " MiB per run, %d repetitions, alternating%s%s\n", c.mib, c.reps,
           c.label.empty() ? "" : ", ", c.label.c_str());
    printf("scratch directory %s\n", c.scratch.c_str());
    fflush(stdout);

    expected_sums exp_out = compute_expected(c.mib, false);
    expected_sums exp_split = compute_expected(c.mib, true);
    double gib = static_cast<double>(c.mib) / 1024.0;
    int failures = 0;
    std::vector<std::string> verdicts;
    double rw_cpu_two = -1, tee_cpu_two = -1;

    for (const bench_case &bc : make_cases()) {
        if (!wanted.empty() && wanted.find("," + bc.name + ",") == std::string::npos)
            continue;
        std::vector<const contender *> cts;
        for (const contender &ct : bc.contenders)
            if (!ct.monitor || have_rw)
                cts.push_back(&ct);
        std::vector<std::vector<outcome>> res(cts.size());
        const expected_sums &exp = bc.split ? exp_split : exp_out;
        // Repetition -1 warms the page cache and the programs up; it is
        // checked but not counted.
        for (int rep = -1; rep < c.reps; rep++) {
            for (size_t k = 0; k < cts.size(); k++) {
                // Rotate the order from one repetition to the next.
                size_t idx = (k + static_cast<size_t>(rep + 1)) % cts.size();
                outcome o = run_one(c, bc, *cts[idx], exp);
                if (!o.ok) {
                    failures++;
                    fprintf(stderr, "bench: %s / %s: FAILED: %s\n", bc.name.c_str(), cts[idx]->name.c_str(),
                            o.why.c_str());
                }
                if (rep >= 0)
                    res[idx].push_back(o);
            }
        }
        printf("\n%s: %s\n", bc.name.c_str(), bc.title.c_str());
        printf("  %-46s %9s %9s %8s %10s %9s %10s %10s\n", "contender", "wall med", "wall min", "rw/this", "relay cpu",
               "cpu/GiB", "peak RSS", "MiB/s");
        // Ratios are paired: runwarden's run of a repetition against the
        // peer's run of the same repetition (next to it in time), then the
        // median of those ratios.
        const std::vector<outcome> *rw_runs = nullptr;
        for (size_t k = 0; k < cts.size(); k++)
            if (cts[k]->monitor)
                rw_runs = &res[k];
        auto paired_ratio = [&](const std::vector<outcome> &peer) -> double {
            std::vector<double> r;
            for (size_t i = 0; rw_runs != nullptr && i < peer.size() && i < rw_runs->size(); i++)
                if (peer[i].ok && (*rw_runs)[i].ok && peer[i].wall > 0)
                    r.push_back((*rw_runs)[i].wall / peer[i].wall);
            return r.empty() ? -1 : median(r);
        };
        for (size_t k = 0; k < cts.size(); k++) {
            std::vector<double> wall, cpu;
            long peak = -1;
            int ok = 0;
            for (const outcome &o : res[k]) {
                if (!o.ok)
                    continue;
                ok++;
                wall.push_back(o.wall);
                if (o.relay_cpu >= 0)
                    cpu.push_back(o.relay_cpu);
                peak = std::max(peak, o.peak_kib);
            }
            char ratio[32] = "-";
            char cpus[32] = "-", cpug[32] = "-";
            double paired = cts[k]->monitor ? -1 : paired_ratio(res[k]);
            if (paired > 0)
                snprintf(ratio, sizeof ratio, "%.3f", paired);
            if (!cpu.empty()) {
                snprintf(cpus, sizeof cpus, "%.3f s", median(cpu));
                snprintf(cpug, sizeof cpug, "%.3f s", median(cpu) / gib);
            }
            double wmed = median(wall);
            printf("  %-46s %7.3f s %7.3f s %8s %10s %9s %10s %10.0f%s\n", cts[k]->name.c_str(), wmed, minimum(wall),
                   ratio, cpus, cpug, fmt_kib(peak).c_str(), wmed > 0 ? static_cast<double>(c.mib) / wmed : 0.0,
                   ok == c.reps ? "" : ("  (" + std::to_string(c.reps - ok) + " failed)").c_str());
            if (bc.name == "two-files" && !cpu.empty())
                (cts[k]->monitor ? rw_cpu_two : tee_cpu_two) = median(cpu);
            if (!cts[k]->monitor && cts[k]->name == bc.target_peer && paired > 0) {
                double r = paired;
                char v[256];
                snprintf(v, sizeof v, "%-15s wall runwarden/%s = %.3f (target <= %.2f): %s", bc.name.c_str(),
                         bc.target_peer.c_str(), r, bc.target, r <= bc.target ? "met" : "MISSED");
                verdicts.push_back(v);
            }
            if (cts[k]->monitor && peak >= 0) {
                char v[256];
                snprintf(v, sizeof v, "%-15s runwarden peak RSS (VmHWM) = %s (target <= 4 MiB): %s", bc.name.c_str(),
                         fmt_kib(peak).c_str(), peak <= 4096 ? "met" : "MISSED");
                verdicts.push_back(v);
            }
        }
        fflush(stdout);
    }
    if (rw_cpu_two >= 0 && tee_cpu_two > 0) {
        char v[256];
        double r = rw_cpu_two / tee_cpu_two;
        snprintf(v, sizeof v, "%-15s cpu runwarden/tee = %.3f (%.3f vs %.3f s/GiB; target <= 1.20): %s", "two-files", r,
                 rw_cpu_two / gib, tee_cpu_two / gib, r <= 1.2 ? "met" : "MISSED");
        verdicts.push_back(v);
    }
    if (!verdicts.empty()) {
        printf("\ntargets%s%s\n", c.label.empty() ? "" : ", ", c.label.c_str());
        for (const std::string &v : verdicts)
            printf("  %s\n", v.c_str());
    }
    printf("\nrw/this: median over the repetitions of runwarden's wall time divided by this contender's in the same\n"
           "repetition (after one warm-up repetition). relay cpu: user+system time of\n"
           "the relaying processes (runwarden: its wait4 usage minus the job's JOB_CPU_USAGE; peers: tee, cat, fwd\n"
           "measured one by one). peak RSS: VmHWM of runwarden (or of the first relaying peer), polled every 2 ms.\n");
    if (failures > 0)
        printf("%d run(s) FAILED the check of their destinations or exit status (see standard error)\n", failures);
    for (const char *f : {"writer.stats", "exit.props", "runwarden.stderr"})
        unlink(path_in(c, f).c_str());
    if (own_scratch)
        rmdir(c.scratch.c_str());
    return failures > 0 ? 1 : 0;
}
