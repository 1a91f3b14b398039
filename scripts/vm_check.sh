#!/usr/bin/env bash
# make vm-check: runs the resource-limit tests (tests/e2e/limits_test) where
# the kernel can show them.
#   - On a host whose cgroup v2 mount has the memory, pids and cpu
#     controllers, the tests run here directly.
#   - Otherwise a Linux guest with a pure cgroup v2 hierarchy is booted under
#     qemu: Debian's own kernel, a minimal Debian tree, this checkout shared
#     read-only over virtio-9p at the same path, an empty 8 MiB disk for the
#     I/O accounting test, no network. The programs are the ones built here
#     (the guest runs code many times slower); the guest's log and exit
#     status come back over a writable 9p share.
#   - Where neither is possible (not root, no qemu and no way to install it)
#     it says why and skips.
# The guest's tree and kernel are cached under ${XDG_CACHE_HOME:-~/.cache}/
# runwarden-vm; the first run makes them (about a minute), later ones boot
# from the cache.
#   scripts/vm_check.sh [BUILD-DIR] [-- SHELL-COMMAND]
# With a command, the guest runs that (as root, in the checkout) instead of
# the tests, to try the programs by hand; its output and status come back.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then build=$1; shift; fi
guest_command=
if [ "${1:-}" = "--" ]; then shift; guest_command="$*"; fi
case "$build" in /*) ;; *) build=$root/$build ;; esac
test_bin=$build/tests/limits_test
suite=Limits
guest_timeout=${RUNWARDEN_VM_TIMEOUT:-900}

say() { echo "vm-check: $*"; }
skip() { say "SKIPPED: $*"; exit 0; }
die() { say "FAILED: $*" >&2; exit 1; }

[ -x "$test_bin" ] || die "$test_bin is not built (make build)"

# ---------------------------------------------------------------- on the host

host_controllers() {
    local mount
    mount=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2") print $5; break } }' \
        /proc/self/mountinfo 2>/dev/null | head -1)
    [ -n "$mount" ] && [ -r "$mount/cgroup.controllers" ] || return 1
    local have
    have=$(cat "$mount/cgroup.controllers")
    for c in memory pids cpu; do
        case " $have " in *" $c "*) ;; *) return 1 ;; esac
    done
    [ "$(id -u)" -eq 0 ] && [ -w "$mount" ]
}

if [ -z "$guest_command" ] && host_controllers; then
    say "this host's cgroup v2 mount has the controllers: running the tests here"
    RUNWARDEN_LIMITS_REQUIRED=1 "$test_bin" --gtest_color=no
    exit $?
fi

# ---------------------------------------------------------------- the guest

[ "$(id -u)" -eq 0 ] || skip "the host's cgroup v2 mount lacks memory, pids or cpu, and booting a guest needs root (debootstrap)"
case "$root" in
*[!A-Za-z0-9/._+-]*) die "the checkout's path '$root' has characters the guest's init cannot pass on" ;;
esac
case "$build" in
"$root"/*) ;;
*) die "the build directory must lie inside the checkout (it is shared with the guest)" ;;
esac

"$root/scripts/setup.sh" vm
for tool in qemu-system-x86_64 debootstrap cpio; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing and could not be installed"
done

cache=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/runwarden-vm
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -w 1200 9 || die "another vm-check holds $cache/lock"

resolve_kernel() {
    apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}
download() {
    rm -rf "$cache/dl"
    mkdir -p "$cache/dl"
    chmod 777 "$cache/dl"   # apt-get download runs as _apt
    (cd "$cache/dl" && apt-get download -q "$@" >/dev/null 2>&1)
}
# Copies module $2 of the unpacked kernel in $1, after those it depends on,
# into $1/modules, and names it in $1/modules/order.
keep_module() {
    local k=$1 name=$2 file dep
    [ -f "$k/modules/$name.ko" ] && return 0
    file=$(find "$k/lib/modules" -name "$name.ko" -print -quit)
    [ -n "$file" ] || die "module $name is not in the kernel package"
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do keep_module "$k" "$dep"; done
    cp "$file" "$k/modules/$name.ko"
    echo "$name" >>"$k/modules/order"
}

# The kernel: Debian's current one, unpacked (not installed) into the cache,
# with only the modules the guest loads (virtio, 9p, the disk). Package lists may
# be missing or older than the archive: they are refreshed once when the
# kernel cannot be named or fetched.
kernel_pkg=$(resolve_kernel)
if [ -z "$kernel_pkg" ]; then
    apt-get update -qq
    kernel_pkg=$(resolve_kernel)
fi
[ -n "$kernel_pkg" ] || die "cannot tell which kernel linux-image-amd64 stands for"
kdir=$cache/kernel-${kernel_pkg#linux-image-}
if [ ! -f "$kdir/.complete" ] || [ ! -f "$kdir/modules/virtio_blk.ko" ]; then
    say "unpacking $kernel_pkg and busybox-static into $cache"
    if ! download "$kernel_pkg" busybox-static; then
        apt-get update -qq
        kernel_pkg=$(resolve_kernel)
        download "$kernel_pkg" busybox-static || die "cannot download $kernel_pkg and busybox-static"
    fi
    kdir=$cache/kernel-${kernel_pkg#linux-image-}
    rm -rf "$kdir"
    mkdir -p "$kdir/modules"
    for deb in "$cache"/dl/*.deb; do dpkg-deb -x "$deb" "$kdir"; done
    rm -rf "$cache/dl"
    : >"$kdir/modules/order"
    for m in virtio_pci 9pnet_virtio 9p virtio_blk; do keep_module "$kdir" "$m"; done
    rm -rf "$kdir/lib" "$kdir/usr" "$kdir/etc"
    touch "$kdir/.complete"
fi
kernel_version=${kernel_pkg#linux-image-}
kdir=$cache/kernel-$kernel_version

# The guest's tree: a minimal Debian, made once.
tree=$cache/tree
if [ ! -f "$tree/.complete" ]; then
    say "making the guest's Debian tree with debootstrap (once; about a minute)"
    rm -rf "$tree" "$cache/tree.tmp"
    mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
    debootstrap --variant=minbase bookworm "$cache/tree.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -20 "$cache/debootstrap.log"; die "debootstrap failed (log: $cache/debootstrap.log)"; }
    mv "$cache/tree.tmp" "$tree"
    touch "$tree/.complete"
fi

# The initramfs: busybox, the modules, and the init (made anew each run:
# it takes a moment).
work=$(mktemp -d /tmp/runwarden-vm.XXXXXX)
qemu_pid=
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
initrd=$work/initrd
mkdir -p "$initrd/bin" "$work/results"
cp "$kdir/bin/busybox" "$initrd/bin/busybox"
cp -r "$kdir/modules" "$initrd/modules"
cp "$root/scripts/vm_init.sh" "$initrd/init"
chmod 755 "$initrd/init"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# What the guest runs, handed over in the results share.
relative_bin=${test_bin#"$root"/}
cat >"$work/results/guest.conf" <<EOF
checkout=$root
test_bin=$relative_bin
EOF
printf '%s\n' "$guest_command" >"$work/results/command"

# A small disk the I/O accounting test reads (/dev/vda in the guest).
truncate -s 8M "$work/disk.img"

accel=tcg,thread=multi
cpu=max
if grep -qE '\b(vmx|svm)\b' /proc/cpuinfo && [ -w /dev/kvm ]; then
    accel=kvm
    cpu=host
fi
say "booting the guest ($kernel_pkg, accel $accel)"
timeout -k 10 "$guest_timeout" qemu-system-x86_64 \
    -accel "$accel" -cpu "$cpu" -smp 2 -m 1024 \
    -kernel "$kdir/boot/vmlinuz-$kernel_version" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3" \
    -nographic -no-reboot -nic none -monitor none -serial "file:$work/console.log" \
    -virtfs "local,path=$tree,mount_tag=guesttree,security_model=none,readonly=on" \
    -virtfs "local,path=$root,mount_tag=checkout,security_model=none,readonly=on" \
    -virtfs "local,path=$work/results,mount_tag=results,security_model=none" \
    -drive "file=$work/disk.img,if=virtio,format=raw,readonly=on" \
    </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=

if [ -f "$work/results/log" ]; then
    cat "$work/results/log"
fi
if [ ! -f "$work/results/status" ]; then
    say "the guest's console:"
    tail -40 "$work/console.log" 2>/dev/null || true
    cat "$work/qemu.log"
    [ "$qemu_status" -eq 124 ] && die "the guest did not finish within ${guest_timeout}s"
    die "the guest ended without a result (qemu status $qemu_status)"
fi
status=$(cat "$work/results/status")
if [ -n "$guest_command" ]; then
    say "the command ended in the guest with status $status"
    exit "$status"
fi
[ "$status" = 0 ] || die "the tests failed in the guest (status $status)"
say "the $suite tests passed in the guest"
