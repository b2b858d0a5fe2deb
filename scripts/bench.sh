#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Builds an optimised tree (build/bench, PELORA_ROOT inside it) and runs the
# benchmarks. They are programs, not tests: each prints its figures as
# ratios measured in the same run. See bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
began=$(date +%s)
scripts/setup-deps.sh
build=$top/build/bench
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPELORA_ROOT="$build/root" -DPELORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" >/dev/null

export LD_LIBRARY_PATH=$build/backend:$build/scancore${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
out=$(mktemp "$build/bench-output.XXXXXX")
trap 'rm -f "$out"' EXIT
{
  for b in "$build"/bench/*_bench; do
    [ -x "$b" ] || continue
    args=()
    case $(basename "$b") in
      discovery_bench) continue ;;   # run below, under umockdev
      read_bench) args=(15) ;;       # repetitions: the medians of bench/README.md
    esac
    echo "== $(basename "$b")"; "$b" "${args[@]}"; echo
  done
  if [ -x "$build/bench/discovery_bench" ]; then
    echo "== discovery_bench"; umockdev-wrapper "$build/bench/discovery_bench"; echo
  fi
  echo "== e2e_bench"; python3 bench/e2e_bench.py "$build" 20; echo
  echo "== recording_bench"; python3 bench/recording_bench.py "$build" 20 5; echo
  # needs root for its network namespaces and daemons; says so otherwise
  echo "== cycles_bench"; python3 bench/cycles_bench.py "$build" 500
} 2>&1 | tee "$out"
echo
echo "== every ratio of this run"
grep -i 'ratio \|latency\|status calls\|valgrind' "$out" | grep -v '^ *device/page\|^ *run ' | sed 's/^ *//'
echo
echo "== scripts/bench.sh took $(( $(date +%s) - began )) s (build included)"
