// SPDX-License-Identifier: MIT
// The README's example cevent (examples/send_cevent.c: a name of 16 bytes,
// both addresses, 5 bytes of data) as the benchmarks send and capture it.
#pragma once

#include <string>

#include "support/frames.h"

namespace ce::bench {

ce::test::FrameFields example_frame();
ce::test::CeventFields example_cevent(int64_t timestamp_ms);

// A capture of events example cevents as a busy device receives them:
// from four senders, each cevent's own time stamp its receive time's
// millisecond, 10,000 a second. With data_len other than 5, the data is
// that many bytes counting up from 0 (mod 256) in place of "hello".
void write_example_capture(const std::string& path, int events,
                           size_t data_len = 5);

// Sends the example cevent with ce_send_cevent.
void send_example();

}  // namespace ce::bench
