#!/usr/bin/env bash
# Checks the manual pages in docs/man/*.[1-9] and exits non-zero on any problem.
#
#   scripts/check_man.sh [PAGE...]
#
# For every page (all of docs/man/*.[1-9] when none is named):
#   1. the source is plain ASCII (everything else is written as a roff escape);
#   2. groff formats it with the man macros and all warnings enabled, for the
#      utf8 and the ascii device, and prints nothing at all: any output on
#      standard error is a failure, not only a non-zero exit;
#   3. man renders it with its warnings enabled, again without a word on
#      standard error;
#   4. lexgrog can read its NAME section, as the whatis database needs.
# Steps 3 and 4 need man-db; groff comes with groff-base (Debian packages:
# groff-base, man-db).
set -u

here=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v groff >/dev/null 2>&1; then
    echo "check_man: groff not found (Debian: apt-get install groff-base)" >&2
    exit 2
fi
have_man=1
for tool in man lexgrog; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "check_man: $tool not found (Debian: apt-get install man-db)" >&2
        have_man=0
    fi
done
[ "$have_man" -eq 1 ] || exit 2

if [ "$#" -gt 0 ]; then
    pages=("$@")
else
    shopt -s nullglob
    pages=("$here"/docs/man/*.[1-9])
    shopt -u nullglob
fi
if [ "${#pages[@]}" -eq 0 ]; then
    echo "check_man: no manual pages found in $here/docs/man" >&2
    exit 1
fi

messages=$(mktemp)
trap 'rm -f "$messages"' EXIT

failures=0

# Runs one check: the command must exit with 0 and write nothing on standard
# error. Standard output is discarded.
check() {
    local page=$1 what=$2
    shift 2
    local rc=0
    "$@" >/dev/null 2>"$messages" || rc=$?
    if [ "$rc" -ne 0 ] || [ -s "$messages" ]; then
        echo "FAIL $page: $what (exit status $rc)"
        sed 's/^/    /' "$messages"
        failures=$((failures + 1))
        return 1
    fi
    return 0
}

for page in "${pages[@]}"; do
    name=${page#"$here"/}
    if [ ! -f "$page" ]; then
        echo "FAIL $name: no such file"
        failures=$((failures + 1))
        continue
    fi
    before=$failures

    if LC_ALL=C grep -n '[^[:print:][:space:]]' "$page" >"$messages"; then
        echo "FAIL $name: bytes outside printable ASCII"
        sed 's/^/    /' "$messages"
        failures=$((failures + 1))
    fi

    for device in utf8 ascii; do
        check "$name" "groff -ww -man -T$device" groff -ww -man -T"$device" -z "$page"
    done

    check "$name" "man --warnings" env LC_ALL=C.UTF-8 MANWIDTH=80 \
        man --warnings -E UTF-8 -l "$page"

    # lexgrog prints "FILE: parse failed" (and exits with 1) when the NAME
    # section cannot be read.
    if ! lexgrog "$page" >"$messages" 2>&1 || grep -q 'parse failed' "$messages"; then
        echo "FAIL $name: lexgrog cannot read the NAME section"
        sed 's/^/    /' "$messages"
        failures=$((failures + 1))
    fi

    [ "$failures" -eq "$before" ] && echo "ok   $name"
done

if [ "$failures" -ne 0 ]; then
    echo "check_man: $failures problem(s) found" >&2
    exit 1
fi
echo "check_man: ${#pages[@]} page(s) checked, no problems"
