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

class LineOutput final : public Output {
 public:
  // owned: fd is closed with it. name: for messages. bound: the bytes of
  // lines it keeps at most while a reader is behind.
  LineOutput(int fd, bool owned, std::string name, bool json, bool utc,
             size_t bound = size_t{32} << 20);

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override { return stream_.full(); }
  Flushed flush() override { return stream_.flush(); }
  std::string failure() const override { return stream_.failure(); }
  Lost lost() const override { return stream_.lost(); }
  uint64_t lost_total() const override { return stream_.lost_total(); }
  uint64_t pending() const override { return stream_.pending(); }
  bool holding() const override { return stream_.holding(); }
  bool at_bound() const override { return stream_.at_bound(); }
  bool stalled() const override { return stream_.stalled(); }
  int writable_fd() const override { return stream_.writable_fd(); }
  int wait_ms() const override { return stream_.wait_ms(); }
  Flushed idle(int timeout_ms) override { return stream_.idle(timeout_ms); }
  void finish() override { stream_.finish(); }

 private:
  bool json_;
  ce::receive::Clock clock_;
  UnitStream stream_;
};

}  // namespace ce::listen
