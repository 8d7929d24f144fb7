// SPDX-License-Identifier: MIT
// ce_decode and ce_fault_name: one datagram's bytes checked field by field
// in the order of the fault codes, then read at the named offsets. The one
// decoder of this tree: ce-listen's C++ view is built from its result.
#include <string.h>

#include "ce_receive.h"
#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"

namespace {

using namespace ce::wire;
namespace f = ce::frame;
namespace c = ce::cevent;

int refuse(ce_event_view* event, ce_fault fault) {
  memset(event, 0, sizeof *event);
  return fault;
}

}  // namespace

extern "C" CE_RECEIVE_API int ce_decode(const void* buf, size_t len,
                                        ce_event_view* event) {
  const auto* p = static_cast<const uint8_t*>(buf);
  // Everything up to offset 72 may be read once this holds.
  if (p == nullptr || len < f::kHeaderLen)
    return refuse(event, CE_FAULT_TOO_SHORT);
  if (get_be16(p + f::kEtherType) != f::kEtherTypeValue)
    return refuse(event, CE_FAULT_ETHER_TYPE);
  if (get_be16(p + f::kSubtype) != f::kSubtypeValue)
    return refuse(event, CE_FAULT_SUBTYPE);
  if (get_be16(p + f::kLength) != f::kLengthValue)
    return refuse(event, CE_FAULT_LENGTH);
  if (p[f::kOuiVersion] != f::kOuiVersionValue)
    return refuse(event, CE_FAULT_OUI_VERSION);
  if (memcmp(p + f::kOui, f::kOuiValue, sizeof f::kOuiValue) != 0)
    return refuse(event, CE_FAULT_OUI);
  if (get_be16(p + f::kUserSubtype) != f::kUserSubtypeValue)
    return refuse(event, CE_FAULT_USER_SUBTYPE);
  if (get_be16(p + f::kMsgVersion) != f::kMsgVersionValue)
    return refuse(event, CE_FAULT_MSG_VERSION);
  const uint32_t data_len = get_be32(p + f::kDataLen);
  if (data_len != len - f::kHeaderLen) return refuse(event, CE_FAULT_DATA_LEN);

  // Written in place, member by member (a refusal found in the record
  // zeroes it all again): the reserved room zeroed, the cevent's members
  // only when there is one.
  ce_event_view& e = *event;
  memset(e.reserved_room_, 0, sizeof e.reserved_room_);
  e.name_len = 0;
  e.is_cevent = 0;
  memcpy(e.dst_addr, p + f::kDstAddr, f::kAddrLen);
  memcpy(e.src_addr, p + f::kSrcAddr, f::kAddrLen);
  e.flags = get_le16(p + f::kFlags);
  e.reserved1 = p[f::kReserved1];
  e.reserved2 = p[f::kReserved2];
  e.event_type = get_be32(p + f::kEventType);
  e.value1 = get_be32(p + f::kValue1);
  e.value2 = get_be32(p + f::kValue2);
  e.value3 = get_be32(p + f::kValue3);
  e.data_len = data_len;
  memcpy(e.event_addr, p + f::kEventAddr, f::kAddrLen);
  memcpy(e.name, p + f::kName, f::kNameLen);
  while (e.name_len < f::kNameLen && e.name[e.name_len] != 0) ++e.name_len;
  e.data = p + f::kHeaderLen;

  if (e.event_type != CE_EVENT_TYPE_CEVENT) {
    memset(&e.cevent, 0, sizeof e.cevent);
  } else {
    const uint8_t* r = e.data;
    // Everything up to offset 32 of the record may be read once this holds.
    if (data_len < c::kHeaderLen) return refuse(event, CE_FAULT_CEVENT_TOO_SHORT);
    ce_cevent_view& ce = e.cevent;
    ce.version = get_host<uint16_t>(r + c::kVersion);
    ce.length = get_host<uint16_t>(r + c::kLength);
    ce.type = get_host<uint16_t>(r + c::kType);
    ce.data_offset = get_host<uint16_t>(r + c::kDataOffset);
    if (ce.version != c::kVersionValue)
      return refuse(event, CE_FAULT_CEVENT_VERSION);
    if (ce.data_offset != c::kDataOffsetValue)
      return refuse(event, CE_FAULT_CEVENT_DATA_OFFSET);
    // The sender stores the record's size in 16 bits: its low bits.
    if (ce.length != static_cast<uint16_t>(data_len))
      return refuse(event, CE_FAULT_CEVENT_LENGTH);
    ce.param1 = get_host<uint32_t>(r + c::kParam1);
    ce.param2 = get_host<uint32_t>(r + c::kParam2);
    ce.param3 = get_host<uint32_t>(r + c::kParam3);
    ce.reserved = get_host<uint32_t>(r + c::kReserved);
    ce.timestamp_ms = get_host<int64_t>(r + c::kTimestampMs);
    ce.data = r + c::kHeaderLen;
    ce.data_len = data_len - static_cast<uint32_t>(c::kHeaderLen);
    memset(ce.reserved_room_, 0, sizeof ce.reserved_room_);
    e.is_cevent = 1;
  }
  return CE_FAULT_NONE;
}

extern "C" CE_RECEIVE_API const char* ce_fault_name(int fault) {
  static const char* const kNames[CE_FAULT_COUNT] = {
      "none",
      "too short",
      "ether type",
      "subtype",
      "header length",
      "OUI header version",
      "OUI",
      "user subtype",
      "event message version",
      "data_len",
      "cevent too short",
      "cevent version",
      "cevent data_offset",
      "cevent length",
  };
  if (fault < 0 || fault >= CE_FAULT_COUNT) return "unknown fault";
  return kNames[fault];
}
