#!/usr/bin/env bash
# Runs a DOS program on DOSBox, headless, and checks its exit status, its
# DOS line ends and what it printed.
#
#   emu/dosbox_run.sh PROGRAM.COM EXPECTED_STATUS [TEXT...]
#   emu/dosbox_run.sh BATCH.BAT any [TEXT...]
#
# Every TEXT must appear in a line of the program's standard output, or of
# a .LOG file the run wrote (LINE.BAT's LINE.LOG): DOSBox's shell sends a
# batch file's own output to the console, not to the file its COMMAND /C
# was redirected to, once one of its lines has redirected its own output
# (MS-DOS and FreeDOS put it back).  DOSBOX_KEEP=DIR copies the .LOG files
# there.  With
# EXPECTED_STATUS "-" it only runs the program and shows its output and
# status.  DOSBOX_ARGS is the program's command line, and the files named
# in DOSBOX_FILES (blank-separated) are copied beside it into the mounted
# directory, the program's current directory.
#
# A batch file runs in COMMAND /C, the one way DOSBox's shell sends a
# called batch file's output to a file; COMMAND /C does not pass on the
# status of the batch file's last program, so the status is not checked
# there ("any") and its texts tell which branch it took.
#
# DOSBox always exits 0 itself, so the program runs from a batch file that
# redirects its output to a file and writes its exit status to another one
# through "if errorlevel".  DOSBox runs with SDL's dummy video and audio
# drivers, in a scratch directory (its home as well, where it would keep a
# configuration file), and is stopped after a time limit.
set -uo pipefail

[ $# -ge 2 ] || { echo "usage: $0 PROGRAM.COM EXPECTED_STATUS [TEXT...]" >&2; exit 2; }
program=$1
expected=$2
shift 2
time_limit=${DOSBOX_TIME_LIMIT:-60}

dosbox=$(command -v dosbox) || { echo "dosbox_run.sh: dosbox is not installed" >&2; exit 2; }
[ -f "$program" ] || { echo "dosbox_run.sh: no program $program" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
name=$(basename "$program" | tr '[:lower:]' '[:upper:]')
cp "$program" "$work/$name"
for f in ${DOSBOX_FILES:-}; do
  [ -f "$f" ] || { echo "dosbox_run.sh: no file $f" >&2; exit 2; }
  cp "$f" "$work/$(basename "$f" | tr '[:lower:]' '[:upper:]')"
done

# "if errorlevel N" holds for every status of N or more, so the statuses
# are tried from the top down.  (A redirection on an "if" line would truncate
# the file even when the condition fails, hence the jumps.)
{
  printf '@echo off\r\n'
  case "$name" in
    *.BAT) printf 'command /c %s %s > OUT.TXT\r\n' "$name" "${DOSBOX_ARGS:-}" ;;
    *) printf '%s %s > OUT.TXT\r\n' "$name" "${DOSBOX_ARGS:-}" ;;
  esac
  for n in $(seq 255 -1 1); do
    printf 'if errorlevel %d goto s%d\r\n' "$n" "$n"
  done
  for n in $(seq 0 255); do
    printf ':s%d\r\necho status %d > STATUS.TXT\r\ngoto end\r\n' "$n" "$n"
  done
  printf ':end\r\n'
} >"$work/RUN.BAT"

cat >"$work/dosbox.conf" <<'EOF'
[sdl]
output=surface
[dosbox]
memsize=16
[cpu]
core=normal
cycles=auto
[mixer]
nosound=true
[speaker]
pcspeaker=true
[midi]
mpu401=none
mididevice=none
EOF

HOME="$work" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  timeout --kill-after=5 "$time_limit" "$dosbox" -conf "$work/dosbox.conf" \
  -c "mount c \"$work\"" -c "c:" -c "call RUN.BAT" -c "exit" >"$work/dosbox.log" 2>&1
dosbox_status=$?

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

if [ "$dosbox_status" -eq 124 ] || [ "$dosbox_status" -eq 137 ]; then
  fail "DOSBox did not finish within $time_limit s"
elif [ ! -f "$work/STATUS.TXT" ]; then
  fail "the batch file wrote no exit status"
fi
status=$(tr -d '\r' <"$work/STATUS.TXT" 2>/dev/null | awk '/^status/ {print $2}')

if [ "$expected" != "-" ]; then
  [ "$expected" = any ] || [ "$status" = "$expected" ] || fail "exit status ${status:-none}, expected $expected"
  # DOS text: every line ends in CR LF.
  lines=$(grep -c "" "$work/OUT.TXT" 2>/dev/null || true)
  crlf=$(grep -c $'\r$' "$work/OUT.TXT" 2>/dev/null || true)
  [ "${lines:-0}" -eq "${crlf:-0}" ] || fail "$((${lines:-0} - ${crlf:-0})) of ${lines:-0} lines do not end in CR LF"
  logs=("$work"/*.LOG)
  [ -e "${logs[0]}" ] || logs=()
  for text in "$@"; do
    cat "$work/OUT.TXT" "${logs[@]}" 2>/dev/null | tr -d '\r' | grep -qF -- "$text" || fail "the output lacks: $text"
  done
fi

if [ -n "${DOSBOX_KEEP:-}" ]; then
  for log in "$work"/*.LOG; do [ -f "$log" ] && cp "$log" "$DOSBOX_KEEP"/; done
fi

if [ "$failed" -ne 0 ] || [ "$expected" = "-" ]; then
  echo "--- program output:"
  tr -d '\r' <"$work/OUT.TXT" 2>/dev/null
  for log in "$work"/*.LOG; do
    [ -f "$log" ] && echo "--- $(basename "$log"):" && tr -d '\r' <"$log"
  done
  echo "--- exit status: ${status:-none}"
  if [ "$failed" -ne 0 ]; then
    echo "--- DOSBox log:"
    cat "$work/dosbox.log"
    exit 1
  fi
  exit 0
fi
echo "ok: $name on DOSBox, exit status $status"
