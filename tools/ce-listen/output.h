// SPDX-License-Identifier: MIT
// Where ce-listen's writer sends what it takes from the queue. The writer
// decodes and filters; an output only formats and delivers: the lines on
// standard output, the capture file, the system log, a broker. A new
// output is a new class of this interface, not a new branch in the writer.
#pragma once

#include <cstdint>

#include "ce/receive/datagram.h"
#include "ce/receive/decoder.h"

namespace ce::listen {

using ce::receive::Datagram;

class Output {
 public:
  virtual ~Output() = default;

  // Every datagram taken from the queue, event or not, before anything
  // else looks at it (the capture wants them all).
  virtual void datagram(const Datagram&) {}
  // Each event that passed the filters, with the datagram it came in.
  virtual void event(const Datagram&, const decode::Event&) {}
  // Gathered enough that the writer should deliver it before taking more.
  virtual bool full() const { return false; }

  enum class Flushed {
    kDone,    // all delivered
    kGaveUp,  // the run is ending and the grace has passed; it takes no more
    kFailed,  // failed for good (it has said why); it takes no more
  };
  // Delivers what it was handed since the last flush.
  virtual Flushed flush() = 0;

  // Events handed over that it has not delivered, and never will.
  virtual uint64_t undelivered() const { return 0; }

  // An output whose peer is away or slow holds what it was handed until
  // the peer takes it; the writer hands it nothing more meanwhile, and the
  // datagrams wait in the queue, within its bound.
  virtual bool holding() const { return false; }
  // Given time when the writer has nothing to hand over, at most
  // timeout_ms: for a network to be driven. kFailed as flush() says it.
  virtual Flushed idle(int /*timeout_ms*/) { return Flushed::kDone; }
  // The run has ended: delivers what it still can, within a bound of its
  // own, and counts the rest as undelivered.
  virtual void finish() {}
};

}  // namespace ce::listen
