#!/usr/bin/env bash
# Installs the library as the CMake package pci7e5c (make install):
#   scripts/install.sh PREFIX
# builds the library's targets without the sanitizers, in build/plain (the
# build make benchmark uses), and installs them with cmake --install under
# PREFIX (DESTDIR, when set, stages the files under it, as GNU makes do).
# What is installed: package/CMakeLists.txt.  The sanitizer build of make
# test stays in build/: a library installed from it would ask every program
# that links it for the sanitizers' runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] && [ -n "$1" ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
prefix=$1
case "$prefix" in
  /*) ;;
  *) prefix="$PWD/$prefix" ;;  # as given, from the root, where make runs
esac
scripts/deps.sh run
unset MAKEFLAGS MFLAGS MAKELEVEL
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/plain -DSANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/plain -j "$jobs" --target pci7e5c_package >/dev/null
cmake --install build/plain --prefix "$prefix"
