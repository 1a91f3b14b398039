#!/usr/bin/env bash
# Runs an example job under runwarden the way an agent does: the command goes
# in as a command stream on standard input, the two notification lines come
# back on standard output, and the exit property file and the trace are shown.
# The job's output reaches two files and a loopback TCP socket at once; its
# error stream goes to a third file.
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "$here/$build" && pwd)
demo=$bin/demo
rm -rf "$demo"
mkdir -p "$demo"

# A loopback sink that stores what it receives; it prints its port first.
coproc SINK { "$bin/bench/rw-tcp-sink" -o "$demo/socket.out"; }
read -r port <&"${SINK[0]}"

root_flag=()
if [ "$(id -u)" -eq 0 ]; then
    root_flag=(-r) # the job may run as the superuser only when the command says so
fi

job='for i in 1 2 3; do echo "line $i on standard output"; echo "line $i on standard error" >&2; done; exit 3'

echo "== starting runwarden (job: /bin/sh -c '...'; exits with 3)"
{
    printf '%s\n' runwarden \
        -f /bin/sh -A -c -A "$job" \
        -o "file,$demo/out-1.txt" -o "file,$demo/out-2.txt" -o "csock,127.0.0.1,$port" \
        -e "file,$demo/err.txt" \
        -d demo-job-1 -l "$bin/runwarden-launcher" \
        -t "$demo/trace" -m "$demo/exit.properties" "${root_flag[@]}"
    printf '\n'
} | "$bin/runwarden" >"$demo/notification.txt"
status=$?
wait "$SINK_PID" 2>/dev/null || true

echo "== runwarden exited with status $status; it printed the control socket (port, address):"
sed 's/^/   /' "$demo/notification.txt"
for f in out-1.txt out-2.txt socket.out err.txt; do
    echo "== $f"
    sed 's/^/   /' "$demo/$f"
done
echo "== exit.properties (the report; the rest of its 1024 reserved bytes stays '#')"
tr -d '#' <"$demo/exit.properties" | sed 's/^/   /'
echo "== trace ($demo/trace)"
sed 's/^/   /' "$demo/trace"
echo "== all files are in $demo"
