// SPDX-License-Identifier: MIT
// ce-listen's dispatcher, on the main thread: takes datagrams from the
// queue, hands each to the outputs that want every datagram (the capture),
// decodes it, filters the events and hands them to every output that takes
// events, and counts every datagram once, and every event once for each
// output.
//
// Each output takes the events at its own pace: one whose peer is behind
// holds what it is handed, up to --queue bytes of its own, while the others
// go on. At that bound the dispatcher waits for it while it is merely
// behind (the datagrams wait in the queue, and then in the socket's buffer,
// where the kernel counts what overflows); one whose peer has stalled
// loses its newest by itself instead. An output that fails takes no more,
// and the others go on: the run ends early only once every output has
// failed.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter.h"
#include "output.h"
#include "queue.h"

namespace ce::listen {

class Dispatcher {
 public:
  struct Target {
    Output* output;
    bool events;  // it takes events; false: datagrams alone (the capture)
  };
  // count 0: no --count; else the run ends once every output that takes
  // events has delivered count of them (each is handed no more than it
  // still needs to reach it).
  Dispatcher(Queue& queue, const Filter& filter, uint64_t count,
             std::vector<Target> outputs);

  // Takes what is queued, at most one write's worth, and delivers it.
  // False once every output has failed or --count is reached.
  bool batch();
  // What is still queued once the reader has stopped, within the grace.
  void drain();
  // An output is at its bound and merely behind: nothing is taken from the
  // queue until it has room.
  bool paused() const;
  // While paused: waits up to timeout_ms for an output's peer to take
  // more, then gives the outputs time; false once every output has failed.
  bool wait_paused(int timeout_ms);
  // Before the writer waits: the descriptors that poll writable once a
  // holding output's peer may take more, added to fds (as POLLOUT); and
  // how long the outputs may wait without idle(), the shortest of theirs,
  // -1 when none needs it.
  int wait_for(std::vector<pollfd>& fds) const;
  // Time for the outputs' networks, when there is nothing to take or they
  // hold; false once every output has failed.
  bool idle(int timeout_ms);
  // The run has ended: each output delivers what it still can.
  void finish();

  // Datagrams taken from the queue.
  uint64_t datagrams() const { return datagrams_; }
  // Events that passed the filters, whichever output delivered them.
  uint64_t events() const { return passed_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t filtered() const { return filtered_; }
  // Passed the filters when no output needed more for --count.
  uint64_t after_count() const { return after_count_; }
  // Every output that takes events has delivered --count of them.
  // (No output delivered more than passed the filters: until as many
  // passed, nothing to ask them. This is asked for every batch.)
  bool count_reached() const {
    return count_ != 0 && passed_ >= count_ && every_output_delivered();
  }
  // Some output failed during the run, or failed to deliver for a while
  // (a full disk, a broker that refused): the run's exit status is 1.
  bool failed() const;
  // Every output has failed for good: nothing is left to deliver to.
  bool all_failed() const;

  // One output's events: delivered + held + lost.total() + after_count +
  // filtered() = the events received (events() + filtered()). For one that
  // takes the datagrams (the capture), the same of datagrams().
  struct Count {
    uint64_t delivered = 0;  // its peer has them (confirmed, where it confirms)
    uint64_t held = 0;       // on their way: held, or not yet confirmed
    Lost lost;
    uint64_t after_count = 0;  // passed once it needed no more for --count
    std::string failure;       // why it failed, if it did
  };
  Count count(size_t output) const;

 private:
  struct Slot {
    Target target;
    bool taking = true;        // neither failed nor given up
    bool failed = false;
    uint64_t handed = 0;       // events (or datagrams) handed to it
    uint64_t not_taken = 0;    // passed the filters once it took no more
    uint64_t beyond = 0;       // passed once it needed no more for --count
    uint64_t settled = 0;      // of the handed, lost as of its last flush
  };
  // Handed and not lost as of its last flush: delivered or on the way.
  static uint64_t on_the_way(const Slot& s) { return s.handed - s.settled; }
  static uint64_t delivered(const Slot& s);
  bool every_output_delivered() const;
  bool needs(const Slot& s) const {
    return count_ == 0 || on_the_way(s) < count_;
  }
  void flush(Slot& s);
  void settle(Slot& s, Output::Flushed f);
  // Some output that takes events still needs one for --count, whether it
  // can take it or not.
  bool needed() const;
  // Neither does every output hold nor is one that does not hold full:
  // the batch goes on.
  bool takes_more() const;

  Queue& queue_;
  const Filter& filter_;
  uint64_t count_;
  std::vector<Slot> slots_;
  decode::Event event_;  // the datagram at hand, decoded
  uint64_t datagrams_ = 0;
  uint64_t passed_ = 0;
  uint64_t dropped_ = 0;
  uint64_t filtered_ = 0;
  uint64_t after_count_ = 0;
  size_t failed_outputs_ = 0;
};

}  // namespace ce::listen
