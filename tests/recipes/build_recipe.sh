#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds ce-events as a firmware build system builds it from one of the
# recipes in packaging/, and checks what it installed against what the
# recipe ships. None of those build systems is on this machine, so this
# runs what each would run: the recipe's own switches (read from the recipe
# by make or from its variables), the configure line the build system adds,
# a toolchain file of its style for the ARMv7 cross compiler under a triplet
# that is not Debian's, a fresh copy of the sources, a staging sysroot that
# holds nothing but what was installed into it, a PATH of links to only the
# programs a build needs (no dpkg, no GoogleTest, no libpcap) and DESTDIR
# installs. The ARM programs it made then run under qemu-arm.
#
#   build_recipe.sh buildroot-shared|buildroot-static|yocto|yocto-no-tools|openwrt SOURCE_DIR WORK_DIR
set -euo pipefail

variant=$1
src=$(cd "$2" && pwd)
work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

fail() {
  echo "build_recipe.sh $variant: $*" >&2
  exit 1
}

# ---- the machine the build system gives a build --------------------------------
case $variant in
  buildroot-*) triplet=arm-buildroot-linux-gnueabihf ;;
  yocto*) triplet=arm-poky-linux-gnueabi ;;
  openwrt) triplet=arm-openwrt-linux-gnueabihf ;;
  *) fail "unknown variant" ;;
esac
cross=arm-linux-gnueabihf
# The target's Python, where a recipe's Python package goes.
python_version=3.12
python_site=usr/lib/python$python_version/site-packages
# A fresh copy of the sources: what git holds, no build trees.
mkdir "$work/src"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
   while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
   tar --null -T - -cf -) | tar -C "$work/src" -xf -
host_cmake=$(command -v cmake)
sysroot=$work/sysroot  # the staging sysroot: only what was installed into it
mkdir -p "$sysroot" "$work/bin"
for tool in gcc g++ ar ranlib strip nm objcopy objdump readelf ld; do
  ln -s "$(command -v $cross-$tool)" "$work/bin/$triplet-$tool"
done
for prog in cmake make ninja sh bash env gzip cat cp rm mkdir ln mv sed grep \
            tr uname basename dirname ls touch chmod install find sort head \
            true test expr seq sleep od diff echo printf cut; do
  path=$(type -P $prog) || continue
  ln -s "$path" "$work/bin/$prog"
done
# The build system's pkg-config looks into the staging sysroot alone.
cat > "$work/bin/pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR=$sysroot/usr/lib/pkgconfig:$sysroot/usr/share/pkgconfig \\
PKG_CONFIG_SYSROOT_DIR=$sysroot exec $(command -v pkgconf) "\$@"
EOF
chmod +x "$work/bin/pkg-config"
export PATH=$work/bin
for absent in dpkg dpkg-architecture dpkg-query pcap-config; do
  if command -v $absent >/dev/null; then fail "$absent is on the build's PATH"; fi
done

cat > "$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER $work/bin/$triplet-gcc)
set(CMAKE_CXX_COMPILER $work/bin/$triplet-g++)
set(CMAKE_C_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -Os" CACHE STRING "")
set(CMAKE_CXX_FLAGS "-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -Os" CACHE STRING "")
set(CMAKE_INSTALL_SO_NO_EXE 0)
set(CMAKE_PROGRAM_PATH $work/bin)
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} $sysroot)
EOF


# The target's libraries after the cross toolchain's libc and the install's
# own: Debian's armhf packages stand for the libraries the build system
# would have built for the device (libmosquitto's own dependencies).
emulate() {
  /usr/bin/qemu-arm -L /usr/$cross \
    -E LD_LIBRARY_PATH=/usr/$cross/lib:$1/usr/lib:/usr/lib/$cross "${@:2}"
}

# mosquitto's client library in the staging sysroot, as the build system's
# own package of it would put it there (Buildroot's mosquitto, OpenWrt's
# libmosquitto): the header, the library and a pkg-config file of /usr.
stage_mosquitto() {
  local root=$1
  mkdir -p "$root/usr/include" "$root/usr/lib/pkgconfig"
  cp /usr/include/mosquitto.h /usr/include/mqtt_protocol.h "$root/usr/include/"
  cp -P /usr/lib/$cross/libmosquitto.so* "$root/usr/lib/"
  cat >"$root/usr/lib/pkgconfig/libmosquitto.pc" <<EOT
prefix=/usr
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: mosquitto
Description: mosquitto MQTT client library
Version: 2.0
Libs: -L\${libdir} -lmosquitto
Cflags: -I\${includedir}
EOT
}
# OpenSSL, which libmosquitto's TLS is built on, staged beside it: where the
# recipe's TLS option is off, ce-listen must not link it all the same.
stage_openssl() {
  local root=$1
  mkdir -p "$root/usr/include/openssl" "$root/usr/lib/pkgconfig"
  cp /usr/include/openssl/*.h /usr/include/$cross/openssl/*.h "$root/usr/include/openssl/"
  cp -P /usr/lib/$cross/libssl.so* /usr/lib/$cross/libcrypto.so* "$root/usr/lib/"
  for pc in libssl libcrypto; do
    sed 's|^prefix=.*|prefix=/usr|; s|^libdir=.*|libdir=${prefix}/lib|; s|^includedir=.*|includedir=${prefix}/include|' \
      /usr/lib/$cross/pkgconfig/$pc.pc >"$root/usr/lib/pkgconfig/$pc.pc"
  done
}
case $variant in
  buildroot-shared | openwrt)
    [ -e /usr/lib/$cross/libmosquitto.so ] ||
      fail "no libmosquitto for $cross (libmosquitto-dev:armhf, scripts/install-deps.sh --all)"
    [ -e /usr/lib/$cross/libssl.so ] ||
      fail "no OpenSSL for $cross (libssl-dev:armhf, scripts/install-deps.sh --all)"
    stage_mosquitto "$sysroot"
    stage_openssl "$sysroot"
    with_mqtt=1
    ;;
  *) with_mqtt=0 ;;
esac
# The one build whose recipe turns TLS on: the shared Buildroot one.
with_tls=0
[ "$variant" = buildroot-shared ] && with_tls=1

# The files below a tree, one relative path a line, links with their target.
listing() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P%y\n' | sed 's/f$//; s/l$/ (link)/' | LC_ALL=C sort)
}

expect_listing() {  # root, then the expected paths on stdin
  local want got
  want=$(sed "/^$/d" | LC_ALL=C sort)
  got=$(listing "$1")
  if [ "$want" != "$got" ]; then
    diff <(echo "$want") <(echo "$got") >&2 || true
    fail "installed files of $1 differ from the recipe's (< wanted, > installed)"
  fi
}

# The library of an install is ARM, and in usr/lib.
check_arm_library() {
  local lib=$1
  [ -f "$lib" ] || fail "no $lib"
  /usr/bin/od -An -tx1 -j18 -N2 "$lib" | grep -q '28 00' || fail "$lib is not ARM"
}

# ---- the recipe's switches --------------------------------------------------------
mk_value() {  # makefile, variable, make variables...: the value make gives it
  local file=$1 var=$2
  shift 2
  /usr/bin/make -s -f "$file" -f - "$@" print <<EOF
print:
	@echo \$($var)
EOF
}

build_dir=$work/build
case $variant in
  buildroot-*)
    # cmake-package: the toolchain file, /usr, the BUILD_* switches, Release.
    mk=$src/packaging/buildroot/ce-events/ce-events.mk
    # The shared build: the tools with --mqtt, under BusyBox init
    # (Buildroot's default); the static one: the library alone.
    br_config=()
    if [ "$variant" = buildroot-shared ]; then
      br_config=(BR2_PACKAGE_CE_EVENTS_TOOLS=y BR2_PACKAGE_CE_EVENTS_MQTT=y
                 BR2_PACKAGE_CE_EVENTS_TLS=y BR2_INIT_BUSYBOX=y
                 BR2_PACKAGE_PYTHON3=y BR2_PACKAGE_CE_EVENTS_PYTHON=y
                 PYTHON3_VERSION_MAJOR=$python_version)
      conf=$(mk_value "$mk" CE_EVENTS_CONF_OPTS "${br_config[@]}")
      shared=ON
    else
      conf=$(mk_value "$mk" CE_EVENTS_CONF_OPTS)
      shared=OFF
    fi
    # shellcheck disable=SC2086
    cmake -S "$work/src" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
      -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_COLOR_MAKEFILE=OFF -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF \
      -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=$shared \
      $conf
    make -C "$build_dir" -j8
    make -C "$build_dir" install DESTDIR="$sysroot"
    make -C "$build_dir" install DESTDIR="$work/target"
    # The init script, as the package infrastructure runs
    # CE_EVENTS_INSTALL_INIT_SYSV when the init system is not systemd.
    # $(@D) is the package's build directory: the target's directory here.
    /usr/bin/make -s -f "$mk" -f - "${br_config[@]}" TARGET_DIR="$work/target" \
      INSTALL=install "$work/src/install-init" <<'EOF'
%/install-init:
	$(CE_EVENTS_INSTALL_INIT_SYSV)
EOF
    ;;
  yocto*)
    bb=$(ls "$src"/packaging/yocto/meta-ce-events/recipes-support/ce-events/ce-events_*.bb)
    # A variable's value, with python3-dir.bbclass's directory.
    bb_value() {
      sed -n "s/^$1 *[?:]*= *\"\(.*\)\"$/\1/p" "$bb" | head -1 |
        sed "s|\${PYTHON_SITEPACKAGES_DIR}|/$python_site|g"
    }
    conf=$(bb_value EXTRA_OECMAKE | sed 's|${systemd_system_unitdir}|/lib/systemd/system|g')
    # The recipe's default, or with PACKAGECONFIG:remove = "tools".
    packageconfig=" $(bb_value 'PACKAGECONFIG ??') "
    # Without tools, the Python package instead.
    [ "$variant" = yocto-no-tools ] && packageconfig="${packageconfig// tools / }python "
    # bitbake gives each option's first field when it is on, its second
    # when off.
    for feature in $(sed -n 's/^PACKAGECONFIG\[\([a-z0-9-]*\)\] *=.*/\1/p' "$bb"); do
      case $packageconfig in
        *" $feature "*) conf+=" $(bb_value "PACKAGECONFIG\[$feature\]" | cut -d, -f1)" ;;
        *) conf+=" $(bb_value "PACKAGECONFIG\[$feature\]" | cut -d, -f2)" ;;
      esac
    done
    # bb.utils.contains('PACKAGECONFIG', 'tools', A, B, d), as bitbake
    # expands it here.
    if [[ $packageconfig == *" tools "* ]]; then has_tools=1; else has_tools=0; fi
    contains_tools() {
      if [ $has_tools = 1 ]; then
        sed -E "s/\\$\\{@bb.utils.contains\('PACKAGECONFIG', 'tools', '([^']*)', '([^']*)', d\)\}/\1/g"
      else
        sed -E "s/\\$\\{@bb.utils.contains\('PACKAGECONFIG', 'tools', '([^']*)', '([^']*)', d\)\}/\2/g"
      fi
    }
    # cmake.bbclass: Ninja, the toolchain file, /usr and its directories.
    # shellcheck disable=SC2086
    cmake -G Ninja -S "$work/src" -B "$build_dir" \
      -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin \
      -DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec \
      -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
      -DCMAKE_INSTALL_LIBDIR:PATH=lib -DCMAKE_INSTALL_INCLUDEDIR:PATH=include \
      -DCMAKE_INSTALL_DATAROOTDIR:PATH=share -DCMAKE_INSTALL_SO_NO_EXE=0 \
      -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
      $conf
    cmake --build "$build_dir" -j 8
    DESTDIR="$work/target" cmake --build "$build_dir" --target install
    DESTDIR="$sysroot" cmake --build "$build_dir" --target install  # the sysroot's share
    # The recipe's do_install:append, as bitbake runs it.
    sed -n '/^do_install:append() {$/,/^}$/p' "$bb" | sed '1d;$d' |
      sed "s|\${S}|$work/src|g; s|\${D}|$work/target|g; s|\${systemd_system_unitdir}|/lib/systemd/system|g" |
      sed "s|\${sysconfdir}|/etc|g; s|\${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d)}|true|g" |
      contains_tools | sh -e
    ;;
  openwrt)
    # cmake.mk: the cross compiler, /usr, Release, no run path.
    stub=$work/openwrt
    mkdir -p "$stub/include"
    : > "$stub/rules.mk"
    : > "$stub/include/package.mk"
    : > "$stub/include/cmake.mk"
    mkdir -p "$stub/feeds/packages/lang/python"
    echo "PYTHON3_VERSION:=$python_version" >"$stub/feeds/packages/lang/python/python3-version.mk"
    mkf=$src/packaging/openwrt/Makefile
    conf=$(cd "$src/packaging/openwrt" &&
           mk_value "$mkf" CMAKE_OPTIONS TOPDIR="$stub" INCLUDE_DIR="$stub/include" \
             CONFIG_CE_EVENTS_TOOLS_MQTT=y CONFIG_PACKAGE_python3-ce-events=y)
    # shellcheck disable=SC2086
    cmake -S "$work/src" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_RPATH=TRUE \
      -DCMAKE_AR="$work/bin/$triplet-ar" -DCMAKE_RANLIB="$work/bin/$triplet-ranlib" \
      $conf
    make -C "$build_dir" -j8
    make -C "$build_dir" install DESTDIR="$work/pkg-install"
    # Each package's install recipe and Build/InstallDev, run by make on
    # what cmake installed.
    for pkg in libce-events libce-receive ce-events-tools python3-ce-events; do
      (cd "$src/packaging/openwrt" &&
       /usr/bin/make -s -f "$mkf" -f - TOPDIR="$stub" INCLUDE_DIR="$stub/include" \
         PKG_INSTALL_DIR="$work/pkg-install" INSTALL_DIR="install -d -m0755" \
         INSTALL_BIN="install -m0755" INSTALL_CONF="install -m0600" CP="cp -fpR" \
         install-it <<EOF)
install-it:
	\$(call Package/$pkg/install,$work/ipk/$pkg)
EOF
    done
    (cd "$src/packaging/openwrt" &&
     /usr/bin/make -s -f "$mkf" -f - TOPDIR="$stub" INCLUDE_DIR="$stub/include" \
       PKG_INSTALL_DIR="$work/pkg-install" INSTALL_DIR="install -d -m0755" \
       CP="cp -fpR" install-dev <<EOF)
install-dev:
	\$(call Build/InstallDev,$sysroot)
EOF
    ;;
esac

# ---- what was installed, against what the recipe ships -------------------------
cmake_package="usr/lib/cmake/CeEvents/CeEventsConfig.cmake
usr/lib/cmake/CeEvents/CeEventsConfigVersion.cmake
usr/lib/cmake/CeEvents/CeEventsTargets-release.cmake
usr/lib/cmake/CeEvents/CeEventsTargets.cmake"
man3="usr/share/man/man3/ce_events.3.gz
usr/share/man/man3/ce_send_cevent.3.gz (link)
usr/share/man/man3/ce_send_event_to_port.3.gz (link)
usr/share/man/man3/ce_send_to_port.3.gz (link)
usr/share/man/man3/ce_receive.3.gz
usr/share/man/man3/ce_capture_close.3.gz (link)
usr/share/man/man3/ce_capture_error.3.gz (link)
usr/share/man/man3/ce_capture_next.3.gz (link)
usr/share/man/man3/ce_capture_open.3.gz (link)
usr/share/man/man3/ce_capture_open_fd.3.gz (link)
usr/share/man/man3/ce_decode.3.gz (link)
usr/share/man/man3/ce_fault_name.3.gz (link)
usr/share/man/man3/ce_receiver_adopt.3.gz (link)
usr/share/man/man3/ce_receiver_close.3.gz (link)
usr/share/man/man3/ce_receiver_fd.3.gz (link)
usr/share/man/man3/ce_receiver_open.3.gz (link)
usr/share/man/man3/ce_receiver_port.3.gz (link)
usr/share/man/man3/ce_receiver_read.3.gz (link)
usr/share/man/man3/ce_receiver_stats.3.gz (link)"
docs() {
  for p in "$@"; do
    printf 'usr/share/doc/%s/changelog.gz\nusr/share/doc/%s/copyright\n' "$p" "$p"
  done
}
tools="usr/bin/ce-listen
usr/bin/ce-send
usr/lib/wireshark/plugins/ce_events.lua
etc/default/ce-listen
usr/share/man/man1/ce-listen.1.gz
usr/share/man/man1/ce-send.1.gz"
shared_lib="usr/lib/libce_events.so (link)
usr/lib/libce_events.so.1 (link)
usr/lib/libce_events.so.1.0.0"
receive_lib="usr/lib/libce_receive.so (link)
usr/lib/libce_receive.so.1 (link)
usr/lib/libce_receive.so.1.0.0"
headers="usr/include/ce_events.h
usr/include/ce_receive.h"
pc_files="usr/lib/pkgconfig/ce-events.pc
usr/lib/pkgconfig/ce-receive.pc"
systemd_units="lib/systemd/system/ce-listen.service
lib/systemd/system/ce-listen.socket"
python_module="$python_site/ce_events/__init__.py
$python_site/ce_events/_lib.py
$python_site/ce_events/py.typed
$python_site/ce_events/pytest_plugin.py
$python_site/ce_events-1.0.0.dist-info/METADATA
$python_site/ce_events-1.0.0.dist-info/entry_points.txt"

case $variant in
  buildroot-shared)
    expect_listing "$work/target" <<EOF
$headers
$shared_lib
$receive_lib
$pc_files
$cmake_package
$man3
$tools
usr/share/ce-listen/event.schema.json
etc/init.d/S50ce-listen
$python_module
$(docs libce-events1 libce-receive1 libce-events-dev ce-events-tools python3-ce-events)
EOF
    ;;
  buildroot-static)
    expect_listing "$work/target" <<EOF
$headers
usr/lib/libce_events.a
usr/lib/libce_receive.a
$pc_files
$cmake_package
$man3
$(docs libce-events1 libce-receive1 libce-events-dev)
EOF
    ;;
  yocto | yocto-no-tools)
    # Each file goes to the first package whose FILES claims it, in the
    # order of PACKAGES: the recipe's python3-${BPN} and ${PN}-tools first,
    # then oe-core's.
    files_of() {  # the paths of FILES:$1, relative
      sed -n "/^FILES:$1 = \"/,/\"\$/p" "$bb" |
        sed "s/^FILES:$1 = \"//; s/\"\$//; s/\\\\\$//" | tr -s ' \n' '\n' | sed '/^$/d' |
        sed 's|${bindir}|usr/bin|; s|${datadir}|usr/share|; s|${libdir}|usr/lib|; s|${sysconfdir}|etc|; s|${systemd_system_unitdir}|lib/systemd/system|' |
        sed "s|\${PYTHON_SITEPACKAGES_DIR}|$python_site|; s|\${PV}|1.0.0|"
    }
    # shellcheck disable=SC2016
    python_files=$(files_of 'python3-${BPN}')
    # shellcheck disable=SC2016
    tools_files=$(files_of '${PN}-tools')
    declare -A owner=()
    while IFS= read -r line; do
      f=${line% (link)}
      pkg=""
      for p in $python_files; do
        if [[ $f == $p || $f == $p/* ]]; then pkg=python3-ce-events; break; fi
      done
      for p in $tools_files; do
        [ -z "$pkg" ] || break
        if [[ $f == $p || $f == $p/* ]]; then pkg=ce-events-tools; break; fi
      done
      if [ -z "$pkg" ]; then
        case $f in
          usr/lib/*.a) pkg=ce-events-staticdev ;;
          usr/include/* | usr/lib/lib*.so | usr/lib/pkgconfig/* | usr/lib/cmake/*) pkg=ce-events-dev ;;
          usr/share/doc/* | usr/share/man/*) pkg=ce-events-doc ;;
          usr/bin/* | usr/lib/lib*.so.* | usr/share/ce-events/* | etc/*) pkg=ce-events ;;
          *) fail "no package of the recipe takes $f" ;;
        esac
      fi
      owner[$pkg]+="$f"$'\n'
    done < <(listing "$work/target")
    expect_package() {
      local want got
      want=$(LC_ALL=C sort | sed '/^$/d')
      got=$(printf '%s' "${owner[$1]:-}" | LC_ALL=C sort | sed '/^$/d')
      [ "$want" = "$got" ] || { diff <(echo "$want") <(echo "$got") >&2; fail "package $1 differs"; }
    }
    expect_package ce-events <<EOF
usr/lib/libce_events.so.1
usr/lib/libce_events.so.1.0.0
usr/lib/libce_receive.so.1
usr/lib/libce_receive.so.1.0.0
EOF
    if [ $has_tools = 1 ]; then
      expect_package ce-events-tools <<EOF
usr/bin/ce-listen
usr/bin/ce-send
usr/lib/wireshark/plugins/ce_events.lua
etc/default/ce-listen
etc/init.d/ce-listen
$systemd_units
EOF
      expect_package python3-ce-events </dev/null
    else
      expect_package ce-events-tools </dev/null
      expect_package python3-ce-events <<EOF
$python_module
EOF
    fi
    # systemd.bbclass fails a package of SYSTEMD_PACKAGES whose
    # SYSTEMD_SERVICE was not installed ("Didn't find service unit"), and
    # update-rc.d.bbclass would register an INITSCRIPT_NAME that is not
    # there: each, with the recipe's PACKAGECONFIG.
    tools_package=$(bb_value CE_TOOLS_PACKAGE | contains_tools)
    for var in SYSTEMD_PACKAGES INITSCRIPT_PACKAGES; do
      # shellcheck disable=SC2016
      for pkg in $(bb_value $var | sed "s/\${CE_TOOLS_PACKAGE}/$tools_package/"); do
        case $var in
          SYSTEMD_PACKAGES)
            units=$(bb_value "SYSTEMD_SERVICE:$pkg")
            [ -n "$units" ] || fail "no SYSTEMD_SERVICE:$pkg"
            for unit in $units; do
              [ -f "$work/target/lib/systemd/system/$unit" ] ||
                fail "systemd.bbclass: Didn't find service unit '$unit', specified in SYSTEMD_SERVICE:$pkg"
            done
            ;;
          INITSCRIPT_PACKAGES)
            name=$(bb_value "INITSCRIPT_NAME:$pkg")
            [ -f "$work/target/etc/init.d/$name" ] ||
              fail "update-rc.d.bbclass: INITSCRIPT_NAME:$pkg '$name' is not installed"
            ;;
        esac
      done
    done
    expect_package ce-events-dev <<EOF
$headers
usr/lib/libce_events.so
usr/lib/libce_receive.so
$pc_files
$cmake_package
EOF
    ;;
  openwrt)
    init="etc/config/ce-listen
etc/init.d/ce-listen"
    expect_listing "$work/ipk/libce-events" <<EOF
$(echo "$shared_lib" | grep -v 'libce_events.so (link)')
EOF
    expect_listing "$work/ipk/libce-receive" <<EOF
$(echo "$receive_lib" | grep -v 'libce_receive.so (link)')
EOF
    expect_listing "$work/ipk/ce-events-tools" <<EOF
usr/bin/ce-listen
usr/bin/ce-send
$init
EOF
    expect_listing "$work/ipk/python3-ce-events" <<EOF
$python_module
EOF
    # Beside what Build/InstallDev put there, what stage_mosquitto did.
    expect_listing "$sysroot" <<EOF
$headers
$shared_lib
$receive_lib
$pc_files
$cmake_package
$(cd "$sysroot" && ls usr/include/mosquitto.h usr/include/mqtt_protocol.h usr/lib/pkgconfig/libmosquitto.pc)
$(cd "$sysroot" && find usr/lib -maxdepth 1 -name 'libmosquitto.so*' -printf '%p%y\n' | sed 's/f$//; s/l$/ (link)/')
$(cd "$sysroot" && find usr/include/openssl usr/lib/pkgconfig/libssl.pc usr/lib/pkgconfig/libcrypto.pc -type f)
$(cd "$sysroot" && find usr/lib -maxdepth 1 \( -name 'libssl.so*' -o -name 'libcrypto.so*' \) -printf '%p%y\n' | sed 's/f$//; s/l$/ (link)/')
EOF
    # Without a run path, and the C++ runtime the package depends on.
    if /usr/bin/$cross-readelf -d "$work/ipk/ce-events-tools/usr/bin/ce-listen" | grep -E >/dev/null 'R(UN)?PATH'; then
      fail "ce-listen has a run path"
    fi
    /usr/bin/$cross-readelf -d "$work/ipk/ce-events-tools/usr/bin/ce-listen" | grep >/dev/null 'libstdc++' ||
      fail "ce-listen does not link libstdc++.so (CE_STATIC_CXX_RUNTIME=OFF)"
    ;;
esac

# ---- the ARM programs, run -------------------------------------------------------
root=$work/target
[ "$variant" = openwrt ] && root=$work/pkg-install
if [ "$variant" = buildroot-static ]; then
  /usr/bin/$cross-readelf -h "$root/usr/lib/libce_events.a" | grep >/dev/null 'Machine: *ARM$' ||
    fail "libce_events.a is not ARM"
  # A consumer links it statically through pkg-config --static, and runs.
  flags=$(pkg-config --static --cflags --libs ce-events)
  # shellcheck disable=SC2086
  $triplet-gcc -static "$src/tests/shipping/consumer/consumer.c" $flags -o "$work/consumer"
  if /usr/bin/$cross-readelf -d "$work/consumer" 2>/dev/null | grep >/dev/null NEEDED; then
    fail "the consumer through pkg-config --static is not static"
  fi
  /usr/bin/qemu-arm "$work/consumer" || fail "the static consumer failed"
  # And through the CMake package.
  cmake -S "$src/tests/shipping/consumer" -B "$work/consumer-cmake" \
    -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_EXE_LINKER_FLAGS=-static
  cmake --build "$work/consumer-cmake"
  /usr/bin/qemu-arm "$work/consumer-cmake/consumer" || fail "the CMake package's consumer failed"
elif [ "$variant" = yocto-no-tools ]; then
  check_arm_library "$root/usr/lib/libce_events.so.1.0.0"
  [ ! -e "$root/usr/bin/ce-listen" ] || fail "ce-listen was built with tools off"
else
  check_arm_library "$root/usr/lib/libce_events.so.1.0.0"
  # OpenSSL where the recipe's TLS option asked for it, and not where it
  # did not, though the sysroot held it.
  needs_ssl=0
  /usr/bin/$cross-readelf -d "$root/usr/bin/ce-listen" | grep >/dev/null 'NEEDED.*\[libssl\.so' &&
    needs_ssl=1
  [ $needs_ssl = $with_tls ] ||
    fail "ce-listen needs libssl: $needs_ssl, the recipe's TLS option: $with_tls"
  # --mqtt where the recipe's option asked for it, and not where it did not.
  needs_mosquitto=0
  /usr/bin/$cross-readelf -d "$root/usr/bin/ce-listen" | grep >/dev/null 'NEEDED.*\[libmosquitto\.so\.1\]' &&
    needs_mosquitto=1
  [ $needs_mosquitto = $with_mqtt ] ||
    fail "ce-listen needs libmosquitto: $needs_mosquitto, the recipe's option: $with_mqtt"
  set +e
  err=$(emulate "$root" "$root/usr/bin/ce-listen" --mqtt ftp://broker/topic 2>&1 >/dev/null)
  set -e
  if [ $with_mqtt = 1 ] && [[ $err == *"built without libmosquitto"* ]]; then
    fail "ce-listen --mqtt said: $err"
  elif [ $with_mqtt = 0 ] && [[ $err != *"built without libmosquitto"* ]]; then
    fail "ce-listen --mqtt, built without it, said: $err"
  fi
  # A consumer through pkg-config and the shared library in the sysroot.
  flags=$(pkg-config --cflags --libs ce-events)
  # shellcheck disable=SC2086
  $triplet-gcc "$src/tests/shipping/consumer/consumer.c" $flags -o "$work/consumer"
  emulate "$root" "$work/consumer" || fail "the consumer failed"
  # No libpcap in the sysroot: ce-listen refuses --monitor, which needs it,
  # in one line; it receives what ce-send sends, and reads its capture back
  # (capture files are parsed without libpcap).
  set +e
  err=$(emulate "$root" "$root/usr/bin/ce-listen" --monitor 2>&1 >/dev/null)
  rc=$?
  set -e
  [ $rc -eq 2 ] || fail "ce-listen --monitor exited $rc, not 2"
  [ "$err" = "ce-listen: --monitor: this ce-listen was built without libpcap" ] ||
    fail "ce-listen --monitor said: $err"
  emulate "$root" "$root/usr/bin/ce-listen" --port 0 --count 1 --timeout 20 \
    --pcap "$work/events.pcap" >"$work/listen.out" 2>"$work/listen.err" &
  listener=$!
  port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^ce-listen: listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/listen.err")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { kill $listener; fail "ce-listen did not listen"; }
  emulate "$root" "$root/usr/bin/ce-send" event -p "$port" --event-type 7 -n door hello
  wait $listener || fail "ce-listen exited $?"
  line=' event 7 values 0 0 0 .* name "door" data 5 bytes 68656c6c6f "hello"$'
  grep -q "$line" "$work/listen.out" ||
    fail "ce-listen printed: $(cat "$work/listen.out")"
  emulate "$root" "$root/usr/bin/ce-listen" --read "$work/events.pcap" >"$work/read.out" ||
    fail "ce-listen --read of its capture exited $?"
  grep -q "$line" "$work/read.out" ||
    fail "ce-listen --read printed: $(cat "$work/read.out")"
fi
echo "build_recipe.sh $variant: installed as the recipe ships it, and runs"
