// SPDX-License-Identifier: MIT
// ce-listen's writer, on the main thread: takes datagrams from the queue,
// hands each to the capture, decodes it, filters the events and hands them
// to the event output, and counts every datagram once in the summary.
#pragma once

#include <cstdint>
#include <string>

#include "filter.h"
#include "output.h"
#include "queue.h"

namespace ce::listen {

class Writer {
 public:
  // capture and events may be null: no capture, or the event lines go
  // nowhere (--pcap -). count 0: no --count.
  Writer(Queue& queue, const Filter& filter, uint64_t count, Output* capture,
         Output* events);

  // Takes what is queued, at most one write's worth, and delivers it.
  // False once an output has failed or --count is reached.
  bool batch();
  // What is still queued once the reader has stopped, within the grace.
  void drain();
  // The event output holds what it could not deliver yet: nothing is taken
  // from the queue meanwhile.
  bool holding() const;
  // Time for the event output's network, when there is nothing to take or
  // it holds; false once an output has failed.
  bool idle(int timeout_ms);
  // The run has ended: the event output delivers what it still can.
  void finish();

  // Events delivered.
  uint64_t events() const;
  uint64_t dropped() const { return dropped_; }
  uint64_t filtered() const { return filtered_; }
  uint64_t after_count() const { return after_count_; }
  // Events that the event output did not take or deliver.
  uint64_t undelivered() const;
  bool count_reached() const { return count_ != 0 && events_ >= count_; }
  bool failed() const { return failed_; }

 private:
  struct Slot {
    Output* output = nullptr;
    bool taking = true;  // neither failed nor given up
  };
  void flush(Slot& s);
  void settle(Slot& s, Output::Flushed f);
  uint64_t output_undelivered() const;

  Queue& queue_;
  const Filter& filter_;
  uint64_t count_;
  Slot capture_;
  Slot events_out_;
  std::string err_;              // the dropped lines, for stderr
  uint64_t events_ = 0;          // handed to the event output
  uint64_t not_taken_ = 0;       // passed the filters once it took no more
  uint64_t dropped_ = 0;
  uint64_t filtered_ = 0;
  uint64_t after_count_ = 0;
  bool failed_ = false;
};

}  // namespace ce::listen
