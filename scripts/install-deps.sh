#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the build and its checks need, those that
# are missing only. With no argument: what the default build, its tests and
# the demo use. With --all: also the ARMv7 cross build, the recipes' builds,
# musl, valgrind, the benchmarks and the fuzzers, as CI runs them.
set -euo pipefail

packages=(
  cmake g++ libgtest-dev  # the build and its tests
  tshark                  # reads ce-listen's capture back
  libpcap-dev tcpdump     # capture files and the loopback watched live
  strace                  # the system-call check
  pkgconf file dpkg-dev   # the install and package checks
  libmosquitto-dev mosquitto openssl  # ce-listen's MQTT link, a real broker, the tests' CA
  libsystemd-dev          # the MQTT link's machine id, as systemd derives it
  libssl-dev              # the MQTT link's certificate reasons (libmosquitto's TLS)
  mosquitto-clients       # mosquitto_sub, in the README's broker example
  rabbitmq-server         # a broker of MQTT 3.1.1 only, with its MQTT plugin, for ce-listen's fallback
  python3-venv python3-setuptools python3-wheel python3-pytest  # the Python package, installed offline
  python3-jsonschema      # the MQTT payload checked against its shipped schema
)
case "${1:-}" in
  "") ;;
  --all)
    packages+=(
      g++-arm-linux-gnueabihf qemu-user googletest  # ARMv7, tests under qemu
      libpcap-dev:armhf libmosquitto-dev:armhf      # ce-listen for ARMv7, --mqtt too
      libssl-dev:armhf                              # its certificate reasons
      libc6-dbg:armhf                               # the armhf libc's symbols, for the instruction counts
      ninja-build                                   # the Yocto recipe's build
      musl-tools musl-dev:armhf                     # the library against musl
      valgrind
      lintian mandoc man-db                          # the packages' and pages' checks
      shellcheck busybox                            # the OpenWrt init script
      libbenchmark-dev
      clang-14 libclang-rt-14-dev                   # the fuzzers (libFuzzer)
    ) ;;
  *) echo "usage: install-deps.sh [--all]" >&2; exit 2 ;;
esac

# A name without :arch means this machine's architecture (or all); asked
# bare, dpkg calls it ambiguous once an armhf instance is installed too.
native=$(dpkg --print-architecture)
installed() {
  if [[ $1 == *:* ]]; then dpkg -s "$1"; else dpkg -s "$1:$native" || dpkg -s "$1"; fi
} >/dev/null 2>&1

need=()
for pkg in "${packages[@]}"; do
  installed "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: missing packages (run as root to install): ${need[*]}" >&2
  exit 1
fi
echo "install-deps.sh: installing ${need[*]}"
# Packages of the target (name:armhf) need its architecture known to dpkg.
if [[ " ${need[*]}" == *:armhf* ]] &&
   ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
