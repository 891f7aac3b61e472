#!/usr/bin/env bash
# Runs the tests: builds everything (host code under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors), the DOS programs, and
# runs the CTest suite.
#   scripts/test.sh          every test (make test)
#   scripts/test.sh quick    the unit tests and the scenarios on the host
#                            runner: labels unit and scenario, not emulator
#                            (make quick); builds only what they need
#   scripts/test.sh build    builds what `make test` builds and runs no test
#                            (make, make all); it installs no package: it
#                            names the missing ones, as make test does for
#                            a user who is not root
# The build's own lines go to build/build.log, shown only when the build
# fails (the sizes of the two shipped programs are shown when they are
# linked).  CTest's lines for passed tests are left out: what is shown is
# each failed, timed-out or skipped test with its output, the time per
# label, the failed tests' names and CTest's closing line ("100% tests
# passed, 0 tests failed out of N").
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}
case "$mode" in
  all|quick|build) ;;
  *) echo "usage: $0 [quick|build]" >&2; exit 2 ;;
esac
if [ "$mode" = build ]; then scripts/deps.sh build; else scripts/deps.sh test; fi
# Started from make, the build's own make would be a sub-make and print an
# "Entering directory" line for every directory it visits; it is a make of
# its own here.
unset MAKEFLAGS MFLAGS MAKELEVEL
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DSANITIZE=ON -DWERROR=ON -DREQUIRE_TEST_TOOLS=ON >/dev/null
targets=()
ctest_filter=()
if [ "$mode" = quick ]; then
  targets=(--target platform_tests lib_tests program_tests bench_tests pc_report_tests scenario_tests)
  ctest_filter=(-L 'unit|scenario' -LE emulator)
fi
start=$(date +%s)
if ! cmake --build build -j "$jobs" "${targets[@]}" >build/build.log 2>&1; then
  cat build/build.log
  echo "build: FAILED (the log above is in build/build.log)" >&2
  exit 1
fi
# (Each once: the guest build links them too, from the same sources.)
grep -E '^-- (TEST7E5C|EE7E5C)\.COM: [0-9]+ bytes' build/build.log | awk '!seen[$0]++' || true
echo "build: done in $(( $(date +%s) - start )) s (its log: build/build.log)"
[ "$mode" != build ] || exit 0

start=$(date +%s)
set +e
ctest --test-dir build --output-on-failure -j "$jobs" "${ctest_filter[@]}" |
  grep -Ev '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$|^Internal ctest changing into directory: '
status=${PIPESTATUS[0]}
set -e
echo "ctest: done in $(( $(date +%s) - start )) s"
exit "$status"
