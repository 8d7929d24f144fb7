#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fleet test at bench size: DEVICES devices (250) in network namespaces,
# each ce-listen with a sender of RATE events a second (4) for SECONDS (60),
# on each engine (mosquitto edges bridged into a core, a 3-node RabbitMQ
# cluster), with the same faults. Prints the machine, each engine's wall
# time and ce-fleet's report. As root, from the top of the tree, after a
# build: bench/fleet.sh [BUILD_DIR] [DEVICES] [SECONDS] [RATE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
export CE_FLEET_DEVICES=${2:-250} CE_FLEET_SECONDS=${3:-60} CE_FLEET_RATE=${4:-4}
export CE_LISTEN=$PWD/$build/bin/ce-listen
export CE_EVENTS_LIBRARY=$PWD/$build/src/libce_events.so.1
export PYTHONPATH=$PWD/python/src
[ -x "$CE_LISTEN" ] || { echo "fleet.sh: no $CE_LISTEN: build first" >&2; exit 2; }

echo "machine: $(nproc) processors ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')), $(free -g | awk '/^Mem:/ {print $2}') GiB, Linux $(uname -r)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CE_FLEET_REPORT_DIR=$work
failed=0
for engine in mosquitto rabbitmq; do
  start=$(date +%s.%N)
  result=passed
  (cd "$work" && /usr/bin/python3 -m pytest -p no:cacheprovider -q -rs \
      "$OLDPWD/tests/fleet/test_fleet.py" -k "$engine") >"$work/$engine.log" 2>&1 || {
    result=FAILED; failed=1; }
  end=$(date +%s.%N)
  echo "== $engine: $result, $(echo "$end - $start" | bc | xargs printf '%.0f') s in all"
  if [ -f "$work/fleet-$engine.txt" ]; then
    head -n 2 "$work/fleet-$engine.txt"
  fi
  if [ $result = FAILED ]; then
    grep -E '^E ' "$work/$engine.log" | head -n 8
  fi
done
exit $failed
