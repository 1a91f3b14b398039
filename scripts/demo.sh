#!/usr/bin/env bash
# A short tour of runwarden through runwarden-agent:
#   1. a shell job that writes to both of its streams and exits with 3; its
#      output is shown live and written to files, then its report is read
#      back and the files are shown;
#   2. a long job cancelled by --timeout 2s, with its report;
#   3. both runs as the run history lists them.
# Everything lands in BUILD_DIR/demo.
#
#   scripts/demo.sh [BUILD_DIR]      (make demo builds first, then runs this)
set -uo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here" || exit 1
if [ ! -x "$build/runwarden-agent" ]; then
    echo "demo: $here/$build/runwarden-agent is not built (run: make demo)" >&2
    exit 1
fi
# Paths relative to the checkout, so that the commands shown are exactly the
# commands run.
agent=$build/runwarden-agent
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"

heading() { printf '\n== %s\n' "$*"; }
indent() { sed -u 's/^/   /'; }
# One argument as a shell would need it typed: bare when it is plain, else
# in single quotes.
quote() {
    case $1 in
    '' | *[!A-Za-z0-9_./=:,+-]*) printf "'%s'" "${1//\'/\'\\\'\'}" ;;
    *) printf '%s' "$1" ;;
    esac
}
# Prints "$ COMMAND" with every argument quoted, then runs it.
show() {
    local line='$' arg
    for arg in "$@"; do
        line+=" $(quote "$arg")"
    done
    printf '   %s\n' "$line"
}

# The demo's runs are recorded in a history of its own.
opts=(--history "$demo/history")
if [ "$(id -u)" -eq 0 ]; then
    opts+=(--allow-root)
    echo "(running as root, so the demo passes --allow-root: runwarden refuses to run a job as the superuser without it)"
fi

# 1 ------------------------------------------------------------------------
job='for i in 1 2 3; do echo "line $i on standard output"; echo "line $i on standard error" >&2; sleep 0.3; done; exit 3'
heading "1. A job that writes to both streams and exits with 3"
cmd=("$agent" run "${opts[@]}" --run-dir "$demo/run-1" --stdout "$demo/out.txt" --stderr "$demo/err.txt"
     -- /bin/sh -c "$job")
show "${cmd[@]}"
echo "   The agent's start line, the output live as the job writes it, then the agent's summary:"
echo
"${cmd[@]}" 2>&1 | indent
status=${PIPESTATUS[0]}
echo
echo "   runwarden-agent exited with $status, like the job."

heading "Its report, read back from the exit property file"
cmd=("$agent" report "$demo/run-1/exit")
show "${cmd[@]}"
"${cmd[@]}" 2>&1 | indent
echo "   The file itself (the rest of its 1024 reserved bytes stays '#'):"
tr -d '#' <"$demo/run-1/exit" | sed 's/^/     /'

heading "The files the job's streams were written to"
for f in out.txt err.txt; do
    echo "   $demo/$f:"
    sed 's/^/     /' "$demo/$f"
done

# 2 ------------------------------------------------------------------------
heading "2. A long job (sleep 30), cancelled by --timeout 2s"
cmd=("$agent" run "${opts[@]}" --run-dir "$demo/run-2" --timeout 2s -- sleep 30)
show "${cmd[@]}"
"${cmd[@]}" 2>&1 | indent
status=${PIPESTATUS[0]}
echo
echo "   runwarden-agent exited with $status: the job was cancelled on the timeout."
echo "   Its exit property file:"
tr -d '#' <"$demo/run-2/exit" | sed 's/^/     /'

# 3 ------------------------------------------------------------------------
heading "3. Both runs in the run history, newest first"
cmd=("$agent" list --history "$demo/history")
show "${cmd[@]}"
"${cmd[@]}" 2>&1 | indent

heading "All files are in $demo/ (each run directory holds the exit file and the trace)"
