// SPDX-License-Identifier: MIT
// The real-time clock overridden in this process: linked into a program,
// this file defines clock_gettime, and the library's call resolves to that
// definition ahead of libc's. A test can hold CLOCK_REALTIME at a chosen
// reading or make it fail; every other call goes to the system's clock.
// For a program started as a process of its own, clock_preload.c does the
// same through LD_PRELOAD.
#pragma once

#include <time.h>

namespace ce::test {

void hold_clock(time_t sec, long nsec);
void fail_clock(int err);
void release_clock();

// Holds or fails the clock for one scope.
class ClockHeld {
 public:
  ClockHeld(time_t sec, long nsec) { hold_clock(sec, nsec); }
  ~ClockHeld() { release_clock(); }
  ClockHeld(const ClockHeld&) = delete;
  ClockHeld& operator=(const ClockHeld&) = delete;
};

}  // namespace ce::test
