// SPDX-License-Identifier: MIT
#include "capture_output.h"

#include "stop.h"

namespace ce::listen {

// Turns the writer's result into what the dispatcher settles on: false becomes kGaveUp, and a
// thrown Error is reported here and becomes kFailed.
Output::Flushed CaptureOutput::flush() {
  try {
    return file_.flush([] { return past_grace(); }) ? Flushed::kDone
                                                    : Flushed::kGaveUp;
  } catch (const ce::receive::Error& e) {
    say(std::string("ce-listen: writing ") + e.what());
    return Flushed::kFailed;
  }
}

}  // namespace ce::listen
