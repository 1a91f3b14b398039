#!/usr/bin/env bash
# Checks the C++ sources against .clang-format and names every file that
# clang-format would change, with the number of its lines that differ.
#   scripts/format_check.sh          check (status 1 when a file differs)
#   scripts/format_check.sh --fix    rewrite the files in place
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || { echo "format-check: clang-format is missing (Debian: clang-format)" >&2; exit 2; }
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'client/*.cpp' 'client/*.h' 'agent/*.cpp' 'agent/*.h' \
    'launcher/*.cpp' 'launcher/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' \
    'folderlist/*.cpp' 'folderlist/*.h')
if [ "${1:-}" = --fix ]; then
    clang-format -i "${files[@]}"
    echo "format-check: ${#files[@]} files formatted"
    exit 0
fi
differ=0 lines=0
for f in "${files[@]}"; do
    n=$(clang-format "$f" | diff "$f" - | grep -c '^<' || true)
    if [ "$n" -gt 0 ]; then
        echo "  $f: $n lines"
        differ=$((differ + 1))
        lines=$((lines + n))
    fi
done
if [ "$differ" -gt 0 ]; then
    echo "format-check: $differ of ${#files[@]} files differ from .clang-format ($lines lines); scripts/format_check.sh --fix rewrites them"
    exit 1
fi
echo "format-check: ${#files[@]} files as .clang-format lays them out"
