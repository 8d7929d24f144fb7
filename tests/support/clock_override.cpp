// SPDX-License-Identifier: MIT
#include "support/clock_override.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {

enum class Mode { real, held, failing };

std::atomic<Mode> mode{Mode::real};
std::atomic<time_t> held_sec{0};
std::atomic<long> held_nsec{0};
std::atomic<int> fail_errno{0};

using ClockFn = int (*)(clockid_t, timespec*);

// With a 64-bit time_t on a 32-bit target, <time.h> names the function
// __clock_gettime64: the definition below takes that name, as does every
// call to it in the library.
#ifdef __USE_TIME_BITS64
constexpr char kClockSymbol[] = "__clock_gettime64";
#else
constexpr char kClockSymbol[] = "clock_gettime";
#endif

ClockFn real_clock() {
  static const ClockFn fn =
      reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, kClockSymbol));
  return fn;
}

}  // namespace

namespace ce::test {

void hold_clock(time_t sec, long nsec) {
  held_sec = sec;
  held_nsec = nsec;
  mode = Mode::held;
}

void fail_clock(int err) {
  fail_errno = err;
  mode = Mode::failing;
}

void release_clock() { mode = Mode::real; }

}  // namespace ce::test

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  if (id == CLOCK_REALTIME) {
    switch (mode.load()) {
      case Mode::held:
        ts->tv_sec = held_sec;
        ts->tv_nsec = held_nsec;
        return 0;
      case Mode::failing:
        errno = fail_errno;
        return -1;
      case Mode::real:
        break;
    }
  }
  return real_clock()(id, ts);
}
