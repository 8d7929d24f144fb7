#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project, starts ce-listen on 127.0.0.1:52032, sends the example
# cevent once with ce-send and once with the C example, and shows the two
# decoded lines and ce-listen's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

bin=build/default/bin
log=$(mktemp)
lines=$(mktemp)
rx=
trap 'rm -f "$log" "$lines"; [ -z "$rx" ] || kill "$rx" 2>/dev/null || true' EXIT

# Tests take this lock before they use the port: none runs meanwhile. A
# suite of another build tree may hold it for minutes: said, and bounded.
lock=/tmp/ce-events-port-52032.lock
exec 9>>"$lock"
if command -v flock >/dev/null && ! flock -n 9; then
  echo "demo: waiting up to 300 s for $lock: a test run is using port 52032" >&2
  if ! flock -w 300 9; then
    echo "demo: $lock still held after 300 s; try again when the tests are done" >&2
    exit 1
  fi
fi

"$bin/ce-listen" --count 2 --timeout 10 >"$lines" 2>"$log" &
rx=$!
for _ in $(seq 200); do
  grep -q 'listening on' "$log" && break
  kill -0 "$rx" 2>/dev/null || break
  sleep 0.05
done
cat "$log"
if ! grep -q 'listening on' "$log"; then
  echo "demo: ce-listen did not start" >&2
  exit 1
fi
shown=$(wc -l <"$log")

# Each decoded line shown after the command that sent it.
show_line() {
  for _ in $(seq 100); do
    [ "$(wc -l <"$lines")" -ge "$1" ] && break
    sleep 0.05
  done
  sed -n "$1p" "$lines"
}

send=(cevent --name ABCDEFGHIJKLMNOP
      --frame-addr 11:22:33:44:55:66 --event-addr a1:a2:a3:a4:a5:a6
      --value1 0x01020304 --value2 0x05060708 --value3 0x090A0B0C
      --type 0x5678 --param1 0x0D0E0F10 --param2 0x11121314 --param3 0x15161718
      hello)
echo "\$ ce-send ${send[*]}"
"$bin/ce-send" "${send[@]}"
show_line 1
echo "\$ examples/send_cevent"
"$bin/send_cevent" >/dev/null
show_line 2

status=0
wait "$rx" || status=$?
rx=
tail -n +"$((shown + 1))" "$log"   # the summary, and anything said since
exit "$status"
