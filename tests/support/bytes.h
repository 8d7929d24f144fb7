// SPDX-License-Identifier: MIT
// Bytes as a test spells them out, and the host's byte order.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace ce::test {

// Bytes from hex pairs; spaces are ignored ("11 22 33").
std::vector<uint8_t> hex(const char* text);

// The cevent record is in host order: a test that spells it out for a
// little-endian host skips elsewhere.
constexpr bool is_little_endian() {
  return std::endian::native == std::endian::little;
}

}  // namespace ce::test
