#include <cstdlib>

#include "ce_events.h"
#include "layout.h"
#include "wire.h"

using namespace ce::wire;
namespace f = ce::frame;

extern "C" void ce_send_event_to_port(int port, const char* name,
                                      const uint8_t* frame_addr,
                                      const uint8_t* event_addr,
                                      uint32_t value1, uint32_t value2,
                                      uint32_t value3, uint32_t event_type,
                                      const void* data, uint32_t data_len) {
  if ((data == nullptr) != (data_len == 0)) return;
  if (!size_fits(data_len, f::kHeaderLen)) return;
  const size_t frame_len = size_t{data_len} + f::kHeaderLen;

  // Only the header needs zeroing: the copy fills the rest.
  auto* frame = static_cast<uint8_t*>(std::malloc(frame_len));
  if (frame == nullptr) return;
  std::memset(frame, 0, f::kHeaderLen);
  if (data != nullptr) put_bytes(frame + f::kHeaderLen, data, data_len);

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
  put_le16(frame + f::kFlags, f::kFlagsValue);
  put_be32(frame + f::kEventType, event_type);
  put_be32(frame + f::kValue1, value1);
  put_be32(frame + f::kValue2, value2);
  put_be32(frame + f::kValue3, value3);
  put_be32(frame + f::kDataLen, data_len);
  if (event_addr != nullptr)
    put_bytes(frame + f::kEventAddr, event_addr, f::kAddrLen);
  if (name != nullptr && name[0] != '\0')
    put_bytes(frame + f::kName, name, f::kNameLen);

  ce_send_to_port(port, frame, frame_len);
  std::free(frame);
}
