#!/usr/bin/env bash
# LINE.BAT's log as DOSBox writes it, into the line's database: LINE TEST
# finds no card there (DOSBox has no PCI BIOS), LINE PROGRAM and LINE
# SERIAL no board, and DOSBox has neither DATE nor TIME, which ingest names.
# Each run's block names the programs' version: the project's.
#   line/tests/dosbox_log.sh SOURCE_DIR DOS_DIR LINE7E5C VERSION
set -u
src=$1 dos=$2 line7e5c=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files="$dos/TEST7E5C.COM $dos/EE7E5C.COM $dos/PCI7E5C.EEP"
DOSBOX_FILES=$files DOSBOX_KEEP=$work DOSBOX_ARGS=TEST bash "$src/emu/dosbox_run.sh" "$dos/LINE.BAT" any || exit 1
mv "$work/LINE.LOG" "$work/TEST.LOG"
DOSBOX_FILES=$files DOSBOX_KEEP=$work DOSBOX_ARGS="PROGRAM 00:09.0" bash "$src/emu/dosbox_run.sh" "$dos/LINE.BAT" any || exit 1
mv "$work/LINE.LOG" "$work/PROGRAM.LOG"
DOSBOX_FILES=$files DOSBOX_KEEP=$work DOSBOX_ARGS="SERIAL 00:09.0" bash "$src/emu/dosbox_run.sh" "$dos/LINE.BAT" any || exit 1
"$line7e5c" ingest --db "$work/line.db" --spool "$work/spool" "$work/TEST.LOG" "$work/PROGRAM.LOG" "$work/LINE.LOG" \
  >"$work/out" 2>"$work/err"
status=$?
cat "$work/out" "$work/err"
failed=0
want() { grep -qF -- "$2" "$work/$1" || { echo "FAILED: $1 lacks: $2"; failed=1; }; }
[ $status -eq 0 ] || { echo "FAILED: ingest ended with $status"; failed=1; }
want out "ingested 3 run(s), 0 already in the database"
want TEST.LOG "LINE7E5C VERSION $version"
want PROGRAM.LOG "LINE7E5C VERSION $version"
want err "TEST.LOG, run 1: no DOS date and time before it: its start is unknown"
want err "PROGRAM.LOG, run 1: no station name (SET STATION=... before LINE.BAT)"
want LINE.LOG "LINE7E5C BEGIN SERIAL 00:09.0"
"$line7e5c" pareto --db "$work/line.db" >"$work/pareto"
cat "$work/pareto"
want pareto "NO-BIOS                     3"
want pareto "NO-CARD                     1"
exit $failed
