// SPDX-License-Identifier: MIT
#include "support/threads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace ce::test {

bool threads_work_here() {
  static const bool work = [] {
    // The thread is tried in a child, so a fault there kills the child alone; the static keeps the
    // answer for later calls.
    const pid_t child = fork();
    if (child == 0) {
      std::thread t([] {});
      t.join();
      _exit(0);
    }
    int st = 0;
    waitpid(child, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }();
  return work;
}

}  // namespace ce::test
