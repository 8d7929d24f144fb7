// SPDX-License-Identifier: MIT
/*
 * A program's own event loop with a receiver in it: one epoll set waits on
 * the receiver's descriptor beside a timer that fires every second. Each
 * event is printed as it comes ("event NAME type N"), each tick with the
 * counts so far ("tick received N lost M"). Runs on port PORT (default
 * CE_CEVENT_PORT) for SECONDS ticks, or until stopped.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "ce_receive.h"

int main(int argc, char **argv) {
  if (argc > 3) {
    fprintf(stderr, "usage: receive_epoll [PORT [SECONDS]]\n");
    return 2;
  }
  int port = argc > 1 ? atoi(argv[1]) : CE_CEVENT_PORT;
  long seconds = argc > 2 ? atol(argv[2]) : -1;
  struct ce_receiver *r = ce_receiver_open(port, 0);
  if (r == NULL) {
    perror("receive_epoll: ce_receiver_open");
    return 1;
  }
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  struct itimerspec every = {{1, 0}, {1, 0}};
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event on_events = {.events = EPOLLIN, .data.fd = -1};
  struct epoll_event on_timer = {.events = EPOLLIN, .data.fd = timer};
  if (timer < 0 || timerfd_settime(timer, 0, &every, NULL) < 0 || ep < 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, ce_receiver_fd(r), &on_events) < 0 ||
      epoll_ctl(ep, EPOLL_CTL_ADD, timer, &on_timer) < 0) {
    perror("receive_epoll: epoll");
    return 1;
  }
  fprintf(stderr, "receive_epoll: listening on 127.0.0.1:%d\n",
          ce_receiver_port(r));

  while (seconds != 0) {
    struct epoll_event ready[2];
    int n = epoll_wait(ep, ready, 2, -1);
    /* A signal, or stopped and continued (Ctrl-Z, fg): wait again. */
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("receive_epoll: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; i++) {
      if (ready[i].data.fd == timer) {
        uint64_t ticks;
        if (read(timer, &ticks, sizeof ticks) != sizeof ticks) continue;
        struct ce_receive_stats st;
        if (ce_receiver_stats(r, &st) == 0)
          printf("tick received %llu lost %llu\n",
                 (unsigned long long)st.received,
                 (unsigned long long)st.kernel_lost);
        if (seconds > 0) seconds--;
        continue;
      }
      struct ce_datagram batch[CE_RECEIVE_BATCH];
      int got = ce_receiver_read(r, batch, CE_RECEIVE_BATCH, 0);
      for (int j = 0; j < got; j++) {
        struct ce_event_view e;
        if (ce_decode(batch[j].bytes, batch[j].caplen, &e) == CE_FAULT_NONE)
          printf("event %.*s type %u\n", e.name_len, (const char *)e.name,
                 (unsigned)e.event_type);
        else
          printf("not an event: %u bytes\n", (unsigned)batch[j].len);
      }
    }
    fflush(stdout);
  }
  close(ep);
  close(timer);
  ce_receiver_close(r);
  return 0;
}
