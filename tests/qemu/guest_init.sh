#!/bin/busybox sh
# The init of the test guest: load the kernel modules the initramfs carries, share the host's
# root read-only and the run's work folder read-write, and run the guest command in a chroot
# of the host's root, so the host's own build and Python run unchanged. The command's exit
# status goes to the work folder, where the host-side harness reads it.
/bin/busybox --install -s /bin
export PATH=/bin

say() { echo "portvane-guest: $*" >/dev/console; }

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

while read -r module options; do
  # Word splitting of $options is wanted: module parameters are separate arguments.
  # shellcheck disable=SC2086
  insmod "/modules/$module.ko" $options || say "insmod $module failed"
done </modules/order

ifconfig lo 127.0.0.1 up

work=$(sed -n 's/.*portvane\.work=\([^ ]*\).*/\1/p' /proc/cmdline)
# Host folders under /tmp or /run (a checkout, a build) that the guest's own /tmp and /run
# would cover: kept visible by bind mounts.
keep=$(sed -n 's/.*portvane\.keep=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
root=/host
mkdir -p $root
# A read-only cache of the host's files is safe: nothing changes them while the guest runs.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot $root || say "mount of the host root failed"
for path in $keep; do
  mkdir -p "/keep$path" && mount -o bind "$root$path" "/keep$path" || say "cannot keep $path"
done
mount -t tmpfs -o mode=1777 tmp $root/tmp
mount -t tmpfs -o mode=755 run $root/run
for path in $keep; do
  mkdir -p "$root$path" && mount -o bind "/keep$path" "$root$path" || say "cannot keep $path"
done
mount -t proc proc $root/proc
mount -t sysfs sys $root/sys
# The unified control group hierarchy where Debian 12 has it (tests/process/thread_limit.py).
mount -t cgroup2 cgroup2 $root/sys/fs/cgroup || say "mount of cgroup2 failed"
mount -t devtmpfs dev $root/dev
mkdir -p $root/dev/pts $root/dev/shm
mount -t devpts devpts $root/dev/pts
mount -t tmpfs -o mode=1777 shm $root/dev/shm
mkdir -p "$root$work" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 work $root$work || say "mount of the work folder failed"

say "running the guest command"
chroot $root /bin/sh "$work/guest-command" </dev/null >/dev/console 2>&1
status=$?
echo "$status" >"$root$work/exit-code"
say "guest command ended with status $status"
sync
umount $root$work
poweroff -f
