// SPDX-License-Identifier: MIT
// The capture of a ce-listen built without libpcap: nothing opens, and
// ce-listen refuses --read and --monitor before it would ask.
#include "capture.h"

namespace ce::listen {

namespace {

[[noreturn]] void no_libpcap() {
  throw CaptureError("this ce-listen was built without libpcap");
}

}  // namespace

std::unique_ptr<Capture> Capture::open_file(const std::string&, uint16_t) {
  no_libpcap();
}

std::unique_ptr<Capture> Capture::open_stream(FILE* file, const std::string&,
                                              uint16_t) {
  if (file != nullptr) std::fclose(file);  // owned, as by the real one
  no_libpcap();
}

std::unique_ptr<Capture> Capture::open_monitor(uint16_t) { no_libpcap(); }

}  // namespace ce::listen
