// SPDX-License-Identifier: MIT
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include "check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>

#include "ce_events.h"

// Holds the failure count that CHECK raises and check_report turns into the exit status, and makes
// test runs that need the fixed port take turns through an advisory file lock. A fatal error goes
// through die instead, which ends the process without the closing verdict.
int check_failures;

void die(const char *what) {
  perror(what);
  exit(1);
}

int lock_cevent_port(void) {
  char path[64];
  snprintf(path, sizeof path, "/tmp/ce-events-port-%d.lock", CE_CEVENT_PORT);
  int lock = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) die(path);
  // Tried without blocking first, so that a busy lock can be announced; EWOULDBLOCK then switches
  // to a blocking wait, and EINTR simply retries in the current mode.
  int how = LOCK_EX | LOCK_NB;
  while (flock(lock, how) < 0) {
    if (errno == EWOULDBLOCK && how != LOCK_EX) {
      fprintf(stderr, "waiting for %s: another test run is using port %d\n",
              path, CE_CEVENT_PORT);
      how = LOCK_EX;
    } else if (errno != EINTR) {
      die("flock");
    }
  }
  return lock;
}

int check_report(const char *test, const char *passed) {
  if (check_failures) {
    fprintf(stderr, "%s: %d failures\n", test, check_failures);
    return 1;
  }
  printf("%s: %s\n", test, passed);
  return 0;
}
