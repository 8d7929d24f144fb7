-- SPDX-License-Identifier: MIT
-- Wireshark dissector for ce-events: the event frame, and the cevent that an
-- event of type 180 carries.
--
-- It takes EtherType 0x886C (ce-listen's captures, where each datagram is
-- written as the Ethernet frame it begins with) from the stock dissector,
-- and UDP port 52032 (tcpdump's captures of the loopback interface); other
-- ports by "Decode As..." or the preference. Load it with
-- `wireshark -X lua_script:ce_events.lua`, or copy it to
-- ~/.local/lib/wireshark/plugins/.
--
-- The frame header is big-endian but for its flags (little-endian). The
-- cevent header is in the sender's byte order, little-endian on the device;
-- a preference reads it big-endian.

local proto = Proto("ce_events", "ce-events event frame")

local CEVENT_PORT = 52032
local ETHER_TYPE = 0x886C
local EVENT_TYPE_CEVENT = 180
local FRAME_HEADER_LEN = 72
local OUI_LENGTH = 56 -- the OUI header's length field: the header after it
local CEVENT_HEADER_LEN = 32

-- Offsets in the frame; the EtherType table hands over what follows the
-- Ethernet header, the UDP port the whole datagram.
local ETHER_HEADER_LEN = 14
local off = {
  dst = 0, src = 6, ether_type = 12,
  subtype = 14, length = 16, oui_version = 18, oui = 19, user_subtype = 22,
  version = 24, flags = 26, event_type = 28,
  value1 = 32, value2 = 36, value3 = 40, data_len = 44,
  event_addr = 48, name = 54, reserved1 = 70, reserved2 = 71,
}
local cev = {
  version = 0, length = 2, type = 4, data_offset = 6,
  param1 = 8, param2 = 12, param3 = 16, reserved = 20, timestamp_ms = 24,
}

local f = {
  dst = ProtoField.ether("ce_events.dst", "Destination"),
  src = ProtoField.ether("ce_events.src", "Source"),
  ether_type = ProtoField.uint16("ce_events.ether_type", "EtherType", base.HEX),
  subtype = ProtoField.uint16("ce_events.subtype", "Subtype", base.HEX),
  length = ProtoField.uint16("ce_events.length", "Length", base.DEC),
  oui_version = ProtoField.uint8("ce_events.oui_version", "OUI header version", base.DEC),
  oui = ProtoField.uint24("ce_events.oui", "OUI", base.HEX),
  user_subtype = ProtoField.uint16("ce_events.user_subtype", "User subtype", base.HEX),
  version = ProtoField.uint16("ce_events.version", "Message version", base.DEC),
  flags = ProtoField.uint16("ce_events.flags", "Flags", base.HEX),
  event_type = ProtoField.uint32("ce_events.event_type", "Event type", base.DEC),
  value1 = ProtoField.uint32("ce_events.value1", "Value 1", base.DEC),
  value2 = ProtoField.uint32("ce_events.value2", "Value 2", base.DEC),
  value3 = ProtoField.uint32("ce_events.value3", "Value 3", base.DEC),
  data_len = ProtoField.uint32("ce_events.data_len", "Data length", base.DEC),
  event_addr = ProtoField.ether("ce_events.event_addr", "Event address"),
  name = ProtoField.stringz("ce_events.name", "Name"),
  reserved1 = ProtoField.uint8("ce_events.reserved1", "Reserved", base.HEX),
  reserved2 = ProtoField.uint8("ce_events.reserved2", "Reserved", base.HEX),
  data = ProtoField.bytes("ce_events.data", "Data"),

  c_version = ProtoField.uint16("ce_events.cevent.version", "Version", base.DEC),
  c_length = ProtoField.uint16("ce_events.cevent.length", "Length", base.DEC),
  c_type = ProtoField.uint16("ce_events.cevent.type", "Type", base.DEC),
  c_data_offset = ProtoField.uint16("ce_events.cevent.data_offset", "Data offset", base.DEC),
  c_param1 = ProtoField.uint32("ce_events.cevent.param1", "Param 1", base.DEC),
  c_param2 = ProtoField.uint32("ce_events.cevent.param2", "Param 2", base.DEC),
  c_param3 = ProtoField.uint32("ce_events.cevent.param3", "Param 3", base.DEC),
  c_reserved = ProtoField.uint32("ce_events.cevent.reserved", "Reserved", base.HEX),
  c_timestamp_ms = ProtoField.uint64("ce_events.cevent.timestamp_ms", "Timestamp (ms)", base.DEC),
  c_data = ProtoField.bytes("ce_events.cevent.data", "Data"),
}
proto.fields = {
  f.dst, f.src, f.ether_type, f.subtype, f.length, f.oui_version, f.oui,
  f.user_subtype, f.version, f.flags, f.event_type, f.value1, f.value2,
  f.value3, f.data_len, f.event_addr, f.name, f.reserved1, f.reserved2,
  f.data, f.c_version, f.c_length, f.c_type, f.c_data_offset, f.c_param1,
  f.c_param2, f.c_param3, f.c_reserved, f.c_timestamp_ms, f.c_data,
}

local e_short = ProtoExpert.new("ce_events.short", "Shorter than an event frame header",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_length = ProtoExpert.new("ce_events.length.wrong", "Length does not match the header",
                                 expert.group.MALFORMED, expert.severity.ERROR)
local e_data_len = ProtoExpert.new("ce_events.data_len.wrong",
                                   "Data length does not match the data that follows",
                                   expert.group.MALFORMED, expert.severity.ERROR)
local e_cevent_short = ProtoExpert.new("ce_events.cevent.short", "Shorter than a cevent header",
                                       expert.group.MALFORMED, expert.severity.ERROR)
local e_cevent_length = ProtoExpert.new("ce_events.cevent.length.wrong",
                                        "Cevent length does not match its data",
                                        expert.group.MALFORMED, expert.severity.ERROR)
local e_cevent_offset = ProtoExpert.new("ce_events.cevent.data_offset.wrong",
                                        "Cevent data offset is not the header's length",
                                        expert.group.MALFORMED, expert.severity.WARN)
proto.experts = { e_short, e_length, e_data_len, e_cevent_short, e_cevent_length, e_cevent_offset }

proto.prefs.udp_port = Pref.uint("UDP port", CEVENT_PORT,
                                 "The UDP port whose datagrams are event frames")
proto.prefs.cevent_big_endian = Pref.bool("Cevent header big-endian", false,
                                          "Read the cevent header big-endian (a big-endian sender)")

local function ms_date(ms)
  local secs = math.floor(ms / 1000)
  return os.date("!%Y-%m-%d %H:%M:%S", secs) .. string.format(".%03d UTC", ms - secs * 1000)
end

local function dissect_cevent(tvb, pinfo, tree)
  local n = tvb:len()
  local sub = tree:add(proto, tvb(), "Cevent")
  if n < CEVENT_HEADER_LEN then
    sub:add_proto_expert_info(e_cevent_short,
                              string.format("Cevent of %d bytes, shorter than its %d-byte header",
                                            n, CEVENT_HEADER_LEN))
    return
  end
  local be = proto.prefs.cevent_big_endian
  local function add(field, at, len)
    if be then return sub:add(field, tvb(at, len)) end
    return sub:add_le(field, tvb(at, len))
  end
  local function u16(at)
    if be then return tvb(at, 2):uint() end
    return tvb(at, 2):le_uint()
  end
  add(f.c_version, cev.version, 2)
  local length_item = add(f.c_length, cev.length, 2)
  add(f.c_type, cev.type, 2)
  local offset_item = add(f.c_data_offset, cev.data_offset, 2)
  add(f.c_param1, cev.param1, 4)
  add(f.c_param2, cev.param2, 4)
  add(f.c_param3, cev.param3, 4)
  add(f.c_reserved, cev.reserved, 4)
  local ts = tvb(cev.timestamp_ms, 8)
  local ms = (be and ts:uint64() or ts:le_uint64()):tonumber()
  add(f.c_timestamp_ms, cev.timestamp_ms, 8):append_text(" (" .. ms_date(ms) .. ")")
  if n > CEVENT_HEADER_LEN then
    sub:add(f.c_data, tvb(CEVENT_HEADER_LEN))
  end

  -- The length field has 16 bits: it holds the cevent's size modulo 65536.
  local length = u16(cev.length)
  if length ~= n % 65536 then
    length_item:add_proto_expert_info(e_cevent_length,
                                      string.format("Cevent length %d, but the cevent holds %d bytes",
                                                    length, n))
  end
  local data_offset = u16(cev.data_offset)
  if data_offset ~= CEVENT_HEADER_LEN then
    offset_item:add_proto_expert_info(e_cevent_offset,
                                      string.format("Data offset %d, not %d", data_offset,
                                                    CEVENT_HEADER_LEN))
  end
  pinfo.cols.info:append(string.format(", cevent type %d", u16(cev.type)))
end

-- base: where the frame begins, relative to tvb (negative: the Ethernet
-- header lies before it, outside tvb).
local function dissect(tvb, pinfo, tree, base)
  pinfo.cols.protocol = "CE_EVENTS"
  local n = tvb:len()
  local tr = tree:add(proto, tvb())
  local function r(at, len) return tvb(at + base, len) end
  if n + (-base) < FRAME_HEADER_LEN then
    tr:add_proto_expert_info(e_short, string.format("%d bytes, shorter than the %d-byte header",
                                                    n - base, FRAME_HEADER_LEN))
    pinfo.cols.info = "Event frame cut short"
    return n
  end
  if base == 0 then
    tr:add(f.dst, r(off.dst, 6))
    tr:add(f.src, r(off.src, 6))
    tr:add(f.ether_type, r(off.ether_type, 2))
  end
  tr:add(f.subtype, r(off.subtype, 2))
  local length_item = tr:add(f.length, r(off.length, 2))
  tr:add(f.oui_version, r(off.oui_version, 1))
  tr:add(f.oui, r(off.oui, 3))
  tr:add(f.user_subtype, r(off.user_subtype, 2))
  tr:add(f.version, r(off.version, 2))
  tr:add_le(f.flags, r(off.flags, 2))
  tr:add(f.event_type, r(off.event_type, 4))
  tr:add(f.value1, r(off.value1, 4))
  tr:add(f.value2, r(off.value2, 4))
  tr:add(f.value3, r(off.value3, 4))
  local data_len_item = tr:add(f.data_len, r(off.data_len, 4))
  tr:add(f.event_addr, r(off.event_addr, 6))
  tr:add(f.name, r(off.name, 16))
  tr:add(f.reserved1, r(off.reserved1, 1))
  tr:add(f.reserved2, r(off.reserved2, 1))

  local length = r(off.length, 2):uint()
  if length ~= OUI_LENGTH then
    length_item:add_proto_expert_info(e_length, string.format("Length %d, not %d", length, OUI_LENGTH))
  end
  local event_type = r(off.event_type, 4):uint()
  local data_len = r(off.data_len, 4):uint()
  local carried = n - (FRAME_HEADER_LEN + base)
  if data_len ~= carried then
    data_len_item:add_proto_expert_info(e_data_len,
                                        string.format("Data length %d, but %d bytes follow the header",
                                                      data_len, carried))
  end

  local name = r(off.name, 16):stringz()
  pinfo.cols.info = string.format("Event type %d, %s", event_type,
                                  name ~= "" and ("name " .. name) or "no name")
  if carried > 0 then
    local data = tvb(FRAME_HEADER_LEN + base)
    if event_type == EVENT_TYPE_CEVENT then
      dissect_cevent(data:tvb(), pinfo, tr)
    else
      tr:add(f.data, data)
    end
  end
  return n
end

-- From the EtherType table the frame began 14 bytes before tvb, behind the
-- Ethernet header; from a UDP port tvb is the whole datagram. (A UDP port
-- numbered 0x886C matches as a port.)
proto.dissector = function(tvb, pinfo, tree)
  if pinfo.match_uint == ETHER_TYPE and pinfo.dst_port ~= ETHER_TYPE then
    return dissect(tvb, pinfo, tree, -ETHER_HEADER_LEN)
  end
  return dissect(tvb, pinfo, tree, 0)
end

DissectorTable.get("ethertype"):add(ETHER_TYPE, proto)
local udp_table = DissectorTable.get("udp.port")
local registered_port = proto.prefs.udp_port
udp_table:add(registered_port, proto)
udp_table:add_for_decode_as(proto)

proto.prefs_changed = function()
  if proto.prefs.udp_port ~= registered_port then
    udp_table:remove(registered_port, proto)
    registered_port = proto.prefs.udp_port
    udp_table:add(registered_port, proto)
  end
end
