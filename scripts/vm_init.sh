#!/bin/busybox sh
# PID 1 of the vm-check guest (in its initramfs, run by busybox): mounts the
# Debian tree and the checkout shared over virtio-9p, mounts cgroup2 at
# /sys/fs/cgroup with every controller enabled at the root, runs the tests
# in the tree and leaves their log and status in the results share, then
# powers off.
/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin /proc /sys /dev
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

finish() {
    sync
    poweroff -f
}

for m in $(cat /modules/order); do
    insmod "/modules/$m.ko" || { echo "init: cannot load $m"; finish; }
done

p9='trans=virtio,version=9p2000.L,msize=262144'
mkdir -p /results /tree /new
mount -t 9p -o "$p9" results /results || { echo "init: no results share"; finish; }
. /results/guest.conf

fail() {
    echo "init: $*" | tee /results/log
    echo 1 >/results/status
    finish
}

mount -t 9p -o "$p9,ro" guesttree /tree || fail "cannot mount the guest's tree"
# A root of its own in memory, with the tree's /usr read-only and a copy of
# its /etc, so that the tests may write anywhere but the tree stays as made.
mount -t tmpfs -o mode=755 root /new
cd /new
mkdir -p usr etc proc sys dev tmp run var/tmp root results
chmod 1777 tmp var/tmp
for l in bin sbin lib lib64; do ln -s "usr/$l" "$l"; done
mount --bind /tree/usr usr
cp -a /tree/etc/. etc/
mount -t proc proc proc
mount -t sysfs sysfs sys
mount -t devtmpfs devtmpfs dev
mkdir -p dev/pts dev/shm
mount -t devpts devpts dev/pts
mount -t tmpfs tmpfs dev/shm
mount -t cgroup2 cgroup2 sys/fs/cgroup || fail "cannot mount cgroup2"
for c in $(cat sys/fs/cgroup/cgroup.controllers); do
    echo "+$c" >sys/fs/cgroup/cgroup.subtree_control || fail "cannot enable controller $c at the root"
done
mkdir -p "/new$checkout"
mount -t 9p -o "$p9,ro" checkout "/new$checkout" || fail "cannot mount the checkout"
mount --bind /results results
hostname runwarden-vm
# Loopback only: the control sockets and the agent's relays use it.
ip link set lo up || fail "cannot bring up the loopback interface"

echo "init: cgroup controllers: $(cat sys/fs/cgroup/cgroup.subtree_control)" >/results/log
if [ -s /results/command ] && [ "$(cat /results/command)" != "" ]; then
    chroot /new /usr/bin/env -i PATH=/usr/sbin:/usr/bin HOME=/root TMPDIR=/tmp \
        /bin/sh -c "cd $checkout && . /results/command" >>/results/log 2>&1
else
    chroot /new /usr/bin/env -i PATH=/usr/sbin:/usr/bin HOME=/root TMPDIR=/tmp RUNWARDEN_LIMITS_REQUIRED=1 \
        RUNWARDEN_LIMITS_DISK=/dev/vda \
        "$checkout/$test_bin" --gtest_color=no >>/results/log 2>&1
fi
echo $? >/results/status
finish
