// SPDX-License-Identifier: MIT
#include <stdlib.h>

#include "ce_events.h"
#include "ce/encode.h"
#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"

using namespace ce::wire;
namespace c = ce::cevent;

// Wraps the data in a time-stamped cevent record and sends that record as the data of an event to
// CE_CEVENT_PORT. Arguments, clock and memory are checked in that order, and a failure at one of
// them returns with nothing sent and no word to the caller.
extern "C" void ce_send_cevent(const char name[CE_NAME_LEN],
                               const uint8_t* frame_addr,
                               const uint8_t* event_addr, uint32_t value1,
                               uint32_t value2, uint32_t value3, uint16_t type,
                               uint32_t param1, uint32_t param2,
                               uint32_t param3, const void* data,
                               uint32_t data_len) {
  // Null goes with 0 and a pointer with at least 1 byte; a mixed pair sends nothing.
  if ((data == nullptr) != (data_len == 0)) return;
  // The record's length travels as the frame's 32-bit data_len, and the
  // frame adds its own header on top.
  if (data_len > UINT32_MAX - c::kHeaderLen) return;
  // Counts both headers, 32 + 72 = 104 bytes, which matters where size_t has 32 bits.
  if (!size_fits(data_len, c::kHeaderLen + CE_FRAME_HEADER_LEN)) return;
  const uint32_t record_len = data_len + c::kHeaderLen;

  int64_t timestamp_ms;
  if (!ce::encode::clock_ms(&timestamp_ms)) return;

  auto* record = static_cast<uint8_t*>(malloc(record_len));
  if (record == nullptr) return;
  ce::encode::cevent_record(record, type, param1, param2, param3, timestamp_ms,
                            data, data_len);

  ce_send_event_to_port(CE_CEVENT_PORT, name, frame_addr, event_addr, value1,
                        value2, value3, CE_EVENT_TYPE_CEVENT, record,
                        record_len);
  // The frame was built from a copy of the record, so nothing refers to it now.
  free(record);
}
