// SPDX-License-Identifier: MIT
#include "frames.h"

#include <algorithm>

#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"

namespace ce::test {

using namespace ce::wire;
namespace f = ce::frame;
namespace c = ce::cevent;

std::vector<uint8_t> frame(const FrameFields& fields,
                           std::span<const uint8_t> data) {
  // The header in an array of its own size, then copied: stored straight
  // into the vector, GCC 12's Release build takes its kHeaderLen + size()
  // bytes for a sum that may wrap to 0 and calls every store out of bounds.
  uint8_t p[f::kHeaderLen] = {};
  put_bytes(p + f::kDstAddr, fields.frame_addr.data(), f::kAddrLen);
  put_bytes(p + f::kSrcAddr, fields.frame_addr.data(), f::kAddrLen);
  put_be16(p + f::kEtherType, f::kEtherTypeValue);
  put_be16(p + f::kSubtype, f::kSubtypeValue);
  put_be16(p + f::kLength, f::kLengthValue);
  put_u8(p + f::kOuiVersion, f::kOuiVersionValue);
  put_bytes(p + f::kOui, f::kOuiValue, sizeof f::kOuiValue);
  put_be16(p + f::kUserSubtype, f::kUserSubtypeValue);
  put_be16(p + f::kMsgVersion, f::kMsgVersionValue);
  put_le16(p + f::kFlags, f::kFlagsValue);
  put_be32(p + f::kEventType, fields.event_type);
  put_be32(p + f::kValue1, fields.value1);
  put_be32(p + f::kValue2, fields.value2);
  put_be32(p + f::kValue3, fields.value3);
  put_be32(p + f::kDataLen, static_cast<uint32_t>(data.size()));
  put_bytes(p + f::kEventAddr, fields.event_addr.data(), f::kAddrLen);
  put_bytes(p + f::kName, fields.name.data(), f::kNameLen);
  std::vector<uint8_t> b(f::kHeaderLen + data.size());
  std::copy(p, p + f::kHeaderLen, b.begin());
  std::copy(data.begin(), data.end(), b.begin() + f::kHeaderLen);
  return b;
}

std::vector<uint8_t> cevent_record(const CeventFields& fields,
                                   std::span<const uint8_t> data) {
  std::vector<uint8_t> b(c::kHeaderLen + data.size());
  uint8_t* p = b.data();
  put_host<uint16_t>(p + c::kVersion, c::kVersionValue);
  put_host<uint16_t>(p + c::kLength, static_cast<uint16_t>(b.size()));
  put_host<uint16_t>(p + c::kType, fields.type);
  put_host<uint16_t>(p + c::kDataOffset, c::kDataOffsetValue);
  put_host<uint32_t>(p + c::kParam1, fields.param1);
  put_host<uint32_t>(p + c::kParam2, fields.param2);
  put_host<uint32_t>(p + c::kParam3, fields.param3);
  put_host<int64_t>(p + c::kTimestampMs, fields.timestamp_ms);
  if (!data.empty()) put_bytes(p + c::kHeaderLen, data.data(), data.size());
  return b;
}

std::vector<uint8_t> cevent_datagram(FrameFields fields,
                                     const CeventFields& cevent,
                                     std::span<const uint8_t> data) {
  fields.event_type = CE_EVENT_TYPE_CEVENT;
  return frame(fields, cevent_record(cevent, data));
}

}  // namespace ce::test
