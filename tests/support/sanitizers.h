// SPDX-License-Identifier: MIT
// The sanitizer this build runs under, if any: gcc names it in a macro,
// clang in __has_feature. CE_TEST_ASAN and CE_TEST_TSAN for the
// preprocessor, kAddressSanitizer and kThreadSanitizer for code.
#pragma once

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

}  // namespace ce::test
