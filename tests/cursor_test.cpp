// SPDX-License-Identifier: MIT
// What the lines' writer puts down for numbers and bytes, spelt out: each
// side of 32 bits, of the 2^41 below which a 64-bit number is split
// without a 64-bit division, and at both ends of int64 and uint64; bytes
// as hex at every length from none to past three blocks of sixteen, where
// the vector path takes over from the inline one and hands the rest back.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/ascii_words.h"
#include "ce/receive/cursor.h"

namespace {

using ce::receive::fmt::Cursor;

struct NumberCase {
  const char* what;
  bool is_signed;
  uint64_t bits;  // the value, or an int64's bits
  std::string_view text;
};

constexpr NumberCase kNumbers[] = {
    // ordinary
    {"zero", false, 0, "0"},
    {"a cevent's time", false, 1700000000123, "1700000000123"},
    {"a time before the epoch", true, static_cast<uint64_t>(-1000), "-1000"},
    // 32 bits
    {"the largest of 32 bits", false, 4294967295u, "4294967295"},
    {"the smallest above", false, 4294967296u, "4294967296"},
    {"a round 10^9 above", false, 5000000000000, "5000000000000"},
    {"the nine low digits zero but one", false, 7000000000001, "7000000000001"},
    // 2^41
    {"below 2^41", false, (uint64_t{1} << 41) - 1, "2199023255551"},
    {"2^41", false, uint64_t{1} << 41, "2199023255552"},
    // the ends
    {"the largest uint64", false, UINT64_MAX, "18446744073709551615"},
    {"the largest int64", true, static_cast<uint64_t>(INT64_MAX), "9223372036854775807"},
    {"the smallest int64", true, static_cast<uint64_t>(INT64_MIN), "-9223372036854775808"},
    {"-2^32", true, static_cast<uint64_t>(-4294967296), "-4294967296"},
};

TEST(Cursor, NumbersInDecimal) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.what);
    char room[32];
    Cursor w{room};
    if (c.is_signed)
      w.i(static_cast<int64_t>(c.bits));
    else
      w.u(c.bits);
    EXPECT_EQ(std::string_view(room, static_cast<size_t>(w.p - room)), c.text);
  }
}

// Each side of every power of ten: where a number gains a digit.
TEST(Cursor, NumbersAtEachPowerOfTen) {
  uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits, power *= 10)
    for (const uint64_t v : {power - 1, power, power + 1}) {
      SCOPED_TRACE(v);
      char room[32];
      Cursor w{room};
      w.u(v);
      EXPECT_EQ(std::string(room, static_cast<size_t>(w.p - room)), std::to_string(v));
    }
}

// The bytes 00 to ff, and their hex.
std::vector<uint8_t> every_byte() {
  std::vector<uint8_t> b(256);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

constexpr std::string_view kEveryByteHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
    "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
    "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(Cursor, EveryByteInHex) {
  const std::vector<uint8_t> bytes = every_byte();
  std::string room(2 * bytes.size() + 1, '#');
  Cursor w{room.data()};
  w.hex(bytes);
  EXPECT_EQ(w.p - room.data(), 512);
  EXPECT_EQ(room.substr(0, 512), kEveryByteHex);
  EXPECT_EQ(room[512], '#') << "nothing written past the end";
}

// Every length from 0 to 52 and from every start within a block of
// sixteen (an unaligned source): the hex of bytes [start, start + n).
TEST(Cursor, HexAtEveryLengthAndStart) {
  const std::vector<uint8_t> bytes = every_byte();
  for (size_t start = 0; start < 16; ++start)
    for (size_t n = 0; n <= 52; ++n) {
      SCOPED_TRACE("start " + std::to_string(start) + ", " + std::to_string(n) + " bytes");
      std::string room(2 * n + 1, '#');
      Cursor w{room.data()};
      w.hex(std::span(bytes).subspan(start, n));
      ASSERT_EQ(static_cast<size_t>(w.p - room.data()), 2 * n);
      EXPECT_EQ(room.substr(0, 2 * n), kEveryByteHex.substr(2 * start, 2 * n));
      EXPECT_EQ(room[2 * n], '#');
    }
}

}  // namespace

namespace {

// ---- words of ASCII -----------------------------------------------------------

// The bytes at either edge of what the word tests tell apart.
constexpr uint8_t kProbes[] = {0x00, 0x01, 0x1F, 0x20, '"', '\\', 'A',
                               0x7E, 0x7F, 0x80, 0x81, 0xFE, 0xFF};

bool printable(uint8_t b) { return b >= 0x20 && b < 0x7F; }

// Every probe at every place of a word of 'A's, and every pair of probes
// at every two places: a borrow or carry from a byte must not hide a byte
// above it.
TEST(AsciiWords, EachByteAtEachPlace) {
  namespace ascii = ce::receive::ascii;
  for (int j = 0; j < 4; ++j)
    for (int k = j; k < 4; ++k)
      for (const uint8_t a : kProbes)
        for (const uint8_t b : kProbes) {
          char bytes[4] = {'A', 'A', 'A', 'A'};
          bytes[j] = static_cast<char>(a);
          bytes[k] = static_cast<char>(b);
          SCOPED_TRACE(std::to_string(a) + " at " + std::to_string(j) + ", " +
                       std::to_string(b) + " at " + std::to_string(k));
          const uint32_t w = ascii::word_at(bytes);
          bool all = true, quote = false, zero = false;
          for (const char c : bytes) {
            all = all && printable(static_cast<uint8_t>(c));
            quote = quote || c == '"';
            zero = zero || c == 0;
          }
          EXPECT_EQ(ascii::all_printable(w), all);
          EXPECT_EQ(ascii::has_byte(w, '"'), quote);
          EXPECT_EQ(ascii::has_byte(w, 0), zero);
        }
}

}  // namespace
