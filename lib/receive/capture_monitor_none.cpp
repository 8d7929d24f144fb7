// SPDX-License-Identifier: MIT
// --monitor in a build without libpcap: there is nothing to watch the
// loopback interface with. Reading capture files does not need it.
#include "ce/receive/capture_reader.h"

namespace ce::receive {

bool CaptureReader::can_monitor() { return false; }

std::unique_ptr<CaptureReader> CaptureReader::open_monitor(uint16_t) {
  throw Error("--monitor: this ce-listen was built without libpcap");
}

}  // namespace ce::receive
