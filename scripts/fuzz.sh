#!/bin/sh
# Builds every fuzz/fuzz_*.cpp into build-fuzz/ and runs each for SECONDS
# (default 30). A target names the sources it needs on a comment line
#   // fuzz-sources: src/a.cpp src/unix/b.cpp ...
# which may go on over the comment lines right after it that hold nothing
# but source paths (as the layout wraps it).
# Fails when a target does not build or when one finds a fault.
# Findings are kept in build-fuzz/findings/, the corpus in build-fuzz/corpus/.
set -eu

seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
cxx=${CXX_FUZZ:-clang++}
flags="-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra -I$root/src -I$root/src/unix"

cd "$root"
mkdir -p "$out/corpus" "$out/findings"

targets=$(ls fuzz/fuzz_*.cpp 2>/dev/null || true)
if [ -z "$targets" ]; then
    echo "fuzz: no targets in fuzz/" >&2
    exit 1
fi

# The targets build in parallel; each one's compiler output goes to its log.
for target in $targets; do
    name=$(basename "$target" .cpp)
    sources=$(awk '/^\/\/ fuzz-sources:/ { on = 1; sub(/^\/\/ fuzz-sources:/, ""); print; next }
                   on && /^\/\/( [^ ]+\.cpp)+ *$/ { sub(/^\/\//, ""); print; next }
                   { on = 0 }' "$target")
    echo "fuzz: building $name"
    rm -f "$out/$name.build.failed"
    # shellcheck disable=SC2086
    ( $cxx $flags -o "$out/$name" "$target" $sources >"$out/$name.build.log" 2>&1 ||
          echo failed >"$out/$name.build.failed" ) &
done
wait
for target in $targets; do
    name=$(basename "$target" .cpp)
    if [ -e "$out/$name.build.failed" ]; then
        echo "fuzz: $name does not build" >&2
        cat "$out/$name.build.log" >&2
        exit 1
    fi
done

status=0
for target in $targets; do
    name=$(basename "$target" .cpp)
    mkdir -p "$out/corpus/$name"
    echo "fuzz: running $name for ${seconds}s"
    if ! "$out/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$out/findings/$name-" "$out/corpus/$name" \
            >"$out/$name.log" 2>&1; then
        echo "fuzz: $name found a fault; see $out/$name.log" >&2
        tail -n 40 "$out/$name.log" >&2
        status=1
        continue
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
    echo "fuzz: $name passed, ${runs:-?} runs"
done
exit $status
