#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rules of the firmware build systems that a recipe breaks at parse or
# check time, none of which is on this machine: each rule as its build
# system states it, checked on the recipe's own files.
#
#   Yocto: the layer's conf/layer.conf, its LAYERSERIES_COMPAT naming the
#     releases below, its files found by its BBFILES; no S of
#     ${WORKDIR}/git (insane.bbclass, fatal from whinlatter on) and a
#     checkout where the default S is in every one of them. (That the
#     units and the init script go with PACKAGECONFIG's tools is built:
#     build_recipe.sh yocto-no-tools.)
#   Buildroot (utils/check-package and the manual): no variable set to its
#     default; the init script in Buildroot's form (DAEMON a name,
#     PIDFILE /var/run/$DAEMON.pid, /etc/default/$DAEMON read) and not
#     executable in the tree; an option that selects a package repeats
#     that package's dependencies; Config.in help lines within 72 columns.
#   OpenWrt: /etc/ce-listen/ kept by sysupgrade (conffiles); ABI_VERSION
#     on each library package; mqtts:// on libmosquitto-ssl; the README's
#     reload_config after uci commit.
#
#   check_recipe_rules.sh SOURCE_DIR
set -euo pipefail
cd "$1"

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# ---- Yocto ----------------------------------------------------------------------
# The long-term release the layer is checked against, and the newest.
releases="scarthgap whinlatter wrynose"
layer=packaging/yocto/meta-ce-events
conf=$layer/conf/layer.conf
if [ ! -f "$conf" ]; then
  fail "no $conf"
else
  compat=$(sed -n 's/^LAYERSERIES_COMPAT_ce-events *= *"\(.*\)"$/\1/p' "$conf")
  [ "$compat" = "$releases" ] ||
    fail "LAYERSERIES_COMPAT_ce-events is '$compat', not the releases checked: $releases"
  grep -q '^LAYERDEPENDS_ce-events = "core"$' "$conf" || fail "the layer does not depend on core"
  grep -q '^LAYERRECOMMENDS_ce-events = ".*networking-layer' "$conf" ||
    fail "the layer does not name meta-networking, which the mqtt option needs"
fi
recipes=$(cd "$layer" 2>/dev/null && compgen -G 'recipes-*/*/*.bb') || recipes=""
[ -n "$recipes" ] || fail "BBFILES of $conf finds no recipe"
for bb in $recipes; do
  bb=$layer/$bb
  grep -qE '^S *[?:]*= *"\$\{WORKDIR\}/git"' "$bb" &&
    fail "$bb: S = \"\${WORKDIR}/git\" (insane.bbclass: remove that assignment)"
  grep -qE '^S *[?:]*=' "$bb" && fail "$bb sets S; its checkout belongs where S is by default"
  # shellcheck disable=SC2016
  grep -q '^SRC_URI = "git://.*;destsuffix=${BP}"' "$bb" ||
    fail "$bb: the git checkout is not in \${BP}, where S is by default"
  grep -q '^PACKAGECONFIG\[mqtt\]' "$bb" && ! grep -q 'meta-networking' "$bb" &&
    fail "$bb: the mqtt option does not name meta-networking"
  grep -q '^PACKAGECONFIG\[tls\] = "-DCE_WITH_TLS=ON,-DCE_WITH_TLS=OFF,openssl"$' "$bb" ||
    fail "$bb: no tls option that sets CE_WITH_TLS both ways"
  grep -q '^PACKAGECONFIG ??= ".*tls' "$bb" && fail "$bb: tls is on by default"
done
[ -z "$(find packaging/yocto -maxdepth 1 -name '*.bb')" ] || fail "a recipe outside the layer"

# ---- Buildroot --------------------------------------------------------------------
br=packaging/buildroot/ce-events
mk=$br/ce-events.mk
# check-package: "remove default value" of _SOURCE and _SITE_METHOD.
grep -qE '^CE_EVENTS_SOURCE *= *ce-events-\$\(CE_EVENTS_VERSION\)\.tar\.gz$' "$mk" &&
  fail "$mk: CE_EVENTS_SOURCE set to its default"
init=packaging/sysv/S50ce-listen
# shellcheck disable=SC2016
{
  grep -q '^DAEMON="[^/"]*"$' "$init" || fail "$init: DAEMON is not a name alone"
  grep -q '^PIDFILE="/var/run/$DAEMON.pid"$' "$init" || fail "$init: PIDFILE is not /var/run/\$DAEMON.pid"
  grep -q '^\[ -r "/etc/default/$DAEMON" \] && \. "/etc/default/$DAEMON"$' "$init" ||
    fail "$init: does not read /etc/default/\$DAEMON"
  grep -q 'DAEMON_ARGS' "$init" || fail "$init: no DAEMON_ARGS"
}
mode=$(git ls-files -s "$init" | cut -d' ' -f1)
[ "$mode" = 100644 ] || fail "$init is mode $mode in the tree (the package installs it 0755)"
# The dependencies of each package the options select, as its Config.in
# says them (mosquitto: fork(), and a shared library).
declare -A depends=([BR2_PACKAGE_MOSQUITTO]="BR2_USE_MMU !BR2_STATIC_LIBS"
                    [BR2_PACKAGE_OPENSSL]="" [BR2_PACKAGE_LIBPCAP]="")
options=$(awk '/^(config|comment) /{name=$2} /^\tselect /{print name, "select", $2}
               /^\tdepends on /{print name, "depends", $3}' "$br/Config.in")
while read -r option kind selected; do
  [ "$kind" = select ] || continue
  [ -n "${depends[$selected]+set}" ] || { fail "$option selects $selected, whose dependencies are not known here"; continue; }
  for dep in ${depends[$selected]}; do
    grep -qx "$option depends $dep" <<<"$options" ||
      fail "$option selects $selected without its 'depends on $dep'"
  done
done <<<"$options"
# check-package: help text is a tab, two spaces and at most 62 columns.
long=$(expand -t 8 "$br/Config.in" | awk '/^          / && length($0) > 72 { printf " %d", NR }')
[ -z "$long" ] || fail "$br/Config.in: help lines over 72 columns:$long"

# ---- OpenWrt ------------------------------------------------------------------------
owrt=packaging/openwrt/Makefile
sed -n '/^define Package\/ce-events-tools\/conffiles$/,/^endef$/p' "$owrt" | grep -qx '/etc/ce-listen/' ||
  fail "$owrt: /etc/ce-listen/ is not in conffiles (sysupgrade loses the password and the CA)"
for pkg in libce-events libce-receive; do
  sed -n "/^define Package\/$pkg$/,/^endef$/p" "$owrt" | grep -qE '^  ABI_VERSION:=[0-9]+$' ||
    fail "$owrt: $pkg has no ABI_VERSION"
done
grep -q '+CE_EVENTS_TOOLS_TLS:libmosquitto-ssl' "$owrt" ||
  fail "$owrt: mqtts:// may get libmosquitto-nossl"
grep -q 'CE_EVENTS_TOOLS_LIBPCAP.*--read\|--read.*through libpcap' "$owrt" &&
  fail "$owrt: says --read needs libpcap"
grep -q '^uci commit ce-listen && reload_config' README.md ||
  fail "README: uci commit alone does not make procd restart ce-listen (reload_config)"

if [ $failures -ne 0 ]; then
  echo "$failures rule(s) broken" >&2
  exit 1
fi
echo "ok: the recipes keep the rules of $releases, Buildroot's and OpenWrt's"
