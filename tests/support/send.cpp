// SPDX-License-Identifier: MIT
#include "support/send.h"

#include <cstring>

#include "ce_events.h"

namespace ce::test {

void send_named_event(uint16_t port, const char* name, uint32_t event_type,
                      std::span<const uint8_t> data, const uint8_t* frame_addr,
                      const uint8_t* event_addr, uint32_t value1,
                      uint32_t value2, uint32_t value3) {
  char field[CE_NAME_LEN] = {};
  // strnlen looks no further than the field, so a longer name is cut with no NUL after it and a
  // shorter one keeps the zeros the field began with: "bench" copies 5 bytes and leaves 11 zero.
  if (name != nullptr) std::memcpy(field, name, strnlen(name, CE_NAME_LEN));
  ce_send_event_to_port(port, name ? field : nullptr, frame_addr, event_addr,
                        value1, value2, value3, event_type,
                        data.empty() ? nullptr : data.data(),
                        static_cast<uint32_t>(data.size()));
}

}  // namespace ce::test
