#!/usr/bin/env bash
# Runs the two benchmarks and prints their tables:
#   1. the fixed cost of a run (runwarden running /bin/true against the shell),
#   2. the relay throughput (runwarden against cat, tee and a forwarder),
#   3. many monitors started at once on one host (notifications, memory, reports),
#   4. timestamped logs: -F format=cri against the raw relay and against ts(1),
#   5. runwarden-agent against the shell's tools (fixed cost, make -j8, volume),
#   6. a queue of jobs in one loop: the example daemon against fork/exec + waitpid,
#   7. runwarden-agent list over a history of 10,000 runs (against find and grep).
#
#   scripts/bench.sh [BUILD_DIR]          (default: build; `make bench` passes $(BUILD))
#
# Environment:
#   BENCH_RUNS=N      runs of every contender in the fixed-cost benchmark (default 300)
#   BENCH_WARMUP=N    warm-up runs before them (default 20)
#   BENCH_MIB=N       volume the job writes in the relay benchmark, MiB (default 1024)
#   BENCH_REPS=N      repetitions of every relay contender (default 5)
#   BENCH_CASES=LIST  relay cases, comma-separated (default: all)
#   BENCH_SCRATCH=DIR directory for the relayed files (default: a new one under TMPDIR or /tmp)
#   BENCH_BUFFER=N    also build the monitor with N-byte standard buffers in build-bench64
#                     (BENCH_BUFFER_DIR to change it) and run the relay benchmark there too
#   BENCH_MONITORS=N  monitors started at once in the third benchmark (default 1000)
#   BENCH_LOG_MIB=N   volume of 80-byte lines in the log benchmark, MiB (default 1024)
#   BENCH_AGENT_MIB=N MiB through the agent in the fifth benchmark (default 200)
#   BENCH_ONLY=startup|relay|many|logs|agent|queue|history   run only one of the seven
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$here/$build ;; esac

runs=${BENCH_RUNS:-300}
warmup=${BENCH_WARMUP:-20}
mib=${BENCH_MIB:-1024}
reps=${BENCH_REPS:-5}
only=${BENCH_ONLY:-}

relay_args=(--mib "$mib" --reps "$reps")
[ -n "${BENCH_CASES:-}" ] && relay_args+=(--cases "$BENCH_CASES")
[ -n "${BENCH_SCRATCH:-}" ] && relay_args+=(--scratch "$BENCH_SCRATCH")

for prog in rw-bench-startup rw-bench-relay rw-bench-many rw-bench-agent; do
    if [ ! -x "$build/bench/$prog" ]; then
        echo "bench.sh: $build/bench/$prog is missing; build first (make build)" >&2
        exit 2
    fi
done
# The start-up peer tini comes from the distribution; without it (not root,
# no package source) the benchmark says that it skipped it.
if ! command -v tini >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing tini (a start-up peer)"
    apt-get -o DPkg::Lock::Timeout=600 install -y tini >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 && apt-get -o DPkg::Lock::Timeout=600 install -y tini >/dev/null 2>&1; } ||
        echo "bench.sh: could not install tini; the start-up benchmark skips it" >&2
fi
buffer=$(sed -n 's/^RUNWARDEN_STD_BUFFER_SIZE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
buffer=${buffer:-8192}

echo "== machine: $(nproc) processors, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1), kernel $(uname -r)"
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), build $build (standard buffers $buffer bytes)"
# Other work on the machine shows in every figure: the load is part of the record.
echo "== load average (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
if [ -z "$only" ] || [ "$only" = startup ]; then
    echo
    echo "== fixed cost of a run"
    "$build/bench/rw-bench-startup" --build "$build" --runs "$runs" --warmup "$warmup" || status=1
fi
if [ -z "$only" ] || [ "$only" = relay ]; then
    echo
    echo "== relay throughput, $buffer-byte buffers"
    "$build/bench/rw-bench-relay" --build "$build" --label "$buffer-byte buffers" "${relay_args[@]}" || status=1
fi

if [ -z "$only" ] || [ "$only" = many ]; then
    echo
    echo "== many monitors on one host"
    "$build/bench/rw-bench-many" --build "$build" --monitors "${BENCH_MONITORS:-1000}" || status=1
fi

if [ -z "$only" ] || [ "$only" = logs ]; then
    echo
    echo "== timestamped logs"
    "$here/scripts/bench_logs.sh" "$build" "${BENCH_LOG_MIB:-1024}" "$reps" || status=1
fi

if [ -z "$only" ] || [ "$only" = agent ]; then
    echo
    echo "== runwarden-agent against the shell's tools"
    "$build/bench/rw-bench-agent" --build "$build" --runs "$runs" --warmup "$warmup" --reps "$reps" \
        --mib "${BENCH_AGENT_MIB:-200}" || status=1
fi

if [ -z "$only" ] || [ "$only" = queue ]; then
    echo
    echo "== a queue of jobs in one loop (examples/queue_daemon.cpp)"
    "$here/bench/queue_bench.sh" "$build" || status=1
fi

if [ -z "$only" ] || [ "$only" = history ]; then
    echo
    echo "== runwarden-agent list over a history of 10,000 runs (best of 5, seconds)"
    "$here/scripts/bench_history.sh" "$build" || status=1
fi

if [ -n "${BENCH_BUFFER:-}" ] && { [ -z "$only" ] || [ "$only" = relay ]; }; then
    big=${BENCH_BUFFER_DIR:-$here/build-bench64}
    echo
    echo "== building the $BENCH_BUFFER-byte variant in $big"
    cmake -S "$here" -B "$big" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUNWARDEN_STD_BUFFER_SIZE="$BENCH_BUFFER" \
        -DRUNWARDEN_TESTS=OFF >/dev/null
    cmake --build "$big" -j"${JOBS:-$(nproc)}" --target runwarden runwarden-launcher rw-bench-relay >/dev/null
    echo
    echo "== relay throughput, $BENCH_BUFFER-byte buffers"
    "$big/bench/rw-bench-relay" --build "$big" --label "$BENCH_BUFFER-byte buffers" "${relay_args[@]}" || status=1
fi
exit $status
