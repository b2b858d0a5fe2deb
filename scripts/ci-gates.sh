#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Hardening gates run by CI after the plain test suite: the suite under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer in
# build trees of their own, and a bounded run of every fuzzer (the valgrind
# memcheck of scanimage is a test of the plain suite, label valgrind). Each gate fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${PELORA_TEST_JOBS:-8}

sanitizer_tree() {  # name, sanitizer, ctest arguments...
  local name=$1 san=$2; shift 2
  local build=$top/build/$name
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DPELORA_ROOT="$build/root" -DPELORA_SANITIZE="$san" -DPELORA_BUILD_BENCH=OFF
  cmake --build "$build"
  (cd "$build" && ctest --output-on-failure -j "$jobs" "$@")
}

echo "--- AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
sanitizer_tree asan address -LE 'install|nosan'

echo "--- ThreadSanitizer: scanning, discovery and tool tests"
sanitizer_tree tsan thread -L 'tsan'

if [ -x scripts/fuzz.sh ]; then
  echo "--- fuzzers (bounded run)"
  scripts/fuzz.sh "${PELORA_FUZZ_SECONDS:-60}"
fi
