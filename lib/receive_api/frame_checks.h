// SPDX-License-Identifier: MIT
// The checks of one datagram, in the order of the fault codes, and the
// reads of its numbers: ce_decode and ce-listen's decoder (which reads the
// fields straight into its own event, without the C view between) refuse
// and read alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ce_receive.h"
#include "ce/wire/bytes.h"
#include "ce/wire/layout.h"

namespace ce::receive_api {

// The first fault of the len bytes at p, CE_FAULT_NONE when they decode.
// Any bytes may be handed to it: every read is checked against len first.
inline int frame_fault(const uint8_t* p, size_t len) {
  using namespace ce::wire;
  namespace f = ce::frame;
  namespace c = ce::cevent;
  // Everything up to offset 72 may be read once this holds.
  if (p == nullptr || len < f::kHeaderLen) return CE_FAULT_TOO_SHORT;
  if (get_be16(p + f::kEtherType) != f::kEtherTypeValue)
    return CE_FAULT_ETHER_TYPE;
  if (get_be16(p + f::kSubtype) != f::kSubtypeValue) return CE_FAULT_SUBTYPE;
  if (get_be16(p + f::kLength) != f::kLengthValue) return CE_FAULT_LENGTH;
  if (p[f::kOuiVersion] != f::kOuiVersionValue) return CE_FAULT_OUI_VERSION;
  // Three bytes compared as bytes: memcmp is a call into libc.
  if (p[f::kOui] != f::kOuiValue[0] || p[f::kOui + 1] != f::kOuiValue[1] ||
      p[f::kOui + 2] != f::kOuiValue[2])
    return CE_FAULT_OUI;
  if (get_be16(p + f::kUserSubtype) != f::kUserSubtypeValue)
    return CE_FAULT_USER_SUBTYPE;
  if (get_be16(p + f::kMsgVersion) != f::kMsgVersionValue)
    return CE_FAULT_MSG_VERSION;
  const uint32_t data_len = get_be32(p + f::kDataLen);
  if (data_len != len - f::kHeaderLen) return CE_FAULT_DATA_LEN;
  if (get_be32(p + f::kEventType) != CE_EVENT_TYPE_CEVENT) return CE_FAULT_NONE;
  // Everything up to offset 32 of the record may be read once this holds.
  const uint8_t* r = p + f::kHeaderLen;
  if (data_len < c::kHeaderLen) return CE_FAULT_CEVENT_TOO_SHORT;
  if (get_host<uint16_t>(r + c::kVersion) != c::kVersionValue)
    return CE_FAULT_CEVENT_VERSION;
  if (get_host<uint16_t>(r + c::kDataOffset) != c::kDataOffsetValue)
    return CE_FAULT_CEVENT_DATA_OFFSET;
  // The sender stores the record's size in 16 bits: its low bits.
  if (get_host<uint16_t>(r + c::kLength) != static_cast<uint16_t>(data_len))
    return CE_FAULT_CEVENT_LENGTH;
  return CE_FAULT_NONE;
}

// The frame's numbers, once frame_fault() passed the p, into the C view or
// ce-listen's event alike (their members are named the same).
template <class Frame>
inline void read_frame_numbers(const uint8_t* p, Frame& fr) {
  using namespace ce::wire;
  namespace f = ce::frame;
  fr.flags = get_le16(p + f::kFlags);
  fr.event_type = get_be32(p + f::kEventType);
  fr.value1 = get_be32(p + f::kValue1);
  fr.value2 = get_be32(p + f::kValue2);
  fr.value3 = get_be32(p + f::kValue3);
  fr.data_len = get_be32(p + f::kDataLen);
  fr.reserved1 = p[f::kReserved1];
  fr.reserved2 = p[f::kReserved2];
}

// The cevent's header at r, once frame_fault() passed its datagram.
template <class Cevent>
inline void read_cevent_header(const uint8_t* r, Cevent& ce) {
  using namespace ce::wire;
  namespace c = ce::cevent;
  ce.version = get_host<uint16_t>(r + c::kVersion);
  ce.length = get_host<uint16_t>(r + c::kLength);
  ce.type = get_host<uint16_t>(r + c::kType);
  ce.data_offset = get_host<uint16_t>(r + c::kDataOffset);
  ce.param1 = get_host<uint32_t>(r + c::kParam1);
  ce.param2 = get_host<uint32_t>(r + c::kParam2);
  ce.param3 = get_host<uint32_t>(r + c::kParam3);
  ce.reserved = get_host<uint32_t>(r + c::kReserved);
  ce.timestamp_ms = get_host<int64_t>(r + c::kTimestampMs);
}

}  // namespace ce::receive_api
