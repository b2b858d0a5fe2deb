#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# Installs the Debian packages that the build, the tests and the
# demonstration need; does nothing when they are all present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsane-dev sane-utils
  libusb-1.0-0-dev libavahi-client-dev
  zlib1g-dev
  googletest libgtest-dev
  umockdev libumockdev-dev
  avahi-daemon avahi-utils dbus iproute2 iputils-ping
  acl
  python3 python3-sane
  valgrind
  netpbm libtiff-tools
  python3-pil
  simple-scan xsane xvfb x11-apps xdotool
  debhelper devscripts equivs lintian licensecheck appstream
  debootstrap piuparts
  time
)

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
