// SPDX-License-Identifier: MIT
// ce_decode and ce_fault_name: one datagram's bytes checked field by field
// in the order of the fault codes, then read at the named offsets (both
// in frame_checks.h, which ce-listen's decoder checks and reads with too).
#include <errno.h>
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
  // Nowhere to write the view, or no bytes where len says there are some.
  if (event == nullptr || (buf == nullptr && len != 0)) {
    if (event != nullptr) memset(event, 0, sizeof *event);
    errno = EINVAL;
    return -1;
  }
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
  ce::receive_api::read_frame_numbers(p, e);
  memcpy(e.event_addr, p + f::kEventAddr, f::kAddrLen);
  memcpy(e.name, p + f::kName, f::kNameLen);
  while (e.name_len < f::kNameLen && e.name[e.name_len] != 0) ++e.name_len;
  e.data = p + f::kHeaderLen;

  if (e.event_type != CE_EVENT_TYPE_CEVENT) {
    memset(&e.cevent, 0, sizeof e.cevent);
  } else {
    const uint8_t* r = e.data;
    ce_cevent_view& ce = e.cevent;
    ce::receive_api::read_cevent_header(r, ce);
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
