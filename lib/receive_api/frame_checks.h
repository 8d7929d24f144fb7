// SPDX-License-Identifier: MIT
// The checks of one datagram, in the order of the fault codes: ce_decode
// and ce-listen's decoder (which reads the fields straight into its own
// event, without the C view between) refuse alike.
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

}  // namespace ce::receive_api
