// SPDX-License-Identifier: MIT
#include "ce/receive/error.h"

#include <cstdint>
#include <cstring>

#include "ce/receive/utf8.h"

namespace ce::receive {

// Builds the error for a failed system call and makes text fit to show in messages. Both text
// functions share one pass, which copies well-formed UTF-8 and writes control characters and stray
// bytes as \xNN; they differ only in their treatment of the backslash.
Error system_error(const std::string& what, int errnum) {
  return Error(what + ": " + std::strerror(errnum));
}

namespace {

std::string escaped(std::string_view text, bool backslash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t n = utf8::sequence_length(text.substr(i));
    // C1 controls are well-formed UTF-8 yet still controls, so both their bytes are escaped:
    // U+0085 becomes \xc2\x85.
    const bool c1 =
        b == 0xC2 && n == 2 && static_cast<uint8_t>(text[i + 1]) < 0xA0;
    if (n > 1 && !c1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (n == 1 && b >= 0x20 && b != 0x7F && (b != '\\' || !backslash)) {
      out += text[i++];
      continue;
    }
    for (const size_t end = i + (c1 ? 2 : 1); i < end; ++i) {
      const auto e = static_cast<uint8_t>(text[i]);
      out += "\\x";
      out += digits[e >> 4];
      out += digits[e & 15];
    }
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escaped(text, true); }

std::string without_controls(std::string_view text) {
  return escaped(text, false);
}

}  // namespace ce::receive
