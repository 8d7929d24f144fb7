// The real-time clock as the library sees it. This test executable defines
// clock_gettime, and the library's call resolves to that definition: a test
// can hold CLOCK_REALTIME at a chosen reading or make it fail. Every other
// call goes to the system's clock.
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
