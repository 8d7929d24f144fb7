// SPDX-License-Identifier: MIT
// The text and JSON lines keep the date of the second last shown, and the
// sender last shown, from one event to the next. Formatted one after the
// other in one thread, each line must be what it is when formatted alone,
// in a thread that has shown nothing before: at either side of a second,
// the same second again after another, at both ends of int64 and the
// times around the epoch.
#include <netinet/in.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/decoder.h"
#include "ce/receive/format.h"
#include "support/frames.h"

namespace {

using ce::receive::Datagram;

struct Case {
  const char* what;
  int64_t event_ms;  // the cevent's own time
  int64_t sec;       // the receive time
  long nsec;
  uint16_t port;  // of the sender
};

constexpr Case kCases[] = {
    {"a second's last millisecond", 1700000000999, 1700000000, 999999999, 52032},
    {"the next second", 1700000001000, 1700000001, 0, 52032},
    {"back to the second before", 1700000000999, 1700000000, 5, 52032},
    {"the same second, its first", 1700000000000, 1700000000, 1, 40000},
    {"the second's start, once more", 1700000000000, 1700000000, 1, 40000},
    {"below one second", 999, 0, 999999999, 52032},
    {"one second", 1000, 1, 0, 52032},
    {"zero", 0, 0, 0, 1},
    {"just before the epoch", -1, -1, 999999999, 1},
    {"a second before the epoch", -1000, -1, 0, 65535},
    {"just before that", -1001, -2, 999999999, 65535},
    {"the lowest", INT64_MIN, INT64_MIN / 2, 0, 52032},
    {"the lowest second's last", INT64_MIN + 999, INT64_MIN / 2 + 1, 0, 52032},
    {"the first whole second", INT64_MIN + 1000, INT64_MIN / 2 + 1, 1, 52032},
    {"the highest", INT64_MAX, INT64_MAX / 2, 0, 52032},
    {"the highest second's first", INT64_MAX - 807, INT64_MAX / 2, 1, 52032},
    {"the second before it", INT64_MAX - 808, INT64_MAX / 2 - 1, 2, 52032},
    {"the year 9999 ends", 253402300799999, 253402300799, 999999999, 52032},
    {"the year 10000 begins", 253402300800000, 253402300800, 0, 52032},
    {"a time stamp out of range", 1700000000123, 1700000000, 1000000000, 52032},
    {"a negative one", 1700000000123, 1700000000, -1, 52032},
};

// The JSON line and the text lines (UTC and at the zone TZ gives) of c.
std::string lines_of(const Case& c, ce::receive::Clock& utc,
                     ce::receive::Clock& local) {
  ce::test::FrameFields f;
  f.name = ce::test::name_field("edge");
  ce::test::CeventFields cf;
  cf.type = 7;
  cf.timestamp_ms = c.event_ms;
  const std::vector<uint8_t> bytes = ce::test::cevent_datagram(f, cf);
  const ce::decode::Result r = ce::decode::decode(bytes);
  if (!r.event) return "not decoded";
  Datagram d;
  d.time.tv_sec = static_cast<time_t>(c.sec);
  d.time.tv_nsec = c.nsec;
  d.from.sin_family = AF_INET;
  d.from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  d.from.sin_port = htons(c.port);
  d.len = static_cast<uint32_t>(bytes.size());
  d.bytes = bytes;
  std::string out;
  ce::receive::append_json(out, *r.event, d);
  ce::receive::append_text(out, *r.event, d, utc);
  ce::receive::append_text(out, *r.event, d, local);
  out += ce::receive::utc_time_ms(c.event_ms);
  return out;
}

std::string alone(const Case& c) {
  std::string out;
  std::thread([&] {
    ce::receive::Clock utc(true), local(false);
    out = lines_of(c, utc, local);
  }).join();
  return out;
}

TEST(Format, LinesInARowAreTheLinesAlone) {
  // A time_t of 32 bits holds the receive times of a few cases only.
  const bool wide_time = sizeof(time_t) >= 8;
  ce::receive::Clock utc(true), local(false);
  // Twice through: each case also follows the last one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (pass == 0 ? "" : ", again"));
      if (!wide_time && (c.sec > INT32_MAX || c.sec < INT32_MIN)) continue;
      EXPECT_EQ(lines_of(c, utc, local), alone(c));
    }
  }
}

// A name's byte that the lines escape, at each of its 16 places behind
// and before plain bytes: the lines copy plain bytes a word at a time,
// and must find the byte in any word and at any place in it.
TEST(Format, EachEscapedNameByteAtEachPlace) {
  static constexpr uint8_t kEscaped[] = {'"', '\\', 0x01, 0x1F, 0x7F, 0x80, 0xFF};
  static constexpr char kHex[] = "0123456789abcdef";
  ce::receive::Clock utc(true);
  for (const uint8_t b : kEscaped)
    for (size_t at = 0; at < 16; ++at) {
      SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(at));
      std::string name(16, 'n');
      name[at] = static_cast<char>(b);
      ce::test::FrameFields f;
      f.event_type = 7;
      f.name = ce::test::name_field(name);
      const std::vector<uint8_t> bytes = ce::test::frame(f);
      const ce::decode::Result r = ce::decode::decode(bytes);
      ASSERT_TRUE(r.event) << r.reason;
      Datagram d;
      d.len = static_cast<uint32_t>(bytes.size());
      d.bytes = bytes;
      std::string line;
      ce::receive::append_text(line, *r.event, d, utc);
      const std::string shown = std::string(at, 'n') + "\\x" + kHex[b >> 4] +
                                kHex[b & 15] + std::string(15 - at, 'n');
      EXPECT_NE(line.find(" name \"" + shown + "\" "), std::string::npos) << line;
      // JSON: the quote and the backslash after a backslash, any other
      // as \u00XX (a byte from 0x80 alone is no UTF-8).
      const std::string escaped =
          b == '"' || b == '\\' ? std::string{'\\', static_cast<char>(b)}
                                 : std::string("\\u00") + kHex[b >> 4] + kHex[b & 15];
      std::string json;
      ce::receive::append_json(json, *r.event, d);
      const std::string member = "\"name\": \"" + std::string(at, 'n') + escaped +
                                 std::string(15 - at, 'n') + "\"";
      EXPECT_NE(json.find(member), std::string::npos) << json;
    }
}

}  // namespace
