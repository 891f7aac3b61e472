#!/usr/bin/env bash
# Builds linuxrun's guest in OUT (the build calls it; linuxrun/CMakeLists.txt):
#   guest.sh OUT INIT [soft]
#   OUT/vmlinuz           Debian's kernel (linux-image-amd64's linux-image-6.x-amd64)
#   OUT/vmlinux           the same uncompressed, which boots faster under TCG
#   OUT/kernel-version    its release, as uname -r gives it
#   OUT/root/             the initramfs's files: /bin/busybox (busybox-static's),
#                         /init (INIT), the kernel modules the guest loads at their
#                         paths under /lib/modules/VERSION, and /linuxrun/modules,
#                         those modules in load order (dependencies first);
#                         /linuxrun/modules.stub the same for pci-stub, which the
#                         init loads only for a run that binds a card to it
#   OUT/debs/             the kernel package, downloaded once (the cache)
# The package is unpacked here (dpkg-deb -x), never installed on the host;
# depmod writes the unpacked tree's modules.dep, which gives each module's
# dependencies.  Whatever the kernel has built in (modules.builtin) needs no
# module.  The unpacked tree (400 MB) is removed once the modules are copied:
# the cached package unpacks again in a second.
#
# A missing tool or package is named, on stderr and in OUT/missing, and the
# script fails; with "soft" it ends with status 0 after writing OUT/missing
# (a build that does not require the test tools), and linuxrun says it.
# LINUXRUN_BUSYBOX names another busybox (a row of the tests names a missing one).
set -euo pipefail
out=$1
init=$2
mode=${3:-hard}
busybox=${LINUXRUN_BUSYBOX:-/bin/busybox}
# The modules the guest loads: VFIO for the cards (vfio-pci needs
# vfio_iommu_type1 for its container), the PC speaker as an input device
# with evdev (the tone), and the virtio console that carries the program's
# terminal.
wanted=(vfio vfio_iommu_type1 vfio-pci pcspkr evdev virtio_pci virtio_console)
# And for a run that binds a card to another driver (linuxrun --stub):
# pci-stub, which claims a device and does nothing with it.
wanted_stub=(pci-stub)

mkdir -p "$out"
rm -f "$out/missing"
fail() {
  echo "linuxrun guest: $*" >&2
  echo "$*" >"$out/missing"
  [ "$mode" = soft ] && exit 0
  exit 1
}

[ -x "$busybox" ] || fail "no $busybox: the Debian package busybox-static is not installed (scripts/deps.sh test installs it)"
for tool in apt-get apt-cache dpkg-deb; do
  command -v "$tool" >/dev/null || fail "no $tool: the guest's kernel comes from Debian's linux-image-amd64 through apt"
done
command -v depmod >/dev/null || [ -x /sbin/depmod ] || fail "no depmod: the Debian package kmod is not installed (scripts/deps.sh test installs it)"
depmod=$(command -v depmod || echo /sbin/depmod)

# The kernel package: linux-image-amd64 is a metapackage whose dependency is
# the kernel of the day (linux-image-6.1.0-NN-amd64).  Once downloaded it
# stays: a later security update does not change a built tree's guest.
deb=$(ls "$out"/debs/linux-image-*-amd64_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  # apt-cache fails (100) on a machine whose package lists were never
  # fetched: that is no kernel known yet, not the end of the build.
  kernel_package() {
    { apt-cache depends linux-image-amd64 2>/dev/null || true; } |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
  }
  name=$(kernel_package)
  if [ -z "$name" ] && [ "$(id -u)" -eq 0 ]; then
    # Builds running at once (several clones) update the lists one at a
    # time: apt refuses a second update while one holds its lock.
    (
      flock 9
      [ -n "$(kernel_package)" ] || apt-get update -q >/dev/null 2>&1 || true
    ) 9>/tmp/linuxrun-guest-apt.lock
    name=$(kernel_package)
  fi
  [ -n "$name" ] || fail "apt knows no linux-image-amd64 (run apt-get update; the guest's kernel is Debian's linux-image-amd64's dependency)"
  rm -rf "$out/debs.part"
  mkdir -p "$out/debs.part"
  # As root apt downloads as the user _apt, who must be able to write there.
  chmod 777 "$out/debs.part"
  (cd "$out/debs.part" && apt-get download -q "$name" >/dev/null 2>"$out/debs.part/apt.log") ||
    fail "apt-get download $name failed: $(tail -n 1 "$out/debs.part/apt.log")"
  rm -rf "$out/debs"
  mkdir -p "$out/debs"
  mv "$out"/debs.part/*.deb "$out/debs/"
  rm -rf "$out/debs.part"
  deb=$(ls "$out"/debs/linux-image-*-amd64_*.deb | head -n 1)
fi
package=$(dpkg-deb -f "$deb" Package)
version=${package#linux-image-}

rm -rf "$out/unpacked" "$out/root"
dpkg-deb -x "$deb" "$out/unpacked"
moddir=$out/unpacked/lib/modules/$version
[ -f "$out/unpacked/boot/vmlinuz-$version" ] && [ -d "$moddir" ] || fail "$deb holds no kernel $version"
"$depmod" -b "$out/unpacked" "$version"

# Load order: each module after its dependencies.  modules.dep lists a
# module's dependencies so that loading them from the last to the first
# works (as modprobe does).
mkdir -p "$out/root/bin" "$out/root/linuxrun"
: >"$out/root/linuxrun/modules"
: >"$out/root/linuxrun/modules.stub"
declare -A loaded=()
listfile=modules
add_module() {
  local path=$1 deps dep i
  [ -n "${loaded[$path]:-}" ] && return 0
  deps=$(sed -n "s|^$path: *||p" "$moddir/modules.dep")
  read -r -a list <<<"$deps"
  for ((i = ${#list[@]} - 1; i >= 0; i--)); do
    dep=${list[$i]}
    if [ -z "${loaded[$dep]:-}" ]; then
      loaded[$dep]=1
      mkdir -p "$out/root/lib/modules/$version/$(dirname "$dep")"
      cp "$moddir/$dep" "$out/root/lib/modules/$version/$dep"
      echo "$dep" >>"$out/root/linuxrun/$listfile"
    fi
  done
  loaded[$path]=1
  mkdir -p "$out/root/lib/modules/$version/$(dirname "$path")"
  cp "$moddir/$path" "$out/root/lib/modules/$version/$path"
  echo "$path" >>"$out/root/linuxrun/$listfile"
}
add_wanted() {
  local m pattern path
  for m in "$@"; do
    pattern="/$(echo "$m" | sed 's/[-_]/[-_]/g')\.ko\(\.[gx]z\|\.zst\)\?"
    if grep -q "$pattern\$" "$moddir/modules.builtin"; then continue; fi
    path=$(grep -o "^[^:]*$pattern:" "$moddir/modules.dep" | head -n 1 | sed 's/:$//')
    [ -n "$path" ] || fail "$package has no module $m"
    add_module "$path"
  done
}
add_wanted "${wanted[@]}"
listfile=modules.stub
add_wanted "${wanted_stub[@]}"

cp "$busybox" "$out/root/bin/busybox"
cp "$init" "$out/root/init"
chmod 755 "$out/root/init" "$out/root/bin/busybox"
cp "$out/unpacked/boot/vmlinuz-$version" "$out/vmlinuz"
# The kernel uncompressed (vmlinux, an ELF that QEMU boots through its PVH
# entry): under TCG the kernel's own decompressor spends 1.5 s inflating
# itself.  The compressed kernel follows the bzImage's set-up code as an xz
# stream; where it cannot be found linuxrun boots vmlinuz.
rm -f "$out/vmlinux"
if command -v xz >/dev/null; then
  at=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$out/vmlinuz" | head -n 1 | cut -d: -f1 || true)
  if [ -n "$at" ]; then
    tail -c +$((at + 1)) "$out/vmlinuz" | xz -dc >"$out/vmlinux.part" 2>/dev/null || true
    [ "$(head -c 4 "$out/vmlinux.part" | od -An -c | tr -d ' ')" = '177ELF' ] && mv "$out/vmlinux.part" "$out/vmlinux"
  fi
  rm -f "$out/vmlinux.part"
fi
echo "$version" >"$out/kernel-version"
rm -rf "$out/unpacked"
# A new guest wants a new accelerator trial (linuxrun --accel auto).
rm -f "$out/accel-trial"
echo "linuxrun guest: kernel $version, $(wc -l <"$out/root/linuxrun/modules") modules, in $out"
