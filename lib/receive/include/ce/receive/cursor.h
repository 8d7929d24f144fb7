// SPDX-License-Identifier: MIT
// The pointer that the lines are written through: bytes, numbers in
// decimal and hex, fixed widths, into room made up front; and the room a
// line is written into.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "ce/receive/decoder.h"

namespace ce::receive::fmt {

inline constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 15];
  }
  return t;
}();

inline constexpr std::array<char, 200> kDecimalPairs = [] {
  std::array<char, 200> t{};
  for (int v = 0; v < 100; ++v) {
    t[2 * v] = static_cast<char>('0' + v / 10);
    t[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// n bytes as 2n hex digits at p; the end of what it wrote. Sixteen bytes
// at a time where the processor has vectors for it (hex.cpp).
char* hex_bytes(char* p, const uint8_t* s, size_t n);

// The digits of v, without a branch: its bits times log10(2) (1233/4096)
// is the number of digits or one more, which a table of the powers of ten
// tells apart (a chain of comparisons cost some 30 ARM instructions for a
// number of nine digits). Its first entry is 0, not 1, so that 0 has its
// one digit.
inline constexpr std::array<uint32_t, 10> kPowersOfTen = {
    0, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

constexpr int decimal_digits(uint32_t v) {
  const int t = ((32 - __builtin_clz(v | 1)) * 1233) >> 12;
  return t + 1 - (v < kPowersOfTen[static_cast<size_t>(t)] ? 1 : 0);
}

// Writes into room the caller has made; a line's bound is checked once, up
// front, so that no field pays for a check of its own. Passed by value and
// handed back, so that its pointer stays in a register: stored in memory,
// it would be read again after every byte written, since a char may alias
// it.
//
// Numbers that fit in 32 bits are written with 32-bit arithmetic, two
// digits at a time: a 32-bit core divides a 64-bit number by calling into
// its runtime library, at many times the cost.
struct [[nodiscard]] Cursor {
  char* p;

  void put(char c) { *p++ = c; }
  void put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // A few bytes from a buffer of at least kShortCopy readable bytes, as
  // one copy of a fixed size (a handful of word moves, where a copy of a
  // size known only now is a call): the bytes past n land in the line's
  // room and are written over by what follows.
  static constexpr size_t kShortCopy = 24;
  void put_short(const char* s, size_t n) {
    if (n <= kShortCopy)
      std::memcpy(p, s, kShortCopy);
    else
      std::memcpy(p, s, n);
    p += n;
  }
  void u32(uint32_t v) {
    const int n = decimal_digits(v);
    char* e = p + n;
    while (v >= 100) {
      const uint32_t q = v / 100;
      e -= 2;
      std::memcpy(e, &kDecimalPairs[2 * (v - 100 * q)], 2);
      v = q;
    }
    if (v >= 10)
      std::memcpy(e - 2, &kDecimalPairs[2 * v], 2);
    else
      e[-1] = static_cast<char>('0' + v);
    p += n;
  }
  // Above 32 bits, the last nine digits split off first (std::to_chars
  // pays a 64-bit division for every two digits).
  void u(uint64_t v) {
    if (v <= UINT32_MAX) {
      u32(static_cast<uint32_t>(v));
      return;
    }
    // Below 2^41 (milliseconds since the epoch until 2039), v / 512 fits
    // in 32 bits, and v / 10^9 is that over 1,953,125: no 64-bit division.
    if (v < uint64_t{1} << 41) {
      const uint32_t high = static_cast<uint32_t>(v >> 9) / 1'953'125;
      u32(high);
      fixed(static_cast<uint32_t>(v) - high * 1'000'000'000u, 9);
      return;
    }
    const uint64_t high = v / 1'000'000'000;
    u(high);
    fixed(static_cast<uint32_t>(v - high * 1'000'000'000), 9);
  }
  void i(int64_t v) {
    if (v < 0) put('-');
    u(v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
  }
  // A member's separator and key, then its number.
  void number(std::string_view key, uint64_t v) {
    put(key);
    u(v);
  }
  void hex_byte(uint8_t b) {
    std::memcpy(p, &kHexPairs[2 * b], 2);
    p += 2;
  }
  void hex(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 16) [[unlikely]] {
      p = hex_bytes(p, bytes.data(), bytes.size());
      return;
    }
    for (const uint8_t b : bytes) hex_byte(b);
  }
  // "xx:xx:xx:xx:xx:xx", written out byte pair by byte pair: the loop
  // over the six bytes, with its test for the separator, cost some 50
  // instructions an address on ARM.
  void addr(const decode::Addr& a) {
    static_assert(std::tuple_size_v<decode::Addr> == 6);
    std::memcpy(p, &kHexPairs[2 * a[0]], 2);
    p[2] = ':';
    std::memcpy(p + 3, &kHexPairs[2 * a[1]], 2);
    p[5] = ':';
    std::memcpy(p + 6, &kHexPairs[2 * a[2]], 2);
    p[8] = ':';
    std::memcpy(p + 9, &kHexPairs[2 * a[3]], 2);
    p[11] = ':';
    std::memcpy(p + 12, &kHexPairs[2 * a[4]], 2);
    p[14] = ':';
    std::memcpy(p + 15, &kHexPairs[2 * a[5]], 2);
    p += 17;
  }
  // The last width decimal digits of v, zeros in front.
  void fixed(uint32_t v, int width) {
    char* e = p + width;
    for (int k = width; k >= 2; k -= 2) {
      const uint32_t q = v / 100;
      e -= 2;
      std::memcpy(e, &kDecimalPairs[2 * (v - 100 * q)], 2);
      v = q;
    }
    if ((width & 1) != 0) e[-1] = static_cast<char>('0' + v % 10);
    p += width;
  }
};

// Runs write on room for bound more bytes, and appends what it wrote to
// out. A line of the usual size is written into room of the thread's own
// and copied: making the room in out itself would first fill all of the
// bound with zeros, several times the bytes of the line.
inline constexpr size_t kScratchBytes = 4096;
inline thread_local char g_scratch[kScratchBytes];

template <class F>
void append_bounded(std::string& out, size_t bound, F&& write) {
  bound += Cursor::kShortCopy;  // what put_short() writes past the end
  if (bound <= kScratchBytes) {
    const Cursor w = write(Cursor{g_scratch});
    out.append(g_scratch, static_cast<size_t>(w.p - g_scratch));
    return;
  }
  const size_t at = out.size();
  out.resize(at + bound);
  const Cursor w = write(Cursor{out.data() + at});
  out.resize(static_cast<size_t>(w.p - out.data()));
}

}  // namespace ce::receive::fmt
