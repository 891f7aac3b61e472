#!/usr/bin/env bash
# Runs a command and checks its exit status and what it printed.
#
#   check_run.sh [checks] -- COMMAND [ARG...]
#
# checks:
#   --status N        the exit status is N (default 0)
#   --out TEXT        standard output has a line containing TEXT
#   --err TEXT        standard error has a line containing TEXT
#   --no-err TEXT     standard error has no line containing TEXT
#   --same-out PROG   standard output is exactly what PROG (run without
#                     arguments) prints
# On a failure it shows what the command printed and exits 1.
set -uo pipefail

status=0
outs=()
errs=()
no_errs=()
same_out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --status) status="$2"; shift 2 ;;
    --out) outs+=("$2"); shift 2 ;;
    --err) errs+=("$2"); shift 2 ;;
    --no-err) no_errs+=("$2"); shift 2 ;;
    --same-out) same_out="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "check_run.sh: unknown check $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "check_run.sh: no command" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$@" >"$work/out" 2>"$work/err"
got=$?

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

[ "$got" -eq "$status" ] || fail "exit status $got, expected $status"
for t in "${outs[@]+"${outs[@]}"}"; do
  grep -qF -- "$t" "$work/out" || fail "standard output lacks: $t"
done
for t in "${errs[@]+"${errs[@]}"}"; do
  grep -qF -- "$t" "$work/err" || fail "standard error lacks: $t"
done
for t in "${no_errs[@]+"${no_errs[@]}"}"; do
  ! grep -qF -- "$t" "$work/err" || fail "standard error has: $t"
done
if [ -n "$same_out" ]; then
  "$same_out" >"$work/expected" 2>&1
  if ! diff -u "$work/expected" "$work/out" >"$work/diff"; then
    fail "standard output differs from $same_out's:"
    cat "$work/diff"
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "--- command: $*"
  echo "--- standard output:"
  cat "$work/out"
  echo "--- standard error:"
  cat "$work/err"
  exit 1
fi
echo "ok: $*"
