#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR, unpacks it into a scratch root
# (dpkg -x, nothing is installed on the machine) and runs a job with the
# installed runwarden-agent against the installed runwarden and launcher.
# Then builds the example agent (client/example, copied out of the tree)
# against the unpacked client library, with find_package(runwarden) and with
# pkg-config, and runs a job with each.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/$build"
rm -f runwarden_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
deb=$(ls runwarden_*.deb)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch/root"
echo "package: $deb"
dpkg-deb --contents "$deb" | awk '{print "  " $6}' | grep -v '/$'

bin=$scratch/root/usr/bin
for prog in runwarden runwarden-launcher runwarden-agent folderlist; do
    [ -x "$bin/$prog" ] || { echo "package: $prog is missing" >&2; exit 1; }
done
allow=()
[ "$(id -u)" -eq 0 ] && allow=(--allow-root)
# The job's output reaches the agent's standard output live, through the
# monitor's socket destination.
if ! out=$(TMPDIR=$scratch "$bin/runwarden-agent" run "${allow[@]}" -- /bin/echo hello 2>"$scratch/summary.txt"); then
    echo "package: the installed agent failed" >&2
    cat "$scratch/summary.txt" >&2
    exit 1
fi
if [ "$out" != hello ]; then
    echo "package: the job's output did not arrive: '$out'" >&2
    exit 1
fi
echo "package: the installed runwarden-agent ran /bin/echo hello through the installed runwarden:"
sed 's/^/  /' "$scratch/summary.txt"

# The client library: header, static library, CMake package, pkg-config file.
usr=$scratch/root/usr
for f in include/runwarden/agent.h lib/librunwarden-agent.a lib/cmake/runwarden/runwardenConfig.cmake \
         lib/pkgconfig/runwarden-agent.pc; do
    [ -f "$usr/$f" ] || { echo "package: $f is missing" >&2; exit 1; }
done
# The documented example is the one built here.
if ! sed -n '/^```cpp$/,/^```$/p' "$root/docs/client-library.md" | sed '1d;$d' |
     diff -q - "$root/client/example/example_agent.cpp" >/dev/null; then
    echo "package: the example in docs/client-library.md differs from client/example/example_agent.cpp" >&2
    exit 1
fi
cp -r "$root/client/example" "$scratch/example-src"
if ! { cmake -S "$scratch/example-src" -B "$scratch/example" -DCMAKE_PREFIX_PATH="$usr" &&
       cmake --build "$scratch/example"; } >"$scratch/example.log" 2>&1; then
    echo "package: the example agent does not build against the installed library" >&2
    cat "$scratch/example.log" >&2
    exit 1
fi
PKG_CONFIG_PATH=$usr/lib/pkgconfig
export PKG_CONFIG_PATH
if ! flags=$(pkg-config --cflags --libs runwarden-agent) ||
   ! g++ -o "$scratch/example/pc-agent" "$scratch/example-src/example_agent.cpp" $flags 2>"$scratch/pc.log"; then
    echo "package: the example agent does not build with pkg-config" >&2
    cat "$scratch/pc.log" >&2
    exit 1
fi
for agent in example-agent pc-agent; do
    run=$scratch/run-$agent
    mkdir -m 700 "$run"
    # The shared client library is found where the package put it.
    if ! LD_LIBRARY_PATH=$(pkg-config --variable=libdir runwarden-agent) "$scratch/example/$agent" "$bin/runwarden" "$bin/runwarden-launcher" "$run" /bin/true >"$scratch/$agent.out" 2>&1; then
        echo "package: the example agent ($agent) failed" >&2
        cat "$scratch/$agent.out" >&2
        exit 1
    fi
    echo "package: $agent, built against the installed client library, ran /bin/true:"
    sed 's/^/  /' "$scratch/$agent.out"
done
