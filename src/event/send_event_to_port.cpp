// SPDX-License-Identifier: MIT
#include <stdlib.h>

#include "ce_events.h"
#include "ce/encode.h"
#include "ce/wire/layout.h"
#include "ce/wire/bytes.h"

using namespace ce::wire;
namespace f = ce::frame;

// Builds the frame in memory of its own, hands it to the transport as one datagram and frees it.
// Bad arguments or a failed allocation end the call before anything is sent.
extern "C" void ce_send_event_to_port(int port, const char name[CE_NAME_LEN],
                                      const uint8_t* frame_addr,
                                      const uint8_t* event_addr,
                                      uint32_t value1, uint32_t value2,
                                      uint32_t value3, uint32_t event_type,
                                      const void* data, uint32_t data_len) {
  if ((data == nullptr) != (data_len == 0)) return;
  if (!size_fits(data_len, f::kHeaderLen)) return;
  // Widened before the sum, so a data_len near UINT32_MAX does not wrap at 32 bits.
  const size_t frame_len = size_t{data_len} + f::kHeaderLen;

  auto* frame = static_cast<uint8_t*>(malloc(frame_len));
  if (frame == nullptr) return;
  ce::encode::event_frame(frame, name, frame_addr, event_addr, value1, value2,
                          value3, event_type, data, data_len);

  // The result is dropped: this function has no way to report a failed send.
  ce_send_to_port(port, frame, frame_len);
  free(frame);
}
