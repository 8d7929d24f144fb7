// SPDX-License-Identifier: MIT
/*
 * Receives events on 127.0.0.1 (port CE_CEVENT_PORT unless given) through
 * libce_receive and prints each one's fields, a line an event; anything
 * that is no event is printed with the reason. Stops after COUNT
 * datagrams if given.
 *
 * With --read FILE it reads the datagrams of a capture instead (ce-listen's
 * --pcap, or any pcap or pcapng capture of the loopback interface, its UDP
 * datagrams to PORT; - reads standard input), each line led by the
 * record's time; a capture refused is said with its reason, and exits 1.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ce_receive.h"

static void print_addr(const char *what, const uint8_t a[6]) {
  printf(" %s=%02x:%02x:%02x:%02x:%02x:%02x", what, a[0], a[1], a[2], a[3],
         a[4], a[5]);
}

static void print_event(const struct ce_datagram *d) {
  struct ce_event_view e;
  int fault = ce_decode(d->bytes, d->caplen, &e);
  printf("from %s:%u", inet_ntoa(d->from.sin_addr), ntohs(d->from.sin_port));
  if (fault != CE_FAULT_NONE) {
    printf(" refused (%s), %u bytes\n", ce_fault_name(fault),
           (unsigned)d->len);
    return;
  }
  printf(" name=\"%.*s\" type=%u", e.name_len, (const char *)e.name,
         (unsigned)e.event_type);
  print_addr("frame_addr", e.src_addr);
  print_addr("event_addr", e.event_addr);
  printf(" values=%u,%u,%u", (unsigned)e.value1, (unsigned)e.value2,
         (unsigned)e.value3);
  const uint8_t *data = e.data;
  uint32_t data_len = e.data_len;
  if (e.is_cevent) {
    printf(" cevent_type=%u params=%u,%u,%u ms=%lld", e.cevent.type,
           (unsigned)e.cevent.param1, (unsigned)e.cevent.param2,
           (unsigned)e.cevent.param3, (long long)e.cevent.timestamp_ms);
    data = e.cevent.data;
    data_len = e.cevent.data_len;
  }
  printf(" data=");
  for (uint32_t i = 0; i < data_len; i++) printf("%02x", data[i]);
  printf("\n");
}

static int read_capture(const char *path, int port) {
  struct ce_capture *c = strcmp(path, "-") == 0
                             ? ce_capture_open_fd(STDIN_FILENO, port)
                             : ce_capture_open(path, port);
  if (c == NULL) {
    fprintf(stderr, "receive_events: %s: %s\n", path, strerror(errno));
    return 1;
  }
  struct ce_datagram d;
  int got;
  /* EINTR: a signal, or stopped and continued, while a pipe was read. */
  while ((got = ce_capture_next(c, &d)) == 1 || (got < 0 && errno == EINTR)) {
    if (got < 0) continue;
    printf("at %lld.%09u ", (long long)d.time_sec, (unsigned)d.time_nsec);
    print_event(&d);
  }
  if (got < 0) {
    if (errno == EBADMSG)
      fprintf(stderr, "receive_events: %s: %s\n", path, ce_capture_error(c));
    else
      fprintf(stderr, "receive_events: %s: %s\n", path, strerror(errno));
  }
  ce_capture_close(c);
  return got < 0 ? 1 : 0;
}

static void usage(void) {
  fprintf(stderr, "usage: receive_events [PORT [COUNT]]\n"
                  "       receive_events --read FILE [PORT]\n");
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--read") == 0) {
    if (argc < 3 || argc > 4) {
      usage();
      return 2;
    }
    /* The port of another program's capture; 0 takes UDP to any port. */
    int port = argc > 3 ? atoi(argv[3]) : CE_CEVENT_PORT;
    if (port < 0 || port > 65535) {
      fprintf(stderr, "receive_events: bad port '%s'\n", argv[3]);
      return 2;
    }
    return read_capture(argv[2], port);
  }
  if (argc > 3) {
    usage();
    return 2;
  }
  int port = argc > 1 ? atoi(argv[1]) : CE_CEVENT_PORT;
  long count = argc > 2 ? atol(argv[2]) : -1;
  if (port < 1 || port > 65535) {
    fprintf(stderr, "receive_events: bad port '%s'\n", argv[1]);
    return 2;
  }
  struct ce_receiver *r = ce_receiver_open(port, 0);
  if (r == NULL) {
    perror("receive_events: ce_receiver_open");
    return 1;
  }
  fprintf(stderr, "receive_events: listening on 127.0.0.1:%d\n", port);

  struct ce_datagram batch[CE_RECEIVE_BATCH];
  for (long n = 0; count < 0 || n < count;) {
    int got = ce_receiver_read(r, batch, CE_RECEIVE_BATCH, -1);
    /* A signal, or stopped and continued (Ctrl-Z, fg): wait again. */
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      perror("receive_events: ce_receiver_read");
      ce_receiver_close(r);
      return 1;
    }
    for (int i = 0; i < got && (count < 0 || n < count); i++, n++)
      print_event(&batch[i]);
    fflush(stdout);
  }
  ce_receiver_close(r);
  return 0;
}
