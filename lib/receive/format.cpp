// SPDX-License-Identifier: MIT
// The lines: text and JSON, each written in one piece through a Cursor.
#include "ce/receive/format.h"

#include <cstring>

#include "ce/receive/ascii_words.h"
#include "ce/receive/utf8.h"
#include "ce/wire/layout.h"
#include "civil_date.h"
#include "ce/receive/cursor.h"
#include "escape.h"
#include "time_text.h"

namespace ce::receive {

namespace {

using decode::Event;
using namespace fmt;

// The most a line can take beyond its data (and the data's hex in JSON):
// every field at its widest, every name byte escaped.
constexpr size_t kTextLineMax = 768;
constexpr size_t kJsonLineMax = 1024;

// Two addresses compared as a word and a half-word: std::array's == is a
// call of libc's memcmp (some 70 ARM instructions a line).
bool same_addr(const decode::Addr& a, const decode::Addr& b) {
  uint32_t a4, b4;
  uint16_t a2, b2;
  std::memcpy(&a4, a.data(), 4);
  std::memcpy(&b4, b.data(), 4);
  std::memcpy(&a2, a.data() + 4, 2);
  std::memcpy(&b2, b.data() + 4, 2);
  return a4 == b4 && a2 == b2;
}

Cursor frame_text(Cursor w, const decode::Frame& f) {
  w.put(" values ");
  w.u(f.value1);
  w.put(' ');
  w.u(f.value2);
  w.put(' ');
  w.u(f.value3);
  w.put(" addr ");
  w.addr(f.dst);
  if (!same_addr(f.src, f.dst)) {
    w.put(" src ");
    w.addr(f.src);
  }
  w.put(" event-addr ");
  w.addr(f.event_addr);
  w.put(" name ");
  const decode::NameParts name = decode::name_parts(f);
  w = text_string(w, name.name);
  if (name.stray) {
    w.put(" name-bytes ");
    w.hex(f.name);
  }
  if (f.flags != frame::kFlagsValue) {
    w.put(" flags 0x");
    w.hex_byte(static_cast<uint8_t>(f.flags >> 8));
    w.hex_byte(static_cast<uint8_t>(f.flags));
  }
  if (f.reserved1 != 0 || f.reserved2 != 0) {
    w.put(" reserved ");
    w.hex_byte(f.reserved1);
    w.put(' ');
    w.hex_byte(f.reserved2);
  }
  return w;
}

}  // namespace

int32_t Clock::offset_at(const timespec& t) {
  // Within the quarter hour last asked about, without dividing.
  const auto sec = static_cast<int64_t>(t.tv_sec);
  if (!utc_ && !(slot_known_ && sec >= slot_start_ &&
                 static_cast<uint64_t>(sec) -
                         static_cast<uint64_t>(slot_start_) < 900)) {
    int64_t slot, rest;
    split<int64_t>(sec, 900, slot, rest);
    const time_t at = t.tv_sec;
    tm local{};
    offset_ = localtime_r(&at, &local) != nullptr
                  ? static_cast<int32_t>(local.tm_gmtoff)
                  : 0;
    // A quarter hour that would begin before INT64_MIN is not kept.
    slot_known_ = sec >= INT64_MIN + 900;
    slot_start_ = slot_known_ ? sec - rest : 0;
  }
  return offset_;
}

void Clock::append(std::string& out, const timespec& t) {
  const int32_t offset = offset_at(t);
  append_bounded(out, 48, [&](Cursor w) { return time_ns(w, t, offset, utc_); });
}

std::string utc_time_ms(int64_t ms) {
  std::string out;
  append_bounded(out, 48, [&](Cursor w) { return utc_ms(w, ms); });
  return out;
}

std::string address(const sockaddr_in& sa) {
  std::string out;
  append_bounded(out, 24, [&](Cursor w) { return fmt::address(w, sa); });
  return out;
}

bool valid_utf8(std::string_view s) {
  // Words of ASCII alone (no byte with bit 7) are UTF-8 as they are.
  size_t i = 0;
  while (i + 4 <= s.size() && (ascii::word_at(s.data() + i) & 0x80808080u) == 0)
    i += 4;
  while (i < s.size()) {
    const size_t n = utf8_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

Cursor text_line(Cursor w, const Event& e, const Datagram& r, int32_t offset,
                 bool utc) {
  w = time_ns(w, r.time, offset, utc);
  const decode::Frame& f = e.frame;
  if (e.cevent) {
    const decode::Cevent& c = *e.cevent;
    w.put(" cevent type ");
    w.u(c.type);
    w.put(" at ");
    w = utc_ms(w, c.timestamp_ms);
    w.put(" params ");
    w.u(c.param1);
    w.put(' ');
    w.u(c.param2);
    w.put(' ');
    w.u(c.param3);
    if (c.reserved != 0) {
      w.put(" cevent-reserved ");
      w.u(c.reserved);
    }
    w = frame_text(w, f);
    w = text_data(w, c.data);
  } else {
    w.put(" event ");
    w.u(f.event_type);
    w = frame_text(w, f);
    w = text_data(w, f.data);
  }
  w.put('\n');
  return w;
}

// The members in their fixed order, each key written with the separator
// before it and the quote of a string value after it, as one piece.
Cursor json_line(Cursor w, const Event& e, const Datagram& r) {
  const decode::Frame& f = e.frame;
  w.put("{\"time\": \"");
  w = time_ns(w, r.time, 0, true);
  w.put("\", \"src\": \"");
  w = sender(w, r.from);
  w.number("\", \"len\": ", r.len);
  w.put(", \"frame\": {\"dst\": \"");
  w.addr(f.dst);
  w.put("\", \"src\": \"");
  w.addr(f.src);
  w.number("\", \"event_type\": ", f.event_type);
  w.number(", \"value1\": ", f.value1);
  w.number(", \"value2\": ", f.value2);
  w.number(", \"value3\": ", f.value3);
  w.number(", \"data_len\": ", f.data_len);
  w.put(", \"event_addr\": \"");
  w.addr(f.event_addr);
  w.put("\", \"name\": ");
  const decode::NameParts parts = decode::name_parts(f);
  const std::string_view name = parts.name;
  w = json_string(w, name);
  // The same character can stand for a stray byte and for its UTF-8
  // form: the bytes themselves tell them apart. Bytes after the NUL that
  // are not zero show all sixteen.
  if (parts.stray) {
    w.put(", \"name_hex\": \"");
    w.hex(f.name);
    w.put('"');
  } else if (!valid_utf8(name)) {
    w.put(", \"name_hex\": \"");
    w.hex({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    w.put('"');
  }
  w.number(", \"flags\": ", f.flags);
  w.number(", \"reserved1\": ", f.reserved1);
  w.number(", \"reserved2\": ", f.reserved2);
  if (!e.cevent) {
    w.put(", \"data\": \"");
    w.hex(f.data);
    w.put("\"}}\n");
    return w;
  }
  const decode::Cevent& c = *e.cevent;
  w.number("}, \"cevent\": {\"version\": ", c.version);
  w.number(", \"length\": ", c.length);
  w.number(", \"type\": ", c.type);
  w.number(", \"data_offset\": ", c.data_offset);
  w.number(", \"param1\": ", c.param1);
  w.number(", \"param2\": ", c.param2);
  w.number(", \"param3\": ", c.param3);
  w.number(", \"reserved\": ", c.reserved);
  w.put(", \"timestamp_ms\": ");
  w = ms_number(w, c.timestamp_ms);
  w.put(", \"data\": \"");
  w.hex(c.data);
  w.put("\"}}\n");
  return w;
}

}  // namespace

size_t text_room(const Event&) {
  return kTextLineMax + 48 + Cursor::kShortCopy;
}

char* write_text(char* room, const Event& e, const Datagram& r, Clock& clock) {
  const int32_t offset = clock.offset_at(r.time);
  return text_line(Cursor{room}, e, r, offset, clock.utc_).p;
}

void append_text(std::string& out, const Event& e, const Datagram& r,
                 Clock& clock) {
  // The receive time and the rest of the line, in one piece.
  const int32_t offset = clock.offset_at(r.time);
  append_bounded(out, kTextLineMax + 48, [&](Cursor w) {
    return text_line(w, e, r, offset, clock.utc_);
  });
}

size_t json_room(const Event& e) {
  const std::span<const uint8_t> data = e.cevent ? e.cevent->data : e.frame.data;
  return kJsonLineMax + 2 * data.size() + Cursor::kShortCopy;
}

char* write_json(char* room, const Event& e, const Datagram& r) {
  return json_line(Cursor{room}, e, r).p;
}

void append_json(std::string& out, const Event& e, const Datagram& r) {
  const std::span<const uint8_t> data = e.cevent ? e.cevent->data : e.frame.data;
  append_bounded(out, kJsonLineMax + 2 * data.size(),
                 [&](Cursor w) { return json_line(w, e, r); });
}

}  // namespace ce::receive
