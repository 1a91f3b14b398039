#!/usr/bin/env bash
# The cost of timestamped logs: a job (cat) writes MIB MiB of 80-byte lines,
# which reach a file through runwarden's raw relay, through runwarden with
# -F format=cri, and through ts(1) of moreutils, the tool an operator would
# put in a pipe instead. Every contender runs REPS times, alternating, the
# order turning (ts, far slower, once per repetition as well); the medians
# and the paired ratios are printed, with the targets: cri at most 2x the
# raw relay, and faster than ts. Each output is checked for its line count.
#
#   scripts/bench_logs.sh BUILD_DIR [MIB [REPS]]
set -euo pipefail

build=$(cd "$1" && pwd)
mib=${2:-1024}
reps=${3:-5}
monitor=$build/runwarden
launcher=$build/runwarden-launcher
for prog in "$monitor" "$launcher"; do
    [ -x "$prog" ] || { echo "bench_logs.sh: $prog is missing; build first" >&2; exit 2; }
done
if ! command -v ts >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== installing moreutils (ts, the peer)"
    apt-get -o DPkg::Lock::Timeout=600 install -y moreutils >/dev/null 2>&1 ||
        { apt-get update >/dev/null 2>&1 && apt-get -o DPkg::Lock::Timeout=600 install -y moreutils >/dev/null 2>&1; } ||
        true
fi
have_ts=1
command -v ts >/dev/null 2>&1 || { have_ts=0; echo "bench_logs.sh: ts (moreutils) is not installed; its column is skipped" >&2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rw-bench-logs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
lines=$(( (mib << 20) / 80 ))
# 79 characters and a newline: a line number and filler.
awk -v n="$lines" 'BEGIN { pad = sprintf("%70s", ""); gsub(/ /, "x", pad);
    for (i = 0; i < n; i++) printf "%08d %s\n", i, pad }' > "$scratch/in"
root=()
[ "$(id -u)" = 0 ] && root=(-r)

now() { date +%s.%N; }
# Runs the monitor with cat as the job, output into $scratch/out; extra options as given.
monitor_run() {
    rm -f "$scratch/out"
    "$monitor" "${root[@]}" -c "$scratch" -f /bin/cat -A "$scratch/in" -l "$launcher" -m "$scratch/exit" \
        -t "$scratch/trace" -o "file,$scratch/out" "$@" >/dev/null
    tr -d "#" < "$scratch/exit" | grep -q "^JOB_EXIT_CODE=0$" || { echo "bench_logs.sh: the job failed: $*" >&2; exit 1; }
}
check() {
    local got
    got=$(wc -l < "$scratch/out")
    [ "$got" = "$lines" ] || { echo "bench_logs.sh: $1 wrote $got lines, not $lines" >&2; exit 1; }
}
time_of() {
    local t0 t1
    t0=$(now)
    "$@"
    t1=$(now)
    echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}

raw=() cri=() tss=()
for ((r = 0; r < reps; r++)); do
    # The order turns from one repetition to the next.
    if ((r % 2 == 0)); then
        raw+=("$(time_of monitor_run)"); check raw
        cri+=("$(time_of monitor_run -F format=cri)"); check cri
    else
        cri+=("$(time_of monitor_run -F format=cri)"); check cri
        raw+=("$(time_of monitor_run)"); check raw
    fi
    if [ $have_ts = 1 ]; then
        tss+=("$(time_of sh -c "cat '$scratch/in' | ts '%Y-%m-%dT%H:%M:%.SZ' > '$scratch/out'")"); check ts
    fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratios() { paste -d' ' <(printf '%s\n' "${!1}") <(printf '%s\n' "${!2}") | awk '{ printf "%.3f\n", $1 / $2 }'; }

printf '%d MiB, %d lines of 80 bytes, %d repetitions\n' "$mib" "$lines" "$reps"
printf '%-40s %10s\n' contender "median s"
printf '%-40s %10s\n' "runwarden -o file (raw relay)" "$(median "${raw[@]}")"
printf '%-40s %10s\n' "runwarden -F format=cri -o file" "$(median "${cri[@]}")"
[ $have_ts = 1 ] && printf '%-40s %10s\n' "cat | ts '%Y-%m-%dT%H:%M:%.SZ' > file" "$(median "${tss[@]}")"
status=0
cri_raw=$(median $(ratios 'cri[@]' 'raw[@]'))
verdict=$(awk -v x="$cri_raw" 'BEGIN { print (x <= 2.0) ? "met" : "MISSED" }')
echo "cri / raw relay: $cri_raw (target <= 2.0: $verdict)"
[ "$verdict" = met ] || status=1
if [ $have_ts = 1 ]; then
    cri_ts=$(median $(ratios 'cri[@]' 'tss[@]'))
    verdict=$(awk -v x="$cri_ts" 'BEGIN { print (x < 1.0) ? "met" : "MISSED" }')
    echo "cri / ts: $cri_ts (target < 1: $verdict)"
    [ "$verdict" = met ] || status=1
fi
exit $status
