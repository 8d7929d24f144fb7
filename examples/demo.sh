#!/usr/bin/env bash
# Builds the project, starts a receiver on 127.0.0.1:52032, sends one cevent
# with the C example and shows the datagram that arrived.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

bin=build/default/examples
out=$(mktemp)
trap 'rm -f "$out"; kill "$rx" 2>/dev/null || true' EXIT

timeout 10 "$bin/receive_events" 52032 1 >"$out" 2>"$out.err" &
rx=$!
for _ in $(seq 100); do
  grep -q listening "$out.err" 2>/dev/null && break
  sleep 0.05
done
cat "$out.err"; rm -f "$out.err"

"$bin/send_cevent"
wait "$rx"
cat "$out"
