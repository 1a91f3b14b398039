#!/usr/bin/env bash
# Installs BUILD_DIR into a scratch prefix and checks the client library as
# an integrator meets it: the shared library's SONAME, that it exports the
# API's symbols and nothing else, that the installed header declares no
# helper of the tree's own tools, and that a C++20 program builds and runs
# against it with pkg-config and with find_package(runwarden), shared and
# static.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "library: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "the install failed"; }
pc=$(find "$scratch/prefix" -name runwarden-agent.pc | head -n 1)
[ -n "$pc" ] || fail "no runwarden-agent.pc installed"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir runwarden-agent)
includedir=$(pkg-config --variable=includedir runwarden-agent)

abi=$(sed -n 's/^#define RUNWARDEN_ABI_VERSION \([0-9]*\)$/\1/p' "$includedir/runwarden/version.h")
[ -n "$abi" ] || fail "version.h has no RUNWARDEN_ABI_VERSION"
soname=$(objdump -p "$libdir/librunwarden-agent.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "librunwarden-agent.so.$abi" ] || fail "SONAME is '$soname', not librunwarden-agent.so.$abi"
echo "library: SONAME $soname"

# Every exported symbol is of the namespace runwarden::agent, and none of
# its internal helpers or of the C++ library's templates is.
nm -D --defined-only "$libdir/librunwarden-agent.so" | awk '{print $3}' | c++filt >"$scratch/symbols"
[ -s "$scratch/symbols" ] || fail "the shared library exports nothing"
if grep -v '^runwarden::agent::' "$scratch/symbols" >"$scratch/foreign" ||
   grep -e 'anonymous namespace' -e '_processes(' -e 'Monitor::reset' "$scratch/symbols" >>"$scratch/foreign"; then
    sed 's/^/  /' "$scratch/foreign" >&2
    fail "symbols outside the API are exported"
fi
echo "library: $(wc -l <"$scratch/symbols") exported symbols, all of the API"

[ ! -e "$includedir/runwarden/agent_internal.h" ] || fail "the internal header is installed"
! grep -q '_processes(' "$includedir/runwarden/agent.h" || fail "the public header declares the tools' helpers"
! pkg-config --cflags runwarden-agent | grep -q -- '-std=' || fail "the pkg-config file sets a -std flag"

# pkg-config, shared: a flag of the package after the program's own
# -std=c++20 would make the static_assert of the consumer fail.
g++ -std=c++20 -Wall -Werror -o "$scratch/pc-consumer" "$root/tests/consumer/consumer.cpp" \
    $(pkg-config --cflags --libs runwarden-agent) 2>"$scratch/pc.log" ||
    { cat "$scratch/pc.log" >&2; fail "the C++20 consumer does not build with pkg-config"; }
LD_LIBRARY_PATH=$libdir ldd "$scratch/pc-consumer" | grep -q "librunwarden-agent.so.$abi => $libdir" ||
    fail "the pkg-config consumer is not linked with the shared library"
version=$(LD_LIBRARY_PATH=$libdir "$scratch/pc-consumer") || fail "the pkg-config consumer failed"
echo "library: C++20 consumer with pkg-config runs against librunwarden-agent $version"

cmake -S "$root/tests/consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      >"$scratch/cmake.log" 2>&1 && cmake --build "$scratch/cmake" >>"$scratch/cmake.log" 2>&1 ||
    { cat "$scratch/cmake.log" >&2; fail "the C++20 consumer does not build with find_package(runwarden)"; }
"$scratch/cmake/consumer" >/dev/null || fail "the CMake consumer (shared) failed"
"$scratch/cmake/consumer-static" >/dev/null || fail "the CMake consumer (static) failed"
! ldd "$scratch/cmake/consumer-static" | grep -q librunwarden-agent || fail "the static consumer loads the shared library"
echo "library: C++20 consumers with find_package(runwarden), shared and static, run"

# The example daemon, built outside the tree against the installed copy,
# runs a queue in one loop: every outcome right, no wake-up without an event.
cmake -S "$root/examples" -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
      >"$scratch/examples.log" 2>&1 && cmake --build "$scratch/examples" >>"$scratch/examples.log" 2>&1 ||
    { cat "$scratch/examples.log" >&2; fail "the example daemon does not build against the installed library"; }
bin=$scratch/prefix/bin
mkdir -m 700 "$scratch/queue"
"$scratch/examples/queue-daemon" -c 5 -n 40 "$bin/runwarden" "$bin/runwarden-launcher" "$scratch/queue" \
    /bin/sh -c 'exit 0' >"$scratch/queue.out" 2>&1 || { cat "$scratch/queue.out" >&2; fail "the example daemon failed"; }
summary=$(tail -n 1 "$scratch/queue.out")
case $summary in
"40 jobs: 40 ok, 0 failed"*", 0 without an event") ;;
*) cat "$scratch/queue.out" >&2; fail "the example daemon's outcomes: $summary" ;;
esac
[ "$(grep -c ': exit 0$' "$scratch/queue.out")" -eq 40 ] || fail "not one outcome per job"
echo "library: example daemon against the installed library: $summary"

# Killed in the middle of its queue, the daemon's successor takes it over:
# the runs still going reattached, every outcome recorded once.
mkdir -m 700 "$scratch/takeover"
"$scratch/examples/queue-daemon" -c 3 -n 6 "$bin/runwarden" "$bin/runwarden-launcher" "$scratch/takeover" \
    /bin/sleep 1 >"$scratch/first.out" 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -s "$scratch/takeover/job-3/control" ] && break; sleep 0.05; done
kill -9 "$daemon"
wait "$daemon" 2>/dev/null || true
"$scratch/examples/queue-daemon" -R -c 3 -n 6 "$bin/runwarden" "$bin/runwarden-launcher" "$scratch/takeover" \
    /bin/sleep 1 >"$scratch/second.out" 2>&1 || { cat "$scratch/second.out" >&2; fail "the take-over failed"; }
outcomes=$(cat "$scratch"/takeover/job-*/outcome | grep -c '^exit 0$' || true)
[ "$outcomes" -eq 6 ] || { cat "$scratch/first.out" "$scratch/second.out" >&2; fail "$outcomes of 6 outcomes after the take-over"; }
recorded=$(cat "$scratch/first.out" "$scratch/second.out" | grep -c '^job [0-9]*: ' || true)
[ "$recorded" -eq 6 ] || fail "$recorded outcome lines for 6 jobs"
echo "library: example daemon killed and taken over: 6 of 6 outcomes, each recorded once"
