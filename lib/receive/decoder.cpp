// SPDX-License-Identifier: MIT
#include "ce/receive/decoder.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "ce_receive.h"
#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"
#include "receive_api/frame_checks.h"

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

// Fault is the C interface's fault code, value for value.
static_assert(static_cast<int>(Fault::kNone) == CE_FAULT_NONE);
static_assert(static_cast<int>(Fault::kDataLen) == CE_FAULT_DATA_LEN);
static_assert(static_cast<int>(Fault::kCeventLength) == CE_FAULT_CEVENT_LENGTH);
static_assert(static_cast<int>(Fault::kCeventLength) + 1 == CE_FAULT_COUNT);

// The reason in words for a fault ce_decode found, from the bytes it read.
std::string reason_of(int fault, std::span<const uint8_t> datagram) {
  const size_t len = datagram.size();
  const uint8_t* p = datagram.data();
  const uint8_t* r = p + f::kHeaderLen;
  const size_t record = len - f::kHeaderLen;
  switch (fault) {
    case CE_FAULT_TOO_SHORT:
      return "shorter than the " + dec(f::kHeaderLen) + "-byte header";
    case CE_FAULT_ETHER_TYPE:
      return "ether type " + hex16(get_be16(p + f::kEtherType)) + ", not " +
             hex16(f::kEtherTypeValue);
    case CE_FAULT_SUBTYPE:
      return "subtype " + hex16(get_be16(p + f::kSubtype)) + ", not " +
             hex16(f::kSubtypeValue);
    case CE_FAULT_LENGTH:
      return "header length " + dec(get_be16(p + f::kLength)) + ", not " +
             dec(f::kLengthValue);
    case CE_FAULT_OUI_VERSION:
      return "OUI header version " + dec(p[f::kOuiVersion]) + ", not " +
             dec(f::kOuiVersionValue);
    case CE_FAULT_OUI: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "OUI %02x:%02x:%02x, not %02x:%02x:%02x",
                    p[f::kOui], p[f::kOui + 1], p[f::kOui + 2],
                    f::kOuiValue[0], f::kOuiValue[1], f::kOuiValue[2]);
      return buf;
    }
    case CE_FAULT_USER_SUBTYPE:
      return "user subtype " + hex16(get_be16(p + f::kUserSubtype)) +
             ", not " + hex16(f::kUserSubtypeValue);
    case CE_FAULT_MSG_VERSION:
      return "event message version " + dec(get_be16(p + f::kMsgVersion)) +
             ", not " + dec(f::kMsgVersionValue);
    case CE_FAULT_DATA_LEN:
      return "data_len " + dec(get_be32(p + f::kDataLen)) + ", but " +
             dec(record) + " data bytes follow the header";
    case CE_FAULT_CEVENT_TOO_SHORT:
      return "cevent of " + dec(record) + " bytes, shorter than its " +
             dec(c::kHeaderLen) + "-byte header";
    case CE_FAULT_CEVENT_VERSION:
      return "cevent version " + dec(get_host<uint16_t>(r + c::kVersion)) +
             ", not " + dec(c::kVersionValue);
    case CE_FAULT_CEVENT_DATA_OFFSET:
      return "cevent data_offset " +
             dec(get_host<uint16_t>(r + c::kDataOffset)) + ", not " +
             dec(c::kDataOffsetValue);
    case CE_FAULT_CEVENT_LENGTH:
      return "cevent length " + dec(get_host<uint16_t>(r + c::kLength)) +
             ", not " + dec(static_cast<uint16_t>(record)) +
             " for a record of " + dec(record) + " bytes";
    default:
      return ce_fault_name(fault);
  }
}

}  // namespace

// The checks and the reads of the numbers are ce_decode's
// (frame_checks.h): ce-listen and any program on the C interface refuse
// and read alike. The fields are read from the bytes
// straight into the event that the formatters read, without the C view in
// between (one step where two cost some 100 ARM instructions an event).
Fault decode(std::span<const uint8_t> datagram, Event& e) {
  const uint8_t* p = datagram.data();
  const int fault = ce::receive_api::frame_fault(p, datagram.size());
  if (fault != CE_FAULT_NONE) return static_cast<Fault>(fault);
  Frame& fr = e.frame;
  std::memcpy(fr.dst.data(), p + f::kDstAddr, fr.dst.size());
  std::memcpy(fr.src.data(), p + f::kSrcAddr, fr.src.size());
  ce::receive_api::read_frame_numbers(p, fr);
  std::memcpy(fr.event_addr.data(), p + f::kEventAddr, fr.event_addr.size());
  std::memcpy(fr.name.data(), p + f::kName, fr.name.size());
  fr.data = datagram.subspan(f::kHeaderLen);
  if (fr.event_type != CE_EVENT_TYPE_CEVENT) {
    e.cevent.reset();
    return Fault::kNone;
  }
  const uint8_t* r = p + f::kHeaderLen;
  // The last event's cevent written over, or one made for the first.
  Cevent& ce = e.cevent ? *e.cevent : e.cevent.emplace();
  ce::receive_api::read_cevent_header(r, ce);
  ce.data = datagram.subspan(f::kHeaderLen + c::kHeaderLen);
  return Fault::kNone;
}

Result decode(std::span<const uint8_t> datagram) {
  Result r;
  // Filled in place in the result, not moved into it.
  r.fault = decode(datagram, r.event.emplace());
  if (r.fault != Fault::kNone) {
    r.event.reset();
    r.reason = reason(r.fault, datagram);
  }
  return r;
}

std::string reason(Fault fault, std::span<const uint8_t> datagram) {
  return reason_of(static_cast<int>(fault), datagram);
}

namespace {

// The name's bytes four at a time, the first in the low byte.
uint32_t name_word(const Frame& frame, size_t i) {
  uint32_t v;
  std::memcpy(&v, frame.name.data() + 4 * i, sizeof v);
  if constexpr (std::endian::native != std::endian::little)
    v = __builtin_bswap32(v);
  return v;
}

// The place of a word's lowest zero byte, 4 when it has none: the lowest
// byte flagged by (v - 0x01..) & ~v & 0x80.. is its lowest zero byte (a
// borrow runs only upwards from a zero byte).
size_t zero_byte(uint32_t v) {
  const uint32_t zero = (v - 0x01010101u) & ~v & 0x80808080u;
  return zero == 0 ? 4 : static_cast<size_t>(__builtin_ctz(zero)) / 8;
}

// The bytes of v above byte at, as a number (0: all zero).
uint32_t above(uint32_t v, size_t at) {
  return (v >> (8 * at)) >> 8;
}

}  // namespace

// A word at a time, in words held in registers: a loop over the bytes cost
// some 120 ARM instructions a line, for the name and its stray bytes.
NameParts name_parts(const Frame& frame) {
  const auto* s = reinterpret_cast<const char*>(frame.name.data());
  const uint32_t w0 = name_word(frame, 0), w1 = name_word(frame, 1),
                 w2 = name_word(frame, 2), w3 = name_word(frame, 3);
  size_t n;
  if ((n = zero_byte(w0)) < 4) return {{s, n}, (above(w0, n) | w1 | w2 | w3) != 0};
  if ((n = zero_byte(w1)) < 4) return {{s, 4 + n}, (above(w1, n) | w2 | w3) != 0};
  if ((n = zero_byte(w2)) < 4) return {{s, 8 + n}, (above(w2, n) | w3) != 0};
  if ((n = zero_byte(w3)) < 4) return {{s, 12 + n}, above(w3, n) != 0};
  return {{s, 16}, false};
}

std::string_view name_of(const Frame& frame) { return name_parts(frame).name; }

bool name_has_stray_bytes(const Frame& frame) {
  return name_parts(frame).stray;
}

}  // namespace ce::decode
