// SPDX-License-Identifier: MIT
#include <ce_events.h>

// Each constant is compared while compiling, so a changed value in the header stops the build with
// the quoted text.
_Static_assert(CE_NAME_LEN == 16, "name length");
_Static_assert(CE_FRAME_HEADER_LEN == 72, "frame header length");
_Static_assert(CE_ETHER_TYPE == 0x886C, "ether type");
_Static_assert(CE_CEVENT_HEADER_LEN == 32, "cevent header length");
_Static_assert(CE_CEVENT_PORT == 52032, "cevent port");
_Static_assert(CE_EVENT_TYPE_CEVENT == 180, "cevent event type");

// Initializing a pointer of the written-out type makes the compiler compare the whole prototype. A
// plain call would not do: its integer arguments convert silently to whatever width is declared.
int (*const check_send_to_port)(int, const void *, size_t) = ce_send_to_port;
void (*const check_send_event_to_port)(int, const char *, const uint8_t *,
                                       const uint8_t *, uint32_t, uint32_t,
                                       uint32_t, uint32_t, const void *,
                                       uint32_t) = ce_send_event_to_port;
void (*const check_send_cevent)(const char *, const uint8_t *, const uint8_t *,
                                uint32_t, uint32_t, uint32_t, uint16_t,
                                uint32_t, uint32_t, uint32_t, const void *,
                                uint32_t) = ce_send_cevent;

/* The name helper, as a C caller uses it: no warning under -pedantic. */
void check_copy_name(void) {
  char name[CE_NAME_LEN];
  // The helper's result is passed straight on as the name argument, so it must work as an
  // expression.
  ce_send_cevent(ce_copy_name(name, "door"), NULL, NULL, 0, 0, 0, 7, 0, 0, 0,
                 NULL, 0);
}
