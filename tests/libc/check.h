// SPDX-License-Identifier: MIT
/*
 * What the plain C tests share, with nothing but libc: a check that counts
 * its failures and goes on, a stop for what leaves nothing to test, the
 * lock on the cevent port, and the closing verdict.
 */
#ifndef CE_TESTS_LIBC_CHECK_H
#define CE_TESTS_LIBC_CHECK_H

#include <stdio.h>

extern int check_failures;

#define CHECK(cond, ...)                              \
  do {                                                \
    if (!(cond)) {                                    \
      fprintf(stderr, "%s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                   \
      fputc('\n', stderr);                            \
      check_failures++;                               \
    }                                                 \
  } while (0)

/* perror(what), then exit(1). */
void die(const char *what);

/* The cevent port is fixed: it is held, as the other tests hold it, by the
 * lock file of the port, so that no other receiver of this machine's tests
 * takes the datagram. Waits for it, saying so once; returns the lock's
 * descriptor, which close() lets go. */
int lock_cevent_port(void);

/* The exit status: 1 after any failed check, with their count on stderr;
 * else 0, with `passed` on stdout. */
int check_report(const char *test, const char *passed);

#endif
