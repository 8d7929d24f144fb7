// SPDX-License-Identifier: MIT
// ce_decode and ce_fault_name: one datagram's bytes checked field by field
// in the order of the fault codes (frame_checks.h, which ce-listen's
// decoder checks with too), then read at the named offsets.
#include <string.h>

#include "ce_receive.h"
#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"
#include "receive_api/frame_checks.h"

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
  if (const int fault = ce::receive_api::frame_fault(p, len);
      fault != CE_FAULT_NONE)
    return refuse(event, static_cast<ce_fault>(fault));
  const uint32_t data_len = get_be32(p + f::kDataLen);

  // Written in place, member by member: the reserved room zeroed, the
  // cevent's members only when there is one.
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
    ce_cevent_view& ce = e.cevent;
    ce.version = get_host<uint16_t>(r + c::kVersion);
    ce.length = get_host<uint16_t>(r + c::kLength);
    ce.type = get_host<uint16_t>(r + c::kType);
    ce.data_offset = get_host<uint16_t>(r + c::kDataOffset);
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
