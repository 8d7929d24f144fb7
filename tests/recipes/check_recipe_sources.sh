#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The checks that the firmware build systems make of a recipe's sources,
# made here on the release archive the recipes name: the archive is made
# from the commit Yocto's recipe pins (SRCREV), as scripts/release-archive.sh
# makes it, twice, to the same bytes; its sha256 is the one in Buildroot's
# ce-events.hash and OpenWrt's PKG_HASH, under the name both download; the
# license file inside it has the sha256 of the hash file and the md5 of
# Yocto's LIC_FILES_CHKSUM, as each build system computes them; each recipe
# has the version of the others, and OpenWrt its maintainer and license
# file. The pinned commit is in the history and never changes, so none of
# this needs a commit to follow the tree; a release pins its own commit.
#
#   check_recipe_sources.sh SOURCE_DIR WORK_DIR

# '$(...)' below is make's, compared as written.
# shellcheck disable=SC2016
set -euo pipefail
src=$(cd "$1" && pwd) work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cd "$src"

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
value() { sed -n "s/^$2//p" "$1" | head -1; }

bb=$(ls packaging/yocto/meta-ce-events/recipes-support/ce-events/ce-events_*.bb)
mk=packaging/buildroot/ce-events/ce-events.mk
hash=packaging/buildroot/ce-events/ce-events.hash
owrt=packaging/openwrt/Makefile

# ---- one version ------------------------------------------------------------------
version=$(value "$mk" 'CE_EVENTS_VERSION = ')
bb_version=${bb##*/ce-events_}
bb_version=${bb_version%.bb}
[ "$bb_version" = "$version" ] || fail "Yocto's recipe is $bb_version, Buildroot's $version"
[ "$(value "$owrt" 'PKG_VERSION:=')" = "$version" ] || fail "OpenWrt's PKG_VERSION is not $version"
# Buildroot downloads $(NAME)-$(VERSION).tar.gz unless told: the archive.
grep -q '^CE_EVENTS_SOURCE' "$mk" && fail "Buildroot's CE_EVENTS_SOURCE is set (its default is the archive)"
[ "$(value "$owrt" 'PKG_SOURCE:=')" = '$(PKG_NAME)-$(PKG_VERSION).tar.gz' ] ||
  fail "OpenWrt's PKG_SOURCE is not the release archive"

# ---- the pinned commit -------------------------------------------------------------
srcrev=$(value "$bb" 'SRCREV = ' | tr -d '"')
[[ $srcrev =~ ^[0-9a-f]{40}$ ]] || fail "Yocto's SRCREV '$srcrev' is not a pinned commit"
grep -q 'AUTOREV' "$bb" && fail "a versioned recipe follows a branch (AUTOREV)"
if ! git cat-file -e "$srcrev^{commit}" 2>/dev/null; then
  echo "skipped: the pinned commit $srcrev is not in this clone's history (a shallow clone?)"
  exit 0
fi

# ---- the archive, and its hashes ---------------------------------------------------
archive=ce-events-$version.tar.gz
sha=$(bash scripts/release-archive.sh archive "$srcrev" "$version" "$work/a")
again=$(bash scripts/release-archive.sh archive "$srcrev" "$version" "$work/b")
[ "$sha" = "$again" ] || fail "two archives of $srcrev differ: $sha, $again"
# Buildroot's check: each line "sha256 HASH FILE" of the file's name, the
# download's against its bytes.
listed=$(awk -v f="$archive" '$1 == "sha256" && $3 == f { print $2 }' "$hash")
[ "$listed" = "$sha" ] || fail "ce-events.hash has '$listed' for $archive, the archive is $sha"
bad=$(grep -vE '^(#.*|)$' "$hash" | grep -vE '^sha256  [0-9a-f]{64}  [^ ]+$' || true)
[ -z "$bad" ] || fail "ce-events.hash has lines of no known form: $bad"
[ "$(value "$owrt" 'PKG_HASH:=')" = "$sha" ] || fail "OpenWrt's PKG_HASH is not the archive's $sha"
grep -q '^PKG_MIRROR_HASH:=skip' "$owrt" && fail "OpenWrt skips its hash"

# ---- the license file inside it ----------------------------------------------------
tar -C "$work" -xzf "$work/a/$archive"
tree=$work/ce-events-$version
for f in $(value "$mk" 'CE_EVENTS_LICENSE_FILES = '); do
  want=$(awk -v f="$f" '$1 == "sha256" && $3 == f { print $2 }' "$hash")
  got=$(sha256sum "$tree/$f" | cut -d' ' -f1)
  [ "$want" = "$got" ] || fail "ce-events.hash has '$want' for $f, the archive's is $got"
done
chksum=$(value "$bb" 'LIC_FILES_CHKSUM = ' | tr -d '"')
[[ $chksum =~ ^file://([^\;]+)\;md5=([0-9a-f]{32})$ ]] ||
  fail "LIC_FILES_CHKSUM '$chksum' is not file://FILE;md5=MD5"
if [ -f "$tree/${BASH_REMATCH[1]:-none}" ]; then
  got=$(md5sum "$tree/${BASH_REMATCH[1]}" | cut -d' ' -f1)
  [ "$got" = "${BASH_REMATCH[2]}" ] || fail "LIC_FILES_CHKSUM's md5 is ${BASH_REMATCH[2]}, the file's $got"
else
  fail "LIC_FILES_CHKSUM names a file the sources lack"
fi
for f in $(value "$owrt" 'PKG_LICENSE_FILES:='); do
  [ -f "$tree/$f" ] || fail "PKG_LICENSE_FILES names $f, which the sources lack"
done
[ -n "$(value "$owrt" 'PKG_MAINTAINER:=')" ] || fail "OpenWrt's recipe has no PKG_MAINTAINER"
grep -qE '^	  https?://' packaging/buildroot/ce-events/Config.in ||
  fail "Buildroot's Config.in help has no upstream URL"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok: $archive of $srcrev, sha256 $sha, in every recipe; its license file's hashes too"
