#!/usr/bin/env bash
# Runs every test: builds everything (host code under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors), the DOS program, and runs
# the whole CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DSANITIZE=ON -DWERROR=ON -DREQUIRE_TEST_TOOLS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
