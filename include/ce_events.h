// SPDX-License-Identifier: MIT
/*
 * ce_events.h - report events to a receiving process on this host.
 *
 * Every call builds one datagram and sends it as one UDP datagram to
 * 127.0.0.1. The library keeps no state, starts no thread and reads no
 * configuration; any number of threads may call it at once. Inputs are
 * borrowed for the duration of the call and never kept.
 *
 * Receivers bind 127.0.0.1 (not 0.0.0.0) on the port with SO_REUSEADDR:
 * each call binds its own socket to 0.0.0.0 on that port before it sends,
 * and a receiver on the wildcard address would lose every datagram to it.
 */
#ifndef CE_EVENTS_H
#define CE_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CE_EVENTS_API __attribute__((visibility("default")))
#else
#define CE_EVENTS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ---------------------------------------------------------- */

#define CE_NAME_LEN 16          /* bytes in an event name, NUL-padded */
#define CE_FRAME_HEADER_LEN 72  /* event frame header, before the data */
#define CE_ETHER_TYPE 0x886C    /* EtherType of the event frame */
#define CE_CEVENT_HEADER_LEN 32 /* cevent header, before the data */
#define CE_CEVENT_PORT 52032    /* UDP port that cevents are sent to */
#define CE_EVENT_TYPE_CEVENT 180 /* event type of a frame carrying a cevent */

/* ---- name ------------------------------------------------------------------
 *
 *  0                        n                                  16
 *  +------------------------+----------------------------------+
 *  | text's n bytes         | 00 ... 00                        |
 *  +------------------------+----------------------------------+
 *  n is the length of text, at most 16.
 */

/*
 * Fills the CE_NAME_LEN bytes at name with the bytes of the string text and
 * zeros after them, and returns name: the full buffer that the senders copy,
 * whatever the length of text. A text of CE_NAME_LEN bytes fills the name
 * with no NUL; a longer one is cut to its first CE_NAME_LEN bytes; a null
 * text gives an empty name. Defined here, so the library exports nothing
 * for it.
 */
static inline const char *ce_copy_name(char name[CE_NAME_LEN],
                                       const char *text) {
  size_t i = 0;
  if (text != NULL)
    for (; i < CE_NAME_LEN && text[i] != '\0'; i++)
      name[i] = text[i];
  for (; i < CE_NAME_LEN; i++)
    name[i] = '\0';
  return name;
}

/* ---- transport ---------------------------------------------------------- */

/*
 * Sends len bytes at buf, unchanged, as one UDP datagram to 127.0.0.1 on the
 * low 16 bits of port, from a socket bound to 0.0.0.0 on that same port with
 * SO_REUSEADDR. The socket lives only for the call.
 *
 * Returns 0 once the system accepted the datagram, -1 when creating,
 * configuring or binding the socket or the send failed; errno is then the
 * one set by the failing step.
 */
CE_EVENTS_API int ce_send_to_port(int port, const void *buf, size_t len);

/* ---- event frame ---------------------------------------------------------
 *
 *  0               6               12      14      16      18  19      22
 *  +---------------+---------------+-------+-------+-------+---+-------+-------+
 *  | dst_addr      | src_addr      | 886C  | 8001  | 0038  |00 |001018 | 0000  |
 *  +-------+-------+-------+-------+-------+-------+-------+---+-------+-------+
 *  24      26      28              32              36              40
 *  | 0002  | 1800  | event_type    | value1        | value2        | value3    |
 *  +-------+-------+---------------+---------------+---------------+-----------+
 *  44              48                      54                            70 71 72
 *  | data_len      | event_addr            | name (16 bytes)             |00|00|
 *  +---------------+-----------------------+-----------------------------+--+--+
 *  72: data_len bytes of event data, nothing after them.
 *
 *  Numbers are big-endian, but for the flags at 26 (bytes 18 00). Both
 *  addresses at 0 and 6 are the frame_addr.
 */

/*
 * Sends one event frame, CE_FRAME_HEADER_LEN bytes of header then data_len
 * bytes of data, to 127.0.0.1 on port (see ce_send_to_port).
 *
 * A null frame_addr or event_addr is sent as zero bytes. name is copied as
 * CE_NAME_LEN bytes when its first byte is not zero, so it must then point
 * to CE_NAME_LEN readable bytes, NUL-padded: declared as an array of that
 * size, so that GCC warns (-Wstringop-overread) when a shorter array or a
 * string literal such as "door" is passed; ce_copy_name fills one. Null or
 * an empty name is sent as zeros.
 * data and data_len are both absent (null and 0) or both present; otherwise,
 * or when the frame's size would not fit a size_t, nothing is sent.
 * Failures are silent.
 */
CE_EVENTS_API void ce_send_event_to_port(int port,
                                         const char name[CE_NAME_LEN],
                                         const uint8_t *frame_addr,
                                         const uint8_t *event_addr,
                                         uint32_t value1, uint32_t value2,
                                         uint32_t value3, uint32_t event_type,
                                         const void *data, uint32_t data_len);

/* ---- cevent --------------------------------------------------------------
 *
 *  0       2       4       6       8               12              16
 *  +-------+-------+-------+-------+---------------+---------------+
 *  | 0001  | length| type  | 0020  | param1        | param2        |
 *  +-------+-------+-------+-------+---------------+---------------+
 *  16              20              24                              32
 *  | param3        | 00000000      | timestamp_ms (64 bits)        |
 *  +---------------+---------------+-------------------------------+
 *  32: data_len bytes of data.
 *
 *  Numbers are in host byte order. length is 32 + data_len (low 16 bits);
 *  timestamp_ms counts milliseconds since 1970-01-01 00:00:00 UTC.
 */

/*
 * Sends one cevent, stamped with the real-time clock, as the data of an
 * event frame of type CE_EVENT_TYPE_CEVENT to 127.0.0.1 port CE_CEVENT_PORT:
 * one datagram of data_len + 104 bytes. name, frame_addr, event_addr and
 * value1..3 go into the frame as for ce_send_event_to_port.
 * Nothing is sent on a data/data_len mismatch, when the record would not fit
 * the frame's 32-bit length, or when the clock cannot be read.
 * Failures are silent.
 */
CE_EVENTS_API void ce_send_cevent(const char name[CE_NAME_LEN],
                                  const uint8_t *frame_addr,
                                  const uint8_t *event_addr, uint32_t value1,
                                  uint32_t value2, uint32_t value3,
                                  uint16_t type, uint32_t param1,
                                  uint32_t param2, uint32_t param3,
                                  const void *data, uint32_t data_len);

#ifdef __cplusplus
}
#endif

#endif /* CE_EVENTS_H */
