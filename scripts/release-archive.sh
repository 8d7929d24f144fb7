#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release archive of ce-events that the firmware recipes download, and
# the recipes pinned to it. The archive is git archive of one commit, as tar
# below ce-events-VERSION/, compressed by gzip -9n: the same bytes from the
# same commit on any machine with the same git and gzip.
#
#   release-archive.sh archive COMMIT VERSION OUT_DIR
#       writes OUT_DIR/ce-events-VERSION.tar.gz and prints its sha256
#   release-archive.sh pin COMMIT
#       points the recipes at COMMIT: Yocto's SRCREV, and the archive's
#       sha256 in Buildroot's ce-events.hash and OpenWrt's PKG_HASH (the
#       version is the recipes' own); then publish the archive as
#       https://github.com/ce-events/ce-events/releases/download/vVERSION/
set -euo pipefail
cd "$(dirname "$0")/.."

archive() {  # commit version out_dir
  local name=ce-events-$2
  mkdir -p "$3"
  git archive --format=tar --prefix="$name/" "$1" | gzip -9n >"$3/$name.tar.gz"
  sha256sum "$3/$name.tar.gz" | cut -d' ' -f1
}

case "${1:-}" in
  archive)
    [ $# -eq 4 ] || { echo "usage: release-archive.sh archive COMMIT VERSION OUT_DIR" >&2; exit 2; }
    archive "$2" "$3" "$4"
    ;;
  pin)
    [ $# -eq 2 ] || { echo "usage: release-archive.sh pin COMMIT" >&2; exit 2; }
    commit=$(git rev-parse --verify "$2^{commit}")
    version=$(sed -n 's/^CE_EVENTS_VERSION = //p' packaging/buildroot/ce-events/ce-events.mk)
    out=$(mktemp -d)
    sha=$(archive "$commit" "$version" "$out")
    license=$(git show "$commit:LICENSE" | sha256sum | cut -d' ' -f1)
    license_md5=$(git show "$commit:LICENSE" | md5sum | cut -d' ' -f1)
    rm -rf "$out"
    sed -i "s/^SRCREV = .*/SRCREV = \"$commit\"/; s/md5=[0-9a-f]*\"/md5=$license_md5\"/" \
      packaging/yocto/meta-ce-events/recipes-support/ce-events/ce-events_*.bb
    sed -i "s/^sha256  [0-9a-f]*  ce-events-.*\.tar\.gz$/sha256  $sha  ce-events-$version.tar.gz/;
            s/^sha256  [0-9a-f]*  LICENSE$/sha256  $license  LICENSE/" \
      packaging/buildroot/ce-events/ce-events.hash
    sed -i "s/^PKG_HASH:=.*/PKG_HASH:=$sha/" packaging/openwrt/Makefile
    echo "recipes pinned to $commit: ce-events-$version.tar.gz sha256 $sha"
    ;;
  *) echo "usage: release-archive.sh archive|pin ..." >&2; exit 2 ;;
esac
