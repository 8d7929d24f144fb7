// SPDX-License-Identifier: MIT
/*
 * libce_receive in plain C with nothing but libc, wherever it is built
 * (musl, qemu-arm): a receiver opened on 127.0.0.1 takes what the sender's
 * three calls send, each datagram's bytes and sender checked, then decoded
 * field by field; and a datagram from another socket, with its own port.
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ce_events.h"
#include "ce_receive.h"
#include "check.h"

/* The one datagram the next read takes within two seconds. */
static struct ce_datagram one(struct ce_receiver *r) {
  // There is room for four although one is expected, so that surplus datagrams already waiting can
  // show up as a count above 1.
  struct ce_datagram d[4];
  int n = ce_receiver_read(r, d, 4, 2000);
  if (n < 0) die("ce_receiver_read");
  CHECK(n == 1, "read took %d datagrams, not 1", n);
  // After a timeout n is 0 and d[0] was never filled in, so the test stops here; with more than
  // one, the failure is counted and the first is still examined.
  if (n < 1) exit(1);
  return d[0];
}

// The port is given in host byte order; the address fields of the datagram are in network order
// and are converted before they are compared.
static void check_from(const struct ce_datagram *d, int port) {
  CHECK(d->from.sin_family == AF_INET, "sender's family %d", d->from.sin_family);
  CHECK(ntohl(d->from.sin_addr.s_addr) == INADDR_LOOPBACK,
        "sender not 127.0.0.1");
  CHECK(ntohs(d->from.sin_port) == port, "sender's port %d, not %d",
        ntohs(d->from.sin_port), port);
}

// Each send is followed at once by its own read, because one() expects a single datagram waiting.
// The total checked at the end counts on exactly three sends in this function.
static void transport_and_event(void) {
  // Port 0 lets the system choose a free port, which is then asked for, so this part needs no
  // lock.
  struct ce_receiver *r = ce_receiver_open(0, 1 << 20);
  if (r == NULL) die("ce_receiver_open");
  int port = ce_receiver_port(r);

  static const uint8_t raw[] = {0x00, 0x01, 0x00, 0xfe};
  if (ce_send_to_port(port, raw, sizeof raw) != 0) die("ce_send_to_port");
  struct ce_datagram d = one(r);
  CHECK(d.len == sizeof raw && d.caplen == sizeof raw, "raw of %u bytes",
        (unsigned)d.len);
  CHECK(memcmp(d.bytes, raw, sizeof raw) == 0, "raw bytes differ");
  // The receiver's own port is expected as the source port too: the library's datagrams leave from
  // the port they are sent to.
  check_from(&d, port);
  struct ce_event_view v;
  // A frame starts with a 72-byte header, so 4 bytes can't hold one. The datagram is still
  // delivered; only decoding refuses it.
  CHECK(ce_decode(d.bytes, d.caplen, &v) == CE_FAULT_TOO_SHORT,
        "4 bytes not refused as too short");

  // The array is 16 bytes, so "door" is followed by 12 zeros. That is why name_len must be 4 while
  // all 16 bytes can be compared.
  static const char name[CE_NAME_LEN] = "door";
  static const uint8_t frame_addr[6] = {0x02, 0, 0, 0, 0, 0x01};
  static const uint8_t event_addr[6] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
  ce_send_event_to_port(port, name, frame_addr, event_addr, 0x01020304, 5,
                        0xffffffff, 77, raw, sizeof raw);
  d = one(r);
  check_from(&d, port);
  CHECK(d.len == CE_FRAME_HEADER_LEN + sizeof raw, "frame of %u bytes",
        (unsigned)d.len);
  int fault = ce_decode(d.bytes, d.caplen, &v);
  CHECK(fault == CE_FAULT_NONE, "frame refused: %s", ce_fault_name(fault));
  CHECK(memcmp(v.dst_addr, frame_addr, 6) == 0, "dst_addr");
  CHECK(memcmp(v.src_addr, frame_addr, 6) == 0, "src_addr");
  CHECK(memcmp(v.event_addr, event_addr, 6) == 0, "event_addr");
  CHECK(v.flags == 0x0018, "flags %#x", v.flags);
  CHECK(v.event_type == 77, "event_type %u", (unsigned)v.event_type);
  CHECK(v.value1 == 0x01020304 && v.value2 == 5 && v.value3 == 0xffffffff,
        "values %x %x %x", (unsigned)v.value1, (unsigned)v.value2,
        (unsigned)v.value3);
  CHECK(v.name_len == 4 && memcmp(v.name, name, CE_NAME_LEN) == 0, "name");
  // The pointer comparison shows that the view refers into the datagram's bytes instead of holding
  // a copy, so v.data is good only as long as those bytes are.
  CHECK(v.data_len == sizeof raw && v.data == d.bytes + CE_FRAME_HEADER_LEN &&
            memcmp(v.data, raw, sizeof raw) == 0,
        "data");
  CHECK(!v.is_cevent, "type 77 read as a cevent");

  /* Anyone else's datagram, on the other socket, with its own port. */
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to, mine;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || sendto(s, raw, sizeof raw, 0, (struct sockaddr *)&to,
                      sizeof to) != (ssize_t)sizeof raw)
    die("sendto");
  socklen_t len = sizeof mine;
  // The socket was never bound, so sendto gave it a port. Asking before the send would not yield
  // the port that the receiver sees.
  getsockname(s, (struct sockaddr *)&mine, &len);
  d = one(r);
  check_from(&d, ntohs(mine.sin_port));
  CHECK(d.len == sizeof raw && memcmp(d.bytes, raw, sizeof raw) == 0,
        "another sender's bytes");
  close(s);

  struct ce_receive_stats st;
  if (ce_receiver_stats(r, &st) != 0) die("ce_receiver_stats");
  // The three are the raw bytes, the event frame and the datagram from the other socket; the one
  // that failed to decode counts as received.
  CHECK(st.received == 3, "received %llu, not 3",
        (unsigned long long)st.received);
  CHECK(st.kernel_lost == 0, "lost %llu", (unsigned long long)st.kernel_lost);
  ce_receiver_close(r);
}

/* The cevent port is fixed: the test holds its lock while it receives. */
static void cevent(void) {
  // Taken before the port is opened and let go only after the receiver is closed, so the port is
  // never held without the lock.
  int lock = lock_cevent_port();
  struct ce_receiver *r = ce_receiver_open(CE_CEVENT_PORT, 1 << 20);
  if (r == NULL) die("ce_receiver_open");

  static const char name[CE_NAME_LEN] = "cevent";
  static const uint8_t data[] = {0x68, 0x00, 0x69};
  struct timespec t0, t1;
  // The two clock readings bracket the call, which gives the limits for the record's own time
  // stamp below.
  clock_gettime(CLOCK_REALTIME, &t0);
  ce_send_cevent(name, NULL, NULL, 1, 2, 3, 0x5678, 0x0d0e0f10, 0, 0xffffffff,
                 data, sizeof data);
  clock_gettime(CLOCK_REALTIME, &t1);
  struct ce_datagram d = one(r);
  check_from(&d, CE_CEVENT_PORT);
  // 104 is the 72-byte frame header plus the 32-byte cevent header; with 3 bytes of data the
  // datagram has 107.
  CHECK(d.len == 104 + sizeof data, "cevent of %u bytes", (unsigned)d.len);
  // The LL constant makes the product 64 bits wide even where the seconds are 32 bits; nanoseconds
  // since the epoch would not fit in 32.
  int64_t t = d.time_sec * 1000000000LL + d.time_nsec;
  CHECK(t >= t0.tv_sec * 1000000000LL + t0.tv_nsec, "received before sent");
  struct ce_event_view v;
  int fault = ce_decode(d.bytes, d.caplen, &v);
  CHECK(fault == CE_FAULT_NONE, "cevent refused: %s", ce_fault_name(fault));
  CHECK(v.is_cevent && v.event_type == CE_EVENT_TYPE_CEVENT, "not a cevent");
  static const uint8_t zero[6];
  CHECK(memcmp(v.dst_addr, zero, 6) == 0 && memcmp(v.event_addr, zero, 6) == 0,
        "null addresses not zero");
  CHECK(v.name_len == 6, "name_len %u", v.name_len);
  // To the frame, the cevent header is part of the data: 32 + 3 = 35 here, while the record's own
  // data_len below is 3.
  CHECK(v.data_len == 32 + sizeof data, "frame data_len %u",
        (unsigned)v.data_len);
  const struct ce_cevent_view *c = &v.cevent;
  CHECK(c->version == 1 && c->length == 32 + sizeof data &&
            c->data_offset == 32,
        "record header %u %u %u", c->version, c->length, c->data_offset);
  CHECK(c->type == 0x5678, "type %#x", c->type);
  CHECK(c->param1 == 0x0d0e0f10 && c->param2 == 0 && c->param3 == 0xffffffff,
        "params");
  // The limits are cut to whole milliseconds like the stamp. With t0 at 5.0009 s, a stamp of 5000
  // ms is right, yet it would look too early against the uncut time.
  int64_t ms0 = t0.tv_sec * 1000LL + t0.tv_nsec / 1000000;
  int64_t ms1 = t1.tv_sec * 1000LL + t1.tv_nsec / 1000000;
  CHECK(c->timestamp_ms >= ms0 && c->timestamp_ms <= ms1,
        "timestamp %lld outside [%lld, %lld]", (long long)c->timestamp_ms,
        (long long)ms0, (long long)ms1);
  // The data has a zero byte in the middle, so a length taken as for a string would come out as 1
  // and fail.
  CHECK(c->data_len == sizeof data && memcmp(c->data, data, sizeof data) == 0,
        "cevent data");
  ce_receiver_close(r);
  close(lock);
}

// The free-port part comes first, so it runs without waiting for the lock.
int main(void) {
  transport_and_event();
  cevent();
  return check_report("receive_decode", "every datagram received and decoded");
}
