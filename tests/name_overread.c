/* SPDX-License-Identifier: MIT */
/* Compiled by check_name_overread.cmake: with NAME_TOO_SHORT, a call that
 * passes a string literal shorter than the name field, which the library
 * would read past; without it, the calls the header means. */
#include <stddef.h>

#include "ce_events.h"

void report(void) {
#ifdef NAME_TOO_SHORT
  ce_send_event_to_port(52120, "door", NULL, NULL, 0, 0, 0, 7, NULL, 0);
#else
  static const char name[CE_NAME_LEN] = "door";
  ce_send_event_to_port(52120, name, NULL, NULL, 0, 0, 0, 7, NULL, 0);
  ce_send_cevent(name, NULL, NULL, 0, 0, 0, 7, 0, 0, 0, NULL, 0);
  ce_send_cevent(NULL, NULL, NULL, 0, 0, 0, 7, 0, 0, 0, NULL, 0);
  char padded[CE_NAME_LEN];
  ce_send_cevent(ce_copy_name(padded, "door"), NULL, NULL, 0, 0, 0, 7, 0, 0, 0,
                 NULL, 0);
#endif
}
