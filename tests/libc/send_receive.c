// SPDX-License-Identifier: MIT
/*
 * The library's three calls against a real receiver on 127.0.0.1, in plain
 * C with nothing but libc: the test that runs wherever the library is built,
 * under musl and under qemu-arm too, where the GoogleTest suites cannot.
 * Every datagram is compared byte for byte with one built here from the
 * fields; a call that must send nothing is followed by a marker datagram,
 * which must then be the next to arrive.
 */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ce_events.h"
#include "check.h"

/* A receiver as every receiver of these events must be: 127.0.0.1, with
 * SO_REUSEADDR; port 0 takes a free one. */
static int receiver(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // SO_REUSEADDR has to be set before bind to have an effect on it.
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    die("receiver");
  // A larger buffer is only asked for: the result is ignored, and the system may grant less.
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // With port 0 the number is known only after bind, so getsockname reads it back and the caller's
  // *port is overwritten with it.
  if (bind(fd, (struct sockaddr *)&sa, sizeof sa) < 0 ||
      getsockname(fd, (struct sockaddr *)&sa, &len) < 0)
    die("receiver bind");
  *port = ntohs(sa.sin_port);
  struct timeval limit = {10, 0}; /* a lost datagram fails, not hangs */
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Shared by next_datagram, which overwrites it, and expect_bytes, which reads it: compare one
// datagram before taking the next. It is larger than any UDP payload over IPv4, so none is cut
// short.
static uint8_t got[65536];

// A return of 0 is an empty datagram, not an error. When the receive timeout runs out, recv fails
// and the test ends here.
static long next_datagram(int fd) {
  long n = (long)recv(fd, got, sizeof got, 0);
  if (n < 0) die("recv");
  return n;
}

// Shifts give the same big-endian bytes on any host: 0x01020304 becomes 01 02 03 04.
static void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* The 72-byte frame header, built from its fields. */
static void frame_header(uint8_t *f, const char *name, const uint8_t *frame_addr,
                         const uint8_t *event_addr, uint32_t v1, uint32_t v2,
                         uint32_t v3, uint32_t type, uint32_t data_len) {
  static const uint8_t fixed[] = {0x88, 0x6c, 0x80, 0x01, 0x00, 0x38, 0x00, 0x00,
                                  0x10, 0x18, 0x00, 0x00, 0x00, 0x02, 0x18, 0x00};
  // Clearing first makes each absent field zero, and also the last two bytes, 70 and 71, which
  // nothing below writes.
  memset(f, 0, CE_FRAME_HEADER_LEN);
  if (frame_addr) {
    // The one address fills both the destination, at 0, and the source, at 6.
    memcpy(f, frame_addr, 6);
    memcpy(f + 6, frame_addr, 6);
  }
  memcpy(f + 12, fixed, sizeof fixed);
  put_be32(f + 28, type);
  put_be32(f + 32, v1);
  put_be32(f + 36, v2);
  put_be32(f + 40, v3);
  put_be32(f + 44, data_len);
  if (event_addr) memcpy(f + 48, event_addr, 6);
  // A name that isn't empty must have CE_NAME_LEN readable bytes. The test of name[0] also keeps
  // "" from being copied, since that literal is a single byte long.
  if (name && name[0]) memcpy(f + 54, name, CE_NAME_LEN);
}

static void expect_bytes(const char *what, long n, const uint8_t *want, long want_len) {
  CHECK(n == want_len, "%s: %ld bytes arrived, not %ld", what, n, want_len);
  // With different lengths, a comparison would read stale bytes of got or run past want. Below,
  // only the first differing byte is reported.
  if (n != want_len) return;
  for (long i = 0; i < n; i++) {
    if (got[i] != want[i]) {
      CHECK(0, "%s: byte %ld is %02x, not %02x", what, i, got[i], want[i]);
      return;
    }
  }
}

static const uint8_t kMarker[] = "marker";

// Call this right after a send that must be refused. Had it sent anything, that datagram would be
// queued ahead of the marker, and the comparison would fail on it.
static void expect_marker(const char *what, int fd, uint16_t port) {
  CHECK(ce_send_to_port(port, kMarker, sizeof kMarker) == 0, "%s: marker not sent", what);
  expect_bytes(what, next_datagram(fd), kMarker, sizeof kMarker);
}

static void transport(void) {
  uint16_t port = 0;
  int fd = receiver(&port);
  // One byte more than an IPv4 UDP payload can be: 65535 less 20 for the IP header and 8 for the
  // UDP header is 65507.
  static uint8_t big[65508];
  // Gives 1, 8, 15 and so on. As 7 is odd, the pattern repeats only every 256 bytes, so data
  // shifted by a few bytes would show.
  for (size_t i = 0; i < sizeof big; i++) big[i] = (uint8_t)(i * 7 + 1);
  static const struct {
    const char *name;
    size_t len;
    int rc;
    int err;
  } cases[] = {
      {"empty datagram", 0, 0, 0},
      {"one byte", 1, 0, 0},
      {"largest UDP payload", 65507, 0, 0},
      {"one byte too many", 65508, -1, EMSGSIZE},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    errno = 0;
    int rc = ce_send_to_port(port, big, cases[i].len);
    // Saved at once, because the output of a failing CHECK may change errno.
    int err = errno;
    CHECK(rc == cases[i].rc, "%s: returned %d", cases[i].name, rc);
    if (rc == 0) {
      expect_bytes(cases[i].name, next_datagram(fd), big, (long)cases[i].len);
    } else {
      CHECK(err == cases[i].err, "%s: errno %d (%s)", cases[i].name, err, strerror(err));
      expect_marker(cases[i].name, fd, port);
    }
  }
  close(fd);
}

static void event(void) {
  uint16_t port = 0;
  int fd = receiver(&port);
  // Sixteen letters fill the array and leave no terminator, so this name must be handled by its
  // length, never as a string.
  static const char name[CE_NAME_LEN] = "ABCDEFGHIJKLMNOP";
  static const uint8_t fa[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  static const uint8_t ea[6] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
  static const uint8_t data[] = {'h', 'e', 'l', 'l', 'o', 0};
  static const struct {
    const char *what;
    const char *name;
    const uint8_t *frame_addr, *event_addr;
    uint32_t v1, v2, v3, type;
    const void *data;
    uint32_t data_len;
    int sent;
  } cases[] = {
      {"every field", name, fa, ea, 0x01020304, 0x05060708, 0xfffffffe, 0x89abcdef,
       data, sizeof data, 1},
      {"nothing but zeros", NULL, NULL, NULL, 0, 0, 0, 0, NULL, 0, 1},
      {"an empty name is zeros", "", fa, NULL, 1, 2, 3, 7, NULL, 0, 1},
      {"data without a length", name, fa, ea, 1, 2, 3, 7, data, 0, 0},
      {"a length without data", name, fa, ea, 1, 2, 3, 7, NULL, 3, 0},
  };
  // Sized for the case with the most data and reused: frame_header clears only the header, and the
  // comparison stops at the length of the case.
  static uint8_t want[CE_FRAME_HEADER_LEN + sizeof data];
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    ce_send_event_to_port(port, cases[i].name, cases[i].frame_addr, cases[i].event_addr,
                          cases[i].v1, cases[i].v2, cases[i].v3, cases[i].type,
                          cases[i].data, cases[i].data_len);
    // Data and length disagree in these cases, so the call must send nothing. It returns no
    // status, and the marker is the only way to tell.
    if (!cases[i].sent) {
      expect_marker(cases[i].what, fd, port);
      continue;
    }
    uint32_t len = cases[i].data ? cases[i].data_len : 0;
    frame_header(want, cases[i].name, cases[i].frame_addr, cases[i].event_addr,
                 cases[i].v1, cases[i].v2, cases[i].v3, cases[i].type, len);
    if (len) memcpy(want + CE_FRAME_HEADER_LEN, cases[i].data, len);
    // The first case expects 72 + 6 = 78 bytes, and the ones without data just the 72 of the
    // header.
    expect_bytes(cases[i].what, next_datagram(fd), want, CE_FRAME_HEADER_LEN + (long)len);
  }
  close(fd);
}

// Rounds down to whole milliseconds, so a stamp taken between two calls and cut the same way lies
// between their results, both ends included.
static uint64_t now_ms(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) < 0) die("clock_gettime");
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* The cevent port is fixed: the test holds its lock while it receives. */
static void cevent(void) {
  int lock = lock_cevent_port();
  uint16_t port = CE_CEVENT_PORT;
  int fd = receiver(&port);

  static const char name[CE_NAME_LEN] = "door";
  static const uint8_t fa[6] = {2, 0, 0, 0, 0, 1};
  static const uint8_t data[] = {0xde, 0xad, 0x00, 0xbe, 0xef};
  uint64_t before = now_ms();
  ce_send_cevent(name, fa, NULL, 3, 4, 5, 0x1234, 0x0a0b0c0d, 6, 0xffffffff, data,
                 sizeof data);
  uint64_t after = now_ms();
  long n = next_datagram(fd);

  // 72 + 32 + 5 = 109 bytes: the frame header, the cevent header and the data.
  uint8_t want[CE_FRAME_HEADER_LEN + CE_CEVENT_HEADER_LEN + sizeof data];
  frame_header(want, name, fa, NULL, 3, 4, 5, CE_EVENT_TYPE_CEVENT,
               CE_CEVENT_HEADER_LEN + sizeof data);
  uint8_t *c = want + CE_FRAME_HEADER_LEN;
  memset(c, 0, CE_CEVENT_HEADER_LEN);
  // The second value, 37, counts the cevent header and its data but not the frame header. Unlike
  // the frame's fields, these are copied as they lie in memory.
  const uint16_t head[4] = {1, CE_CEVENT_HEADER_LEN + sizeof data, 0x1234,
                            CE_CEVENT_HEADER_LEN};
  const uint32_t params[3] = {0x0a0b0c0d, 6, 0xffffffff};
  memcpy(c, head, sizeof head); /* host byte order */
  memcpy(c + 8, params, sizeof params);
  // The exact stamp can't be known beforehand, so it is taken from the datagram, checked against
  // the two clock readings, then put into want for the full comparison. If the length is wrong it
  // stays 0, which fails the range check, and expect_bytes reports the length.
  uint64_t stamp = 0;
  if (n == (long)sizeof want) memcpy(&stamp, got + CE_FRAME_HEADER_LEN + 24, 8);
  CHECK(stamp >= before && stamp <= after, "cevent: time stamp %llu outside [%llu, %llu]",
        (unsigned long long)stamp, (unsigned long long)before, (unsigned long long)after);
  memcpy(c + 24, &stamp, 8);
  memcpy(c + CE_CEVENT_HEADER_LEN, data, sizeof data);
  expect_bytes("cevent", n, want, sizeof want);

  /* Data and its length disagree: nothing leaves. */
  ce_send_cevent(name, fa, NULL, 0, 0, 0, 1, 0, 0, 0, NULL, 1);
  expect_marker("cevent with a length but no data", fd, port);
  // The receiver is closed before the lock, so the next holder finds the port free.
  close(fd);
  close(lock);
}

// Failed checks add up over all three parts, while a die in one of them skips the rest.
int main(void) {
  transport();
  event();
  cevent();
  return check_report("send_receive", "every datagram as built");
}
