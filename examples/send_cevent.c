// SPDX-License-Identifier: MIT
/* Sends one cevent to the receiver on 127.0.0.1 port CE_CEVENT_PORT. */
#include <stdio.h>
#include <string.h>

#include <ce_events.h>

/* A cevent costs 104 bytes of headers (C99's form of a static assertion:
 * _Static_assert is C11, and only glibc's headers lend it to C99). */
typedef char ce_cevent_headers_are_104_bytes
    [CE_FRAME_HEADER_LEN + CE_CEVENT_HEADER_LEN == 104 ? 1 : -1];

int main(void) {
  char name[CE_NAME_LEN];
  static const uint8_t frame_addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  static const uint8_t event_addr[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  static const char data[] = "hello";

  ce_copy_name(name, "ABCDEFGHIJKLMNOP"); /* all 16 bytes, no NUL */
  ce_send_cevent(name, frame_addr, event_addr, 0x01020304, 0x05060708,
                 0x090A0B0C, 0x5678, 0x0D0E0F10, 0x11121314, 0x15161718,
                 data, (uint32_t)strlen(data));
  printf("sent a cevent with %zu data bytes to 127.0.0.1:%d\n", strlen(data),
         CE_CEVENT_PORT);
  return 0;
}
