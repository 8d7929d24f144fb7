/* SPDX-License-Identifier: MIT */
/* The plain programs that listen_instructions counts beside the library and
 * ce-listen, built for x86-64 and for ARMv7 alike (plain C, libc alone
 * beside the library):
 *
 *   loops recv PORT COUNT   a bare recv() loop on 127.0.0.1:PORT (with
 *                           SO_REUSEADDR; 0: a free one), COUNT datagrams,
 *                           0: until SIGTERM; says where it listens on
 *                           stderr when bound
 *   loops cevent COUNT      COUNT calls of ce_send_cevent, 5 bytes of data
 *   loops floor COUNT       COUNT times the five system calls of one such
 *                           cevent, written directly around its datagram
 *
 * The senders send to the cevent port: the caller holds the tests' lock on
 * it, with a receiver bound there. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ce_events.h"

static volatile sig_atomic_t stopped;

static void on_term(int sig) {
  (void)sig;
  stopped = 1;
}

static struct sockaddr_in ipv4(unsigned port, in_addr_t addr) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(addr);
  return sa;
}

static int bare_recv(unsigned port, long count) {
  /* No SA_RESTART: a SIGTERM ends the recv() and the loop, and the program
   * exits as usual (the plugin writes its count at the exit). */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, NULL);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  const struct sockaddr_in local = ipv4(port, INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) ||
      bind(fd, (const struct sockaddr *)&local, sizeof local)) {
    perror("loops recv");
    return 1;
  }
  struct sockaddr_in bound;
  socklen_t len = sizeof bound;
  getsockname(fd, (struct sockaddr *)&bound, &len);
  fprintf(stderr, "loops: listening on 127.0.0.1:%u\n", ntohs(bound.sin_port));
  static unsigned char buf[65536];
  for (long n = 0; !stopped && (count == 0 || n < count);) {
    if (recv(fd, buf, sizeof buf, 0) >= 0)
      ++n;
    else if (errno != EINTR) {
      perror("loops recv");
      return 1;
    }
  }
  close(fd);
  return 0;
}

static const char kName[CE_NAME_LEN] = "bench";
static const uint8_t kFrameAddr[6] = {2, 0, 0, 0, 0, 1};
static const uint8_t kEventAddr[6] = {2, 0, 0, 0, 0, 2};
static const char kData[] = "hello";

static int cevents(long count) {
  for (long i = 0; i < count; ++i)
    ce_send_cevent(kName, kFrameAddr, kEventAddr, (uint32_t)(i % 4),
                   (uint32_t)i, 0, 7, (uint32_t)(i % 1000), 3, 0, kData, 5);
  return 0;
}

/* What one ce_send_cevent call cannot do without: the five system calls of
 * ce_send_to_port around a datagram of the cevent's size, built once. */
static int floor_calls(long count) {
  static unsigned char datagram[CE_FRAME_HEADER_LEN + CE_CEVENT_HEADER_LEN + 5];
  memset(datagram, 0xA5, sizeof datagram);
  const struct sockaddr_in local = ipv4(CE_CEVENT_PORT, INADDR_ANY);
  const struct sockaddr_in dest = ipv4(CE_CEVENT_PORT, INADDR_LOOPBACK);
  for (long i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) ||
        bind(fd, (const struct sockaddr *)&local, sizeof local) ||
        sendto(fd, datagram, sizeof datagram, 0,
               (const struct sockaddr *)&dest, sizeof dest) < 0) {
      perror("loops floor");
      return 1;
    }
    close(fd);
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "recv") == 0)
    return bare_recv((unsigned)atoi(argv[2]), atol(argv[3]));
  if (argc == 3 && strcmp(argv[1], "cevent") == 0)
    return cevents(atol(argv[2]));
  if (argc == 3 && strcmp(argv[1], "floor") == 0)
    return floor_calls(atol(argv[2]));
  fputs("usage: loops recv PORT COUNT | cevent COUNT | floor COUNT\n", stderr);
  return 2;
}
