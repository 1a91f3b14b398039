#!/usr/bin/env bash
# Installs the Debian packages a purpose needs and this machine lacks:
#   scripts/setup.sh demo    build the programs
#   scripts/setup.sh check   build and run every test (tmux, less and vi for the terminal
#                            tests; the Windows build of folderlist and its
#                            tests under Wine included)
#   scripts/setup.sh ci      also the static analysis, the manual-page check,
#                            the fuzzers' compiler and the package check's
#                            lintian and systemd-analyze
#   scripts/setup.sh vm      the guest that make vm-check boots (qemu,
#                            debootstrap)
# As root it installs with apt-get; otherwise it names what is missing and
# goes on (the tests that need a missing tool then report themselves skipped).
set -euo pipefail

purpose=${1:-check}
packages=(cmake g++ make)
case "$purpose" in
demo) ;;
check) packages+=(libgtest-dev libgmock-dev util-linux tmux less vim-tiny g++-mingw-w64-x86-64 wine64
               python3 python3-pytest python3-venv mypy pkgconf) ;;
ci) packages+=(libgtest-dev libgmock-dev util-linux tmux less vim-tiny g++-mingw-w64-x86-64 wine64
               python3 python3-pytest python3-venv mypy cppcheck clang clang-format clang-tidy groff-base man-db pkgconf lintian systemd) ;;
vm) packages+=(qemu-system-x86 debootstrap cpio kmod) ;;
*) echo "setup: unknown purpose '$purpose' (demo, check, ci or vm)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: missing Debian packages: ${missing[*]} (install them as root)" >&2
    exit 0
fi
echo "setup: installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
