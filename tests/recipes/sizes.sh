#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sizes of what the firmware recipes install for ARMv7, stripped, as
# the README's table shows them: the tools with the static C++ runtime
# (Buildroot's shared build, CE_STATIC_CXX_RUNTIME=ON) and with
# libstdc++.so (OpenWrt's, OFF), the shared library, and the static one
# (Buildroot's static build; its debug information stripped, its symbols
# kept). KB are 1000 bytes.
#
#   sizes.sh SOURCE_DIR WORK_DIR                  builds the three recipes
#                                                 into WORK_DIR (build_recipe.sh),
#                                                 prints the table
#   sizes.sh --built WORK_DIR --check README.md   measures the trees already
#                                                 there, fails when a size of
#                                                 the README's table is off
#                                                 by more than 5%
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
built=0 readme=""
while [ $# -gt 0 ]; do
  case $1 in
    --built) built=1; work=$2; shift 2 ;;
    --check) readme=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ "$built" -eq 0 ]; then
  [ $# -eq 2 ] || { echo "usage: sizes.sh SOURCE_DIR WORK_DIR" >&2; exit 2; }
  src=$1 work=$2
  mkdir -p "$work"
  for variant in buildroot-shared buildroot-static openwrt; do
    bash "$here/build_recipe.sh" "$variant" "$src" "$work/$variant" >"$work/$variant.log" 2>&1 ||
      { cat "$work/$variant.log" >&2; exit 1; }
  done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# bytes FILE [STRIP OPTION]: the file's size once stripped.
bytes() {
  [ -f "$1" ] || { echo "sizes.sh: $1 is missing: build the recipes first" >&2; exit 1; }
  cp "$1" "$scratch/file"
  arm-linux-gnueabihf-strip ${2:-} "$scratch/file"
  stat -c %s "$scratch/file"
}
kb() {  # one decimal below 10 KB, whole KB above
  awk -v b="$1" 'BEGIN { if (b < 10000) printf "%.1f KB", b / 1000; else printf "%d KB", b / 1000 + 0.5 }'
}
static=$work/buildroot-shared/target/usr
shared=$work/openwrt/pkg-install/usr
rows=(
  "ce-listen|$(bytes "$static/bin/ce-listen")|$(bytes "$shared/bin/ce-listen")"
  "ce-send|$(bytes "$static/bin/ce-send")|$(bytes "$shared/bin/ce-send")"
  "libce_events.so.1.0.0|$(bytes "$static/lib/libce_events.so.1.0.0")|"
  "libce_events.a|$(bytes "$work/buildroot-static/target/usr/lib/libce_events.a" --strip-debug)|"
)

table() {
  echo "| | static C++ runtime (\`CE_STATIC_CXX_RUNTIME=ON\`) | \`libstdc++.so\` (\`OFF\`) |"
  echo "|---|---|---|"
  for row in "${rows[@]}"; do
    IFS='|' read -r name on off <<<"$row"
    if [ -n "$off" ]; then
      printf '| `%s` | %s | %s |\n' "$name" "$(kb "$on")" "$(kb "$off")"
    else
      printf '| `%s` | %s | |\n' "$name" "$(kb "$on")"
    fi
  done
}
table

[ -n "$readme" ] || exit 0
# The README's row of each file: | `NAME` | N KB | N KB |
failed=0
for row in "${rows[@]}"; do
  IFS='|' read -r name on off <<<"$row"
  line=$(grep -F "| \`$name\` |" "$readme" | grep ' KB ' | head -1) ||
    { echo "README: no size row for $name" >&2; failed=1; continue; }
  IFS='|' read -r _ _ said_on said_off _ <<<"$line"
  for pair in "$on:$said_on:static C++ runtime" "$off:$said_off:libstdc++.so"; do
    IFS=: read -r measured said what <<<"$pair"
    [ -n "$measured" ] || continue
    said=$(echo "$said" | sed -E 's/^ *([0-9.]+) KB *$/\1/')
    if ! awk -v m="$measured" -v s="$said" 'BEGIN { d = s * 1000 - m; if (d < 0) d = -d; exit !(s ~ /^[0-9.]+$/ && d <= m * 0.05) }'; then
      echo "README: $name ($what) says $said KB; measured $(kb "$measured")" >&2
      failed=1
    fi
  done
done
[ "$failed" -eq 0 ] && echo "README: every size within 5% of this measurement"
exit "$failed"
