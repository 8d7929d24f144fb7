// SPDX-License-Identifier: MIT
// Whether a program here can start a thread. ce-listen reads on a thread of
// its own; some builds of qemu-user fault in every pthread_create (the
// library's own load test fails so too), and a test of ce-listen can then
// only be skipped, saying so.
#pragma once

namespace ce::test {

bool threads_work_here();

}  // namespace ce::test

#define CE_SKIP_WITHOUT_THREADS()                                          \
  if (!ce::test::threads_work_here())                                     \
  GTEST_SKIP() << "this system cannot start a thread (qemu-user here "   \
                  "faults in pthread_create): ce-listen cannot run"
