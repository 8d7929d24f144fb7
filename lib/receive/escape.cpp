// SPDX-License-Identifier: MIT
#include "escape.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ce/receive/ascii_words.h"

namespace ce::receive::fmt {

namespace {

Cursor json_escape(Cursor w, uint8_t code_point) {
  w.put("\\u00");
  w.hex_byte(code_point);
  return w;
}

// Copies the words of s that both lines show as they are (printable
// ASCII but the quote and the backslash), four bytes at a time, up to
// the first that has another byte; sets at to where it stopped, for the
// byte-by-byte look at the rest. Inline, so that the cursor stays in a
// register.
[[gnu::always_inline]] inline Cursor plain_words(Cursor w, std::string_view s,
                                                 size_t& at) {
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    const uint32_t x = ascii::word_at(s.data() + i);
    if (!ascii::all_printable(x) || ascii::has_byte(x, '"') ||
        ascii::has_byte(x, '\\'))
      break;
    std::memcpy(w.p, &x, 4);
    w.p += 4;
  }
  at = i;
  return w;
}

}  // namespace

Cursor json_string(Cursor w, std::string_view s) {
  w.put('"');
  size_t i;
  w = plain_words(w, s, i);
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') w.put('\\');
      w.put(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = utf8_length(s.substr(i));
    if (n == 2 && c == 0xC2 && static_cast<uint8_t>(s[i + 1]) < 0xA0) {
      w = json_escape(w, static_cast<uint8_t>(s[i + 1]));  // U+0080-U+009F
    } else if (n > 1) {
      w.put(s.substr(i, n));
    } else {
      w = json_escape(w, c);  // a C0 control, DEL, or a stray byte
      ++i;
      continue;
    }
    i += n;
  }
  w.put('"');
  return w;
}

namespace {

// The bytes a text line shows as they are: printable ASCII but for the
// quote and the backslash; and each byte as the data's preview shows it.
constexpr std::array<bool, 256> kTextPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
constexpr std::array<char, 256> kPreview = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  return t;
}();

}  // namespace

Cursor text_string(Cursor w, std::string_view s) {
  w.put('"');
  size_t i;
  w = plain_words(w, s, i);
  for (const char ch : s.substr(i)) {
    const auto c = static_cast<uint8_t>(ch);
    if (kTextPlain[c]) {
      w.put(ch);
    } else {
      w.put("\\x");
      w.hex_byte(c);
    }
  }
  w.put('"');
  return w;
}

Cursor text_data(Cursor w, std::span<const uint8_t> data) {
  w.put(" data ");
  w.u(data.size());
  w.put(" byte");
  if (data.size() != 1) w.put('s');
  if (data.empty()) return w;
  const auto shown = data.first(std::min(data.size(), kTextDataBytes));
  w.put(' ');
  w.hex(shown);
  if (shown.size() < data.size()) w.put("...");
  w.put(" \"");
  for (const uint8_t b : shown) w.put(kPreview[b]);
  w.put('"');
  return w;
}

}  // namespace ce::receive::fmt
