#!/usr/bin/env bash
# Makes sure the Debian packages a build needs are installed.
#   scripts/deps.sh run    what `make run` needs (compiler and CMake)
#   scripts/deps.sh test   what `make test` needs (all of it)
#   scripts/deps.sh build  what `make` needs (the same as test), only named
# As root it installs what is missing (after one apt-get update); as another
# user, and for `build` (make's build installs nothing, make test does), it
# names what is missing and fails.
set -euo pipefail

run_pkgs=(g++ cmake make)
# linuxrun's guest: busybox-static's busybox, kmod's depmod for the kernel
# package's modules.dep, xz for the uncompressed kernel; the kernel itself
# is downloaded into the build tree, not installed (linuxrun/guest.sh).
# line7e5c: SQLite and libpq to build it, a PostgreSQL server (and
# postgresql-common) for its database rows, Chromium to render its page.
test_pkgs=("${run_pkgs[@]}" binutils libgtest-dev libunicorn-dev pkg-config dosbox sigrok-cli clang qemu-system-x86 seabios
  busybox-static kmod xz-utils libsqlite3-dev libpq-dev postgresql postgresql-common chromium)

install=yes
case "${1:-test}" in
  run) want=("${run_pkgs[@]}") ;;
  test) want=("${test_pkgs[@]}") ;;
  build) want=("${test_pkgs[@]}"); install=no ;;
  *) echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$install" = yes ] && [ "$(id -u)" -eq 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  if [ "$install" = yes ]; then
    echo "Install them with: sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
  else
    echo "Install them with: sudo apt-get update && sudo apt-get install ${missing[*]} (or run make test as root)" >&2
  fi
  exit 1
fi
