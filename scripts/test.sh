#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Builds the project and runs the whole test suite with CTest.
# Everything is written below build/ of this clone.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/setup-deps.sh test

build=${PELORA_TEST_BUILD:-$top/build/test}
cmake -S "$top" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORA_ROOT="$build/root" \
  ${PELORA_TEST_CMAKE_ARGS:-}
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "${PELORA_TEST_JOBS:-8}" ${PELORA_CTEST_ARGS:-}
