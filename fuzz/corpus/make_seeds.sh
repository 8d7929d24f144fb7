#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the fuzzers' seeds into fuzz/corpus/<fuzzer>:
# the datagrams of the decoder's tests, accepted and refused, and calls like
# those of the library's tests, at the size limits too. Run it after changing
# a seed; the files it writes are kept in the tree.
set -euo pipefail
cd "$(dirname "$0")"

# write FILE HEX...: the bytes the hex pairs spell.
write() {
  local file=$1
  shift
  local hex
  hex=$(printf '%s' "$*" | tr -d ' \n')
  : >"$file"
  for ((i = 0; i < ${#hex}; i += 2)); do
    printf "\\x${hex:i:2}" >>"$file"
  done
}

# Numbers in the host's (little-endian) order: le BYTES VALUE.
le() {
  local out="" v=$2
  for ((i = 0; i < $1; i++)); do
    out+=$(printf '%02x' $((v & 255)))
    v=$((v >> 8))
  done
  printf '%s' "$out"
}

# The frame header up to event_type, as the library writes it, no addresses.
fixed="000000000000 000000000000 886C 8001 0038 00 001018 0000 0002 1800"
example="112233445566 112233445566 886C 8001 0038 00 001018 0000 0002 1800
  000000B4 01020304 05060708 090A0B0C 00000025 A1A2A3A4A5A6
  4142434445464748494A4B4C4D4E4F50 00 00
  0100 2500 7856 2000 100F0E0D 14131211 18171615 00000000 7B68E5CF8B010000
  68656C6C6F"
record_empty="0100 2000 0000 2000 00000000 00000000 00000000 00000000 0000000000000000"
nothing="000000000000 00000000000000000000000000000000 0000"

mkdir -p decode round_trip capture capture_file capture_api
cd decode
write example "$example"
write frame_bare "$fixed 00000007 000000000000000000000000 00000000 $nothing"
write frame_with_data "$fixed 00000007 000000000000000000000000 00000003 $nothing 000102"
write cevent_without_data "$fixed 000000B4 000000000000000000000000 00000020 $nothing $record_empty"
write record_of_31_bytes "$fixed 000000B4 000000000000000000000000 0000001F $nothing ${record_empty:0:-2}"
write header_of_71_bytes "$(printf '%s' "$example" | tr -d ' \n' | cut -c1-142)"
write ether_type_ipv4 "${example/886C/0800}"
write data_len_one_over "${example/00000025/00000026}"
write cevent_data_offset_33 "${example/2000 100F/2100 100F}"
cd ..

# A call, in the layout fuzz_round_trip.cpp reads: call, shape, port bits,
# name, frame_addr, event_addr, values, event_type, type, params, clock, the
# data_len field, data.
call() {
  local op=$1 shape=$2 name=$3 values=$4 event_type=$5 type=$6 params=$7 data_len=$8 data=$9
  printf '%s' "$(le 1 "$op") $(le 1 "$shape") 0000 $name 112233445566 A1A2A3A4A5A6 $values
    $(le 4 "$event_type") $(le 2 "$type") $params $(le 8 1700000000) $(le 4 123456789)
    $(le 4 "$data_len") $data"
}
letters=4142434445464748494A4B4C4D4E4F50
door=646F6F722D73656E736F720000000000
values="04030201 08070605 0C0B0A09"
params="100F0E0D 14131211 18171615"
fill=64  # shape bit: data_len from its field, the data repeated
# The largest UDP payload, as the tools and tests know it; each command's
# data is what is left of it after its headers (72 bytes, and a cevent's 32).
max=$(sed -n 's/^inline constexpr size_t kMaxUdpPayload = \([0-9]*\);$/\1/p' \
  ../../lib/wire/include/ce/wire/udp_limit.h)
[ -n "$max" ] || { echo "make_seeds.sh: no kMaxUdpPayload in lib/wire/include/ce/wire/udp_limit.h" >&2; exit 1; }
cd round_trip
write example_cevent "$(call 2 0 "$letters" "$values" 0 0x5678 "$params" 0 68656C6C6F)"
write cevent_without_data "$(call 2 16 "$door" "$values" 0 7 "$params" 0 "")"
write cevent_clock_fails "$(call 2 32 "$door" "$values" 0 7 "$params" 0 68)"
write cevent_data_null_with_length "$(call 2 $((fill | 16)) "$door" "$values" 0 7 "$params" 5 "")"
write cevent_largest "$(call 2 $fill "$letters" "$values" 0 1 "$params" $((max - 104)) A5)"
write cevent_one_too_large "$(call 2 $fill "$letters" "$values" 0 1 "$params" $((max - 103)) A5)"
write event_every_field "$(call 1 0 "$door" "$values" 7 0 "$params" 0 00FF10)"
write event_nothing_set "$(call 1 $((1 | 4 | 8 | 16)) "$door" "$values" 0 0 "$params" 0 "")"
write event_empty_name "$(call 1 2 "$door" "$values" 180 0 "$params" 0 "$record_empty")"
write event_largest "$(call 1 $fill "$door" "$values" 7 0 "$params" $((max - 72)) 5A)"
write event_one_too_large "$(call 1 $fill "$door" "$values" 7 0 "$params" $((max - 71)) 5A)"
write raw_empty "$(call 0 16 "$door" "$values" 0 0 "$params" 0 "")"
write raw_bytes "$(call 0 0 "$door" "$values" 0 0 "$params" 0 6E6F7420616E206576656E74)"
write raw_largest "$(call 0 $fill "$door" "$values" 0 0 "$params" $max C3)"
write raw_one_too_large "$(call 0 $fill "$door" "$values" 0 0 "$params" $((max + 1)) C3)"

# capture: a link type's index, then a packet, as in tests/capture_test.cpp.
cd ../capture
ip_hello="4500002100000000401100000a0102037f00000115b30fa0000d000068656c6c6f"
write ethernet "00 000000000000 000000000000 0800 $ip_hello"
write ethernet_own "00 112233445566 112233445566 886c 8001003800001018"
write ethernet_first_fragment "00 000000000000 000000000000 0800
  4500002000002000401100000a0102037f00000115b30fa00bc0000001020304"
write ethernet_ip_options "00 000000000000 000000000000 0800
  4600002500000000401100000a0102037f000001010101 00 15b30fa0000d000068656c6c6f"
write sll_in "01 0000 0304 0006 0000000000000000 0800 $ip_hello"
write sll2_in "02 0800 0000 00000001 0304 00 06 0000000000000000 $ip_hello"
write null_le "03 02000000 $ip_hello"
write loop "04 00000002 $ip_hello"
write raw "05 $ip_hello"

# capture_file: whole capture files, as --read takes them: ce-listen's own
# pcap (host order, nanoseconds, raw IPv4) and an earlier ce-listen's (host
# order, microseconds, the datagram alone), a pcap in the other byte order
# with nanoseconds, a pcapng of two interfaces of different link types, and
# one whose interface's time offset carries a packet's time past 64 bits.
cd ../capture_file
frame="112233445566112233445566886c80010038000010180000000218000000000700000001000000000000000000000000000000000000646f6f720000000000000000000000000000"
pcap_le="d4c3b2a1 0200 0400 00000000 00000000 ffff0000 01000000"
write pcap_own "$pcap_le 00f15365 40e20100 48000000 48000000 $frame"
write pcap_past_2038 "$pcap_le 80b7c7f2 00000000 48000000 48000000 $frame"
write pcap_cut "$pcap_le 00f15365 00000000 20000000 48000000 ${frame:0:64}"
write pcap_nano_be "a1b23c4d 0002 0004 00000000 00000000 0000ffff 00000001
  6553f100 075bcd15 00000048 00000048 $frame"
shb="0a0d0d0a 1c000000 4d3c2b1a 0100 0000 ffffffffffffffff 1c000000"
idb_eth="01000000 14000000 0100 0000 00000400 14000000"
idb_sll="01000000 14000000 7100 0000 00000400 14000000"
epb_eth="06000000 68000000 00000000 00000000 00000000 48000000 48000000 $frame 68000000"
write pcapng_two_links "$shb $idb_eth $idb_sll $epb_eth"
# if_tsoffset 2^63 - 10 s; the packet 4294 s after it.
idb_offset="01000000 24000000 0100 0000 00000400 0e00 0800 f6ffffffffffff7f
  0000 0000 24000000"
epb_late="06000000 68000000 00000000 01000000 00000000 48000000 48000000 $frame 68000000"
write pcapng_offset_past_int64 "$shb $idb_offset $epb_late"
pcap_ipv4="4d3cb2a1 0200 0400 00000000 00000000 ffff0000 e4000000"
ip_udp="4500 0064 0000 0000 4011 7c87 7f000001 7f000001 cb40 cb40 0050 0000"
write pcap_own_ipv4 "$pcap_ipv4 00f15365 15cd5b07 64000000 64000000 $ip_udp $frame"

# capture_api: the same files behind the two bytes fuzz_capture_api.cpp
# reads first (the port 52032, pieces of 7 bytes), and the capture that
# ce-listen wrote of the golden datagrams (any port, pieces of 64).
cd ../capture_api
for seed in ../capture_file/*; do
  { printf '\x00\x06'; cat "$seed"; } >"${seed##*/}"
done
{ printf '\x01\x3f'; cat ../../../tests/golden/captures/listen.pcap; } >listen_pcap
# One byte at a time: EAGAIN after each, the writer's close after the last.
{ printf '\x01\x00'; cat ../capture_file/pcap_own_ipv4; } >pcap_own_ipv4_each_byte
