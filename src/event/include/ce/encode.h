// SPDX-License-Identifier: MIT
// The encoders behind the event functions, shared with ce-send, which sends
// the datagram itself so that it can report whether it went out. Each one
// zeroes its header and writes it at the layout's offsets into a buffer the
// caller has sized; the callers' guards have checked the lengths.
#pragma once

#include <stdint.h>

namespace ce::encode {

// The event frame's header, frame[0, CE_FRAME_HEADER_LEN), for data_len
// bytes of data after it.
void event_header(uint8_t* frame, const char* name, const uint8_t* frame_addr,
                  const uint8_t* event_addr, uint32_t value1, uint32_t value2,
                  uint32_t value3, uint32_t event_type, uint32_t data_len);

// The cevent header, record[0, CE_CEVENT_HEADER_LEN), of a record of
// record_len bytes, header included.
void cevent_header(uint8_t* record, uint16_t type, uint32_t param1,
                   uint32_t param2, uint32_t param3, int64_t timestamp_ms,
                   uint32_t record_len);

// The whole frame, frame[0, CE_FRAME_HEADER_LEN + data_len): the header,
// then data_len bytes of data (none when data is null).
void event_frame(uint8_t* frame, const char* name, const uint8_t* frame_addr,
                 const uint8_t* event_addr, uint32_t value1, uint32_t value2,
                 uint32_t value3, uint32_t event_type, const void* data,
                 uint32_t data_len);

// The whole record, record[0, CE_CEVENT_HEADER_LEN + data_len): the header,
// then data_len bytes of data (none when data is null).
void cevent_record(uint8_t* record, uint16_t type, uint32_t param1,
                   uint32_t param2, uint32_t param3, int64_t timestamp_ms,
                   const void* data, uint32_t data_len);

// Milliseconds since the epoch from the real-time clock; false, with errno
// from clock_gettime, when it cannot be read.
bool clock_ms(int64_t* ms);

}  // namespace ce::encode
