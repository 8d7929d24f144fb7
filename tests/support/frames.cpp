// SPDX-License-Identifier: MIT
// Through the library's own encoders: a frame built beside them, store for
// store, would agree with them on a wrong offset. The offsets themselves
// are checked by the bytes spelt out in the frame and cevent tables.
#include "support/frames.h"

#include "ce/encode.h"
#include "ce_events.h"

namespace ce::test {

std::vector<uint8_t> frame(const FrameFields& fields,
                           std::span<const uint8_t> data) {
  std::vector<uint8_t> b(CE_FRAME_HEADER_LEN + data.size());
  ce::encode::event_frame(b.data(), fields.name.data(),
                          fields.frame_addr.data(), fields.event_addr.data(),
                          fields.value1, fields.value2, fields.value3,
                          fields.event_type,
                          data.empty() ? nullptr : data.data(),
                          static_cast<uint32_t>(data.size()));
  return b;
}

std::vector<uint8_t> cevent_record(const CeventFields& fields,
                                   std::span<const uint8_t> data) {
  std::vector<uint8_t> b(CE_CEVENT_HEADER_LEN + data.size());
  ce::encode::cevent_record(b.data(), fields.type, fields.param1,
                            fields.param2, fields.param3, fields.timestamp_ms,
                            data.empty() ? nullptr : data.data(),
                            static_cast<uint32_t>(data.size()));
  return b;
}

std::vector<uint8_t> cevent_datagram(FrameFields fields,
                                     const CeventFields& cevent,
                                     std::span<const uint8_t> data) {
  fields.event_type = CE_EVENT_TYPE_CEVENT;
  return frame(fields, cevent_record(cevent, data));
}

}  // namespace ce::test
