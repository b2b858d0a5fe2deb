#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The main job: installs what is missing, builds, prepares a demonstration
# tree (its own PELORA_ROOT below build/demo, with the installation's fixed
# files and the simulated scanner registered by the tool), and scans
# a duplex feeder batch with scanimage, through the SANE dll meta-backend, to
# PNG files. Everything is written below build/demo of this clone; running it
# again starts from a fresh tree and replaces the pages.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/setup-deps.sh demo

build=$top/build/demo
root=$build/root
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORA_ROOT="$root" -DPELORA_BUILD_TESTS=OFF -DPELORA_BUILD_BENCH=OFF
cmake --build "$build"

# The demonstration tree: the fixed files of the backend and the tool below
# the root, installed as an installation does (settings file, model
# catalogue, network device file and the tool's link to it), and the
# simulated scanner registered with the tool, an office model of the
# catalogue on the network.
rm -rf "$root"
mkdir -p "$root/tmp"
cmake --install "$build" --component config >/dev/null
tool=$build/netconfig/orvanescan3config
"$tool" -a name=demo-scanner model=NX-4000 ip=127.0.0.1

# The stand-in scan-core library plays the scanner: three sheets in the
# feeder, each side taking a moment, as a real device would.
profile=$build/demo-scanner.profile
cat > "$profile" <<'EOF'
# The demonstration scanner (keys: docs/scancore.md).
sheets=3
page_ms=400
EOF

# What a shell needs to scan from the demonstration tree: the dll
# meta-backend with only pelora1, the backend and the stand-in of this
# build, and the simulated scanner. `. build/demo/env.sh` sets it up.
conf=$build/sane.d
mkdir -p "$conf"
echo pelora1 > "$conf/dll.conf"
cat > "$build/env.sh" <<ENV
# Source this file (. build/demo/env.sh) to scan from the demonstration tree.
export SANE_CONFIG_DIR=$conf
export LD_LIBRARY_PATH=$build/backend:$build/scancore\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}
export QXSIM_PROFILE=$profile
ENV
. "$build/env.sh"

echo "Scanners found:"
scanimage -L
device=$(scanimage -f '%d%n' -L | grep -m1 '^pelora1:' || true)
if [ -z "$device" ]; then
  echo "demo: the simulated scanner was not found" >&2
  exit 1
fi

out=$build/scans
mkdir -p "$out"
rm -f "$out"/page*.png
echo
echo "Scanning three sheets on both sides from $device ..."
scanimage -d "$device" \
  --source "Automatic Document Feeder(left aligned,Duplex)" \
  --mode "24bit Color[Fast]" --resolution 150 \
  --format=png --batch="$out/page%d.png"

count=$(ls "$out"/page*.png 2>/dev/null | wc -l)
echo
echo "Done: $count pages (front and back of each sheet, in feeder order) in"
echo "  $out"
ls -l "$out"
echo
echo "Look at them with an image viewer, for example:"
echo "  xdg-open $out/page1.png        (or: display, eog, feh, a web browser)"
echo "Each page shows the simulated scanner's test pattern; the front and the"
echo "back of a sheet differ in colour."
echo
echo "To scan from this tree in another shell: . build/demo/env.sh"
echo "The tool of this tree works on the same root: $tool"
echo "(the README shows its main commands)."
