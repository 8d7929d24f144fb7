// SPDX-License-Identifier: MIT
#include <time.h>

#include "ce/encode.h"

// Cuts the clock to whole milliseconds: 5 s and 1,999,999 ns give 5001.
bool ce::encode::clock_ms(int64_t* ms) {
  timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) < 0) return false;
  *ms = int64_t{now.tv_sec} * 1000 + int64_t{now.tv_nsec} / 1000000;
  return true;
}
