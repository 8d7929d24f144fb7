// SPDX-License-Identifier: MIT
// Starting a tool of this build with its real-time clock held by the
// preloaded clock (clock_preload.c, through LD_PRELOAD). The test executable
// defines CE_CLOCK_PRELOAD, the preloaded module's path.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/process.h"

namespace ce::test {

inline SpawnOptions clock_preload_held(int64_t sec, long nsec) {
  const std::string preload = "LD_PRELOAD=" CE_CLOCK_PRELOAD;
  const std::string clock =
      "CE_TEST_CLOCK=" + std::to_string(sec) + "." + std::to_string(nsec);
  SpawnOptions o;
  // The emulator's own loader would read LD_PRELOAD too, and refuse the
  // target's module on stderr: qemu-user sets these for its guest alone.
  if (under_emulator()) {
    o.env = {"QEMU_SET_ENV=" + preload + "," + clock};
    return o;
  }
  o.env = {preload, clock};
  // Under AddressSanitizer the module is preloaded ahead of the sanitizer's
  // runtime, which it does not disturb: it defines clock_gettime alone.
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                  (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
  return o;
}

}  // namespace ce::test
