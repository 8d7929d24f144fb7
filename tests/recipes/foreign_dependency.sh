#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A cross build whose pkg-config answers with a library for another machine
# (the build machine's own) fails at configure, naming the file and what to
# set; it does not configure and then fail at the link. For each case of the
# table: a pkg-config directory whose .pc names a library built for this
# machine, an ARMv7 configure of the tree pointed at it, and its message.
#
#   foreign_dependency.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cross=arm-linux-gnueabihf

cat >"$work/toolchain.cmake" <<EOT
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER $cross-gcc)
set(CMAKE_CXX_COMPILER $cross-g++)
EOT
echo 'int ce_foreign(void) { return 0; }' >"$work/lib.c"

failures=0
# case name, .pc module, library file, the switch named, the switches
while read -r name module file off switches; do
  dir=$work/$name
  mkdir -p "$dir/lib" "$dir/pkgconfig"
  case $file in
    *.so) cc -shared -fPIC "$work/lib.c" -o "$dir/lib/$file" ;;
    *.a) cc -c "$work/lib.c" -o "$dir/lib.o" && ar rc "$dir/lib/$file" "$dir/lib.o" ;;
  esac
  lib=${file#lib}
  lib=${lib%.*}
  # shellcheck disable=SC2016  # ${libdir} is pkg-config's own
  printf 'libdir=%s\nName: %s\nDescription: x\nVersion: 2.0\nLibs: -L${libdir} -l%s\n' \
    "$dir/lib" "$module" "$lib" >"$dir/pkgconfig/$module.pc"
  set +e
  # shellcheck disable=SC2086
  out=$(PKG_CONFIG_LIBDIR=$dir/pkgconfig cmake -S "$src" -B "$dir/build" \
          -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DBUILD_TESTING=OFF \
          -DCE_BUILD_EXAMPLES=OFF $switches 2>&1)
  rc=$?
  set -e
  flat=$(echo "$out" | tr -s ' \n' '  ')
  want="$module: $dir/lib/$file is x86-64 (64-bit) code, and this build's target is ARM (32-bit)"
  if [ $rc -eq 0 ]; then
    echo "FAIL $name: configure succeeded"; failures=$((failures + 1))
  elif [[ $flat != *"$want"* ]]; then
    echo "FAIL $name: configure said:"; echo "$out" | grep -A12 'CMake Error'
    failures=$((failures + 1))
  elif [[ $flat != *PKG_CONFIG_LIBDIR* || $flat != *PKG_CONFIG_SYSROOT_DIR* ||
          $flat != *CMAKE_FIND_ROOT_PATH* || $flat != *"($off=OFF)"* ]]; then
    echo "FAIL $name: the message does not say what to set:"; echo "$out" | grep -A12 'CMake Error'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done <<'EOT'
libpcap-shared libpcap libpcap.so CE_WITH_LIBPCAP -DCE_WITH_LIBPCAP=ON -DCE_WITH_MQTT=OFF
libpcap-static libpcap libpcap.a CE_WITH_LIBPCAP -DCE_WITH_LIBPCAP=ON -DCE_WITH_MQTT=OFF
mosquitto-on libmosquitto libmosquitto.so CE_WITH_MQTT -DCE_WITH_LIBPCAP=OFF -DCE_WITH_MQTT=ON
mosquitto-auto libmosquitto libmosquitto.so CE_WITH_MQTT -DCE_WITH_LIBPCAP=OFF -DCE_WITH_MQTT=AUTO
EOT
[ $failures -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
