// SPDX-License-Identifier: MIT
// The event lines on a descriptor (standard output, or a file): text, or
// JSON Lines, written as unit_stream.h says: a file at once, a pipe, a
// FIFO, a socket or a terminal as its reader takes them, never blocking
// the other outputs; whole lines only, and every line not written counted
// by why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ce/receive/format.h"
#include "output.h"
#include "unit_stream.h"

namespace ce::listen {

class LineOutput final : public StreamOutput {
 public:
  // owned: fd is closed with it. name: for messages. bound: the bytes of
  // lines it keeps at most while a reader is behind.
  LineOutput(int fd, bool owned, std::string name, bool json, bool utc,
             size_t bound = size_t{32} << 20);

  void event(const Datagram& d, const decode::Event& e) override;

 private:
  bool json_;
  ce::receive::Clock clock_;
};

}  // namespace ce::listen
