// SPDX-License-Identifier: MIT
/*
 * Preloaded (LD_PRELOAD) into a program under test, as the module
 * ce_clock_preload: holds CLOCK_REALTIME at the reading in CE_TEST_CLOCK,
 * "SECONDS.NANOSECONDS" (nine digits). Other clocks, and the real-time
 * clock when the variable is unset, are the system's. Built for the tests
 * only; never installed. Within a test's own process, clock_override.h.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* With a 64-bit time_t on a 32-bit target, <time.h> names the function
 * __clock_gettime64, and so does this definition. */
#ifdef __USE_TIME_BITS64
#define CLOCK_SYMBOL "__clock_gettime64"
#else
#define CLOCK_SYMBOL "clock_gettime"
#endif

int clock_gettime(clockid_t id, struct timespec *ts) {
  const char *held = getenv("CE_TEST_CLOCK");
  if (id == CLOCK_REALTIME && held != NULL) {
    char *end;
    ts->tv_sec = (time_t)strtoll(held, &end, 10);
    ts->tv_nsec = *end == '.' ? strtol(end + 1, NULL, 10) : 0;
    return 0;
  }
  int (*real)(clockid_t, struct timespec *);
  void *sym = dlsym(RTLD_NEXT, CLOCK_SYMBOL);
  memcpy(&real, &sym, sizeof real); /* ISO C has no object-to-function cast */
  return real(id, ts);
}
