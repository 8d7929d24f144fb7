// SPDX-License-Identifier: MIT
// Decodes one datagram as the event library sends it: the 72-byte event
// frame and, for event type 180, the cevent record it carries.
//
// decode() refuses anything the library could not have sent and names the
// first thing wrong. Every read is checked against the datagram's length
// first, so any bytes at all may be handed to it. Flags and reserved bytes
// are not checked; they are reported as they arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ce::decode {

using Addr = std::array<uint8_t, 6>;

struct Frame {
  Addr dst{};
  Addr src{};
  uint16_t flags = 0;  // as the library stores it: little-endian
  uint32_t event_type = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t value3 = 0;
  uint32_t data_len = 0;
  Addr event_addr{};
  std::array<uint8_t, 16> name{};  // all 16 bytes, NUL padding included
  uint8_t reserved1 = 0;
  uint8_t reserved2 = 0;
  std::span<const uint8_t> data;  // the event data, inside the datagram
};

// Numbers in the host's byte order, as sender and receiver share the host.
struct Cevent {
  uint16_t version = 0;
  uint16_t length = 0;
  uint16_t type = 0;
  uint16_t data_offset = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  uint32_t param3 = 0;
  uint32_t reserved = 0;
  int64_t timestamp_ms = 0;
  std::span<const uint8_t> data;  // the cevent's data, inside the datagram
};

struct Event {
  Frame frame;
  std::optional<Cevent> cevent;  // for event type 180 only
};

// The first thing wrong with a datagram, in the order decode() checks.
enum class Fault {
  kNone,
  kTooShort,
  kEtherType,
  kSubtype,
  kLength,
  kOuiVersion,
  kOui,
  kUserSubtype,
  kMsgVersion,
  kDataLen,
  kCeventTooShort,
  kCeventVersion,
  kCeventDataOffset,
  kCeventLength,
};

struct Result {
  std::optional<Event> event;  // set when the datagram decodes
  Fault fault = Fault::kNone;  // otherwise the first thing wrong...
  std::string reason;          // ...in words, for a log line
};

// The spans in the result point into datagram: they live as long as it.
Result decode(std::span<const uint8_t> datagram);
// The same into the caller's event, for a receiver that decodes one
// datagram after another into the same storage: each member is written (the
// cevent set, or reset for another event type), nothing zeroed or copied
// first. Returns the first thing wrong, kNone when it decodes; event is
// left unspecified then. The spans point into datagram.
Fault decode(std::span<const uint8_t> datagram, Event& event);
// A fault decode() found in datagram, in words, for a log line.
std::string reason(Fault fault, std::span<const uint8_t> datagram);

// The name's bytes before the first NUL (all 16 when there is none).
std::string_view name_of(const Frame& frame);

// True when a byte after the name's first NUL is not zero: the library
// copies all 16 bytes, so a sender that passed a shorter buffer sent what
// lay after it, and a receiver should show it.
bool name_has_stray_bytes(const Frame& frame);

// Both at once, for a line that shows the name and its stray bytes.
struct NameParts {
  std::string_view name;
  bool stray;
};
NameParts name_parts(const Frame& frame);

}  // namespace ce::decode
