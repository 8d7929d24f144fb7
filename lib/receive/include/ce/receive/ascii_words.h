// SPDX-License-Identifier: MIT
// Four bytes looked at as one word, for text that is mostly printable
// ASCII: a word found plain is copied as it is, and only a word with
// something else in it is looked at byte by byte. Each test's "no" is
// exact; a borrow or a carry reaches only the bytes above the first one
// found, which the byte-by-byte look then reaches first.
#pragma once

#include <cstdint>
#include <cstring>

namespace ce::receive::ascii {

// The four bytes at s, in memory order whatever the host's.
inline uint32_t word_at(const char* s) {
  uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

// No byte below 0x20, none from 0x7F: a byte below 0x20 borrows into bit
// 7 of w - 0x20202020, 0x7F carries into it in w + 0x01010101, and a byte
// from 0x80 has it set in w.
constexpr bool all_printable(uint32_t w) {
  return ((w | (w - 0x20202020u) | (w + 0x01010101u)) & 0x80808080u) == 0;
}

// Whether a byte of w is b.
constexpr bool has_byte(uint32_t w, uint8_t b) {
  const uint32_t x = w ^ (0x01010101u * b);
  return ((x - 0x01010101u) & ~x & 0x80808080u) != 0;
}

}  // namespace ce::receive::ascii
