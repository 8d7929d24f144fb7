#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The BusyBox/SysV init script of ce-listen, run by BusyBox's own ash with
# BusyBox's start-stop-daemon (and nothing else on its PATH), as BusyBox
# init runs it: a real ce-listen started, asked after, restarted and
# stopped, its pid file and its process checked at each step, and the
# events it received read back from the capture its options file asks for.
# The script is the shipped one with its paths pointed at this build and a
# work directory; nothing else of it is changed.
#
#   check_sysv_init.sh INIT_SCRIPT BUSYBOX CE_LISTEN CE_SEND WORK_DIR

# "A && B || fail ...": fail when either does not hold, as meant.
# shellcheck disable=SC2015
set -euo pipefail
init=$1 busybox=$2 listen=$3 send=$4 work=$5
rm -rf "$work"
mkdir -p "$work/bin"
work=$(cd "$work" && pwd)
for applet in sh start-stop-daemon cat rm sleep kill printf echo; do
  ln -s "$busybox" "$work/bin/$applet"
done
# Buildroot's layout: the program /usr/bin/$DAEMON, its options in
# /etc/default/$DAEMON.
# shellcheck disable=SC2016
sed -e "s|/usr/bin/\$DAEMON|$listen|g" -e "s|^PIDFILE=.*|PIDFILE=$work/ce-listen.pid|" \
    -e "s|/etc/default/\$DAEMON|$work/default|g" \
    -e "s|^PASSWORD_FILE=.*|PASSWORD_FILE=$work/mqtt-password|" "$init" >"$work/init"
for path in "-x \"$listen\"" "PIDFILE=$work/" ". \"$work/default\"" "PASSWORD_FILE=$work/"; do
  grep -qF -- "$path" "$work/init" || { echo "no $path in $init, pointed here" >&2; exit 1; }
done
# A free UDP port of 127.0.0.1 for this run (ce-listen --port 0 would say
# its port on a standard error that start-stop-daemon -b sends nowhere).
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'CE_LISTEN_OPTIONS="--port %s --pcap %s/events.pcap"\n' "$port" "$work" >"$work/default"

failures=0
fail() { echo "FAIL $step: $*"; failures=$((failures + 1)); }
run() {  # the init script with one argument, under BusyBox's ash
  set +e
  out=$(env -i PATH="$work/bin" "$work/bin/sh" "$work/init" "$1" 2>&1)
  rc=$?
  set -e
}
pid_of() { cat "$work/ce-listen.pid" 2>/dev/null || true; }
is_ce_listen() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$(readlink -f "$listen")" ]; }
wait_listening() {  # until the port is held (ce-listen bound it)
  for _ in $(seq 100); do
    grep -qi ":$(printf '%04X' "$port") " /proc/net/udp && return 0
    sleep 0.05
  done
  return 1
}
send() { "$send" event -p "$port" --event-type "$1" -n init hello; }
events_in_capture() { "$listen" --read "$work/events.pcap" 2>/dev/null | sed -n 's/.* event \([0-9]*\) values .*/\1/p' | tr '\n' ' '; }

step="start"
run start
[ $rc -eq 0 ] || fail "exited $rc: $out"
pid=$(pid_of)
[ -n "$pid" ] && is_ce_listen "$pid" || fail "pid file '$pid' names no running ce-listen"
wait_listening || fail "ce-listen does not hold 127.0.0.1:$port"

step="status while running"
run status
[ $rc -eq 0 ] && [[ $out == *"running (pid $pid)"* ]] || fail "exited $rc: $out"

step="start while running starts no second"
run start
[ $rc -eq 0 ] && [ "$(pid_of)" = "$pid" ] || fail "exited $rc, pid $(pid_of): $out"
[ "$(pgrep -c -f "^$listen --port $port ")" = 1 ] || fail "$(pgrep -a -f "^$listen --port $port ")"

send 7
sleep 0.2
step="stop"
run stop
[ $rc -eq 0 ] || fail "exited $rc: $out"
[ -d "/proc/$pid" ] && fail "ce-listen $pid still runs"
[ -e "$work/ce-listen.pid" ] && fail "the pid file is left"
[ "$(events_in_capture)" = "7 " ] || fail "the capture holds events '$(events_in_capture)', not '7 '"

step="status when stopped"
run status
[ $rc -eq 3 ] && [[ $out == *"not running"* ]] || fail "exited $rc: $out"

step="stop when stopped"
run stop
[ $rc -eq 0 ] || fail "exited $rc: $out"

step="restart"
run start
first=$(pid_of)
wait_listening || fail "ce-listen does not hold 127.0.0.1:$port"
run restart
[ $rc -eq 0 ] || fail "exited $rc: $out"
second=$(pid_of)
[ -n "$second" ] && [ "$second" != "$first" ] && is_ce_listen "$second" ||
  fail "pid $first, then $second"
[ -d "/proc/$first" ] && fail "the first ce-listen $first still runs"
wait_listening || fail "the restarted ce-listen does not hold 127.0.0.1:$port"
send 8
send 9
sleep 0.2
run stop
[ -d "/proc/$second" ] && fail "ce-listen $second still runs"
[ "$(events_in_capture)" = "8 9 " ] || fail "the capture holds events '$(events_in_capture)', not '8 9 '"

# Whatever failed, none of the ce-listen this run started goes on running.
for p in ${pid:-} ${first:-} ${second:-}; do
  is_ce_listen "$p" && kill "$p" 2>/dev/null || true
done
if [ $failures -ne 0 ]; then
  echo "$failures step(s) failed" >&2
  exit 1
fi
echo "ok: start, status, a second start, stop, restart under BusyBox"
