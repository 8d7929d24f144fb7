// SPDX-License-Identifier: MIT
// The decoder and ce-listen's line formats on any bytes at all. Besides what
// the sanitizers catch, a decoded datagram must hold together (its spans
// inside the datagram, its lengths agreeing), a refused one must say why,
// and each event must make exactly one printable line of text and one line
// of valid UTF-8 JSON.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ce_events.h"
#include "ce/receive/decoder.h"
#include "ce/receive/format.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_decode: %s\n", what);
  std::abort();
}

// One line: the newline at its end and nowhere else.
bool one_line(std::string_view s) {
  return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

bool printable_ascii(std::string_view s) {
  for (const char ch : s)
    if (static_cast<uint8_t>(ch) < 0x20 || static_cast<uint8_t>(ch) > 0x7E)
      return false;
  return true;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF) with no control character, as a JSON text's strings must be.
bool json_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> datagram(bytes, size);
  const ce::decode::Result r = ce::decode::decode(datagram);
  if (!r.event) {
    require(r.fault != ce::decode::Fault::kNone, "refused without a fault");
    require(!r.reason.empty(), "refused without a reason");
    return 0;
  }
  require(r.fault == ce::decode::Fault::kNone && r.reason.empty(),
          "decoded with a fault");
  const ce::decode::Frame& f = r.event->frame;
  require(size >= CE_FRAME_HEADER_LEN,
          "decoded a datagram shorter than a frame");
  require(f.data.data() == bytes + CE_FRAME_HEADER_LEN &&
              f.data.size() == size - CE_FRAME_HEADER_LEN &&
              f.data_len == f.data.size(),
          "frame data is not the bytes after the header");
  require(r.event->cevent.has_value() == (f.event_type == CE_EVENT_TYPE_CEVENT),
          "cevent decoded for the wrong event type");
  if (r.event->cevent) {
    const ce::decode::Cevent& c = *r.event->cevent;
    require(f.data.size() >= CE_CEVENT_HEADER_LEN &&
                c.data.data() == f.data.data() + CE_CEVENT_HEADER_LEN &&
                c.data.size() == f.data.size() - CE_CEVENT_HEADER_LEN,
            "cevent data is not the bytes after its header");
    require(c.version == 1 && c.data_offset == CE_CEVENT_HEADER_LEN &&
                c.length == static_cast<uint16_t>(f.data.size()),
            "cevent accepted with a wrong fixed field");
  }

  ce::receive::Datagram received;
  received.time = {1700000000, 123456789};
  received.from.sin_family = AF_INET;
  received.from.sin_port = htons(CE_CEVENT_PORT);
  received.from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  received.len = size;
  std::string text;
  ce::receive::Clock clock(true);
  ce::receive::append_text(text, *r.event, received, clock);
  require(one_line(text), "text is not one line");
  require(printable_ascii(std::string_view(text).substr(0, text.size() - 1)),
          "text line holds a byte that is not printable ASCII");

  std::string json;
  ce::receive::append_json(json, *r.event, received);
  require(one_line(json), "JSON is not one line");
  require(json.starts_with('{') && json.ends_with("}\n"),
          "JSON line is not one object");
  require(json_utf8(std::string_view(json).substr(0, json.size() - 1)),
          "JSON line is not valid UTF-8 without control characters");
  return 0;
}
