#!/usr/bin/env bash
# The main job: installs what is missing, builds, and lets scanimage find the
# backend through the SANE dll meta-backend. Everything is written below
# build/ of this clone.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/setup-deps.sh

build=$top/build/demo
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORA_ROOT="$build/root" -DPELORA_BUILD_TESTS=OFF -DPELORA_BUILD_BENCH=OFF
cmake --build "$build"

conf=$build/sane.d
mkdir -p "$conf"
echo pelora1 > "$conf/dll.conf"
export SANE_CONFIG_DIR=$conf
export LD_LIBRARY_PATH=$build/backend:$build/scancore${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
SANE_DEBUG_DLL=${SANE_DEBUG_DLL:-0} scanimage -L
