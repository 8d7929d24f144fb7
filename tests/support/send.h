// SPDX-License-Identifier: MIT
// An event sent through the library as a caller sends it: the name copied
// into a 16-byte field of its own, since the library reads all 16 bytes of
// a name that is not null.
#pragma once

#include <cstdint>
#include <span>

namespace ce::test {

// ce_send_event_to_port with name NUL-padded (or cut) to its field; a null
// name, null addresses and empty data are sent as the library sends them.
void send_named_event(uint16_t port, const char* name, uint32_t event_type,
                      std::span<const uint8_t> data = {},
                      const uint8_t* frame_addr = nullptr,
                      const uint8_t* event_addr = nullptr, uint32_t value1 = 0,
                      uint32_t value2 = 0, uint32_t value3 = 0);

}  // namespace ce::test
