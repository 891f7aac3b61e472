#!/usr/bin/env bash
# Runs every command that a README shows for this machine, as written, from
# the repository's root, and fails when one of them does not end as the
# README says.
#
#   scripts/readme_commands.sh [--build DIR] README.md [MORE.md ...]
#
# The commands are the lines of the ```sh blocks, block after block in
# parallel, the commands of one block in their order (a block is one
# flow: later commands may read what earlier ones wrote); the commands that
# build (make, cmake) take turns.  A line ending in a
# backslash goes on on the next line; a line that starts with # is a
# comment.  A command ends with status 0 unless its line says otherwise in
# a trailing comment "# exit N" (or "# exit N: why").  Blocks of another
# kind (```bat for a DOS PC, ```text for output) are not run.
#
# A few commands are not run here, each for its reason below: the test
# command itself and the other long commands of the Makefile, the test
# runner, and package installs.  With --build DIR (the build directory the
# tests run from), "build/" at the start of a word stands for DIR; when DIR
# is not the root's build/, "make run" is left out too, as it builds there
# ("$PWD/build/" stands for DIR too: the commands run from the root).
# The DOS programs' directory build/dos is a fresh copy for each run of
# this script, so that the files the commands write there (a saved image,
# an EEPROM written out) do not stay, and a save finds its name free.
#
# No command reaches this machine's own devices (the tests run as root):
# every command that names vfio-bind runs with VFIO_BIND_SYSFS and
# VFIO_BIND_DEV on a fake tree of its own, a kernel with vfio-pci and no PCI
# function, so that its rebinding reaches nothing.  A command that changes a
# station belongs in a ```text block, which is not run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
if [ "${1:-}" = --build ]; then
  build=$(cd "$2" && pwd)
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: $0 [--build DIR] README.md [MORE.md ...]" >&2; exit 2; }
time_limit=${README_COMMAND_TIME_LIMIT:-180}

# The reason a command is not run here, or nothing.
not_run() {
  case "$1" in
    "make test"*|scripts/test.sh*|".ci/run"*) echo "the test command itself" ;;
    "make benchmark"*|"make fuzz"*) echo "a long run of its own, not a test" ;;
    "make clean"*) echo "it would remove the build the tests run from" ;;
    ctest*|"make quick"*) echo "the test runner, which runs this test" ;;
    sudo*|apt-get*|apt*) echo "a package install" ;;
    "make run"*) [ "$build" = "$root/build" ] || echo "it builds in build/, not in $build" ;;
  esac
}

commands=()
places=()
blocks=()
block=0
for readme in "$@"; do
  [ -f "$readme" ] || { echo "no file $readme" >&2; exit 2; }
  n=0
  in_sh=0
  pending=""
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    if [ "$in_sh" -eq 0 ]; then
      case "$line" in '```sh'|'```sh '*) in_sh=1; start=$n; block=$((block + 1)) ;; esac
      continue
    fi
    case "$line" in '```'*) in_sh=0; continue ;; esac
    stripped="${line#"${line%%[![:space:]]*}"}"
    if [ -z "$pending" ]; then
      case "$stripped" in ''|'#'*) continue ;; esac
      first_line=$n
    fi
    if [ "${stripped%\\}" != "$stripped" ]; then
      pending+="${stripped%\\} "
      continue
    fi
    commands+=("$pending$stripped")
    places+=("$readme:$first_line")
    blocks+=("$block")
    pending=""
  done <"$readme"
  [ "$in_sh" -eq 0 ] || { echo "$readme:$start: a \`\`\`sh block that does not end" >&2; exit 2; }
done

cd "$root" || exit 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
[ -d "$build/dos" ] && cp -r "$build/dos" "$scratch/dos"
# The fake kernel's trees for vfio-bind.
station="$scratch/station"
mkdir -p "$station/sys/bus/pci/devices" "$station/sys/bus/pci/drivers/vfio-pci" "$station/sys/kernel/iommu_groups" \
  "$station/dev/vfio"
: >"$station/sys/bus/pci/drivers_probe"
# One block's commands, in order: a line per command on stdout, and the
# counts "ran failed skipped" in the file $2.
run_block() {
  local ran=0 failed=0 skipped=0 i command place expected why run out status
  for i in "${!commands[@]}"; do
    [ "${blocks[$i]}" = "$1" ] || continue
    command=${commands[$i]}
    place=${places[$i]}
    expected=0
    if [[ "$command" =~ \#[[:space:]]*exit[[:space:]]+([0-9]+) ]]; then expected=${BASH_REMATCH[1]}; fi
    why=$(not_run "$command")
    if [ -n "$why" ]; then
      echo "not run  $place  $command  ($why)"
      skipped=$((skipped + 1))
      continue
    fi
    run=$(printf '%s' "$command" |
      sed -E -e "s#(^|[[:space:]=,])build/dos(/|[[:space:]]|\$)#\\1$scratch/dos\\2#g" \
             -e "s#(^|[[:space:]=,\"])(\\\$PWD/)?build/#\\1$build/#g")
    case "$command" in
      make*|cmake*) run="flock $scratch/build.lock bash -c $(printf '%q' "$run")" ;;
    esac
    case "$command" in
      *vfio-bind*) run="export VFIO_BIND_SYSFS=$(printf '%q' "$station/sys") VFIO_BIND_DEV=$(printf '%q' "$station/dev"); $run" ;;
    esac
    out=$(timeout --kill-after=5 "$time_limit" bash -c "$run" </dev/null 2>&1)
    status=$?
    ran=$((ran + 1))
    if [ "$status" -eq "$expected" ]; then
      echo "ok       $place  $command"
    else
      echo "FAILED   $place  $command"
      echo "         exit status $status, the README says $expected; its output ends:"
      printf '%s\n' "$out" | tail -n 15 | sed 's/^/         | /'
      failed=$((failed + 1))
    fi
  done
  echo "$ran $failed $skipped" >"$2"
}

for b in $(seq 1 "$block"); do
  run_block "$b" "$scratch/counts.$b" >"$scratch/log.$b" 2>&1 &
done
wait
ran=0
failed=0
skipped=0
for b in $(seq 1 "$block"); do
  cat "$scratch/log.$b"
  read -r r f k <"$scratch/counts.$b" || { echo "block $b ended without its counts"; f=1; r=0; k=0; }
  ran=$((ran + r))
  failed=$((failed + f))
  skipped=$((skipped + k))
done
echo "$ran commands run, $failed failed, $skipped not run here"
# A README that showed no command in a ```sh block would pass unseen.
[ "$ran" -gt 0 ] || { echo "no command found in a \`\`\`sh block" >&2; exit 1; }
[ "$failed" -eq 0 ]
