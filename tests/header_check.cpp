// SPDX-License-Identifier: MIT
#include <ce_events.h>

#include <type_traits>

// is_same_v allows no conversion: a changed return type, parameter width or pointee const fails,
// and so would an added noexcept, part of the type since C++17.
static_assert(std::is_same_v<decltype(&ce_send_to_port),
                             int (*)(int, const void*, size_t)>);
// The seventh parameter alone is uint16_t among the integers; widening it would still compile in
// the call below, but not here.
static_assert(std::is_same_v<decltype(&ce_send_cevent),
                             void (*)(const char*, const uint8_t*,
                                      const uint8_t*, uint32_t, uint32_t,
                                      uint32_t, uint16_t, uint32_t, uint32_t,
                                      uint32_t, const void*, uint32_t)>);
static_assert(std::is_same_v<decltype(&ce_send_event_to_port),
                             void (*)(int, const char*, const uint8_t*,
                                      const uint8_t*, uint32_t, uint32_t,
                                      uint32_t, uint32_t, const void*,
                                      uint32_t)>);

// The name helper from C++, where a 16-character literal cannot initialize
// a 16-byte array.
void check_copy_name() {
  char name[CE_NAME_LEN];
  // The literal is 17 bytes with its terminator, one more than name holds.
  ce_send_cevent(ce_copy_name(name, "ABCDEFGHIJKLMNOP"), nullptr, nullptr, 0,
                 0, 0, 7, 0, 0, 0, nullptr, 0);
}
