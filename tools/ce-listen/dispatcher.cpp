// SPDX-License-Identifier: MIT
#include "dispatcher.h"

#include "ce/receive/format.h"
#include "stderr_lines.h"
#include "stop.h"
#include "write_out.h"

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
                      : reason);
}

}  // namespace

Dispatcher::Dispatcher(Queue& queue, const Filter& filter, uint64_t count,
                       std::vector<Target> outputs)
    : queue_(queue), filter_(filter), count_(count) {
  for (const Target& t : outputs) slots_.push_back(Slot{t});
}

Dispatcher::Count Dispatcher::count(size_t i) const {
  const Slot& s = slots_[i];
  const Output& o = *s.target.output;
  Count c;
  c.lost = o.lost();
  // What it was never handed: a failed output lost it to its failure, one
  // that gave up at the end lost it there.
  (s.failed ? c.lost.failed : c.lost.ended) += s.not_taken;
  c.after_count = s.beyond;
  c.held = o.pending();
  c.failure = o.failure();
  c.delivered = (s.target.events ? passed_ : datagrams_) - c.lost.total() -
                s.beyond - c.held;
  return c;
}

bool Dispatcher::failed() const {
  if (failed_outputs_ != 0) return true;
  for (const Slot& s : slots_)
    if (!s.target.output->failure().empty()) return true;
  return false;
}

bool Dispatcher::all_failed() const {
  return !slots_.empty() && failed_outputs_ == slots_.size();
}

uint64_t Dispatcher::delivered(const Slot& s) {
  const Output& o = *s.target.output;
  return s.handed - o.lost_total() - o.pending();
}

bool Dispatcher::every_output_delivered() const {
  bool any = false;
  for (const Slot& s : slots_) {
    if (!s.target.events) continue;
    any = true;
    if (delivered(s) < count_) return false;
  }
  // No output takes events (a capture alone): the events that passed.
  return any || passed_ >= count_;
}

bool Dispatcher::paused() const {
  for (const Slot& s : slots_) {
    if (!s.taking) continue;
    const Output& o = *s.target.output;
    if (o.at_bound() && !o.stalled()) return true;
  }
  return false;
}

bool Dispatcher::takes_more() const {
  // Neither paused() nor an output that does not hold full, in one pass
  // over the outputs: it is asked after every datagram.
  for (const Slot& s : slots_) {
    if (!s.taking) continue;
    const Output& o = *s.target.output;
    if (o.holding()) {
      if (o.at_bound() && !o.stalled()) return false;
    } else if (o.full()) {
      return false;
    }
  }
  return true;
}

bool Dispatcher::wait_paused(int timeout_ms) {
  std::vector<pollfd> fds;
  const int ms = wait_for(fds);
  if (ms >= 0 && ms < timeout_ms) timeout_ms = ms;
  poll_fds(fds.data(), fds.size(), timeout_ms);
  return idle(0);
}

int Dispatcher::wait_for(std::vector<pollfd>& fds) const {
  int ms = -1;
  for (const Slot& s : slots_) {
    if (!s.taking) continue;
    const Output& o = *s.target.output;
    if (o.holding())
      if (const int fd = o.writable_fd(); fd >= 0)
        fds.push_back({fd, POLLOUT, 0});
    const int w = o.wait_ms();
    if (w >= 0 && (ms < 0 || w < ms)) ms = w;
  }
  return ms;
}

bool Dispatcher::idle(int timeout_ms) {
  for (Slot& s : slots_) {
    if (!s.taking) continue;
    settle(s, s.target.output->idle(timeout_ms));
    // The wait is given once; the others' networks are run without one.
    timeout_ms = 0;
  }
  return !all_failed();
}

void Dispatcher::finish() {
  for (Slot& s : slots_) s.target.output->finish();
}

bool Dispatcher::batch() {
  if (paused()) return !all_failed() && !count_reached();
  queue_.take(kTakeAtOnce, [&](const Datagram& d) {
    ++datagrams_;
    for (Slot& s : slots_) {
      if (s.target.events) continue;
      if (!s.taking) {
        ++s.not_taken;
        continue;
      }
      ++s.handed;
      s.target.output->datagram(d);
    }
    if (count_ != 0 && !needed()) {
      ++after_count_;
      return true;
    }
    // A datagram not received whole is no event, even where the bytes
    // kept would decode: what was sent is not known. Decoded into the
    // same event each time.
    const decode::Fault fault =
        d.cut() ? decode::Fault::kNone : decode::decode(d.bytes, event_);
    if (d.cut() || fault != decode::Fault::kNone) {
      ++dropped_;
      // Said without waiting for stderr, a kind of line once a second.
      say(drop_line(d, d.cut() ? std::string()
                               : decode::reason(fault, d.bytes)));
      return true;
    }
    if (!filter_.wanted(event_)) {
      ++filtered_;
      return true;
    }
    ++passed_;
    for (Slot& s : slots_) {
      if (!s.target.events) continue;
      if (!needs(s)) {
        ++s.beyond;
        continue;
      }
      if (!s.taking) {
        ++s.not_taken;
        continue;
      }
      ++s.handed;
      s.target.output->event(d, event_);
    }
    return takes_more();
  });
  // The capture first: a datagram received is in it whatever becomes of
  // the events.
  for (Slot& s : slots_)
    if (!s.target.events) flush(s);
  for (Slot& s : slots_)
    if (s.target.events) flush(s);
  return !all_failed() && !count_reached();
}

// One that takes no more and still needs events needs them all the same:
// they are lost for it, not received after its count.
bool Dispatcher::needed() const {
  bool any = false;
  for (const Slot& s : slots_) {
    if (!s.target.events) continue;
    any = true;
    if (needs(s)) return true;
  }
  return !any && passed_ < count_;
}

void Dispatcher::flush(Slot& s) {
  if (s.taking) settle(s, s.target.output->flush());
}

void Dispatcher::settle(Slot& s, Output::Flushed f) {
  // What it lost is settled for --count alone.
  if (count_ != 0 && s.target.events)
    s.settled = s.target.output->lost_total();
  switch (f) {
    case Output::Flushed::kDone: break;
    case Output::Flushed::kGaveUp: s.taking = false; break;
    case Output::Flushed::kFailed:
      s.taking = false;
      s.failed = true;
      ++failed_outputs_;
      break;
  }
}

void Dispatcher::drain() {
  for (;;) {
    bool any_holding = false;
    for (const Slot& s : slots_)
      any_holding |= s.taking && s.target.output->holding();
    if (queue_.empty() && !any_holding) break;
    if (!queue_.empty() && !paused()) {
      batch();
    } else if (past_grace()) {
      // Those that hold take no more: what is left in the queue is lost
      // for them, and what they hold is counted by finish().
      for (Slot& s : slots_)
        if (s.taking && s.target.output->holding()) s.taking = false;
    } else if (!idle(50)) {
      break;
    }
  }
}

}  // namespace ce::listen
