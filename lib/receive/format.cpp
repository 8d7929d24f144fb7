// SPDX-License-Identifier: MIT
#include "ce/receive/format.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "layout.h"
#include "ce/receive/utf8.h"

namespace ce::receive {

namespace {

using decode::Addr;
using decode::Event;

// Bytes shown in a text line before "...": a preview, not a dump.
constexpr size_t kTextDataBytes = 32;

// The most a line can take beyond its data (and the data's hex in JSON):
// every field at its widest, every name byte escaped.
constexpr size_t kTextLineMax = 768;
constexpr size_t kJsonLineMax = 1024;

constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 15];
  }
  return t;
}();

// Writes into room the caller has made; a line's bound is checked once, up
// front, so that no field pays for a check of its own.
struct Writer {
  char* p;

  void put(char c) { *p++ = c; }
  void put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void u(uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
  void i(int64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
  void hex_byte(uint8_t b) {
    std::memcpy(p, &kHexPairs[2 * b], 2);
    p += 2;
  }
  void hex(std::span<const uint8_t> bytes) {
    for (const uint8_t b : bytes) hex_byte(b);
  }
  void addr(const Addr& a) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (i != 0) put(':');
      hex_byte(a[i]);
    }
  }
  // v in exactly width decimal digits, zeros in front.
  void fixed(uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  }
};

// Runs write on room for bound more bytes of out, then trims out to what
// was written.
template <class F>
void append_bounded(std::string& out, size_t bound, F&& write) {
  const size_t at = out.size();
  out.resize(at + bound);
  Writer w{out.data() + at};
  write(w);
  out.resize(static_cast<size_t>(w.p - out.data()));
}

size_t utf8_length(std::string_view s) { return utf8::sequence_length(s); }

void json_escape(Writer& w, uint8_t code_point) {
  w.put("\\u00");
  w.hex_byte(code_point);
}

// A JSON string for any bytes: well-formed UTF-8 stays as it is, but for
// the C0 and C1 controls and DEL, which are escaped; a byte that is not part
// of it becomes the code point of the same value (\u00XX). At most six
// bytes out for each byte in.
void json_string(Writer& w, std::string_view s) {
  w.put('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') w.put('\\');
      w.put(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = utf8_length(s.substr(i));
    if (n == 2 && c == 0xC2 && static_cast<uint8_t>(s[i + 1]) < 0xA0) {
      json_escape(w, static_cast<uint8_t>(s[i + 1]));  // U+0080-U+009F
    } else if (n > 1) {
      w.put(s.substr(i, n));
    } else {
      json_escape(w, c);  // a C0 control, DEL, or a stray byte
      ++i;
      continue;
    }
    i += n;
  }
  w.put('"');
}

// Printable ASCII as it is, every other byte as \xNN: safe on a terminal.
void text_string(Writer& w, std::string_view s) {
  w.put('"');
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      w.put(ch);
    } else {
      w.put("\\x");
      w.hex_byte(c);
    }
  }
  w.put('"');
}

void text_data(Writer& w, std::span<const uint8_t> data) {
  w.put(" data ");
  w.u(data.size());
  w.put(data.size() == 1 ? " byte" : " bytes");
  if (data.empty()) return;
  const auto shown = data.first(std::min(data.size(), kTextDataBytes));
  w.put(' ');
  w.hex(shown);
  if (shown.size() < data.size()) w.put("...");
  w.put(" \"");
  for (const uint8_t b : shown)
    w.put((b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.');
  w.put('"');
}

void frame_text(Writer& w, const decode::Frame& f) {
  w.put(" values ");
  w.u(f.value1);
  w.put(' ');
  w.u(f.value2);
  w.put(' ');
  w.u(f.value3);
  w.put(" addr ");
  w.addr(f.dst);
  if (f.src != f.dst) {
    w.put(" src ");
    w.addr(f.src);
  }
  w.put(" event-addr ");
  w.addr(f.event_addr);
  w.put(" name ");
  text_string(w, decode::name_of(f));
  if (decode::name_has_stray_bytes(f)) {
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
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Floor division and its remainder, right for negative counts too.
template <class T>
void split(T v, T unit, T& whole, T& rest) {
  whole = v / unit - (v % unit < 0 ? 1 : 0);
  rest = v % unit + (v % unit < 0 ? unit : 0);
}

// "YYYY-MM-DDTHH:MM:SS", the year at least four digits (as %04 would give
// it, the sign counted in the width).
void date_time(Writer& w, int64_t days, int64_t second_of_day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0) {
    w.put('-');
    const uint64_t a = static_cast<uint64_t>(-y);
    if (a < 1000) w.fixed(a, 3); else w.u(a);
  } else if (y < 10000) {
    w.fixed(static_cast<uint64_t>(y), 4);
  } else {
    w.u(static_cast<uint64_t>(y));
  }
  w.put('-');
  w.fixed(m, 2);
  w.put('-');
  w.fixed(d, 2);
  w.put('T');
  w.fixed(static_cast<uint64_t>(second_of_day / 3600), 2);
  w.put(':');
  w.fixed(static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  w.put(':');
  w.fixed(static_cast<uint64_t>(second_of_day % 60), 2);
}

void utc_ms(Writer& w, int64_t ms) {
  // Split without a product that could overflow at either end of int64.
  int64_t days, in_day;
  split<int64_t>(ms, 86'400'000, days, in_day);
  date_time(w, days, in_day / 1000);
  w.put('.');
  w.fixed(static_cast<uint64_t>(in_day % 1000), 3);
  w.put('Z');
}

// Seconds and nanoseconds, at offset seconds east of UTC.
void time_ns(Writer& w, const timespec& t, int32_t offset, bool utc) {
  int64_t days, in_day;
  split<int64_t>(static_cast<int64_t>(t.tv_sec) + offset, 86'400, days,
                 in_day);
  date_time(w, days, in_day);
  w.put('.');
  w.fixed(static_cast<uint64_t>(t.tv_nsec) % 1'000'000'000, 9);
  if (utc) {
    w.put('Z');
    return;
  }
  const int32_t a = offset < 0 ? -offset : offset;
  w.put(offset < 0 ? '-' : '+');
  w.fixed(static_cast<uint64_t>(a / 3600), 2);
  w.put(':');
  w.fixed(static_cast<uint64_t>(a / 60 % 60), 2);
}

void address(Writer& w, const sockaddr_in& sa) {
  const uint32_t ip = ntohl(sa.sin_addr.s_addr);
  for (int shift = 24; shift >= 0; shift -= 8) {
    w.u((ip >> shift) & 0xFF);
    if (shift != 0) w.put('.');
  }
  w.put(':');
  w.u(ntohs(sa.sin_port));
}

}  // namespace

void Clock::append(std::string& out, const timespec& t) {
  if (!utc_) {
    int64_t slot, rest;
    split<int64_t>(t.tv_sec, 900, slot, rest);
    if (slot != slot_) {
      const time_t sec = t.tv_sec;
      tm local{};
      offset_ = localtime_r(&sec, &local) != nullptr
                    ? static_cast<int32_t>(local.tm_gmtoff)
                    : 0;
      slot_ = slot;
    }
  }
  append_bounded(out, 48, [&](Writer& w) { time_ns(w, t, offset_, utc_); });
}

std::string utc_time_ms(int64_t ms) {
  std::string out;
  append_bounded(out, 48, [&](Writer& w) { utc_ms(w, ms); });
  return out;
}

std::string address(const sockaddr_in& sa) {
  std::string out;
  append_bounded(out, 24, [&](Writer& w) { address(w, sa); });
  return out;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_text(std::string& out, const Event& e, const Datagram& r,
                 Clock& clock) {
  clock.append(out, r.time);
  append_bounded(out, kTextLineMax, [&](Writer& w) {
    const decode::Frame& f = e.frame;
    if (e.cevent) {
      const decode::Cevent& c = *e.cevent;
      w.put(" cevent type ");
      w.u(c.type);
      w.put(" at ");
      utc_ms(w, c.timestamp_ms);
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
      frame_text(w, f);
      text_data(w, c.data);
    } else {
      w.put(" event ");
      w.u(f.event_type);
      frame_text(w, f);
      text_data(w, f.data);
    }
    w.put('\n');
  });
}

namespace {

// Writes one JSON object's members, the separators between them included.
class JsonObject {
 public:
  explicit JsonObject(Writer& w) : w_(w) { w_.put('{'); }
  ~JsonObject() { w_.put('}'); }

  void number(std::string_view k, uint64_t v) { key(k).u(v); }
  void signed_number(std::string_view k, int64_t v) { key(k).i(v); }
  void addr(std::string_view k, const Addr& a) {
    key(k).put('"');
    w_.addr(a);
    w_.put('"');
  }
  void hex(std::string_view k, std::span<const uint8_t> bytes) {
    key(k).put('"');
    w_.hex(bytes);
    w_.put('"');
  }
  void string(std::string_view k, std::string_view s) { json_string(key(k), s); }
  // The value is written by the caller, straight after.
  Writer& key(std::string_view k) {
    if (!first_) w_.put(", ");
    first_ = false;
    w_.put('"');
    w_.put(k);
    w_.put("\": ");
    return w_;
  }

 private:
  Writer& w_;
  bool first_ = true;
};

}  // namespace

void append_json(std::string& out, const Event& e, const Datagram& r) {
  const decode::Frame& f = e.frame;
  const std::span<const uint8_t> data = e.cevent ? e.cevent->data : f.data;
  append_bounded(out, kJsonLineMax + 2 * data.size(), [&](Writer& w) {
    {
      JsonObject event(w);
      event.key("time").put('"');
      time_ns(w, r.time, 0, true);
      w.put('"');
      event.key("src").put('"');
      address(w, r.from);
      w.put('"');
      event.number("len", r.len);
      {
        event.key("frame");
        JsonObject frame(w);
        frame.addr("dst", f.dst);
        frame.addr("src", f.src);
        frame.number("event_type", f.event_type);
        frame.number("value1", f.value1);
        frame.number("value2", f.value2);
        frame.number("value3", f.value3);
        frame.number("data_len", f.data_len);
        frame.addr("event_addr", f.event_addr);
        const std::string_view name = decode::name_of(f);
        frame.string("name", name);
        // The same character can stand for a stray byte and for its UTF-8
        // form: the bytes themselves tell them apart. Bytes after the NUL
        // that are not zero show all sixteen.
        if (decode::name_has_stray_bytes(f))
          frame.hex("name_hex", f.name);
        else if (!valid_utf8(name))
          frame.hex("name_hex",
                    {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
        frame.number("flags", f.flags);
        frame.number("reserved1", f.reserved1);
        frame.number("reserved2", f.reserved2);
        if (!e.cevent) frame.hex("data", f.data);
      }
      if (e.cevent) {
        const decode::Cevent& c = *e.cevent;
        event.key("cevent");
        JsonObject cevent(w);
        cevent.number("version", c.version);
        cevent.number("length", c.length);
        cevent.number("type", c.type);
        cevent.number("data_offset", c.data_offset);
        cevent.number("param1", c.param1);
        cevent.number("param2", c.param2);
        cevent.number("param3", c.param3);
        cevent.number("reserved", c.reserved);
        cevent.signed_number("timestamp_ms", c.timestamp_ms);
        cevent.hex("data", c.data);
      }
    }
    w.put('\n');
  });
}

}  // namespace ce::receive
