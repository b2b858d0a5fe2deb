#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The main job: installs what is missing, builds, prepares a demonstration
# tree (its own PELORA_ROOT below build/demo, with the project's model files
# and the simulated scanner registered in its network device file), and scans
# a duplex feeder batch with scanimage, through the SANE dll meta-backend, to
# PNG files. Everything is written below build/demo of this clone; running it
# again starts from a fresh tree and replaces the pages.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/setup-deps.sh

build=$top/build/demo
root=$build/root
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORA_ROOT="$root" -DPELORA_BUILD_TESTS=OFF -DPELORA_BUILD_BENCH=OFF
cmake --build "$build"

# The demonstration tree: the fixed paths of the backend below the root.
rm -rf "$root"
models=$root/opt/pelora/scanner/pelora1/models
netdev_dir=$root/etc/opt/pelora/scanner/pelora1
mkdir -p "$models" "$netdev_dir" "$root/usr/local/etc/sane.d" "$root/tmp"
cp "$top"/models/*.ini "$models"/
: > "$root/usr/local/etc/sane.d/pelora1.ini"
# The simulated scanner: an office model of the catalogue, on the network.
printf 'DEVICE=demo-scanner , "NX-4000" , 0xf0a5:0x1400 , IP-ADDRESS=127.0.0.1 \n' \
  > "$netdev_dir/zksanenetdevice.cfg"

# The stand-in scan-core library plays the scanner: three sheets in the
# feeder, each side taking a moment, as a real device would.
profile=$build/demo-scanner.profile
cat > "$profile" <<'EOF'
# The demonstration scanner (keys: docs/scancore.md).
sheets=3
page_ms=400
EOF

conf=$build/sane.d
mkdir -p "$conf"
echo pelora1 > "$conf/dll.conf"
export SANE_CONFIG_DIR=$conf
export LD_LIBRARY_PATH=$build/backend:$build/scancore${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export QXSIM_PROFILE=$profile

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
