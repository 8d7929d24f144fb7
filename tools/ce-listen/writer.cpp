// SPDX-License-Identifier: MIT
#include "writer.h"

#include <unistd.h>

#include "ce/receive/format.h"
#include "stop.h"

namespace ce::listen {

namespace {

// Datagrams taken from the queue at once, at the most.
constexpr size_t kTakeAtOnce = 512;

std::string drop_line(const Datagram& d, const std::string& reason) {
  return "ce-listen: dropped " + std::to_string(d.len) +
         "-byte datagram from " + ce::receive::address(d.from) + ": " +
         (d.truncated ? "longer than any UDP datagram"
          : d.cut()   ? "cut short in the capture (" +
                          std::to_string(d.bytes.size()) + " bytes kept)"
                      : reason) +
         "\n";
}

}  // namespace

Writer::Writer(Queue& queue, const Filter& filter, uint64_t count,
               Output* capture, Output* events)
    : queue_(queue),
      filter_(filter),
      count_(count),
      capture_{capture, capture != nullptr},
      events_out_{events, events != nullptr} {}

uint64_t Writer::events() const { return events_ - output_undelivered(); }

uint64_t Writer::undelivered() const {
  return not_taken_ + output_undelivered();
}

uint64_t Writer::output_undelivered() const {
  return events_out_.output != nullptr ? events_out_.output->undelivered() : 0;
}

bool Writer::holding() const {
  return events_out_.taking && events_out_.output->holding();
}

bool Writer::idle(int timeout_ms) {
  if (events_out_.taking)
    settle(events_out_, events_out_.output->idle(timeout_ms));
  return !failed_;
}

void Writer::finish() {
  if (events_out_.output != nullptr) events_out_.output->finish();
}

bool Writer::batch() {
  if (holding()) return !failed_ && !count_reached();
  queue_.take(kTakeAtOnce, [&](const Datagram& d) {
    if (capture_.taking) capture_.output->datagram(d);
    if (count_reached()) {
      ++after_count_;
      return true;
    }
    // A datagram not received whole is no event, even where the bytes
    // kept would decode: what was sent is not known.
    const decode::Result r =
        d.cut() ? decode::Result{} : decode::decode(d.bytes);
    if (!r.event) {
      ++dropped_;
      err_ += drop_line(d, r.reason);
      return true;
    }
    if (!filter_.wanted(*r.event)) {
      ++filtered_;
      return true;
    }
    if (events_out_.output != nullptr && !events_out_.taking) {
      ++not_taken_;
      return true;
    }
    ++events_;
    if (events_out_.output == nullptr) return true;
    events_out_.output->event(d, *r.event);
    return !events_out_.output->full();
  });
  // The capture first: a datagram received is in it whatever becomes of
  // the event lines.
  flush(capture_);
  flush(events_out_);
  if (!err_.empty()) {
    size_t written;
    write_out(STDERR_FILENO, err_, written);
    err_.clear();
  }
  return !failed_ && !count_reached();
}

void Writer::flush(Slot& s) {
  if (s.taking) settle(s, s.output->flush());
}

void Writer::settle(Slot& s, Output::Flushed f) {
  switch (f) {
    case Output::Flushed::kDone: break;
    case Output::Flushed::kGaveUp: s.taking = false; break;
    case Output::Flushed::kFailed:
      s.taking = false;
      failed_ = true;
      break;
  }
}

void Writer::drain() {
  while (!queue_.empty() || holding()) {
    if (!holding()) {
      batch();
    } else if (past_grace()) {
      // It takes no more: what is left in the queue is lost in ce-listen,
      // and what it holds is counted by finish().
      events_out_.taking = false;
    } else if (!idle(50)) {
      break;
    }
  }
}

}  // namespace ce::listen
