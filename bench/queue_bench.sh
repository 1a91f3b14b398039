#!/usr/bin/env bash
# The example daemon (examples/queue_daemon.cpp) against its own fork/exec +
# waitpid baseline: COUNT /bin/true jobs at CONCURRENCY, each contender
# REPS times, alternating, with the run directories on disk and on tmpfs.
# Prints jobs/s (median) per contender and the median of the paired ratios
# (the baseline's jobs/s over the daemon's, from runs side by side).
#
#   bench/queue_bench.sh [BUILD_DIR]   (QUEUE_COUNT=1000 QUEUE_CONCURRENCY=50 QUEUE_REPS=5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${QUEUE_COUNT:-1000}
concurrency=${QUEUE_CONCURRENCY:-50}
reps=${QUEUE_REPS:-5}
scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/queue-bench.XXXXXX")
shm=$(mktemp -d /dev/shm/queue-bench.XXXXXX)
trap 'rm -rf "$scratch" "$shm"' EXIT
daemon=$scratch/queue-daemon
g++ -std=c++17 -O2 -o "$daemon" "$root/examples/queue_daemon.cpp" -I"$root/client" -I"$build/client-include" \
    -L"$build" -lrunwarden-agent -Wl,-rpath,"$build"

# jobs/s of one run of the daemon (the figure of its summary line).
one() {
    local where=$1
    shift
    # The last run's files go, and their removal reaches the disk before
    # this run: its syncs would otherwise pay for it.
    rm -rf "$where/runs" && mkdir -m 700 "$where/runs" && sync
    "$daemon" -c "$concurrency" -n "$count" "$@" "$build/runwarden" "$build/runwarden-launcher" "$where/runs" /bin/true |
        tail -n 1 | sed -n 's/.*(\([0-9.]*\) jobs\/s.*/\1/p'
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "queue: $count x /bin/true at concurrency $concurrency, $reps repetitions, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %14s %14s %10s\n' "run directories" "daemon jobs/s" "fork/exec" "ratio"
for place in "disk:$scratch" "tmpfs:$shm"; do
    label=${place%%:*}
    where=${place#*:}
    one "$where" >/dev/null   # warm-up
    : >"$scratch/d" && : >"$scratch/b" && : >"$scratch/r"
    for ((i = 0; i < reps; i++)); do
        d=$(one "$where")
        b=$(one "$where" -b)
        echo "$d" >>"$scratch/d"
        echo "$b" >>"$scratch/b"
        awk -v d="$d" -v b="$b" 'BEGIN {printf "%.2f\n", b / d}' >>"$scratch/r"
    done
    printf '%-22s %14s %14s %9sx\n' "$label ($where)" "$(median <"$scratch/d")" "$(median <"$scratch/b")" \
        "$(median <"$scratch/r")"
done
