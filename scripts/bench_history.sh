#!/usr/bin/env bash
# runwarden-agent list over a history of 10,000 runs: one real run's record
# copied as 10,000 runs, one a minute up to now, then list (plain, --json,
# --since 1h, --outcome exited), best of five, beside find and grep over the
# same records, the least a hand-made pipeline does. Target: under 1 s.
#
#   scripts/bench_history.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
[ -x "$build/runwarden-agent" ] || { echo "bench_history.sh: $build/runwarden-agent is missing; build first" >&2; exit 2; }
hist=$(mktemp -d)
trap 'rm -rf "$hist"' EXIT
allow=()
[ "$(id -u)" -eq 0 ] && allow=(--allow-root)
"$build/runwarden-agent" run --quiet --no-live "${allow[@]}" --history "$hist/one" -- /bin/true
record=$(cat "$hist"/one/*.json)
mkdir -m 700 "$hist/h"
# One run a minute, newest now: 60 of them in the last hour.
now=$(date -u +%s)
for n in $(seq 0 9999); do
    name=$(date -u -d "@$((now - n * 60))" +%Y%m%dT%H%M%S).000Z-$(printf %016x "$n").json
    printf '%s\n' "$record" >"$hist/h/$name"
done
best() {
    local b=
    for _ in 1 2 3 4 5; do
        local s e
        s=$(date +%s.%N)
        "$@" >/dev/null
        e=$(date +%s.%N)
        b=$(awk -v s="$s" -v e="$e" -v b="$b" 'BEGIN { d = e - s; print (b == "" || d < b) ? d : b }')
    done
    printf '%.3f' "$b"
}
peer=$(best sh -c "find '$hist/h' -name '*.json' -exec cat {} + | grep -c outcome")
for args in "" "--json" "--since 1h" "--outcome exited"; do
    # shellcheck disable=SC2086
    t=$(best "$build/runwarden-agent" list --history "$hist/h" $args)
    printf '  list %-18s %s s   (find | grep over all: %s s, ratio %.2f)\n' "$args" "$t" "$peer" \
        "$(awk -v t="$t" -v p="$peer" 'BEGIN { print t / p }')"
done
