#!/usr/bin/env bash
# Builds the Debian packages from BUILD_DIR (runwarden and runwarden-dev),
# checks them with lintian (no error allowed; warnings are shown), checks
# their layout (compressed manual pages, /usr/share/doc with copyright and
# changelog, the multiarch library directory, no folderlist), checks the
# example unit with systemd-analyze verify, unpacks both into a scratch root
# (dpkg -x, nothing is installed on the machine) and runs a job with the
# installed runwarden-agent against the installed runwarden and launcher.
# Then builds the example agent (client/example, copied out of the tree)
# against the unpacked client library, with find_package(runwarden) and with
# pkg-config, and runs a job with each. As root it installs lintian and
# systemd where missing.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/$build"
fail() { echo "package: $*" >&2; exit 1; }

missing=()
command -v lintian >/dev/null 2>&1 || missing+=(lintian)
command -v systemd-analyze >/dev/null 2>&1 || missing+=(systemd)
if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || fail "missing ${missing[*]} (install as root, or run this as root)"
    echo "package: installing ${missing[*]}"
    { apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" ||
      { apt-get update -qq && apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"; }; } >/dev/null 2>&1 ||
        fail "cannot install ${missing[*]}"
fi

rm -f ./*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
debs=()
for name in runwarden runwarden-dev; do
    deb=$(ls "${name}"_*.deb 2>/dev/null) || fail "no ${name} package was built"
    debs+=("$deb")
done
# A shared client library comes in a package of its own.
for deb in ./*.deb; do
    deb=${deb#./}
    case " ${debs[*]} " in *" $deb "*) ;; *) debs+=("$deb") ;; esac
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for deb in "${debs[@]}"; do
    dpkg -x "$deb" "$scratch/root"
    echo "package: $deb"
    dpkg-deb --contents "$deb" | awk '{print "  " $6}' | grep -v '/$'
done

# lintian: no error; each warning shown (the packages ship none they keep).
lintian --no-cfg --pedantic "${debs[@]}" >"$scratch/lintian.txt" 2>&1 || true
grep -v '^running with root privileges' "$scratch/lintian.txt" | sed 's/^/  lintian: /' || true
if grep -q '^E: ' "$scratch/lintian.txt"; then
    fail "lintian reports errors"
fi
echo "package: lintian reports no error"

usr=$scratch/root/usr
bin=$usr/bin
for prog in runwarden runwarden-launcher runwarden-agent; do
    [ -x "$bin/$prog" ] || fail "$prog is missing"
done
[ ! -e "$bin/folderlist" ] && [ ! -e "$usr/share/man/man1/folderlist.1.gz" ] || fail "folderlist is in a Linux package"
# Manual pages as Debian keeps them: gzip -9n of the page in the tree.
for page in runwarden.1 runwarden-launcher.1 runwarden-agent.1 runwarden-report.5; do
    installed=$usr/share/man/man${page##*.}/$page.gz
    [ -f "$installed" ] || fail "$installed is missing"
    gzip -9n -c "$root/docs/man/$page" | cmp -s - "$installed" || fail "$installed is not gzip -9n of docs/man/$page"
done
for f in share/doc/runwarden/copyright share/doc/runwarden/changelog.gz share/doc/runwarden/README.md \
         share/doc/runwarden/slurm.md share/doc/runwarden/gridengine.md share/doc/runwarden/workflows.md \
         share/doc/runwarden/examples/runwarden-job.service \
         share/doc/runwarden-dev/copyright share/doc/runwarden-dev/changelog.gz; do
    [ -f "$usr/$f" ] || fail "/usr/$f is missing"
done
# Every path of ours that an installed manual page names is in the packages.
for page in "$usr"/share/man/man*/*.gz; do
    for path in $(zcat "$page" | sed 's/\\-/-/g' | grep -o '/usr/[a-z/]*runwarden[a-zA-Z./_-]*' | sort -u); do
        path=${path%.}
        [ -e "$scratch/root$path" ] || fail "$(basename "$page") names $path, which no package installs"
    done
done
echo "package: manual pages compressed, /usr/share/doc/runwarden and runwarden-dev complete, the manuals' paths installed"
unit=$usr/share/doc/runwarden/examples/runwarden-job.service
if ! systemd-analyze verify "$unit" >"$scratch/verify.txt" 2>&1; then
    cat "$scratch/verify.txt" >&2
    fail "systemd-analyze verify rejects $unit"
fi
echo "package: systemd-analyze verify accepts the example unit ($(systemd-analyze --version | head -1))"

allow=()
[ "$(id -u)" -eq 0 ] && allow=(--allow-root)
# The job's output reaches the agent's standard output live, through the
# monitor's socket destination.
if ! out=$(TMPDIR=$scratch "$bin/runwarden-agent" run "${allow[@]}" --history "$scratch/history" -- /bin/echo hello \
           2>"$scratch/summary.txt"); then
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
listed=$("$bin/runwarden-agent" list --history "$scratch/history")
echo "$listed" | grep -q ' exited  *0 .*/bin/echo hello$' || fail "the run is not in its history: $listed"
echo "package: runwarden-agent list shows it:"
echo "$listed" | sed 's/^/  /'

# The client library: header, static library, CMake package, pkg-config file.
usr=$scratch/root/usr
lib=lib/$multiarch
for f in include/runwarden/agent.h $lib/librunwarden-agent.a $lib/cmake/runwarden/runwardenConfig.cmake \
         $lib/pkgconfig/runwarden-agent.pc; do
    [ -f "$usr/$f" ] || fail "$f is missing"
done
# A shared client library: the file its SONAME names in the package named
# after it, the namelink in runwarden-dev.
libdeb=$(ls librunwarden-agent[0-9]*_*.deb 2>/dev/null || true)
if [ -n "$libdeb" ]; then
    soname=$(objdump -p "$usr/$lib/librunwarden-agent.so" | awk '$1 == "SONAME" {print $2}')
    [ "${libdeb%%_*}" = "${soname%%.so*}${soname##*.so.}" ] || fail "$libdeb does not carry the name of $soname"
    grep -q "/$lib/$soname -> " <<<"$(dpkg-deb --contents "$libdeb")" || fail "$soname is not in $libdeb"
    grep -q "/$lib/librunwarden-agent.so -> " <<<"$(dpkg-deb --contents runwarden-dev_*.deb)" ||
        fail "the namelink librunwarden-agent.so is not in runwarden-dev"
    echo "package: $soname in ${libdeb%%_*}, its namelink in runwarden-dev"
fi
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
PKG_CONFIG_PATH=$usr/$lib/pkgconfig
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
