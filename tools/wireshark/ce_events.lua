-- SPDX-License-Identifier: MIT
-- Wireshark dissector for ce-events: the event frame, and the cevent that an
-- event of type 180 carries.
--
-- It takes UDP port 52032 (ce-listen's captures, where each datagram is
-- written as the IPv4 packet it was, and tcpdump's of the loopback
-- interface), and any other port whose datagram begins with the frame's
-- fixed bytes (a heuristic of UDP, ce_events_udp); a port by "Decode As..."
-- or the preference even when another dissector claims it. It takes
-- EtherType 0x886C from the stock dissector too, for the captures of
-- earlier versions of ce-listen, where each datagram was written alone as
-- if it were an Ethernet frame. Load it with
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
local SUBTYPE = 0x8001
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
  name = ProtoField.string("ce_events.name", "Name"),
  name_bytes = ProtoField.bytes("ce_events.name_bytes", "Name field"),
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
  c_timestamp_ms = ProtoField.int64("ce_events.cevent.timestamp_ms", "Timestamp (ms)", base.DEC),
  c_data = ProtoField.bytes("ce_events.cevent.data", "Data"),
}
proto.fields = {
  f.dst, f.src, f.ether_type, f.subtype, f.length, f.oui_version, f.oui,
  f.user_subtype, f.version, f.flags, f.event_type, f.value1, f.value2,
  f.value3, f.data_len, f.event_addr, f.name, f.name_bytes, f.reserved1,
  f.reserved2, f.data, f.c_version, f.c_length, f.c_type, f.c_data_offset,
  f.c_param1, f.c_param2, f.c_param3, f.c_reserved, f.c_timestamp_ms, f.c_data,
}

local e_short = ProtoExpert.new("ce_events.short", "Shorter than an event frame header",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_cut = ProtoExpert.new("ce_events.cut_short", "Cut short in the capture",
                              expert.group.UNDECODED, expert.severity.WARN)
local e_fixed = ProtoExpert.new("ce_events.fixed.wrong", "A fixed field does not hold its value",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_length = ProtoExpert.new("ce_events.length.wrong", "Length does not match the header",
                                 expert.group.MALFORMED, expert.severity.ERROR)
local e_data_len = ProtoExpert.new("ce_events.data_len.wrong",
                                   "Data length does not match the data that follows",
                                   expert.group.MALFORMED, expert.severity.ERROR)
local e_name_tail = ProtoExpert.new("ce_events.name.tail",
                                    "Bytes after the name's NUL are not zero",
                                    expert.group.PROTOCOL, expert.severity.WARN)
local e_cevent_short = ProtoExpert.new("ce_events.cevent.short", "Shorter than a cevent header",
                                       expert.group.MALFORMED, expert.severity.ERROR)
local e_cevent_version = ProtoExpert.new("ce_events.cevent.version.wrong",
                                         "Cevent version is not 1",
                                         expert.group.MALFORMED, expert.severity.ERROR)
local e_cevent_length = ProtoExpert.new("ce_events.cevent.length.wrong",
                                        "Cevent length does not match its data",
                                        expert.group.MALFORMED, expert.severity.ERROR)
local e_cevent_offset = ProtoExpert.new("ce_events.cevent.data_offset.wrong",
                                        "Cevent data offset is not the header's length",
                                        expert.group.MALFORMED, expert.severity.ERROR)
proto.experts = {
  e_short, e_cut, e_fixed, e_length, e_data_len, e_name_tail, e_cevent_short,
  e_cevent_version, e_cevent_length, e_cevent_offset,
}

proto.prefs.udp_port = Pref.uint("UDP port", CEVENT_PORT,
                                 "The UDP port whose datagrams are event frames")
proto.prefs.cevent_big_endian = Pref.bool("Cevent header big-endian", false,
                                          "Read the cevent header big-endian (a big-endian sender)")

-- The frame header's fields up to the name, in order. Those with `must`
-- hold that value in every frame the library sends: the check names the
-- field by `label` and shows it with `fmt`. `ours`: only when the Ethernet
-- header is the frame's own, not the one of the capture's link.
local header_fields = {
  { f.dst, off.dst, 6, ours = true },
  { f.src, off.src, 6, ours = true },
  { f.ether_type, off.ether_type, 2, ours = true,
    must = ETHER_TYPE, label = "EtherType", fmt = "0x%04x" },
  { f.subtype, off.subtype, 2, must = SUBTYPE, label = "Subtype", fmt = "0x%04x" },
  { f.length, off.length, 2, must = OUI_LENGTH, label = "Length", fmt = "%d", expert = e_length },
  { f.oui_version, off.oui_version, 1, must = 0, label = "OUI header version", fmt = "%d" },
  { f.oui, off.oui, 3, must = 0x001018, label = "OUI", fmt = "0x%06x" },
  { f.user_subtype, off.user_subtype, 2, must = 0, label = "User subtype", fmt = "0x%04x" },
  { f.version, off.version, 2, must = 2, label = "Message version", fmt = "%d" },
  { f.flags, off.flags, 2, le = true },
  { f.event_type, off.event_type, 4 },
  { f.value1, off.value1, 4 },
  { f.value2, off.value2, 4 },
  { f.value3, off.value3, 4 },
  { f.data_len, off.data_len, 4 },
  { f.event_addr, off.event_addr, 6 },
}

-- Floor division and its remainder of an Int64, right for negative counts
-- too; both come back as exact Lua numbers (well under 2^53).
local function split(v, unit)
  local whole, rest = v / unit, v % unit
  if rest < 0 then whole, rest = whole - 1, rest + unit end
  return whole:tonumber(), rest:tonumber()
end

-- Days since 1970-01-01 to a civil date (proleptic Gregorian).
local function civil_from_days(z)
  z = z + 719468
  local era = math.floor(z / 146097)
  local doe = z - era * 146097
  local yoe = math.floor((doe - math.floor(doe / 1460) + math.floor(doe / 36524)
                          - math.floor(doe / 146096)) / 365)
  local doy = doe - (365 * yoe + math.floor(yoe / 4) - math.floor(yoe / 100))
  local mp = math.floor((5 * doy + 2) / 153)
  local d = doy - math.floor((153 * mp + 2) / 5) + 1
  local m = mp < 10 and mp + 3 or mp - 9
  return yoe + era * 400 + (m <= 2 and 1 or 0), m, d
end

-- Milliseconds since the epoch (an Int64) as ce-listen writes them:
-- "YYYY-MM-DDTHH:MM:SS.mmmZ", the year at least four digits, the sign
-- counted among them, over the whole range of the field.
local function utc_time_ms(ms)
  local days, in_day = split(ms, 86400000)
  local y, m, d = civil_from_days(days)
  local year = y < 0 and string.format("-%03d", -y) or string.format("%04d", y)
  local s = math.floor(in_day / 1000)
  return string.format("%s-%02d-%02dT%02d:%02d:%02d.%03dZ", year, m, d,
                       math.floor(s / 3600), math.floor(s / 60) % 60, s % 60,
                       in_day % 1000)
end

-- Printable ASCII as it is, every other byte as \xNN: for the Info column.
local function escaped(s)
  return (s:gsub("[^ -~]", function(c) return string.format("\\x%02x", c:byte()) end))
end

-- start: where the cevent begins in tvb; kept: its bytes in the capture;
-- len: its length as sent.
local function dissect_cevent(tvb, pinfo, tree, start, kept, len)
  local sub = tree:add(proto, tvb(start, kept), "Cevent")
  if len < CEVENT_HEADER_LEN then
    sub:add_proto_expert_info(e_cevent_short,
                              string.format("Cevent of %d bytes, shorter than its %d-byte header",
                                            len, CEVENT_HEADER_LEN))
    return
  end
  local be = proto.prefs.cevent_big_endian
  local function have(at, n) return at + n <= kept end
  local function add(field, at, n)
    if not have(at, n) then return nil end
    if be then return sub:add(field, tvb(start + at, n)) end
    return sub:add_le(field, tvb(start + at, n))
  end
  local function u16(at)
    if be then return tvb(start + at, 2):uint() end
    return tvb(start + at, 2):le_uint()
  end
  local version_item = add(f.c_version, cev.version, 2)
  local length_item = add(f.c_length, cev.length, 2)
  local type_item = add(f.c_type, cev.type, 2)
  local offset_item = add(f.c_data_offset, cev.data_offset, 2)
  add(f.c_param1, cev.param1, 4)
  add(f.c_param2, cev.param2, 4)
  add(f.c_param3, cev.param3, 4)
  add(f.c_reserved, cev.reserved, 4)
  local ts_item = add(f.c_timestamp_ms, cev.timestamp_ms, 8)
  if ts_item then
    local ts = tvb(start + cev.timestamp_ms, 8)
    ts_item:append_text(" (" .. utc_time_ms(be and ts:int64() or ts:le_int64()) .. ")")
  end
  if kept > CEVENT_HEADER_LEN then
    sub:add(f.c_data, tvb(start + CEVENT_HEADER_LEN, kept - CEVENT_HEADER_LEN))
  end

  if version_item then
    local version = u16(cev.version)
    if version ~= 1 then
      version_item:add_proto_expert_info(e_cevent_version, string.format("Cevent version %d, not 1",
                                                                         version))
    end
  end
  -- The length field has 16 bits: it holds the cevent's size modulo 65536.
  if length_item then
    local length = u16(cev.length)
    if length ~= len % 65536 then
      length_item:add_proto_expert_info(e_cevent_length,
                                        string.format("Cevent length %d, but the cevent holds %d bytes",
                                                      length, len))
    end
  end
  if offset_item then
    local data_offset = u16(cev.data_offset)
    if data_offset ~= CEVENT_HEADER_LEN then
      offset_item:add_proto_expert_info(e_cevent_offset,
                                        string.format("Data offset %d, not %d", data_offset,
                                                      CEVENT_HEADER_LEN))
    end
  end
  if type_item then
    pinfo.cols.info:append(string.format(", cevent type %d", u16(cev.type)))
  end
end

-- base: where the frame begins, relative to tvb (negative: the Ethernet
-- header lies before it, outside tvb). What the capture kept of the frame
-- may be less than its length as sent: every check goes by the length as
-- sent, and only the bytes kept are shown.
local function dissect(tvb, pinfo, tree, base)
  pinfo.cols.protocol = "CE_EVENTS"
  local kept = tvb:len() - base
  local len = tvb:reported_len() - base
  local tr = tree:add(proto, tvb())
  local function r(at, n) return tvb(at + base, n) end
  local function have(at, n) return at + n <= kept end
  if kept < len then
    tr:add_proto_expert_info(e_cut, string.format("Cut short in the capture (%d of %d bytes kept)",
                                                  kept, len))
  end
  if len < FRAME_HEADER_LEN then
    tr:add_proto_expert_info(e_short, string.format("%d bytes, shorter than the %d-byte header",
                                                    len, FRAME_HEADER_LEN))
    pinfo.cols.info = "Event frame cut short"
    return tvb:len()
  end

  for _, h in ipairs(header_fields) do
    local field, at, n = h[1], h[2], h[3]
    if (base == 0 or not h.ours) and have(at, n) then
      local item = h.le and tr:add_le(field, r(at, n)) or tr:add(field, r(at, n))
      if h.must and r(at, n):uint() ~= h.must then
        item:add_proto_expert_info(h.expert or e_fixed,
                                   string.format("%s " .. h.fmt .. ", not " .. h.fmt, h.label,
                                                 r(at, n):uint(), h.must))
      end
    end
  end
  local name
  if have(off.name, 16) then
    local raw = r(off.name, 16):raw()
    local cut = raw:find("\0", 1, true)
    cut = cut and cut - 1 or 16
    name = raw:sub(1, cut)
    local name_item = tr:add_packet_field(f.name, r(off.name, cut), ENC_UTF_8)
    name_item:add(f.name_bytes, r(off.name, 16))
    if raw:find("[^\0]", cut + 1) then
      name_item:add_proto_expert_info(e_name_tail)
    end
  end
  if have(off.reserved1, 1) then tr:add(f.reserved1, r(off.reserved1, 1)) end
  if have(off.reserved2, 1) then tr:add(f.reserved2, r(off.reserved2, 1)) end

  if have(off.data_len, 4) then
    local data_len = r(off.data_len, 4):uint()
    local carried = len - FRAME_HEADER_LEN
    if data_len ~= carried then
      tr:add_proto_expert_info(e_data_len,
                               string.format("Data length %d, but %d bytes follow the header",
                                             data_len, carried))
    end
  end
  if not have(0, FRAME_HEADER_LEN) then
    pinfo.cols.info = "Event frame cut short in the capture"
    return tvb:len()
  end

  local event_type = r(off.event_type, 4):uint()
  pinfo.cols.info = string.format("Event type %d, %s", event_type,
                                  name ~= "" and ("name " .. escaped(name)) or "no name")
  if kept < len then pinfo.cols.info:append(", cut short in the capture") end
  if len > FRAME_HEADER_LEN then
    local start, data_kept = FRAME_HEADER_LEN + base, kept - FRAME_HEADER_LEN
    if event_type == EVENT_TYPE_CEVENT then
      dissect_cevent(tvb, pinfo, tr, start, data_kept, len - FRAME_HEADER_LEN)
    elseif data_kept > 0 then
      tr:add(f.data, tvb(start, data_kept))
    end
  end
  return tvb:len()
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

-- Any UDP port that no dissector claims: a datagram is an event frame when
-- its fixed bytes say so, the EtherType at 12, then the OUI header's
-- subtype and length. Another's datagram is left to the others.
local function heuristic(tvb, pinfo, tree)
  if tvb:len() < off.length + 2 or tvb(off.ether_type, 2):uint() ~= ETHER_TYPE or
     tvb(off.subtype, 2):uint() ~= SUBTYPE or tvb(off.length, 2):uint() ~= OUI_LENGTH then
    return false
  end
  dissect(tvb, pinfo, tree, 0)
  return true
end

DissectorTable.get("ethertype"):add(ETHER_TYPE, proto)
proto:register_heuristic("udp", heuristic)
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
