#!/usr/bin/env bash
# Tries the README's two commands the way a new user meets them: on a fresh
# Debian 12 root file system, as root, from a clean clone under /root.
#
#   scripts/fresh_machine.sh [ROOT_DIR]     (as root; default: /var/tmp/runwarden-fresh)
#
# The root file system is a `debootstrap --variant=minbase bookworm` tree
# (made once, then copied afresh for every try) with the base tools of a
# build machine of this kind added: make, cmake, g++ and git. Its /etc/hosts
# is Debian's standard one, in which "localhost" also names ::1. The tree is
# entered with chroot inside a private mount namespace, with /proc, /sys and
# /dev bound in, so nothing of it reaches the host's mounts. The checkout is
# the current HEAD of this repository, cloned to /root/runwarden inside.
# Each step is timed; the script stops at the first that fails.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/var/tmp/runwarden-fresh}
base="$root/base"
try="$root/try"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ "$(id -u)" -ne 0 ]; then
    echo "fresh_machine: needs root (debootstrap, chroot, mount namespace)" >&2
    exit 2
fi
for tool in debootstrap unshare chroot git; do
    command -v "$tool" >/dev/null 2>&1 || { echo "fresh_machine: $tool not found (Debian: apt-get install $tool)" >&2; exit 2; }
done

step() {
    local name=$1
    shift
    local start=$SECONDS
    echo "fresh_machine: $name"
    if ! "$@"; then
        echo "fresh_machine: FAILED: $name (after $((SECONDS - start)) s)" >&2
        exit 1
    fi
    echo "fresh_machine: done: $name in $((SECONDS - start)) s"
}

# Runs a shell command inside the tree, in a mount namespace of its own.
in_tree() {
    unshare -m --propagation private bash -c '
        set -e
        t=$1; shift
        # The tree becomes a mount of its own, so that its "/" can be made a
        # private mount tree as on a real machine (the tests do that).
        mount --bind "$t" "$t"
        mount --rbind /proc "$t/proc"
        mount --rbind /sys "$t/sys"
        mount --rbind /dev "$t/dev"
        exec chroot "$t" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$*"
    ' in_tree "$try" "$@"
}

make_base() {
    mkdir -p "$root"
    debootstrap --variant=minbase bookworm "$base.new" "$mirror" >"$root/debootstrap.log" 2>&1
    cp /etc/resolv.conf "$base.new/etc/resolv.conf" 2>/dev/null || true
    printf '%s\n' '127.0.0.1	localhost' '::1		localhost ip6-localhost ip6-loopback' \
        'ff02::1		ip6-allnodes' 'ff02::2		ip6-allrouters' >"$base.new/etc/hosts"
    mv "$base.new" "$base"
}

add_base_tools() {
    unshare -m --propagation private bash -c '
        set -e
        t=$1
        mount --rbind /proc "$t/proc"; mount --rbind /sys "$t/sys"; mount --rbind /dev "$t/dev"
        chroot "$t" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
            /bin/bash -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends make cmake g++ git ca-certificates >/dev/null"
    ' add_base_tools "$base"
    touch "$base/.base-tools"
}

fresh_copy() {
    rm -rf "$try"
    cp -a "$base" "$try"
    git clone -q "$here" "$try/root/runwarden"
}

[ -d "$base" ] || step "debootstrap a minimal Debian 12 into $base" make_base
[ -e "$base/.base-tools" ] || step "add the base tools (make, cmake, g++, git)" add_base_tools
step "copy the tree and clone HEAD to /root/runwarden" fresh_copy
step "make demo" in_tree 'cd /root/runwarden && make demo'
step "make check" in_tree 'cd /root/runwarden && make check'
echo "fresh_machine: both commands passed on a fresh root file system ($try)"
