// SPDX-License-Identifier: MIT
// Bytes built from fields: an event frame with its data, and a cevent
// record, by the library's own encoders; the bytes that check the encoders
// themselves are spelt out in the tests (the frame and cevent tables, the
// example).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ce::test {

using Addr = std::array<uint8_t, 6>;

// The 72-byte frame header's own fields; the fixed ones and data_len are
// the layout's. Zero unless given, as the library sends null arguments.
struct FrameFields {
  Addr frame_addr{};  // destination and source both
  uint32_t event_type = 0;
  uint32_t value1 = 0, value2 = 0, value3 = 0;
  Addr event_addr{};
  std::array<char, 16> name{};
};

// A name field: text NUL-padded to its 16 bytes, or its first 16 bytes.
constexpr std::array<char, 16> name_field(std::string_view text) {
  std::array<char, 16> field{};
  for (size_t i = 0; i < text.size() && i < field.size(); ++i)
    field[i] = text[i];
  return field;
}

// The cevent header's own fields, in host order when written.
struct CeventFields {
  uint16_t type = 0;
  uint32_t param1 = 0, param2 = 0, param3 = 0;
  int64_t timestamp_ms = 0;
};

// The frame header of fields, then data.
std::vector<uint8_t> frame(const FrameFields& fields,
                           std::span<const uint8_t> data = {});

// The 32-byte cevent header of fields, then data. Its length keeps the low
// 16 bits of the record's size, as the library's does.
std::vector<uint8_t> cevent_record(const CeventFields& fields,
                                   std::span<const uint8_t> data = {});

// A whole cevent datagram: the frame of fields with event type 180, and
// the record of cevent and data.
std::vector<uint8_t> cevent_datagram(FrameFields fields,
                                     const CeventFields& cevent,
                                     std::span<const uint8_t> data = {});

}  // namespace ce::test
