// SPDX-License-Identifier: MIT
// The summary at the end of a run: every datagram once (events, dropped,
// filtered, lost in the kernel or in ce-listen by why, received after the
// count, left unread in the sockets at the end), and with more than one
// output that takes the events, a line for each, its delivered and lost by
// why, which add up with the filtered and those passed after its --count
// to the events received. Also as one JSON object (--stats-json), for
// scripts and the service manager. Also how many of ce-listen's own lines
// on stderr were not written (held back by a flood, or no room for them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher.h"

namespace ce::listen {

struct Summary {
  uint64_t events = 0;  // passed the filters
  uint64_t dropped = 0;
  uint64_t kernel = 0;  // lost in the kernel
  uint64_t queue = 0;   // lost in ce-listen: the queue was full
  uint64_t filtered = 0;
  bool filter_active = false;
  uint64_t after_count = 0;
  uint64_t left_unread = 0;  // still in the sockets at the end, counted unread
  uint64_t lines_suppressed = 0;  // ce-listen's own lines not written
  std::string skipped;  // a capture's records that were not datagrams
  struct Out {
    std::string kind, target;
    bool events;         // takes events; false: the datagrams (the capture)
    uint64_t datagrams;  // handed to it, when it takes datagrams
    Dispatcher::Count count;
  };
  std::vector<Out> outputs;

  // Counted from the dispatcher, which must outlive nothing here.
  void take(const Dispatcher& d);

  // The events shown as delivered in the first line: one output's own when
  // it is the only one that takes events.
  uint64_t delivered() const;
  // The fewest any output that takes events delivered (with none: the
  // events).
  uint64_t least_delivered() const;
  // running: the counts so far, for SIGUSR1, marked as such.
  std::vector<std::string> lines(bool running = false) const;
  std::string json() const;
};

}  // namespace ce::listen
