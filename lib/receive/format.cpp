// SPDX-License-Identifier: MIT
#include "ce/receive/format.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "ce/wire/layout.h"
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

constexpr std::array<char, 200> kDecimalPairs = [] {
  std::array<char, 200> t{};
  for (int v = 0; v < 100; ++v) {
    t[2 * v] = static_cast<char>('0' + v / 10);
    t[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

constexpr int decimal_digits(uint32_t v) {
  return v < 10           ? 1
         : v < 100        ? 2
         : v < 1000       ? 3
         : v < 10000      ? 4
         : v < 100000     ? 5
         : v < 1000000    ? 6
         : v < 10000000   ? 7
         : v < 100000000  ? 8
         : v < 1000000000 ? 9
                          : 10;
}

// Writes into room the caller has made; a line's bound is checked once, up
// front, so that no field pays for a check of its own. Passed by value and
// handed back, so that its pointer stays in a register: stored in memory,
// it would be read again after every byte written, since a char may alias
// it.
//
// Numbers that fit in 32 bits are written with 32-bit arithmetic, two
// digits at a time: a 32-bit core divides a 64-bit number by calling into
// its runtime library, at many times the cost.
struct [[nodiscard]] Cursor {
  char* p;

  void put(char c) { *p++ = c; }
  void put(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // A few bytes from a buffer of at least kShortCopy readable bytes, as
  // one copy of a fixed size (a handful of word moves, where a copy of a
  // size known only now is a call): the bytes past n land in the line's
  // room and are written over by what follows.
  static constexpr size_t kShortCopy = 24;
  void put_short(const char* s, size_t n) {
    if (n <= kShortCopy)
      std::memcpy(p, s, kShortCopy);
    else
      std::memcpy(p, s, n);
    p += n;
  }
  void u32(uint32_t v) {
    const int n = decimal_digits(v);
    char* e = p + n;
    while (v >= 100) {
      const uint32_t q = v / 100;
      e -= 2;
      std::memcpy(e, &kDecimalPairs[2 * (v - 100 * q)], 2);
      v = q;
    }
    if (v >= 10)
      std::memcpy(e - 2, &kDecimalPairs[2 * v], 2);
    else
      e[-1] = static_cast<char>('0' + v);
    p += n;
  }
  void u(uint64_t v) {
    if (v <= UINT32_MAX)
      u32(static_cast<uint32_t>(v));
    else
      p = std::to_chars(p, p + 20, v).ptr;
  }
  void i(int64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
  // A member's separator and key, then its number.
  void number(std::string_view key, uint64_t v) {
    put(key);
    u(v);
  }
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
  // The last width decimal digits of v, zeros in front.
  void fixed(uint32_t v, int width) {
    char* e = p + width;
    for (int k = width; k >= 2; k -= 2) {
      const uint32_t q = v / 100;
      e -= 2;
      std::memcpy(e, &kDecimalPairs[2 * (v - 100 * q)], 2);
      v = q;
    }
    if ((width & 1) != 0) e[-1] = static_cast<char>('0' + v % 10);
    p += width;
  }
};

// Runs write on room for bound more bytes, and appends what it wrote to
// out. A line of the usual size is written into room of the thread's own
// and copied: making the room in out itself would first fill all of the
// bound with zeros, several times the bytes of the line.
constexpr size_t kScratchBytes = 4096;
thread_local char g_scratch[kScratchBytes];

template <class F>
void append_bounded(std::string& out, size_t bound, F&& write) {
  bound += Cursor::kShortCopy;  // what put_short() writes past the end
  if (bound <= kScratchBytes) {
    const Cursor w = write(Cursor{g_scratch});
    out.append(g_scratch, static_cast<size_t>(w.p - g_scratch));
    return;
  }
  const size_t at = out.size();
  out.resize(at + bound);
  const Cursor w = write(Cursor{out.data() + at});
  out.resize(static_cast<size_t>(w.p - out.data()));
}

size_t utf8_length(std::string_view s) { return utf8::sequence_length(s); }

Cursor json_escape(Cursor w, uint8_t code_point) {
  w.put("\\u00");
  w.hex_byte(code_point);
  return w;
}

// A JSON string for any bytes: well-formed UTF-8 stays as it is, but for
// the C0 and C1 controls and DEL, which are escaped; a byte that is not part
// of it becomes the code point of the same value (\u00XX). At most six
// bytes out for each byte in.
Cursor json_string(Cursor w, std::string_view s) {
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

// Printable ASCII as it is, every other byte as \xNN: safe on a terminal.
Cursor text_string(Cursor w, std::string_view s) {
  w.put('"');
  for (const char ch : s) {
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

Cursor frame_text(Cursor w, const decode::Frame& f) {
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
  w = text_string(w, decode::name_of(f));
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
  return w;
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
Cursor date_time(Cursor w, int64_t days, int64_t second_of_day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0) {
    w.put('-');
    const uint64_t a = static_cast<uint64_t>(-y);
    if (a < 1000) w.fixed(static_cast<uint32_t>(a), 3); else w.u(a);
  } else if (y < 10000) {
    w.fixed(static_cast<uint32_t>(y), 4);
  } else {
    w.u(static_cast<uint64_t>(y));
  }
  const auto sod = static_cast<uint32_t>(second_of_day);
  w.put('-');
  w.fixed(m, 2);
  w.put('-');
  w.fixed(d, 2);
  w.put('T');
  w.fixed(sod / 3600, 2);
  w.put(':');
  w.fixed(sod / 60 % 60, 2);
  w.put(':');
  w.fixed(sod % 60, 2);
  return w;
}

// The date and time of day of the second last shown, kept while the
// seconds that follow it are the same: a flood of events shows the same
// second thousands of times, and working out its date takes 64-bit
// divisions. One for the receive times and one for the cevents' own
// times, for each thread that formats.
struct SecondText {
  bool valid = false;
  int64_t key = 0;  // the second; for milliseconds, the first of the second
  uint8_t len = 0;
  char text[40] = {};  // "YYYY-MM-DDTHH:MM:SS", any int64 of either
  // For milliseconds: the second since the epoch in decimal, when >= 1.
  uint8_t seconds_len = 0;
  char seconds[Cursor::kShortCopy] = {};
};

thread_local SecondText g_receive_second;
thread_local SecondText g_event_second;

// The second holding ms (ms above INT64_MIN + 999, whose second starts
// within int64), its date and its count of seconds.
const SecondText& event_second(int64_t ms) {
  SecondText& c = g_event_second;
  if (c.valid && ms >= c.key &&
      static_cast<uint64_t>(ms) - static_cast<uint64_t>(c.key) < 1000)
    return c;
  // Split without a product that could overflow at either end of int64.
  int64_t days, in_day;
  split<int64_t>(ms, 86'400'000, days, in_day);
  Cursor w{c.text};
  w = date_time(w, days, in_day / 1000);
  c.len = static_cast<uint8_t>(w.p - c.text);
  c.key = ms - in_day % 1000;
  c.seconds_len = 0;
  if (c.key >= 1000)
    c.seconds_len = static_cast<uint8_t>(
        std::to_chars(c.seconds, c.seconds + sizeof c.seconds, c.key / 1000)
            .ptr -
        c.seconds);
  c.valid = true;
  return c;
}

Cursor utc_ms(Cursor w, int64_t ms) {
  if (ms < INT64_MIN + 1000) {
    int64_t days, in_day;
    split<int64_t>(ms, 86'400'000, days, in_day);
    w = date_time(w, days, in_day / 1000);
    w.put('.');
    w.fixed(static_cast<uint32_t>(in_day % 1000), 3);
    w.put('Z');
    return w;
  }
  const SecondText& c = event_second(ms);
  w.put_short(c.text, c.len);
  w.put('.');
  w.fixed(static_cast<uint32_t>(static_cast<uint64_t>(ms) -
                                static_cast<uint64_t>(c.key)),
          3);
  w.put('Z');
  return w;
}

// Milliseconds since the epoch in decimal: the second's digits, then the
// three of the millisecond.
Cursor ms_number(Cursor w, int64_t ms) {
  if (ms < 1000) {
    w.i(ms);
    return w;
  }
  const SecondText& c = event_second(ms);
  w.put_short(c.seconds, c.seconds_len);
  w.fixed(static_cast<uint32_t>(ms - c.key), 3);
  return w;
}

// Seconds and nanoseconds, at offset seconds east of UTC.
Cursor time_ns(Cursor w, const timespec& t, int32_t offset, bool utc) {
  const int64_t local = static_cast<int64_t>(t.tv_sec) + offset;
  SecondText& c = g_receive_second;
  if (!c.valid || c.key != local) {
    int64_t days, in_day;
    split<int64_t>(local, 86'400, days, in_day);
    Cursor cw{c.text};
    cw = date_time(cw, days, in_day);
    c.len = static_cast<uint8_t>(cw.p - c.text);
    c.key = local;
    c.valid = true;
  }
  w.put_short(c.text, c.len);
  w.put('.');
  if (t.tv_nsec >= 0 && t.tv_nsec < 1'000'000'000)
    w.fixed(static_cast<uint32_t>(t.tv_nsec), 9);
  else
    w.fixed(static_cast<uint32_t>(static_cast<uint64_t>(t.tv_nsec) %
                                  1'000'000'000),
            9);
  if (utc) {
    w.put('Z');
    return w;
  }
  const int32_t a = offset < 0 ? -offset : offset;
  w.put(offset < 0 ? '-' : '+');
  w.fixed(static_cast<uint32_t>(a / 3600), 2);
  w.put(':');
  w.fixed(static_cast<uint32_t>(a / 60 % 60), 2);
  return w;
}

Cursor address(Cursor w, const sockaddr_in& sa) {
  const uint32_t ip = ntohl(sa.sin_addr.s_addr);
  for (int shift = 24; shift >= 0; shift -= 8) {
    w.u32((ip >> shift) & 0xFF);
    if (shift != 0) w.put('.');
  }
  w.put(':');
  w.u32(ntohs(sa.sin_port));
  return w;
}

// The sender last shown, kept: most datagrams come from the one address.
struct AddressText {
  bool valid = false;
  uint32_t addr = 0;
  uint16_t port = 0;
  uint8_t len = 0;
  char text[Cursor::kShortCopy] = {};  // "255.255.255.255:65535" at most
};

thread_local AddressText g_sender;

Cursor sender(Cursor w, const sockaddr_in& sa) {
  AddressText& c = g_sender;
  if (!c.valid || c.addr != sa.sin_addr.s_addr || c.port != sa.sin_port) {
    Cursor cw{c.text};
    cw = address(cw, sa);
    c.len = static_cast<uint8_t>(cw.p - c.text);
    c.addr = sa.sin_addr.s_addr;
    c.port = sa.sin_port;
    c.valid = true;
  }
  w.put_short(c.text, c.len);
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
  append_bounded(out, 24, [&](Cursor w) { return address(w, sa); });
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
  // The receive time and the rest of the line, in one piece.
  const int32_t offset = clock.offset_at(r.time);
  append_bounded(out, kTextLineMax + 48, [&](Cursor w) {
    w = time_ns(w, r.time, offset, clock.utc_);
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
  });
}

// The members in their fixed order, each key written with the separator
// before it and the quote of a string value after it, as one piece.
void append_json(std::string& out, const Event& e, const Datagram& r) {
  const decode::Frame& f = e.frame;
  const std::span<const uint8_t> data = e.cevent ? e.cevent->data : f.data;
  append_bounded(out, kJsonLineMax + 2 * data.size(), [&](Cursor w) {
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
    const std::string_view name = decode::name_of(f);
    w = json_string(w, name);
    // The same character can stand for a stray byte and for its UTF-8
    // form: the bytes themselves tell them apart. Bytes after the NUL that
    // are not zero show all sixteen.
    if (decode::name_has_stray_bytes(f)) {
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
  });
}

}  // namespace ce::receive
