#!/bin/sh
# The guest's first program: loads the kernel's own 9p, virtio and USB serial
# modules, mounts the host's root read-only and the writable share at the
# same path as on the host, and hands over to the agent inside that root.
B=/bin/busybox
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
for m in $($B cat /modules); do
  $B insmod /lib/modules/$m.ko || echo "vizor-init: insmod $m failed"
done
for word in $($B cat /proc/cmdline); do
  case $word in
    vizor.probe=1) echo vizor-probe-ok; $B poweroff -f ;;
    vizor.share=*) share=${word#vizor.share=} ;;
    vizor.agent=*) agent=${word#vizor.agent=} ;;
    vizor.keep=*) keep=${word#vizor.keep=} ;;
  esac
done
R=/newroot
$B mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot $R ||
  { echo "vizor-init: no host root"; $B poweroff -f; }
$B mount -t proc proc $R/proc
$B mount -t sysfs sys $R/sys
$B mount -t devtmpfs dev $R/dev
$B mkdir -p $R/dev/pts $R/dev/shm
$B mount -t devpts -o ptmxmode=0666 devpts $R/dev/pts
# The guest's /tmp is its own, but a work tree or build under the host's
# /tmp (a clone made there) stays in view where it is.
$B mkdir -p /hosttmp
$B mount -o bind $R/tmp /hosttmp
$B mount -t tmpfs tmp $R/tmp
for path in $(echo "$keep" | $B tr , ' '); do
  case $path in
    /tmp/*) $B mkdir -p $R$path && $B mount -o bind /hosttmp/${path#/tmp/} $R$path ||
              echo "vizor-init: cannot keep $path" ;;
  esac
done
$B mount -t tmpfs run $R/run
$B mount -t tmpfs shm $R/dev/shm
$B mkdir -p $R$share 2>/dev/null
$B mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 share $R$share ||
  { echo "vizor-init: no share"; $B poweroff -f; }
# The agent's channel: the virtio-serial port QEMU named vizor.ctl.
for p in /sys/class/virtio-ports/*; do
  [ "$($B cat $p/name 2>/dev/null)" = vizor.ctl ] && port=/dev/${p##*/}
done
echo "vizor-init: agent on $port"
exec $B chroot $R /usr/bin/python3 "$agent" "$port"
