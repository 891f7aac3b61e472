#!/usr/bin/env bash
# Runs the production test.  This Linux host cannot run the DOS program on a
# real card, so it runs the program on the simulated bench, and says so in
# one line on stderr before the report (stdout is the report alone, as a
# card's would be); when a PCI-7E5C is found in this PC it says how to test
# it for real.  Extra arguments go to the bench runner (see
# `build/bin/test7e5c-sim --help`); the exit status is the runner's, which
# `make run` cannot pass on (make's is 2 for any failure).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
for d in /sys/bus/pci/devices/*; do
  [ -r "$d/subsystem_vendor" ] || continue
  if [ "$(cat "$d/subsystem_vendor")" = 0x9999 ] && [ "$(cat "$d/subsystem_device")" = 0x7e5c ]; then
    echo "A PCI-7E5C card is installed at ${d##*/}: boot DOS and run build/dos/TEST7E5C.COM to test it." >&2
  fi
done
jobs=$(nproc 2>/dev/null || echo 2)
if [ ! -f build/CMakeCache.txt ]; then cmake -S . -B build >/dev/null; fi
cmake --build build -j "$jobs" --target test7e5c-sim >/dev/null
echo "Running TEST7E5C on the simulated bench, not on a card." >&2
exec build/bin/test7e5c-sim "$@"
