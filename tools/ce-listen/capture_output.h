// SPDX-License-Identifier: MIT
// --pcap: every datagram received, event or not, into a capture file, with
// its receive time, whatever becomes of the event lines.
#pragma once

#include <string>

#include "ce/receive/capture_writer.h"
#include "output.h"

namespace ce::listen {

class CaptureOutput final : public Output {
 public:
  // Creates the file and writes its header; throws ce::receive::Error.
  explicit CaptureOutput(const std::string& path) : file_(path) {}

  void datagram(const Datagram& d) override { file_.add(d.time, d.bytes); }
  Flushed flush() override;

 private:
  ce::receive::CaptureWriter file_;
};

}  // namespace ce::listen
