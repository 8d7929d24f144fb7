// SPDX-License-Identifier: MIT
#include "ce/receive/decoder.h"

#include <cstdio>
#include <cstring>

#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"

namespace ce::decode {

namespace {

using namespace ce::wire;
namespace f = ce::frame;
namespace c = ce::cevent;

std::string hex16(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string dec(uint64_t v) { return std::to_string(v); }

Result refuse(Fault fault, std::string reason) {
  Result r;
  r.fault = fault;
  r.reason = std::move(reason);
  return r;
}

Addr addr_at(const uint8_t* p) {
  Addr a;
  std::memcpy(a.data(), p, a.size());
  return a;
}

}  // namespace

Result decode(std::span<const uint8_t> datagram) {
  const size_t len = datagram.size();
  const uint8_t* p = datagram.data();

  // Everything up to offset 72 may be read once this holds.
  if (len < f::kHeaderLen)
    return refuse(Fault::kTooShort,
                  "shorter than the " + dec(f::kHeaderLen) + "-byte header");
  if (const uint16_t v = get_be16(p + f::kEtherType); v != f::kEtherTypeValue)
    return refuse(Fault::kEtherType, "ether type " + hex16(v) + ", not " +
                                         hex16(f::kEtherTypeValue));
  if (const uint16_t v = get_be16(p + f::kSubtype); v != f::kSubtypeValue)
    return refuse(Fault::kSubtype,
                  "subtype " + hex16(v) + ", not " + hex16(f::kSubtypeValue));
  if (const uint16_t v = get_be16(p + f::kLength); v != f::kLengthValue)
    return refuse(Fault::kLength,
                  "header length " + dec(v) + ", not " + dec(f::kLengthValue));
  if (const uint8_t v = p[f::kOuiVersion]; v != f::kOuiVersionValue)
    return refuse(Fault::kOuiVersion, "OUI header version " + dec(v) +
                                          ", not " + dec(f::kOuiVersionValue));
  if (std::memcmp(p + f::kOui, f::kOuiValue, sizeof f::kOuiValue) != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "OUI %02x:%02x:%02x, not %02x:%02x:%02x",
                  p[f::kOui], p[f::kOui + 1], p[f::kOui + 2], f::kOuiValue[0],
                  f::kOuiValue[1], f::kOuiValue[2]);
    return refuse(Fault::kOui, buf);
  }
  if (const uint16_t v = get_be16(p + f::kUserSubtype);
      v != f::kUserSubtypeValue)
    return refuse(Fault::kUserSubtype, "user subtype " + hex16(v) + ", not " +
                                           hex16(f::kUserSubtypeValue));
  if (const uint16_t v = get_be16(p + f::kMsgVersion); v != f::kMsgVersionValue)
    return refuse(Fault::kMsgVersion, "event message version " + dec(v) +
                                          ", not " + dec(f::kMsgVersionValue));
  const uint32_t data_len = get_be32(p + f::kDataLen);
  if (data_len != len - f::kHeaderLen)
    return refuse(Fault::kDataLen, "data_len " + dec(data_len) + ", but " +
                                       dec(len - f::kHeaderLen) +
                                       " data bytes follow the header");

  Event e;
  Frame& fr = e.frame;
  fr.dst = addr_at(p + f::kDstAddr);
  fr.src = addr_at(p + f::kSrcAddr);
  fr.flags = get_le16(p + f::kFlags);
  fr.event_type = get_be32(p + f::kEventType);
  fr.value1 = get_be32(p + f::kValue1);
  fr.value2 = get_be32(p + f::kValue2);
  fr.value3 = get_be32(p + f::kValue3);
  fr.data_len = data_len;
  fr.event_addr = addr_at(p + f::kEventAddr);
  std::memcpy(fr.name.data(), p + f::kName, fr.name.size());
  fr.reserved1 = p[f::kReserved1];
  fr.reserved2 = p[f::kReserved2];
  fr.data = datagram.subspan(f::kHeaderLen);

  if (fr.event_type == CE_EVENT_TYPE_CEVENT) {
    const std::span<const uint8_t> record = fr.data;
    const uint8_t* r = record.data();
    // Everything up to offset 32 of the record may be read once this holds.
    if (record.size() < c::kHeaderLen)
      return refuse(Fault::kCeventTooShort, "cevent of " + dec(record.size()) +
                                                " bytes, shorter than its " +
                                                dec(c::kHeaderLen) +
                                                "-byte header");
    Cevent ce;
    ce.version = get_host<uint16_t>(r + c::kVersion);
    ce.length = get_host<uint16_t>(r + c::kLength);
    ce.type = get_host<uint16_t>(r + c::kType);
    ce.data_offset = get_host<uint16_t>(r + c::kDataOffset);
    if (ce.version != c::kVersionValue)
      return refuse(Fault::kCeventVersion, "cevent version " + dec(ce.version) +
                                               ", not " +
                                               dec(c::kVersionValue));
    if (ce.data_offset != c::kDataOffsetValue)
      return refuse(Fault::kCeventDataOffset,
                    "cevent data_offset " + dec(ce.data_offset) + ", not " +
                        dec(c::kDataOffsetValue));
    const auto expected = static_cast<uint16_t>(record.size());
    if (ce.length != expected)
      return refuse(Fault::kCeventLength, "cevent length " + dec(ce.length) +
                                              ", not " + dec(expected) +
                                              " for a record of " +
                                              dec(record.size()) + " bytes");
    ce.param1 = get_host<uint32_t>(r + c::kParam1);
    ce.param2 = get_host<uint32_t>(r + c::kParam2);
    ce.param3 = get_host<uint32_t>(r + c::kParam3);
    ce.reserved = get_host<uint32_t>(r + c::kReserved);
    ce.timestamp_ms = get_host<int64_t>(r + c::kTimestampMs);
    ce.data = record.subspan(c::kHeaderLen);
    e.cevent = ce;
  }

  Result ok;
  ok.event = std::move(e);
  return ok;
}

std::string_view name_of(const Frame& frame) {
  const auto* s = reinterpret_cast<const char*>(frame.name.data());
  size_t n = 0;
  while (n < frame.name.size() && s[n] != '\0') ++n;
  return {s, n};
}

bool name_has_stray_bytes(const Frame& frame) {
  const size_t end = name_of(frame).size();
  for (size_t i = end; i < frame.name.size(); ++i)
    if (frame.name[i] != 0) return true;
  return false;
}

}  // namespace ce::decode
