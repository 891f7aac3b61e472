#!/usr/bin/env bash
# A whole run's trace as sigrok reads it.
#
#   sigrok_reads_the_trace.sh SIGROK_CLI STATUS RUNNER [RUNNER OPTIONS...]
#
# Runs RUNNER with --trace (it must exit with STATUS), has sigrok-cli read the
# trace with libsigrok's VCD input, downsampled to 1 us (the trace's 1 ns
# timescale would give sigrok four thousand million samples for a 4 s run),
# and write what it read as a VCD of its own.  Every signal's changes in
# what sigrok read must be the trace's own changes at that resolution, to
# the end of the run: libsigrok 0.5's VCD input drops the rest of what it
# has read in at a vector value, and reads only scalar wires.  What sigrok
# read must hold the tone's edges and the INT1 requests the program counted
# ("Count=N" in its report).  sigrok's VCD output takes up to 94 channels.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 SIGROK_CLI STATUS RUNNER [OPTIONS...]" >&2; exit 2; }
sigrok=$1 status=$2
shift 2
readonly downsample=1000  # 1 ns -> 1 us: the shortest pulse the checks need, INT1's, is 1.5 us
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

set +e
"$@" --trace "$dir/run.vcd" >"$dir/out.txt" 2>"$dir/err.txt"
rc=$?
set -e
if [ "$rc" != "$status" ]; then
  echo "FAIL: $* --trace exited with $rc, not $status" >&2
  cat "$dir/out.txt" "$dir/err.txt" >&2
  exit 1
fi

"$sigrok" -I "vcd:downsample=$downsample" -i "$dir/run.vcd" -O vcd -o "$dir/read.vcd" >"$dir/sigrok.txt" 2>&1 || {
  echo "FAIL: sigrok-cli could not read the trace" >&2
  cat "$dir/sigrok.txt" >&2
  exit 1
}

# The trace's changes as sigrok's downsampling makes them: a change at t ns
# lands on sample t/1000 (rounded down); of the changes of one wire on one
# sample the last counts, and only a value that differs from the one before.
# Lines "NAME SAMPLE VALUE", then "end SAMPLES".
awk -v ds="$downsample" '
  function settle(s) {
    if (s in pend && pend[s] != shown[s]) { print s, group[s], pend[s]; shown[s] = pend[s] }
  }
  $1 == "$var" {
    name[$4] = (NF == 7) ? $5 $6 : $5  # "$var wire 1 CODE cnt1 [0] $end" is cnt1[0]
    shown[name[$4]] = "none"
    next
  }
  /^\$/ { next }
  /^#/ { t = substr($1, 2) + 0; n = int(t / ds); next }
  /^[01]/ {
    s = name[substr($1, 2)]
    if (s in group && group[s] != n) settle(s)
    group[s] = n; pend[s] = substr($1, 1, 1)
  }
  END { for (s in pend) settle(s); print "end", n }
' "$dir/run.vcd" | sort >"$dir/expected.txt"

# What sigrok read: its VCD has one line per sample that changed,
# "#SAMPLE 1! 0\" ...", and a last "#SAMPLES".
awk '
  $1 == "$var" { name[$4] = $5; next }
  /^\$/ { next }
  /^#/ {
    n = substr($1, 2) + 0
    for (i = 2; i <= NF; ++i) print name[substr($i, 2)], n, substr($i, 1, 1)
  }
  END { print "end", n }
' "$dir/read.vcd" | sort >"$dir/read.txt"

fail=0
if ! diff "$dir/expected.txt" "$dir/read.txt" >"$dir/diff.txt"; then
  echo "FAIL: what sigrok read is not the trace (< the trace, > sigrok's; NAME SAMPLE VALUE):" >&2
  head -40 "$dir/diff.txt" >&2
  fail=1
fi

# Not vacuous: the tone and the INT1 requests are there, and the run's end
# (the diff has compared every change and the end already).
end=$(awk '$1 == "end" { print $2 }' "$dir/read.txt")
speaker_edges=$(awk '$1 == "speaker" && $2 > 0' "$dir/read.txt" | wc -l)
last_speaker=$(awk '$1 == "speaker" { if ($2 > m) m = $2 } END { print m + 0 }' "$dir/read.txt")
int1_rises=$(awk '$1 == "int1" && $2 > 0 && $3 == 1' "$dir/read.txt" | wc -l)
counted=$(sed -n 's/.*INT1 Count Test.*(Count=\([0-9]*\)).*/\1/p' "$dir/out.txt")
total_ms=$(awk '/^#/ { t = substr($1, 2) } END { print int(t / 1000000) }' "$dir/run.vcd")
echo "trace: ${total_ms} ms; sigrok read ${end} samples at 1 us, ${speaker_edges} speaker edges" \
     "(the last at ${last_speaker} us), ${int1_rises} INT1 requests (the program counted ${counted:-none})"
if [ "$end" -lt $((total_ms * 1000)) ]; then
  echo "FAIL: sigrok read ${end} us of a ${total_ms} ms run" >&2; fail=1
fi
if [ "$speaker_edges" -lt 100 ]; then
  echo "FAIL: the tone is not in what sigrok read" >&2; fail=1
fi
if [ -z "$counted" ] || [ "$int1_rises" -lt "$counted" ]; then
  echo "FAIL: ${int1_rises} INT1 requests in what sigrok read, the program counted ${counted:-none}" >&2; fail=1
fi
exit "$fail"
