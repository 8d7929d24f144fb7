// SPDX-License-Identifier: MIT
// --pcap: every datagram received, event or not, into a capture file, with
// its receive time, sender and destination, whatever becomes of the
// events. Written as unit_stream.h says: a FIFO or a pipe (--pcap - |
// tshark -r -) as its reader takes the records, never holding the other
// outputs back; whole records only, so that the file always reads back,
// and every record not written counted by why.
#pragma once

#include <memory>
#include <string>

#include "output.h"
#include "unit_stream.h"

namespace ce::listen {

class CaptureOutput final : public Output {
 public:
  // Creates path and writes the file's header; "-" is standard output. A
  // FIFO is waited for until a reader opens it: null when the run ends
  // meanwhile. Throws ce::receive::Error.
  static std::unique_ptr<CaptureOutput> open(const std::string& path,
                                             size_t bound);

  // fd: -1 when its open failed (errno says why): throws.
  CaptureOutput(int fd, const std::string& name, bool owned, size_t bound);

  void datagram(const Datagram& d) override;
  bool full() const override { return stream_.full(); }
  Flushed flush() override { return stream_.flush(); }
  std::string failure() const override { return stream_.failure(); }
  Lost lost() const override { return stream_.lost(); }
  uint64_t lost_total() const override { return stream_.lost_total(); }
  // The file's header is the stream's first unit, and no datagram.
  uint64_t pending() const override {
    return stream_.pending() - (stream_.written() == 0 ? 1 : 0);
  }
  bool holding() const override { return stream_.holding(); }
  bool at_bound() const override { return stream_.at_bound(); }
  bool stalled() const override { return stream_.stalled(); }
  int writable_fd() const override { return stream_.writable_fd(); }
  int wait_ms() const override { return stream_.wait_ms(); }
  Flushed idle(int timeout_ms) override { return stream_.idle(timeout_ms); }
  void finish() override { stream_.finish(); }

 private:
  UnitStream stream_;
};

}  // namespace ce::listen
