// SPDX-License-Identifier: MIT
// Bytes of a sender's made safe to show: in a JSON string, in a text line
// (a terminal acts on no byte of it), and the data's short preview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ce/receive/utf8.h"
#include "ce/receive/cursor.h"

namespace ce::receive::fmt {

// Bytes shown in a text line before "...": a preview, not a dump.
inline constexpr size_t kTextDataBytes = 32;

inline size_t utf8_length(std::string_view s) {
  return utf8::sequence_length(s);
}

// A JSON string for any bytes: well-formed UTF-8 stays as it is, but for
// the C0 and C1 controls and DEL, which are escaped; a byte that is not part
// of it becomes the code point of the same value (\u00XX). At most six
// bytes out for each byte in.
Cursor json_string(Cursor w, std::string_view s);

// Printable ASCII as it is, every other byte as \xNN: safe on a terminal.
Cursor text_string(Cursor w, std::string_view s);

// " data N bytes HEX... "preview"": the first kTextDataBytes in hex and as
// printable ASCII, dots for the rest.
Cursor text_data(Cursor w, std::span<const uint8_t> data);

}  // namespace ce::receive::fmt
