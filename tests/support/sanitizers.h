// SPDX-License-Identifier: MIT
// The sanitizer this build runs under, if any: gcc names it in a macro,
// clang in __has_feature. CE_TEST_ASAN and CE_TEST_TSAN for the
// preprocessor, kAddressSanitizer and kThreadSanitizer for code; and
// under_valgrind(), asked of the running program.
#pragma once

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CE_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define CE_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CE_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define CE_TEST_TSAN 1
#endif
#endif

namespace ce::test {

#ifdef CE_TEST_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#ifdef CE_TEST_TSAN
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Whether valgrind runs this program: its own allocator and shadow memory
// then decide the resident size.
inline bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

}  // namespace ce::test
