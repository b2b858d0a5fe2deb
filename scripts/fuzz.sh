#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Builds the libFuzzer targets with clang (address + undefined behaviour
# sanitizers) and runs each for a bounded time, in parallel, starting from
# its seed corpus in fuzz/corpus/<target>. Fails on any crash, sanitizer
# report or leak.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 s, every target)
# A longer campaign: scripts/fuzz.sh 1800
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-60}; shift || true
build=$top/build/fuzz

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORA_ROOT="$build/root" -DPELORA_FUZZ=ON -DPELORA_BUILD_TESTS=OFF -DPELORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(cd "$build/fuzz" && ls fuzz_* 2>/dev/null | grep -v '\.' || true)
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }

mkdir -p "$build/runs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
pids=()
for t in "${targets[@]}"; do
  work=$build/runs/$t
  mkdir -p "$work/corpus"
  [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/$t/* "$work/corpus/" 2>/dev/null || true
  ( cd "$work" && exec "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 corpus > "$work/log" 2>&1 ) &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    printf '%-24s ok   %s\n' "$t" "$(grep -E '^stat::number_of_executed_units' "$build/runs/$t/log" | awk '{print $2}') runs, $(grep -oE 'cov: [0-9]+' "$build/runs/$t/log" | tail -1)"
  else
    printf '%-24s FAILED (log: %s)\n' "$t" "$build/runs/$t/log"
    tail -40 "$build/runs/$t/log"
    status=1
  fi
done
exit $status
