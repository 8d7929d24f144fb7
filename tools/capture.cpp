// SPDX-License-Identifier: MIT
#include "capture.h"

namespace ce::listen {

// Placeholder until the libpcap-backed sources land.
std::unique_ptr<Capture> Capture::open_file(const std::string&, uint16_t) {
  throw CaptureError("reading captures is not built yet");
}

std::unique_ptr<Capture> Capture::open_monitor(uint16_t) {
  throw CaptureError("watching the loopback interface is not built yet");
}

}  // namespace ce::listen
