#!/bin/sh
# SPDX-License-Identifier: MIT
# The OpenWrt init script of ce-listen: its start_service run for each
# config of a table, against stand-ins for the functions that
# /etc/rc.common and /lib/functions.sh give it, and the procd calls it made
# compared, argument by argument, with what each case expects.
#
# The stand-ins are a mock: procd and UCI exist only on OpenWrt. They keep
# to the contracts of the real ones: config_load reads /etc/config/NAME
# (here a file of the case), config_get VAR SECTION OPTION [DEFAULT] and
# config_get_bool set VAR, config_list_foreach SECTION OPTION FUNCTION
# ARGS... calls FUNCTION VALUE ARGS... for each value of a list, and each
# procd_* call is written down.
#
# sh check_init.sh INIT_SCRIPT DEFAULT_CONFIG WORK_DIR
set -eu
init=$1 shipped=$2 work=$3
rm -rf "$work"
mkdir -p "$work"

# ---- stand-ins for rc.common, functions.sh and procd.sh (a mock) ----------
config_load() {
	[ -f "$work/config/$1" ] || return 0
	section=''
	while read -r keyword name value; do
		value=${value#\'} value=${value%\'}
		name=${name#\'} name=${name%\'}
		case $keyword in
		config) section=$value ;;
		option) eval "CONFIG_${section}_${name}=\$value" ;;
		list)
			n_=''
			eval "n_=\${CONFIG_${section}_${name}_n:-0}"
			n_=$((n_ + 1))
			eval "CONFIG_${section}_${name}_n=$n_"
			eval "CONFIG_${section}_${name}_${n_}=\$value"
			;;
		esac
	done <"$work/config/$1"
}
config_list_foreach() {
	section_=$1 option_=$2 function_=$3
	shift 3
	n_='' value_=''
	eval "n_=\${CONFIG_${section_}_${option_}_n:-0}"
	i_=1
	while [ "$i_" -le "$n_" ]; do
		eval "value_=\$CONFIG_${section_}_${option_}_$i_"
		"$function_" "$value_" "$@"
		i_=$((i_ + 1))
	done
}
config_get() {
	eval "set_=\${CONFIG_$2_$3+x}"
	if [ -n "$set_" ]; then eval "$1=\$CONFIG_$2_$3"; else eval "$1=\${4-}"; fi
}
config_get_bool() {
	config_get "$1" "$2" "$3" "${4-}"
	v_=""
	eval "v_=\$$1"
	case $v_ in
	1 | on | true | yes | enabled) eval "$1=1" ;;
	0 | off | false | no | disabled) eval "$1=0" ;;
	*) eval "$1=\${4-}" ;;
	esac
}
call() {
	line=$1
	shift
	for a in "$@"; do line="$line [$a]"; done
	echo "$line"
}
procd_open_instance() { call open "$@"; }
procd_set_param() { call set "$@"; }
procd_append_param() { call append "$@"; }
procd_close_instance() { call close "$@"; }
procd_add_reload_trigger() { call reload_trigger "$@"; }

# ---- the cases --------------------------------------------------------------
failures=0
# check NAME CONFIG EXPECTED: CONFIG is the text of /etc/config/ce-listen
# ("-" for none), EXPECTED the calls of start_service and service_triggers.
check() {
	rm -rf "$work/config"
	mkdir -p "$work/config"
	[ "$2" = - ] || printf '%s\n' "$2" >"$work/config/ce-listen"
	got=$(
		# shellcheck disable=SC1090
		. "$init"
		start_service
		service_triggers
	)
	if [ "$got" != "$3" ]; then
		printf 'FAIL %s\n--- got\n%s\n--- expected\n%s\n' "$1" "$got" "$3"
		failures=$((failures + 1))
	else
		printf 'ok   %s\n' "$1"
	fi
}

tail='set [stderr] [1]
set [term_timeout] [10]
set [respawn] [3600] [5] [5]
close
reload_trigger [ce-listen]'

shipped_calls="open
set [command] [/usr/bin/ce-listen] [--port] [52032]
append [command] [--syslog] [--log-priority] [user.info]
$tail"
check "the shipped config" "$(cat "$shipped")" "$shipped_calls"
check "no config at all: the script's defaults, the same" - "$shipped_calls"
check "a section of another name is not read" "config ce-listen 'other'
	option port '1'
	option json '1'" "$shipped_calls"

check "JSON, another port, no syslog: procd logs the lines" "config ce-listen 'main'
	option port '5000'
	option json '1'
	option syslog 'none'" "open
set [command] [/usr/bin/ce-listen] [--port] [5000]
append [command] [--json]
set [stdout] [1]
$tail"

check "json as yes, syslog to local0.warning" "config ce-listen 'main'
	option json 'yes'
	option syslog 'local0.warning'" "open
set [command] [/usr/bin/ce-listen] [--port] [52032]
append [command] [--json]
append [command] [--syslog] [--log-priority] [local0.warning]
$tail"

check "syslog empty, json off" "config ce-listen 'main'
	option json 'off'
	option syslog ''" "open
set [command] [/usr/bin/ce-listen] [--port] [52032]
set [stdout] [1]
$tail"

password=$work/mqtt-password
: >"$password"
check "the broker over TLS, its password by file, no syslog" "config ce-listen 'main'
	option syslog 'none'
	option mqtt_url 'mqtts://device@broker.example/fleet/%h'
	option mqtt_qos '2'
	option mqtt_cafile '/etc/ssl/fleet-ca.pem'
	option mqtt_cert '/etc/ce-listen/device.pem'
	option mqtt_key '/etc/ce-listen/device.key'
	option mqtt_password_file '$password'" "open
set [command] [/usr/bin/ce-listen] [--port] [52032]
append [command] [--mqtt] [mqtts://device@broker.example/fleet/%h] [--mqtt-qos] [2]
append [command] [--mqtt-cafile] [/etc/ssl/fleet-ca.pem]
append [command] [--mqtt-cert] [/etc/ce-listen/device.pem] [--mqtt-key] [/etc/ce-listen/device.key]
append [command] [--mqtt-password-file] [$password]
$tail"

check "syslog and the broker at once; no password file there" "config ce-listen 'main'
	option mqtt_url 'mqtt://broker.lan/events'
	option mqtt_password_file '$work/absent'" "open
set [command] [/usr/bin/ce-listen] [--port] [52032]
append [command] [--syslog] [--log-priority] [user.info]
append [command] [--mqtt] [mqtt://broker.lan/events] [--mqtt-qos] [1]
$tail"

check "filters as lists, and the queue" "config ce-listen 'main'
	option syslog 'none'
	list event_type '7'
	list event_type '9'
	list name 'door'
	option queue '1048576'" "open
set [command] [/usr/bin/ce-listen] [--port] [52032]
set [stdout] [1]
append [command] [--event-type] [7]
append [command] [--event-type] [9]
append [command] [--name] [door]
append [command] [--queue] [1048576]
$tail"

# The end waits for the broker's linger: so does procd, 5 s more (the
# linger in whole seconds, rounded up).
for linger_timeout in 2.5:8 60:65; do
	linger=${linger_timeout%:*} timeout=${linger_timeout#*:}
	check "a linger of $linger s: procd's SIGKILL after $timeout s" "config ce-listen 'main'
	option syslog 'none'
	option mqtt_url 'mqtt://broker.lan/events'
	option mqtt_linger '$linger'" "open
set [command] [/usr/bin/ce-listen] [--port] [52032]
append [command] [--mqtt] [mqtt://broker.lan/events] [--mqtt-qos] [1]
append [command] [--mqtt-linger] [$linger]
set [stderr] [1]
set [term_timeout] [$timeout]
set [respawn] [3600] [5] [5]
close
reload_trigger [ce-listen]"
done

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
