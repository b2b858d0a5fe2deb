#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
# The release tarball of a commit, as the project publishes it and as the
# Debian source package takes it for its upstream tarball:
#
#   scripts/release-tarball.sh [REF [OUTDIR]]      (defaults: HEAD, build/release)
#
# writes OUTDIR/libsane-pelora1-VERSION.tar.gz, made by `git archive` from
# the tree of REF (a release tag, or any commit) without the packaging in
# debian/, and OUTDIR/libsane-pelora1_VERSION.orig.tar.gz, a link to it for
# dpkg-source. VERSION is the project version in REF's CMakeLists.txt. The
# same commit always gives the same bytes: git stores the commit's time as
# every file's, and gzip writes no name or time of its own. Prints the
# path of the tarball.
set -eu
ref=${1:-HEAD}
top=$(git rev-parse --show-toplevel)
out=${2:-$top/build/release}

commit=$(git -C "$top" rev-parse --verify -q "$ref^{commit}") || {
  echo "release-tarball: $ref is no commit" >&2
  exit 1
}
version=$(git -C "$top" show "$commit:CMakeLists.txt" |
  sed -n 's/^project([^ ]* VERSION \([0-9][0-9.]*\).*/\1/p')
if [ -z "$version" ]; then
  echo "release-tarball: no project version in $ref:CMakeLists.txt" >&2
  exit 1
fi

name=libsane-pelora1-$version
mkdir -p "$out"
git -C "$top" archive --format=tar --prefix="$name/" "$commit" -- . ':(exclude)debian' |
  gzip -n -9 > "$out/$name.tar.gz.part"
mv "$out/$name.tar.gz.part" "$out/$name.tar.gz"
ln -sfn "$name.tar.gz" "$out/libsane-pelora1_$version.orig.tar.gz"
echo "$out/$name.tar.gz"
