#!/bin/busybox sh
# linuxrun's /init in the guest (busybox's shell, PID 1).  It mounts proc,
# sysfs and devtmpfs, loads the kernel modules (/linuxrun/modules, in load
# order), binds the cards to vfio-pci, runs the program on the virtio
# console's terminal and says what it did on the second serial port
# (ttyS1), one line each, for linuxrun's report; then powers off.
#
# What linuxrun packs beside it: /linuxrun/config (the settings below and
# the program's arguments as "set -- ..."), the program in /linuxrun/bin,
# its shared libraries at their paths, the --file files in /work.
#   bind   cards: every PCI-7E5C (10B5:9050 with subsystem 9999:7E5C, or
#          3F6D:7E5C); plx: those and every other PLX 9050 (10B5:9050, the
#          EEPROM utility's blank and foreign boards); none
#   edu    1: QEMU's edu device (1234:11E8) to vfio-pci too, and vfio-pci
#          loaded with nointxmask=1
#   unsafe_interrupts   1: the IOMMU remaps no interrupts (under KVM, see
#          linuxrun.cpp): vfio_iommu_type1 loaded with allow_unsafe_interrupts=1
#   program   the program's path in the guest
/bin/busybox mkdir -p /proc /sys /dev /tmp /work
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox --install -s /bin
export PATH=/bin
# The nodes devtmpfs does not make (a system's udev and mount units would).
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
ln -sf /proc/self/fd /dev/fd
ln -sf /proc/self/fd/0 /dev/stdin
ln -sf /proc/self/fd/1 /dev/stdout
ln -sf /proc/self/fd/2 /dev/stderr

say() { echo "$*" >/dev/ttyS1; }
stty -F /dev/ttyS1 -opost 2>/dev/null
say "up $(cut -d' ' -f1 /proc/uptime)"

bind=cards
edu=0
unsafe_interrupts=0
program=
set --
. /linuxrun/config

release=$(uname -r)
loaded=0
while read -r module; do
  [ -n "$module" ] || continue
  args=
  case "$module" in
  */vfio-pci.ko) [ "$edu" = 1 ] && args=nointxmask=1 ;;
  */vfio_iommu_type1.ko) [ "$unsafe_interrupts" = 1 ] && args=allow_unsafe_interrupts=1 ;;
  esac
  if out=$(insmod "/lib/modules/$release/$module" $args 2>&1); then
    loaded=$((loaded + 1))
  else
    say "module-failed $module $out"
  fi
done </linuxrun/modules
say "modules $loaded"

# The console ports appear once the host has answered the driver (a
# workqueue after virtio_console's load): wait for both.
tries=0
until stty -F /dev/hvc0 >/dev/null 2>&1 && stty -F /dev/hvc1 >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ $tries -gt 500 ]; then
    say "no-console /dev/hvc0 /dev/hvc1"
    poweroff -f
  fi
  usleep 10000
done
# The program's bytes pass as it wrote them (no LF to CR LF), and a key is
# not echoed into its output; the input keeps the terminal's line editing
# and CR to LF, which a program that wants single keys turns off itself.
# The hvc driver resets a terminal's settings at its last close: the init
# holds both open (descriptors 3 and 4, closed for the program).
exec 3<>/dev/hvc0 4<>/dev/hvc1
stty -F /dev/hvc0 -echo -opost
stty -F /dev/hvc1 -echo -opost

# What the bus holds, and the binding.  A device line for every function:
#   device BDF VVVV:DDDD sub SSSS:SSSS class CCCCCC driver D group G
hex4() { v=$(cat "$1"); v=${v#0x}; echo "$v" | tr a-f A-F; }
wanted() {
  # $1 vendor:device, $2 subsystem (upper case)
  case "$1" in
  3F6D:7E5C) return 0 ;;
  10B5:9050) [ "$2" = 9999:7E5C ] || [ "$bind" = plx ] ;;
  1234:11E8) [ "$edu" = 1 ] ;;
  *) return 1 ;;
  esac
}
for dev in /sys/bus/pci/devices/*; do
  bdf=${dev##*/}
  ids="$(hex4 $dev/vendor):$(hex4 $dev/device)"
  sub="$(hex4 $dev/subsystem_vendor):$(hex4 $dev/subsystem_device)"
  class=$(hex4 $dev/class)
  group=$(readlink $dev/iommu_group)
  group=${group##*/}
  if [ "$bind" != none ] && wanted "$ids" "$sub"; then
    echo vfio-pci >$dev/driver_override
    old=$(readlink $dev/driver)
    [ -n "$old" ] && echo "$bdf" >$dev/driver/unbind
    if out=$(echo "$bdf" 2>&1 >/sys/bus/pci/drivers/vfio-pci/bind); then
      say "bind $bdf $ids sub $sub group ${group:-none} vfio-pci${old:+ (from ${old##*/})}"
    else
      say "bind-failed $bdf $ids sub $sub group ${group:-none}: ${out##*: }"
    fi
  fi
  [ -f $dev/secondary_bus_number ] && say "bridge $bdf $ids secondary $(cat $dev/secondary_bus_number)"
  driver=$(readlink $dev/driver)
  say "device $bdf $ids sub $sub class ${class#0X} driver ${driver##*/} group ${group:-none}"
  # The kernel's BARs of a card (or the edu device): start, end and flags
  # of each of the six that is set.
  case "$ids" in
  10B5:9050 | 3F6D:7E5C | 1234:11E8)
    n=0
    while read -r start end flags; do
      [ $n -lt 6 ] && [ "$flags" != 0x0000000000000000 ] && say "resource $bdf $n $start $end $flags"
      n=$((n + 1))
    done <$dev/resource
    ;;
  esac
done
for group in /sys/kernel/iommu_groups/*; do
  [ -d "$group" ] && say "group ${group##*/}" $(ls $group/devices)
done

cd /work
say "start $(cut -d' ' -f1 /proc/uptime)"
# The program leads a session of its own on the terminal (its controlling
# terminal: a Ctrl-C there interrupts it, as at a station's console).
setsid -c "$program" "$@" </dev/hvc0 >/dev/hvc0 2>/dev/hvc1 3>&- 4>&-
status=$?
say "exit $status $(cut -d' ' -f1 /proc/uptime)"
sync
poweroff -f
