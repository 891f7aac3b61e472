#!/usr/bin/env bash
# The long fuzzing run (make fuzz): builds the fuzz target as make test does
# and fuzzes from fuzz/corpus and fuzz/regressions in a scratch copy,
# build/fuzz/long (the committed corpus never grows), with several workers,
# going on after a finding; each finding's input is left in
# build/fuzz/long/findings (crash-*, timeout-*, oom-*, leak-*; the slow-unit-*
# files there are inputs slower than the rest, not findings).  The figures
# for fuzz/README.md are in the last lines of its output (and
# build/fuzz/long/log).
#   FUZZ_WORKERS   workers (default: half the processors)
#   FUZZ_SECONDS   length of the run (default 4500)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
unset MAKEFLAGS MFLAGS MAKELEVEL
cpus=$(nproc 2>/dev/null || echo 2)
workers=${FUZZ_WORKERS:-$(( cpus > 1 ? cpus / 2 : 1 ))}
seconds=${FUZZ_SECONDS:-4500}
cmake -S . -B build -DSANITIZE=ON -DWERROR=ON -DREQUIRE_TEST_TOOLS=ON >/dev/null
cmake --build build -j "$cpus" --target fuzz_test7e5c >build/fuzz-build.log 2>&1 ||
  { cat build/fuzz-build.log; exit 1; }
long=build/fuzz/long
rm -rf "$long"
mkdir -p "$long/corpus" "$long/findings"
find fuzz/corpus fuzz/regressions -maxdepth 1 -type f ! -name 'README*' -exec cp {} "$long/corpus/" \;
echo "fuzz: $(ls "$long/corpus" | wc -l) seeds, $workers workers, $seconds s; log in $long/log"
set +e
build/bin/fuzz_test7e5c "$long/corpus" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 \
  -ignore_ooms=1 -max_total_time="$seconds" -timeout=20 -max_len=2048 -rss_limit_mb=4096 \
  -artifact_prefix="$long/findings/" >"$long/log" 2>&1
status=$?
set -e
grep -E '^#[0-9]+: ' "$long/log" | tail -1
# libFuzzer leaves slow-unit-* there too: slow inputs, not findings.
findings=$(find "$long/findings" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
echo "fuzz: corpus $(ls "$long/corpus" | wc -l) inputs, $findings findings in $long/findings, exit $status"
[ "$findings" -eq 0 ] && [ "$status" -eq 0 ]
