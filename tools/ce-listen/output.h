// SPDX-License-Identifier: MIT
// Where ce-listen's dispatcher sends what it takes from the queue. The
// dispatcher decodes and filters; an output only formats and delivers: the
// lines on standard output, the capture file, the system log, a broker. A
// new output is a new class of this interface in a folder of its own under
// outputs/, not a new branch in the dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ce/receive/datagram.h"
#include "ce/receive/decoder.h"

namespace ce::listen {

using ce::receive::Datagram;

// What an output was handed and did not deliver, by why.
struct Lost {
  uint64_t refused = 0;  // its peer refused it or was away (a full disk, a
                         // log daemon gone, a payload the broker cannot take)
  uint64_t bound = 0;    // it fell behind by more than --queue holds
  uint64_t ended = 0;    // still held when the run ended, past its grace
  uint64_t failed = 0;   // the output failed: what it held then, and what
                         // it was never handed after
  // Of the refused, those whose peer said why, by its reason ("not
  // authorized (0x87)"); the rest of them gave none.
  std::map<std::string, uint64_t> refused_by;
  uint64_t total() const { return refused + bound + ended + failed; }
};

class Output {
 public:
  virtual ~Output() = default;

  // Every datagram taken from the queue, event or not, before anything
  // else looks at it (the capture wants them all).
  virtual void datagram(const Datagram&) {}
  // Each event that passed the filters, with the datagram it came in.
  virtual void event(const Datagram&, const decode::Event&) {}
  // Gathered enough that the dispatcher should deliver it before taking
  // more (asked only of an output that is not holding).
  virtual bool full() const { return false; }

  enum class Flushed {
    kDone,    // all delivered, or held to be delivered later
    kGaveUp,  // the run is ending and the grace has passed; it takes no more
    kFailed,  // failed for good (it has said why); it takes no more
  };
  // Delivers what it was handed since the last flush.
  virtual Flushed flush() = 0;

  // Why it failed during the run, in its peer's or the system's words
  // ("No space left on device", "broker refused the password"), for the
  // summary, which names it, and the exit status (1); empty while it has
  // not. It need not have ended: a full disk or a refusing broker is tried
  // again, and the other outputs go on either way.
  virtual std::string failure() const { return {}; }
  // What it was handed and will never deliver.
  virtual Lost lost() const { return {}; }
  // lost().total(), without copying the reasons: the dispatcher asks it
  // for every batch.
  virtual uint64_t lost_total() const { return lost().total(); }
  // What it was handed and has neither delivered nor lost yet: held, or
  // sent and not yet confirmed by its peer.
  virtual uint64_t pending() const { return 0; }

  // Its peer is away or slow: it holds what it is handed, in order, up to
  // --queue bytes of its own, and loses the newest beyond that. While
  // every output holds, the dispatcher takes nothing and the datagrams
  // wait in the queue instead.
  virtual bool holding() const { return false; }
  // Its own backlog has reached --queue: an event handed to it now would
  // be lost. The dispatcher hands it nothing more while it is merely
  // behind (not stalled()): the datagrams wait in the queue, and then in
  // the socket's buffer, where the kernel counts what overflows.
  virtual bool at_bound() const { return false; }
  // Its peer takes nothing: away, refusing, or silent for a while with
  // something to take. Past its bound such an output loses the newest by
  // itself, and the others go on.
  virtual bool stalled() const { return false; }
  // While it holds: a descriptor that polls writable once its peer may
  // take more (the dispatcher waits on it beside the queue), or -1.
  virtual int writable_fd() const { return -1; }
  // Given time when the dispatcher has nothing to hand over, at most
  // timeout_ms: for a network to be driven. kFailed as flush() says it.
  virtual Flushed idle(int /*timeout_ms*/) { return Flushed::kDone; }
  // How long the dispatcher may wait without giving it idle() time, in
  // milliseconds: -1 while it needs none (nothing held, no network to
  // keep), so that a listener that receives nothing sleeps.
  virtual int wait_ms() const { return -1; }
  // The run has ended: delivers what it still can, within a bound of its
  // own, and counts the rest as lost at the end.
  virtual void finish() {}
};

}  // namespace ce::listen
