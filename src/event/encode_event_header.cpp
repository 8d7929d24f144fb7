// SPDX-License-Identifier: MIT
#include <string.h>

#include "ce/encode.h"
#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"

using namespace ce::wire;
namespace f = ce::frame;

// Builds an event frame in the caller's buffer: link header, OUI header, event message, then the
// data. The header is written over zeros, so whatever is left out, such as a null address, stays
// zero. The whole-frame function fills the header first and then copies the data to byte 72.
void ce::encode::event_header(uint8_t* frame, const char* name,
                              const uint8_t* frame_addr,
                              const uint8_t* event_addr, uint32_t value1,
                              uint32_t value2, uint32_t value3,
                              uint32_t event_type, uint32_t data_len) {
  memset(frame, 0, f::kHeaderLen);

  // One address serves as both destination and source.
  if (frame_addr != nullptr) {
    put_bytes(frame + f::kDstAddr, frame_addr, f::kAddrLen);
    put_bytes(frame + f::kSrcAddr, frame_addr, f::kAddrLen);
  }
  put_be16(frame + f::kEtherType, f::kEtherTypeValue);

  put_be16(frame + f::kSubtype, f::kSubtypeValue);
  put_be16(frame + f::kLength, f::kLengthValue);
  put_u8(frame + f::kOuiVersion, f::kOuiVersionValue);
  put_bytes(frame + f::kOui, f::kOuiValue, sizeof f::kOuiValue);
  put_be16(frame + f::kUserSubtype, f::kUserSubtypeValue);

  put_be16(frame + f::kMsgVersion, f::kMsgVersionValue);
  // Stored low byte first, unlike the other two-byte fields: 0x0018 goes out as 18 00.
  put_le16(frame + f::kFlags, f::kFlagsValue);
  put_be32(frame + f::kEventType, event_type);
  put_be32(frame + f::kValue1, value1);
  put_be32(frame + f::kValue2, value2);
  put_be32(frame + f::kValue3, value3);
  put_be32(frame + f::kDataLen, data_len);
  if (event_addr != nullptr)
    put_bytes(frame + f::kEventAddr, event_addr, f::kAddrLen);
  // The copy does not stop at a NUL: a name that is not empty must have all kNameLen bytes
  // readable.
  if (name != nullptr && name[0] != '\0')
    put_bytes(frame + f::kName, name, f::kNameLen);
}

void ce::encode::event_frame(uint8_t* frame, const char* name,
                             const uint8_t* frame_addr,
                             const uint8_t* event_addr, uint32_t value1,
                             uint32_t value2, uint32_t value3,
                             uint32_t event_type, const void* data,
                             uint32_t data_len) {
  event_header(frame, name, frame_addr, event_addr, value1, value2, value3,
               event_type, data_len);
  // With null data the header still says data_len, and the bytes after it are left as they were.
  if (data != nullptr) put_bytes(frame + f::kHeaderLen, data, data_len);
}
