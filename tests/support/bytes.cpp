// SPDX-License-Identifier: MIT
#include "support/bytes.h"

#include <cctype>
#include <stdexcept>
#include <string>

namespace ce::test {

// Turns hex text into bytes by holding the first digit of a pair in high, where -1 means none is
// pending, until the second arrives. Other characters, except whitespace, and an unpaired last
// digit throw.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(*p)))
      throw std::invalid_argument(std::string("hex: bad digit in ") + text);
    const int v = std::isdigit(static_cast<unsigned char>(*p))
                      ? *p - '0'
                      : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      // For "1F", high is 1 and v is 15, giving 16 + 15 = 31.
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("hex: odd number of digits");
  return out;
}

}  // namespace ce::test
