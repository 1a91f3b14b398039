#!/usr/bin/env bash
# Builds the Debian package from BUILD_DIR, unpacks it into a scratch root
# (dpkg -x, nothing is installed on the machine) and runs a job with the
# installed runwarden-agent against the installed runwarden and launcher.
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
