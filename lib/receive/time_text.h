// SPDX-License-Identifier: MIT
// The times and the sender a line shows, each kept as text while it stays
// the same: a flood of events shows the same second and the same sender
// thousands of times, and working out a date takes 64-bit divisions. One
// cache of each for each thread that formats.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <cstdint>

#include "ce/receive/cursor.h"

namespace ce::receive::fmt {

// A cevent's milliseconds since the epoch as a UTC date, "...T22:13:20.123Z";
// any int64.
Cursor utc_ms(Cursor w, int64_t ms);
// Milliseconds since the epoch in decimal: the second's digits, then the
// three of the millisecond.
Cursor ms_number(Cursor w, int64_t ms);
// Seconds and nanoseconds, at offset seconds east of UTC ("Z" with utc).
Cursor time_ns(Cursor w, const timespec& t, int32_t offset, bool utc);
// "127.0.0.1:52032"; sender() keeps the last one as text.
Cursor address(Cursor w, const sockaddr_in& sa);
Cursor sender(Cursor w, const sockaddr_in& sa);

}  // namespace ce::receive::fmt
