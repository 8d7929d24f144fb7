// SPDX-License-Identifier: MIT
// --pcap: every datagram received, event or not, into a capture file, with
// its receive time, sender and destination, whatever becomes of the
// events.
#pragma once

#include <memory>
#include <string>

#include "ce/receive/capture_writer.h"
#include "output.h"

namespace ce::listen {

class CaptureOutput final : public Output {
 public:
  // Creates path and writes the file's header; "-" is standard output. A
  // FIFO is waited for until a reader opens it: null when the run ends
  // meanwhile. Throws ce::receive::Error.
  static std::unique_ptr<CaptureOutput> open(const std::string& path);

  CaptureOutput(int fd, const std::string& name, bool owned)
      : file_(fd, name, owned) {}

  void datagram(const Datagram& d) override { file_.add(d); }
  Flushed flush() override;

 private:
  ce::receive::CaptureWriter file_;
};

}  // namespace ce::listen
