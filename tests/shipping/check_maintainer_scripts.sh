#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The maintainer scripts of ce-events-tools, run as dpkg runs them on
# install, upgrade, removal, reinstall and purge, and their effects checked
# step by step: the links of the socket's enablement and of the mask, and
# what they asked of systemd, with systemd running and without.
#
# Everything runs in a mount namespace of its own (unshare, as root), with
# empty directories mounted over /etc/systemd/system, /var/lib/systemd,
# /usr/lib/systemd/system and /run: deb-systemd-helper, the real one, makes
# its links and keeps its state there and nowhere else, and the package's
# units are the only ones. "systemd running" is /run/systemd/system made in
# that /run. systemctl and deb-systemd-invoke are stand-ins that write down
# each call that would go to the running systemd (a mock: systemd is not
# PID 1 on a build machine, and a real one would start the machine's
# services); systemctl --root=, which deb-systemd-helper has make the links
# offline, is the real one.
#
#   check_maintainer_scripts.sh TOOLS_DEB WORK_DIR
set -euo pipefail
deb=$1 work=$2

if [ "${CE_IN_NAMESPACE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skipped: needs root and unshare --mount for a mount namespace"
    exit 0
  fi
  rm -rf "$work"
  mkdir -p "$work"
  exec env CE_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
work=$(cd "$work" && pwd)
dpkg-deb --extract "$deb" "$work/root"
dpkg-deb --control "$deb" "$work/control"
units=$work/root/usr/lib/systemd/system
[ -f "$units/ce-listen.socket" ] || { echo "no units in $units" >&2; exit 1; }
# The target the socket is wanted by, beside the package's units.
cp /usr/lib/systemd/system/sockets.target "$work/" 2>/dev/null || : >"$work/sockets.target"
for dir in /etc/systemd/system /var/lib/systemd /usr/lib/systemd/system /run; do
  mkdir -p "$dir"
  mount -t tmpfs none "$dir"
done
mkdir -p "$work/bin"
real_systemctl=$(command -v systemctl)
for tool in systemctl deb-systemd-invoke; do
  cat >"$work/bin/$tool" <<EOT
#!/bin/sh
case " \$* " in
*" --root="*) exec $real_systemctl "\$@" ;;
esac
echo "$tool \$*" >>$work/calls
EOT
  chmod +x "$work/bin/$tool"
done
export PATH=$work/bin:$PATH

wants=/etc/systemd/system/sockets.target.wants/ce-listen.socket
failures=0
# step WHAT SCRIPT ARGS...: runs the script, then expect_* check its effects.
step() {
  what=$1
  shift
  : >"$work/calls"
  # The environment dpkg gives a maintainer script.
  DPKG_MAINTSCRIPT_PACKAGE=ce-events-tools DPKG_MAINTSCRIPT_NAME=$1 \
    DPKG_MAINTSCRIPT_ARCH=$(dpkg-deb --field "$deb" Architecture) \
    sh -e "$work/control/$1" "${@:2}" || fail "$* exited $?"
}
fail() {
  echo "FAIL [$scenario] $what: $*"
  failures=$((failures + 1))
}
expect_link() {  # path, its target ("" for none), compared once resolved
  local got="" want=""
  [ -L "$1" ] && got=$(readlink -m "$1")
  [ -n "$2" ] && want=$(readlink -m "$2")
  [ "$got" = "$want" ] || fail "$1 links to '${got}', not '$want'"
}
expect_calls() {  # the calls, one a line, when systemd runs; none otherwise
  local want=""
  [ "$running" = 1 ] && want=$(printf '%s\n' "$@")
  local got
  got=$(cat "$work/calls")
  [ "$got" = "$want" ] || fail "calls were '${got//$'\n'/; }', not '${want//$'\n'/; }'"
}
install_units() { cp "$units"/ce-listen.* "$work/sockets.target" /usr/lib/systemd/system/; }
remove_units() { rm -f /usr/lib/systemd/system/ce-listen.*; }
unit=/usr/lib/systemd/system/ce-listen.socket
mask=/etc/systemd/system/ce-listen.socket

for running in 0 1; do
  scenario="systemd running: $running"
  rm -rf /etc/systemd/system/* /var/lib/systemd/* /run/systemd
  [ "$running" = 1 ] && mkdir -p /run/systemd/system

  install_units
  step "the first install enables and starts the socket" postinst configure ""
  expect_link "$wants" "$unit"
  expect_calls "systemctl --system daemon-reload" "deb-systemd-invoke start ce-listen.socket"

  step "an upgrade keeps it enabled and restarts the service" postinst configure 1.0.0
  expect_link "$wants" "$unit"
  expect_calls "systemctl --system daemon-reload" \
    "deb-systemd-invoke try-restart ce-listen.service" "deb-systemd-invoke start ce-listen.socket"

  step "removal stops the socket and the service" prerm remove
  expect_calls "deb-systemd-invoke stop ce-listen.socket ce-listen.service"
  remove_units
  step "removal masks both units" postrm remove
  expect_link "$mask" /dev/null
  expect_link /etc/systemd/system/ce-listen.service /dev/null
  # The second, deb-systemd-helper's own once it has masked them.
  expect_calls "systemctl --system daemon-reload" "systemctl daemon-reload"

  install_units
  step "a reinstall unmasks and enables again" postinst configure 1.0.0
  expect_link "$mask" ""
  expect_link "$wants" "$unit"

  # What systemctl disable does: the administrator's choice, kept.
  rm -f "$wants"
  step "an upgrade keeps the administrator's disable" postinst configure 1.0.0
  expect_link "$wants" ""

  step "removal again" prerm remove
  remove_units
  step "removal again masks" postrm remove
  step "purge forgets the enablement and the mask" postrm purge
  expect_link "$wants" ""
  expect_link "$mask" ""
  expect_link /etc/systemd/system/ce-listen.service ""
  left=$(find /etc/systemd/system /var/lib/systemd -mindepth 1 \( -type l -o -type f \) | grep ce-listen || true)
  [ -z "$left" ] || fail "purge left: $left"
  expect_calls "systemctl daemon-reload"
done
if [ $failures -ne 0 ]; then
  echo "$failures step(s) failed" >&2
  exit 1
fi
echo "ok: install, upgrade, removal, reinstall and purge, with systemd running and without"
