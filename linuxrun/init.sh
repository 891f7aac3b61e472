#!/bin/busybox sh
# linuxrun's /init in the guest (busybox's shell, PID 1).  It mounts proc,
# sysfs and devtmpfs, loads the kernel modules (/linuxrun/modules, in load
# order), binds the cards to vfio-pci, runs the program on the virtio
# console's terminal and says what it did on the second serial port
# (ttyS1), one line each, for linuxrun's report; then powers off.
#
# What linuxrun packs beside it: /linuxrun/config (the settings below and
# the program's arguments as "set -- ..."), /linuxrun/env (the program's
# --env variables, as export lines that only the program's own process
# reads, so that none of them reaches the init's), the program in /linuxrun/bin,
# its shared libraries at their paths, the --file files in /work.
#   bind   cards: every PCI-7E5C (10B5:9050 with subsystem 9999:7E5C, or
#          3F6D:7E5C); plx: those and every other PLX 9050 (10B5:9050, the
#          EEPROM utility's blank and foreign boards); none
#   edu    1: QEMU's edu device (1234:11E8) to vfio-pci too, and vfio-pci
#          loaded with nointxmask=1
#   unsafe_interrupts   1: the IOMMU remaps no interrupts (under KVM, see
#          linuxrun.cpp): vfio_iommu_type1 loaded with allow_unsafe_interrupts=1
#   program   the program's path in the guest
#   stub   the cards' devices on their bridge's bus (decimal, in a list) to
#          bind to pci-stub instead: cards another driver holds
#   signal, signal_at_ms, signal_after_text   a signal (INT, TERM, ...) sent
#          to the program signal_at_ms after its start, or (signal_after_text
#          1) when a line "signal" comes on ttyS1 (linuxrun sends it once
#          the program has printed the text)
#   mark_port   a port the init reads through /dev/port right before the
#          program's start and right after its end (0: none), which marks
#          the program's run in QEMU's trace of port accesses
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
# No echo either: linuxrun may write a line there (signal_after_text).
stty -F /dev/ttyS1 -opost -echo 2>/dev/null
say "up $(cut -d' ' -f1 /proc/uptime)"

bind=cards
edu=0
unsafe_interrupts=0
program=
stub=
signal=
signal_at_ms=
signal_after_text=0
mark_port=0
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
done <<MODULES
$(cat /linuxrun/modules; [ -z "$stub" ] || cat /linuxrun/modules.stub)
MODULES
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
  [ "$bind" != none ] || return 1
  case "$1" in
  3F6D:7E5C) return 0 ;;
  10B5:9050) [ "$2" = 9999:7E5C ] || [ "$bind" = plx ] ;;
  1234:11E8) [ "$edu" = 1 ] ;;
  *) return 1 ;;
  esac
}
# A card to pci-stub: one of the stub devices on the cards' bridge's bus
# (the bridge comes before the bus behind it in sysfs's order).
cards_bus=
stubbed() {
  # $1 the function's BDF, 0000:BB:DD.F
  [ -n "$cards_bus" ] || return 1
  b=${1#0000:}
  [ "${b%%:*}" = "$cards_bus" ] || return 1
  d=${b#*:}
  d=$((0x${d%%.*}))
  for s in $stub; do [ "$s" = "$d" ] && return 0; done
  return 1
}
for dev in /sys/bus/pci/devices/*; do
  bdf=${dev##*/}
  ids="$(hex4 $dev/vendor):$(hex4 $dev/device)"
  sub="$(hex4 $dev/subsystem_vendor):$(hex4 $dev/subsystem_device)"
  class=$(hex4 $dev/class)
  group=$(readlink $dev/iommu_group)
  group=${group##*/}
  to=
  if stubbed "$bdf"; then
    to=pci-stub
  elif wanted "$ids" "$sub"; then
    to=vfio-pci
  fi
  if [ -n "$to" ]; then
    echo $to >$dev/driver_override
    old=$(readlink $dev/driver)
    [ -n "$old" ] && echo "$bdf" >$dev/driver/unbind
    if out=$(echo "$bdf" 2>&1 >/sys/bus/pci/drivers/$to/bind); then
      say "bind $bdf $ids sub $sub group ${group:-none} $to${old:+ (from ${old##*/})}"
    else
      say "bind-failed $bdf $ids sub $sub group ${group:-none}: ${out##*: }"
    fi
  fi
  if [ -f $dev/secondary_bus_number ]; then
    secondary=$(cat $dev/secondary_bus_number)
    say "bridge $bdf $ids secondary $secondary"
    [ "$ids" = 1B36:000E ] && cards_bus=$(printf %02x "$secondary")
  fi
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

# The program runs under a shell that leads its session, as a station's
# login shell does, with the terminal as its controlling terminal (a Ctrl-C
# there interrupts the program).  That shell notes the terminal's settings
# before the program's start and after its end (when a session leader ends,
# the kernel hangs its terminal up, and the hvc driver's next open starts
# from its defaults: only the session can see what the program left).  The
# program's own process takes the program's environment (/linuxrun/env) and
# writes its pid to /tmp/linuxrun-pid just before it becomes the program.
# The program's stderr comes as descriptor 6, set by the program's process
# itself: the session shell's own (a "Terminated" for a program a signal
# ended) goes nowhere.
cat >/tmp/linuxrun-session <<'SESSION'
stty -g >/tmp/linuxrun-found
sh -c 'exec 2>&6 6>&-; . /linuxrun/env; echo $$ >/tmp/linuxrun-pid; exec "$0" "$@"' "$@"
status=$?
stty -g >/tmp/linuxrun-left
exit $status
SESSION
# The signal: a shell in the background waits for the program's process
# (its pid), then for the time or for linuxrun's line
# on ttyS1 (held open from before the program's start: a tty drops what
# comes while nobody has it open), then sends it.  The program does not run
# in the background itself: a shell without job control starts background
# commands with SIGINT ignored.
uptime() { cut -d' ' -f1 /proc/uptime; }
signaller() {
  until [ -s /tmp/linuxrun-pid ]; do usleep 1000; done
  pid=$(cat /tmp/linuxrun-pid)
  started=$(uptime)
  if [ "$signal_after_text" = 1 ]; then
    until read -r line <&5 && [ "$line" = signal ]; do :; done
  else
    usleep $((signal_at_ms * 1000))
  fi
  kill -$signal $pid && say "signal $signal $started $(uptime)"
}
mark() { [ "$mark_port" = 0 ] || dd if=/dev/port bs=1 skip=$mark_port count=1 >/dev/null 2>&1; }

cd /work
spid=
if [ -n "$signal" ]; then
  exec 5</dev/ttyS1
  signaller &
  spid=$!
fi
say "start $(uptime)"
mark
setsid -c sh /tmp/linuxrun-session "$program" "$@" </dev/hvc0 >/dev/hvc0 2>/dev/null 6>/dev/hvc1 3>&- 4>&- 5>&-
status=$?
mark
say "exit $status $(uptime)"
[ -n "$spid" ] && kill $spid 2>/dev/null
found=$(cat /tmp/linuxrun-found 2>/dev/null)
left=$(cat /tmp/linuxrun-left 2>/dev/null)
if [ -n "$left" ] && [ "$left" = "$found" ]; then
  say "terminal-restored yes"
else
  say "terminal-restored no (found ${found:-?}, left ${left:-?})"
fi
sync
poweroff -f
