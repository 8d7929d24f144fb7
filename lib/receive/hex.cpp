// SPDX-License-Identifier: MIT
// Bytes as lower-case hex, sixteen at a time: a JSON line's data is most
// of its bytes once the data is long. On ARM with NEON (which the kernel
// says, AT_HWCAP) and on x86-64 (SSE2 is part of it) each byte's two
// digits come from a vector's table lookups or compares, interleaved as
// they are stored; elsewhere, and for the last few, from the table of
// pairs. Lines call it for sixteen bytes and more; fewer, Cursor::hex
// writes inline.
#include <cstring>

#include "ce/receive/cursor.h"

#if defined(__arm__)
#include <sys/auxv.h>
#endif
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace ce::receive::fmt {

namespace {

// Four bytes a step from the table of pairs, each pair one load and one
// store.
char* hex_words(char* p, const uint8_t* s, size_t n) {
  for (; n >= 4; n -= 4, s += 4, p += 8) {
    std::memcpy(p, &kHexPairs[2 * s[0]], 2);
    std::memcpy(p + 2, &kHexPairs[2 * s[1]], 2);
    std::memcpy(p + 4, &kHexPairs[2 * s[2]], 2);
    std::memcpy(p + 6, &kHexPairs[2 * s[3]], 2);
  }
  for (; n > 0; --n, ++s, p += 2) std::memcpy(p, &kHexPairs[2 * *s], 2);
  return p;
}

}  // namespace

#if defined(__arm__)

#pragma GCC push_options
#pragma GCC target("fpu=neon")
#include <arm_neon.h>

namespace {

// The high and the low digits of sixteen bytes, each a lookup of a
// nibble in the sixteen digits, stored interleaved (vst2).
char* hex_neon(char* p, const uint8_t* s, size_t n) {
  const uint8x8x2_t digits = {{vcreate_u8(0x3736353433323130ull),
                               vcreate_u8(0x6665646362613938ull)}};
  const uint8x16_t low = vdupq_n_u8(15);
  for (; n >= 16; n -= 16, s += 16, p += 32) {
    const uint8x16_t b = vld1q_u8(s);
    const uint8x16_t hi = vshrq_n_u8(b, 4);
    const uint8x16_t lo = vandq_u8(b, low);
    uint8x16x2_t out;
    out.val[0] = vcombine_u8(vtbl2_u8(digits, vget_low_u8(hi)),
                             vtbl2_u8(digits, vget_high_u8(hi)));
    out.val[1] = vcombine_u8(vtbl2_u8(digits, vget_low_u8(lo)),
                             vtbl2_u8(digits, vget_high_u8(lo)));
    vst2q_u8(reinterpret_cast<uint8_t*>(p), out);
  }
  return hex_words(p, s, n);
}

}  // namespace

#pragma GCC pop_options

namespace {

// HWCAP_ARM_NEON of <asm/hwcap.h>, which C++ cannot include beside
// <sys/auxv.h> everywhere.
constexpr unsigned long kHwcapNeon = 1UL << 12;
const bool kNeon = (getauxval(AT_HWCAP) & kHwcapNeon) != 0;

}  // namespace

char* hex_bytes(char* p, const uint8_t* s, size_t n) {
  return kNeon ? hex_neon(p, s, n) : hex_words(p, s, n);
}

#elif defined(__x86_64__)

// A nibble's digit is '0' + v, and 39 more from 10 on ('a' - '0' - 10):
// compared, masked and added for sixteen at once, the high and the low
// digits interleaved by the unpacks.
char* hex_bytes(char* p, const uint8_t* s, size_t n) {
  const __m128i low = _mm_set1_epi8(15);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i past_nine = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i v) {
    const __m128i over = _mm_and_si128(_mm_cmpgt_epi8(v, nine), past_nine);
    return _mm_add_epi8(_mm_add_epi8(v, zero), over);
  };
  for (; n >= 16; n -= 16, s += 16, p += 32) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(b, 4), low));
    const __m128i lo = digits(_mm_and_si128(b, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi8(hi, lo));
  }
  return hex_words(p, s, n);
}

#else

char* hex_bytes(char* p, const uint8_t* s, size_t n) { return hex_words(p, s, n); }

#endif

}  // namespace ce::receive::fmt
