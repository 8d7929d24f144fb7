/*
 * Turns decoded events into output, either one readable text line or one JSON object per event,
 * each ended by a newline. The append functions add to a string the caller owns and never clear
 * it, so several events can be gathered in one buffer. Both forms share the helpers for hex and
 * addresses but escape strings differently. The text form shortens data and leaves out fields with
 * their usual values, while the JSON form writes data in full. Nested JSON objects are closed by
 * destructors, so the block scopes in append_json() shape the output.
 */
#include "format.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>

#include "layout.h"
#include "utf8.h"

namespace ce::listen {

namespace {

using decode::Addr;
using decode::Event;

// Bytes shown in a text line before "...": a preview, not a dump.
constexpr size_t kTextDataBytes = 32;

// Two lowercase digits per byte with no separator: 0x0a becomes "0a".
void append_hex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

void append_addr(std::string& out, const Addr& a) {
  // Seventeen characters, six pairs and five colons, plus the terminating zero.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1],
                a[2], a[3], a[4], a[5]);
  out += buf;
}

void append_u(std::string& out, uint64_t v) { out += std::to_string(v); }

size_t utf8_length(std::string_view s) { return utf8::sequence_length(s); }

// A JSON string for any bytes: well-formed UTF-8 stays as it is; a byte
// that is not part of it becomes the code point of the same value (\u00XX).
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // Has no step of its own: a multi-byte sequence advances by its whole length, everything else by
  // one at the bottom.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    const size_t n = utf8_length(s.substr(i));
    // JSON requires these two to be escaped, so they are tested before the printable case, which
    // would let them through.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (n == 1 && c >= 0x20 && c != 0x7F) {
      // DEL is kept out of this case and is written as an escape, like the control bytes.
      out += static_cast<char>(c);
    } else if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
    ++i;
  }
  out += '"';
}

// Printable ASCII as it is, every other byte as \xNN: safe on a terminal.
void append_text_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    // Quote and backslash are escaped too, as \x22 and \x5c, so a closing quote or an escape can't
    // be mistaken for content.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += ch;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
}

// The three bytes 48 69 0a give: data 3 bytes 48690a "Hi." with a dot for each unprintable byte.
// The count is the full size even when the preview is cut.
void append_text_data(std::string& out, std::span<const uint8_t> data) {
  out += " data ";
  append_u(out, data.size());
  out += data.size() == 1 ? " byte" : " bytes";
  // Empty data ends at " data 0 bytes", with no hex or quotes.
  if (data.empty()) return;
  const auto shown = data.first(std::min(data.size(), kTextDataBytes));
  const char* more = shown.size() < data.size() ? "..." : "";
  out += ' ';
  append_hex(out, shown);
  out += more;
  out += " \"";
  for (const uint8_t b : shown)
    out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  out += '"';
}

void append_frame_text(std::string& out, const decode::Frame& f) {
  out += " values ";
  append_u(out, f.value1);
  out += ' ';
  append_u(out, f.value2);
  out += ' ';
  append_u(out, f.value3);
  out += " addr ";
  append_addr(out, f.dst);
  // The source address is shown only when it differs from the destination, which is labelled just
  // "addr".
  if (f.src != f.dst) {
    out += " src ";
    append_addr(out, f.src);
  }
  out += " event-addr ";
  append_addr(out, f.event_addr);
  out += " name ";
  append_text_string(out, decode::name_of(f));
  // Flags and reserved bytes appear only when they are not the expected values, so an ordinary
  // line stays short and an odd frame stands out.
  if (f.flags != frame::kFlagsValue) {
    char buf[24];
    std::snprintf(buf, sizeof buf, " flags 0x%04x", f.flags);
    out += buf;
  }
  if (f.reserved1 != 0 || f.reserved2 != 0) {
    char buf[24];
    std::snprintf(buf, sizeof buf, " reserved %02x %02x", f.reserved1,
                  f.reserved2);
    out += buf;
  }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0. With years starting in March, a leap day is the last day of
  // its year. For z = 0 this gives 719468.
  z += 719468;
  // Rounds down for negative days too, where plain division would round toward zero. An era is 400
  // years or 146097 days; 719468 is in era 4, with 135080 days left over.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365: (135080 - 92 + 3 - 0) / 365 is year 369 of the
  // era, and the day of that year is then 306.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0. Day 306 gives 10, which is January, and day 1 of it.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so they add one: 369 +
  // 1600 + 1 = 1970.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

std::string utc_time_ms(int64_t ms) {
  // Split without a product that could overflow at either end of int64.
  constexpr int64_t kDay = 86'400'000;
  // Division rounds toward zero, so times before 1970 need a day less and a positive remainder.
  // For ms = -1 the day is -1 and in_day is 86399999, giving 1969-12-31T23:59:59.999Z.
  const bool before_midnight = ms % kDay < 0;
  const int64_t days = ms / kDay - (before_midnight ? 1 : 0);
  const int64_t in_day = ms % kDay + (before_midnight ? kDay : 0);
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%03uZ",
                y, m, d, static_cast<unsigned>(in_day / 3'600'000),
                static_cast<unsigned>(in_day / 60'000 % 60),
                static_cast<unsigned>(in_day / 1000 % 60),
                static_cast<unsigned>(in_day % 1000));
  return buf;
}

std::string address(const sockaddr_in& sa) {
  // The "?" remains if inet_ntop() fails. The port is held in network byte order and is converted
  // for printing.
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

void append_text(std::string& out, const Event& e) {
  const decode::Frame& f = e.frame;
  // A cevent is carried inside a frame, so its own fields come first and the frame's follow. Data
  // is then taken from the cevent, and the frame's event type is not shown.
  if (e.cevent) {
    const decode::Cevent& c = *e.cevent;
    out += "cevent type ";
    append_u(out, c.type);
    out += " at ";
    out += utc_time_ms(c.timestamp_ms);
    out += " params ";
    append_u(out, c.param1);
    out += ' ';
    append_u(out, c.param2);
    out += ' ';
    append_u(out, c.param3);
    if (c.reserved != 0) {
      out += " cevent-reserved ";
      append_u(out, c.reserved);
    }
    append_frame_text(out, f);
    append_text_data(out, c.data);
  } else {
    out += "event ";
    append_u(out, f.event_type);
    append_frame_text(out, f);
    append_text_data(out, f.data);
  }
  out += '\n';
}

namespace {

// Writes one JSON object's members, the separators between them included.
class JsonObject {
 public:
  // The braces are tied to the object's lifetime, so an inner object must be destroyed before the
  // outer one gets its next key.
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { out_ += '}'; }

  void number(const char* k, uint64_t v) { key(k) += std::to_string(v); }
  void signed_number(const char* k, int64_t v) { key(k) += std::to_string(v); }
  void addr(const char* k, const Addr& a) {
    key(k) += '"';
    append_addr(out_, a);
    out_ += '"';
  }
  void hex(const char* k, std::span<const uint8_t> bytes) {
    key(k) += '"';
    append_hex(out_, bytes);
    out_ += '"';
  }
  void string(const char* k, std::string_view s) {
    append_json_string(key(k), s);
  }
  // The value is written by the caller, straight after.
  std::string& key(const char* k) {
    // Writes the separator before each member but the first, so none trails at the end. The key is
    // not escaped and must be plain text without quotes or backslashes.
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\": ";
    return out_;
  }

 private:
  // Nested objects write to this same string, which must outlive them.
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void append_json(std::string& out, const Event& e, const Received& r) {
  char time[48];
  // Seconds and nanoseconds are joined as text, which keeps all nine digits. The zero padding
  // matters: 5000000 ns must give .005000000. It is added without quotes, as a JSON number.
  std::snprintf(time, sizeof time, "%lld.%09ld",
                static_cast<long long>(r.time.tv_sec), r.time.tv_nsec);
  {
    JsonObject event(out);
    event.key("time") += time;
    event.string("src", address(r.from));
    event.number("len", r.len);
    {
      const decode::Frame& f = e.frame;
      // Writes only the key; the object constructed next supplies the value, starting with its
      // brace. The enclosing block closes it before "cevent" is added.
      event.key("frame");
      JsonObject frame(out);
      frame.addr("dst", f.dst);
      frame.addr("src", f.src);
      frame.number("event_type", f.event_type);
      frame.number("value1", f.value1);
      frame.number("value2", f.value2);
      frame.number("value3", f.value3);
      frame.number("data_len", f.data_len);
      frame.addr("event_addr", f.event_addr);
      frame.string("name", decode::name_of(f));
      frame.number("flags", f.flags);
      frame.number("reserved1", f.reserved1);
      frame.number("reserved2", f.reserved2);
      // For a cevent the data is written once, under "cevent", and not repeated here.
      if (!e.cevent) frame.hex("data", f.data);
    }
    if (e.cevent) {
      const decode::Cevent& c = *e.cevent;
      event.key("cevent");
      JsonObject cevent(out);
      cevent.number("version", c.version);
      cevent.number("length", c.length);
      cevent.number("type", c.type);
      cevent.number("data_offset", c.data_offset);
      cevent.number("param1", c.param1);
      cevent.number("param2", c.param2);
      cevent.number("param3", c.param3);
      cevent.number("reserved", c.reserved);
      // The timestamp may be negative, and number() would turn it into a huge unsigned value.
      cevent.signed_number("timestamp_ms", c.timestamp_ms);
      cevent.hex("data", c.data);
    }
  }
  // Comes after the block above, whose end writes the outer closing brace.
  out += '\n';
}

}  // namespace ce::listen
