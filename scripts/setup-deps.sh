#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Installs the Debian packages of the jobs named (with sudo when not root);
# does nothing when they are all present.
#
#   scripts/setup-deps.sh [demo | test]...   (no job: test)
#   scripts/setup-deps.sh --list [JOB]...    the packages, one a line
#
# demo: what scripts/demo.sh builds and scans with (the build, scanimage).
# test: the demo's packages and the rest: the unit tests, the rigs, the
# front ends, valgrind, the packaging tools and chroots, and clang for the
# fuzzers (scripts/fuzz.sh), as scripts/test.sh and CI need them.
set -euo pipefail

# The groups.
build=(
  build-essential cmake ninja-build pkg-config
  libsane-dev libusb-1.0-0-dev libavahi-client-dev zlib1g-dev
)
run=(sane-utils)
unit=(googletest libgtest-dev libgmock-dev)
# The documented-commands test copies the clone with git, and the suite
# checks with it that a run leaves the source tree as it was.
vcs=(git)
rigs=(
  umockdev libumockdev-dev
  avahi-daemon avahi-utils dbus iproute2 iputils-ping
  acl time
  python3 python3-sane python3-pil
  netpbm libtiff-tools
)
frontends=(simple-scan xsane xvfb x11-apps xdotool)
memcheck=(valgrind)
packaging=(debhelper devscripts equivs lintian licensecheck appstream debootstrap piuparts)
# The fuzzers link libFuzzer, which libclang-rt-dev holds (clang only
# recommends it).
fuzz=(clang libclang-rt-dev)

list=0
if [ "${1:-}" = "--list" ]; then list=1; shift; fi
[ $# -gt 0 ] || set -- test

packages=()
for job in "$@"; do
  case $job in
    demo) packages+=("${build[@]}" "${run[@]}") ;;
    test) packages+=("${build[@]}" "${run[@]}" "${unit[@]}" "${vcs[@]}" "${rigs[@]}" "${frontends[@]}"
                     "${memcheck[@]}" "${packaging[@]}" "${fuzz[@]}") ;;
    *) echo "setup-deps.sh: unknown job $job (demo, test)" >&2; exit 2 ;;
  esac
done
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
