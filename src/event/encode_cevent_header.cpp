// SPDX-License-Identifier: MIT
#include <string.h>

#include "ce/encode.h"
#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"

using namespace ce::wire;
namespace c = ce::cevent;

// Lays out a cevent record in the host's byte order, header first and the data directly behind it.
// The whole-record function calls the header function with the total length, so both give the same
// header bytes. Neither checks the room in the buffer.
void ce::encode::cevent_header(uint8_t* record, uint16_t type, uint32_t param1,
                               uint32_t param2, uint32_t param3,
                               int64_t timestamp_ms, uint32_t record_len) {
  // No store below touches the four reserved bytes at 20, so they go out as the zeros set here.
  memset(record, 0, c::kHeaderLen);

  put_host<uint16_t>(record + c::kVersion, c::kVersionValue);
  // The field keeps the low 16 bits: a record of 65,568 bytes stores 32 here.
  put_host<uint16_t>(record + c::kLength, static_cast<uint16_t>(record_len));
  put_host<uint16_t>(record + c::kType, type);
  put_host<uint16_t>(record + c::kDataOffset, c::kDataOffsetValue);
  put_host<uint32_t>(record + c::kParam1, param1);
  put_host<uint32_t>(record + c::kParam2, param2);
  put_host<uint32_t>(record + c::kParam3, param3);
  put_host<int64_t>(record + c::kTimestampMs, timestamp_ms);
}

void ce::encode::cevent_record(uint8_t* record, uint16_t type, uint32_t param1,
                               uint32_t param2, uint32_t param3,
                               int64_t timestamp_ms, const void* data,
                               uint32_t data_len) {
  cevent_header(record, type, param1, param2, param3, timestamp_ms,
                c::kHeaderLen + data_len);
  if (data != nullptr) put_bytes(record + c::kHeaderLen, data, data_len);
}
