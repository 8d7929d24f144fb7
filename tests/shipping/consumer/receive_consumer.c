// SPDX-License-Identifier: MIT
/*
 * A program built against an installed ce-events with libce_receive: sends
 * with each of the library's three calls to a receiver of its own on
 * 127.0.0.1, receives each datagram through libce_receive, decodes it and
 * prints its fields. Exits 0 when all three came back and decoded as sent.
 * It holds the cevent port's lock, as every test that binds port 52032.
 */
#define _DEFAULT_SOURCE

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <ce_events.h>
#include <ce_receive.h>

static int take(struct ce_receiver *r, const char *what,
                struct ce_event_view *e) {
  struct ce_datagram d;
  if (ce_receiver_read(r, &d, 1, 2000) != 1) {
    fprintf(stderr, "receive_consumer: no %s arrived\n", what);
    return -1;
  }
  int fault = ce_decode(d.bytes, d.caplen, e);
  printf("receive_consumer: %s of %u bytes: %s", what, (unsigned)d.len,
         fault ? ce_fault_name(fault) : "");
  if (fault == CE_FAULT_NONE)
    printf("name %.*s type %u values %u,%u,%u%s", e->name_len,
           (const char *)e->name, (unsigned)e->event_type,
           (unsigned)e->value1, (unsigned)e->value2, (unsigned)e->value3,
           e->is_cevent ? " cevent" : "");
  printf("\n");
  return fault;
}

int main(void) {
  int lock = open("/tmp/ce-events-port-52032.lock", O_RDWR | O_CREAT, 0666);
  if (lock < 0 || flock(lock, LOCK_EX) < 0) {
    perror("receive_consumer: lock");
    return 1;
  }
  struct ce_receiver *r = ce_receiver_open(CE_CEVENT_PORT, 0);
  if (r == NULL) {
    perror("receive_consumer: ce_receiver_open");
    return 1;
  }
  static const char name[CE_NAME_LEN] = "consumer";
  struct ce_event_view e;
  int bad = 0;

  ce_send_to_port(CE_CEVENT_PORT, "raw", 3);
  bad |= take(r, "raw datagram", &e) != CE_FAULT_TOO_SHORT;
  ce_send_event_to_port(CE_CEVENT_PORT, name, NULL, NULL, 1, 2, 3, 42, "x", 1);
  bad |= take(r, "event frame", &e) != CE_FAULT_NONE || e.event_type != 42 ||
         e.data_len != 1 || e.data[0] != 'x';
  ce_send_cevent(name, NULL, NULL, 4, 5, 6, 7, 8, 9, 10, "y", 1);
  bad |= take(r, "cevent", &e) != CE_FAULT_NONE || !e.is_cevent ||
         e.cevent.type != 7 || e.cevent.param3 != 10 ||
         e.cevent.data_len != 1 || e.cevent.data[0] != 'y';
  ce_receiver_close(r);
  close(lock);
  return bad ? 1 : 0;
}
