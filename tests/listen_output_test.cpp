// SPDX-License-Identifier: MIT
// What ce-listen prints of each datagram: its events as text and as JSON,
// the receive time, the filters, names that are not UTF-8, a line on
// stderr for what does not decode, and the example from both its senders.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/listen_pipe.h"
#include "support/bytes.h"
#include "support/clock_preload.h"
#include "support/example.h"
#include "support/frames.h"
#include "support/listen.h"
#include "support/port_lock.h"
#include "support/process.h"
#include "support/send.h"
#include "ce/wire/udp_limit.h"

namespace {

using ce::test::CeventFields;
using ce::test::Exit;
using ce::test::hex;
using ce::test::Listen;
using ce::test::PortLock;
using ce::test::run;
using ce::test::send_named_event;
using ce::test::SpawnOptions;
using ce::test::without_time;

using Bytes = std::vector<uint8_t>;

// Sends datagrams over loopback to a running ce-listen and compares what it prints with exact
// text. The events come from library calls, from ce-send or from the C example. The Listen helper
// collects the output, and the receive time, which differs on each run, is cut off before whole
// lines are compared. Output line i is matched with event i, so events must be sent in table
// order. Most listeners end by themselves through --count; those whose number of printed lines is
// not the point are stopped with SIGTERM.
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Differs from kMac so that a mix-up of the two addresses would show. The frame's dst and src both
// carry kMac, and event_addr carries this one.
constexpr uint8_t kEventMac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The array is as long as the name field and its tail is filled with NULs, so reading the full
// field stays inside it.
constexpr char kDoor[CE_NAME_LEN] = "door-sensor";
// Bytes a JSON string must escape or mend: quote, backslash, controls, one
// well-formed UTF-8 letter, and bytes that are no UTF-8 at all.
constexpr char kOddName[CE_NAME_LEN] = {
    'a',    '"',    '\\',   0x01, 0x7F, '\xC3', '\xA9', '\xFF',
    '\x80', '\xE2', '\x82', 'z',  0,    'j',    'u',    'n'};

std::string replace_all(std::string s, const std::string& from,
                        const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: it would be found at each position
  // and the loop would never end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// A cevent record as the data of an event frame.
Bytes cevent_record(uint16_t type, uint32_t p1, uint32_t p2, uint32_t p3,
                    int64_t ms, const Bytes& data = {}) {
  return ce::test::cevent_record(CeventFields{.type = type,
                                              .param1 = p1,
                                              .param2 = p2,
                                              .param3 = p3,
                                              .timestamp_ms = ms},
                                 data);
}

// One event with both of its printed forms, so that the JSON and the text test send exactly the
// same thing.
struct EventCase {
  const char* what;
  // Takes the port as an argument because it is known only once the listener has started.
  std::function<void(uint16_t port)> send;
  const char* json;  // without "time"; PORT stands for the port
  const char* text;
};

// Built on the first call and kept for the life of the program; the reference returned stays valid
// and both formats share one table.
const std::vector<EventCase>& event_cases() {
  static const std::
      vector<EventCase>
          cases =
              {
                  {"every field set",
                   [](uint16_t p) {
                     // The length of 75 is the 72-byte header plus 3 bytes of data. None of 00, ff
                     // and 10 is printable, so the quoted form in the text line is three dots. The
                     // first value is the largest that 32 bits hold, which would come out as -1 if
                     // it were printed as signed.
                     send_named_event(p, kDoor, 7, hex("00 FF 10"), kMac,
                                      kEventMac, 4294967295u, 0, 1);
                   },
                   R"({"src": "127.0.0.1:PORT", "len": 75, "frame": {"dst": "02:00:00:00:00:01", "src": "02:00:00:00:00:01", "event_type": 7, "value1": 4294967295, "value2": 0, "value3": 1, "data_len": 3, "event_addr": "aa:bb:cc:dd:ee:ff", "name": "door-sensor", "flags": 24, "reserved1": 0, "reserved2": 0, "data": "00ff10"}})",
                   R"(event 7 values 4294967295 0 1 addr 02:00:00:00:00:01 event-addr aa:bb:cc:dd:ee:ff name "door-sensor" data 3 bytes 00ff10 "...")"},
                  {"nothing set: 72 zero-padded bytes",
                   [](uint16_t p) { send_named_event(p, nullptr, 0, {}); },
                   R"({"src": "127.0.0.1:PORT", "len": 72, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 0, "value1": 0, "value2": 0, "value3": 0, "data_len": 0, "event_addr": "00:00:00:00:00:00", "name": "", "flags": 24, "reserved1": 0, "reserved2": 0, "data": ""}})",
                   R"(event 0 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "" data 0 bytes)"},
                  {"name of 16 letters, no NUL",
                   [](uint16_t p) {
                     // The 16 letters fill the field and leave no room for a NUL, so the printer
                     // must stop at the field's end by itself. The text line also has the singular
                     // here, "1 byte".
                     send_named_event(p, "ABCDEFGHIJKLMNOP", 4294967295u,
                                      hex("41"));
                   },
                   R"({"src": "127.0.0.1:PORT", "len": 73, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 4294967295, "value1": 0, "value2": 0, "value3": 0, "data_len": 1, "event_addr": "00:00:00:00:00:00", "name": "ABCDEFGHIJKLMNOP", "flags": 24, "reserved1": 0, "reserved2": 0, "data": "41"}})",
                   R"(event 4294967295 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "ABCDEFGHIJKLMNOP" data 1 byte 41 "A")"},
                  {"name bytes that JSON must escape, up to the first NUL",
                   [](uint16_t p) { send_named_event(p, kOddName, 1, {}); },
                   R"({"src": "127.0.0.1:PORT", "len": 72, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 1, "value1": 0, "value2": 0, "value3": 0, "data_len": 0, "event_addr": "00:00:00:00:00:00", "name": "a\"\\\u0001\u007fé\u00ff\u0080\u00e2\u0082z", "name_hex": "61225c017fc3a9ff80e2827a", "flags": 24, "reserved1": 0, "reserved2": 0, "data": ""}})",
                   R"(event 1 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "a\x22\x5c\x01\x7f\xc3\xa9\xff\x80\xe2\x82z" data 0 bytes)"},
                  {"cevent before the epoch, every field at its limit",
                   [](uint16_t p) {
                     // The length of 108 is 72 for the frame header, 32 for the cevent header and
                     // 4 for its data. One millisecond before the epoch must round down to
                     // 23:59:59.999 of the day before, not towards zero. Once a record decodes as
                     // a cevent, the JSON shows the data there and leaves it out of the frame.
                     send_named_event(p, nullptr, 180,
                                      cevent_record(65535, 1, 4294967295u, 3,
                                                    -1, hex("DE AD BE EF")));
                   },
                   R"({"src": "127.0.0.1:PORT", "len": 108, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 180, "value1": 0, "value2": 0, "value3": 0, "data_len": 36, "event_addr": "00:00:00:00:00:00", "name": "", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 36, "type": 65535, "data_offset": 32, "param1": 1, "param2": 4294967295, "param3": 3, "reserved": 0, "timestamp_ms": -1, "data": "deadbeef"}})",
                   R"(cevent type 65535 at 1969-12-31T23:59:59.999Z params 1 4294967295 3 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "" data 4 bytes deadbeef "....")"},
                  {"cevent stamped at the very start of int64",
                   [](uint16_t p) {
                     // The smallest 64-bit timestamp gives a negative year of nine digits, so
                     // neither the date arithmetic nor the width of the year may assume an
                     // ordinary date.
                     send_named_event(p, nullptr, 180,
                                      cevent_record(0, 0, 0, 0, INT64_MIN));
                   },
                   R"({"src": "127.0.0.1:PORT", "len": 104, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 180, "value1": 0, "value2": 0, "value3": 0, "data_len": 32, "event_addr": "00:00:00:00:00:00", "name": "", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 32, "type": 0, "data_offset": 32, "param1": 0, "param2": 0, "param3": 0, "reserved": 0, "timestamp_ms": -9223372036854775808, "data": ""}})",
                   R"(cevent type 0 at -292275055-05-16T16:47:04.192Z params 0 0 0 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "" data 0 bytes)"},
                  {"cevent with more data than a text line shows",
                   [](uint16_t p) {
                     // With 33 bytes of data, one more than a text line shows, the hex stops after
                     // 32 bytes and ends in "...", and the quoted part has 32 letters. JSON still
                     // carries all 33. The timestamp is the last millisecond of the year 9999.
                     send_named_event(p, kDoor, 180,
                                      cevent_record(2, 0, 0, 0, 253402300799999,
                                                    Bytes(33, 'x')),
                                      kMac);
                   },
                   R"({"src": "127.0.0.1:PORT", "len": 137, "frame": {"dst": "02:00:00:00:00:01", "src": "02:00:00:00:00:01", "event_type": 180, "value1": 0, "value2": 0, "value3": 0, "data_len": 65, "event_addr": "00:00:00:00:00:00", "name": "door-sensor", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 65, "type": 2, "data_offset": 32, "param1": 0, "param2": 0, "param3": 0, "reserved": 0, "timestamp_ms": 253402300799999, "data": "787878787878787878787878787878787878787878787878787878787878787878"}})",
                   R"(cevent type 2 at 9999-12-31T23:59:59.999Z params 0 0 0 values 0 0 0 addr 02:00:00:00:00:01 event-addr 00:00:00:00:00:00 name "door-sensor" data 33 bytes 7878787878787878787878787878787878787878787878787878787878787878... "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")"},
              };
  return cases;
}

// Each case in turn, to one listener: a line each, in order.
void expect_lines(bool json) {
  const auto& cases = event_cases();
  // The count equals the number of cases, so the listener ends by itself after the last event. A
  // lost event would leave it waiting.
  std::vector<std::string> args = {"--port", "0", "--count",
                                   std::to_string(cases.size())};
  if (json) args.push_back("--json");
  Listen listen(args);
  // Port 0 means the system chose the port, so the expected JSON gets the real number only now, in
  // place of PORT.
  const std::string port = std::to_string(listen.port());
  for (const auto& c : cases) c.send(listen.port());
  ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
  const auto lines = listen.out_lines();
  // Must hold before the loop below, which uses one index for both lists.
  ASSERT_EQ(lines.size(), cases.size()) << listen.process().out();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (json)
      EXPECT_EQ(without_time(lines[i]),
                replace_all(cases[i].json, "PORT", port));
    else
      EXPECT_EQ(ce::test::without_text_time(lines[i]), cases[i].text);
  }
}

// The two tests differ only in the format asked for; the events and their order are the same.
TEST(CeListenOutput, PrintsEachEventAsJson) { expect_lines(true); }
TEST(CeListenOutput, PrintsEachEventAsText) { expect_lines(false); }

TEST(CeListenOutput, ReceiveTimeIsTheRealTimeClock) {
  Listen listen({"--port", "0", "--count", "1", "--json"});
  // The first reading is taken when the listener is already up and just before the send, the
  // second after it has exited. The printed receive time must lie between them.
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  send_named_event(listen.port(), nullptr, 1, {});
  ASSERT_EQ(listen.process().wait(), 0);
  clock_gettime(CLOCK_REALTIME, &after);
  std::smatch m;
  // The matches in m point into this string, so it needs a name and must live as long as they are
  // used.
  const std::string out = listen.process().out();
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(
          R"(^\{"time": "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{9})Z")")))
      << out;
  // The struct counts years from 1900 and months from 0, hence the two subtractions below.
  tm utc{};
  utc.tm_year = std::stoi(m[1]) - 1900;
  utc.tm_mon = std::stoi(m[2]) - 1;
  utc.tm_mday = std::stoi(m[3]);
  utc.tm_hour = std::stoi(m[4]);
  utc.tm_min = std::stoi(m[5]);
  utc.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever the local zone is. The fraction always has nine
  // digits, so it is the nanoseconds as it stands: "000000042" gives 42.
  const int64_t ns =
      int64_t{timegm(&utc)} * 1'000'000'000 + std::stoll(m[7]);
  // Both bounds include equality, since two readings of the clock can give the same value.
  EXPECT_GE(ns, int64_t{before.tv_sec} * 1'000'000'000 + before.tv_nsec);
  EXPECT_LE(ns, int64_t{after.tv_sec} * 1'000'000'000 + after.tv_nsec);
}

// Bad datagrams between good ones: each gives one line on stderr, and the
// listener goes on to the next.
TEST(CeListenOutput, DropsWhatDoesNotDecodeAndGoesOn) {
  // There is no --count here: the test stops the listener itself once the last good event has been
  // printed.
  Listen listen({"--port", "0", "--json"});
  const uint16_t port = listen.port();
  // The printed sender is expected to have the same port number as the listener.
  const std::string from = "127.0.0.1:" + std::to_string(port);
  // Exactly 72 bytes, so the length is in order. The ether type is at bytes 12 and 13, which hold
  // 08 00.
  Bytes bad_type =
      hex("00 00 00 00 00 00 00 00 00 00 00 00 08 00 45 00"
          "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 07"
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00");
  Bytes big(ce::kMaxUdpPayload);
  // The pattern fixes the ether type that the message names: byte 12 is 156, or 0x9c, and byte 13
  // is 169, or 0xa9, which gives 0x9ca9.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  // A valid record without data. The one byte changed next is its only error, so the message must
  // be about the offset.
  Bytes bad_cevent = cevent_record(1, 0, 0, 0, 0);
  bad_cevent[6] = 33;  // data_offset

  send_named_event(port, "first", 1, {});
  // UDP allows an empty datagram, and it must be reported as dropped, not taken for the end of
  // input.
  ce_send_to_port(port, "", 0);
  // The same bytes as the next send, but one short. The expected reason is the length, so the
  // length is checked before the ether type.
  ce_send_to_port(port, bad_type.data(), 71);
  ce_send_to_port(port, bad_type.data(), bad_type.size());
  send_named_event(port, nullptr, 180, bad_cevent);
  ce_send_to_port(port, big.data(), big.size());
  send_named_event(port, "last", 2, {});

  // The event named last was sent after the bad datagrams, so once it is on stdout they have been
  // dealt with and the signal cannot cut them off.
  ASSERT_TRUE(listen.process().wait_for_out("\"last\""));
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0);
  const auto out = listen.out_lines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].find("\"name\": \"first\""), std::string::npos);
  EXPECT_NE(out[1].find("\"name\": \"last\""), std::string::npos);
  auto err = listen.err_lines();
  const auto ready =
      std::find_if(err.begin(), err.end(), [](const std::string& l) {
        return l.starts_with("ce-listen: listening on ");
      });
  ASSERT_NE(ready, err.end());
  // What comes before the ready line, and that line itself, is removed, so the comparison starts
  // with the first drop. The assertion above matters because going one past end() is undefined.
  err.erase(err.begin(), ready + 1);
  // The drops appear in the order they were sent, then the totals: two good events and five
  // dropped.
  const std::vector<std::string> expected = {
      "ce-listen: dropped 0-byte datagram from " + from +
          ": shorter than the 72-byte header",
      "ce-listen: dropped 71-byte datagram from " + from +
          ": shorter than the 72-byte header",
      "ce-listen: dropped 72-byte datagram from " + from +
          ": ether type 0x0800, not 0x886c",
      "ce-listen: dropped 104-byte datagram from " + from +
          ": cevent data_offset 33, not 32",
      "ce-listen: dropped " + std::to_string(ce::kMaxUdpPayload) +
          "-byte datagram from " + from +
          ": ether type 0x9ca9, not 0x886c",
      "ce-listen: 2 events, 5 dropped, 0 lost in the kernel, 0 lost in ce-listen",
  };
  EXPECT_EQ(err, expected);
}

// Filters: each may be given more than once (any value matches); different
// ones must all match. Filtered-out events are counted, not printed.
TEST(CeListenOutput, FiltersPrintOnlyWhatMatchesAndCountTheRest) {
  CE_SKIP_WITHOUT_THREADS();
  struct Sent {
    const char* name;
    uint32_t event_type;
    // A value from 0 up sends event type 180 with a cevent record of that type as its data.
    int cevent_type;  // -1: not a cevent
  };
  constexpr Sent kSent[] = {
      {"door", 7, -1},   {"door", 8, -1},   {"window", 7, -1},
      {"door", 180, 3},  {"door", 180, 4},  {"window", 180, 3},
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // In rising order, because the printed lines are compared with this list position by position.
    std::vector<int> shown;  // indices into kSent
  };
  // Values of one option widen the choice and different options narrow it. Event types 7 and 8
  // together give 0, 1 and 2, while window together with cevent type 3 leaves only 5, though 2 has
  // the name and 3 has the type.
  const Case kCases[] = {
      {"no filter", {}, {0, 1, 2, 3, 4, 5}},
      {"one event type", {"--event-type", "7"}, {0, 2}},
      {"either event type", {"--event-type", "7", "--event-type=8"}, {0, 1, 2}},
      {"a cevent type", {"--type", "3"}, {3, 5}},
      {"a name", {"--name", "door"}, {0, 1, 3, 4}},
      {"either name", {"--name", "door", "--name", "window"}, {0, 1, 2, 3, 4, 5}},
      {"name and cevent type", {"--name", "window", "--type", "3"}, {5}},
      {"name and event type", {"--name", "door", "--event-type", "8"}, {1}},
      {"nothing matches", {"--name", "gate"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", "0", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Listen listen(args);
    for (const Sent& s : kSent)
      send_named_event(listen.port(), s.name, s.event_type,
                       s.cevent_type < 0
                           ? Bytes{}
                           : cevent_record(static_cast<uint16_t>(s.cevent_type),
                                           0, 0, 0, 0));
    // Sent after the others, so if it is printed at all it is the last line and does not shift the
    // positions checked below.
    send_named_event(listen.port(), "last", 99);
    // The marker passes no filter but the empty one: wait for the count.
    const std::string filtered_total = std::to_string(
        std::size(kSent) + 1 - c.shown.size() - (c.args.empty() ? 1 : 0));
    // A filtered marker prints nothing to wait for, so the listener gets a fixed time to read the
    // datagrams. If the signal came sooner, the total would be too low.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0);
    const auto lines = listen.out_lines();
    std::vector<std::string> expected_names;
    size_t shown = 0;
    // The marker is printed only in the case without filters, so it is left out of the number
    // compared.
    for (const std::string& line : lines)
      if (line.find("\"name\": \"last\"") == std::string::npos) ++shown;
    ASSERT_EQ(shown, c.shown.size()) << listen.process().out();
    for (size_t i = 0; i < c.shown.size(); ++i) {
      const Sent& s = kSent[c.shown[i]];
      // The name alone would not tell events 0 and 1 apart, so the event type is checked as well.
      EXPECT_NE(lines[i].find(std::string("\"name\": \"") + s.name + "\""),
                std::string::npos)
          << lines[i];
      EXPECT_NE(lines[i].find("\"event_type\": " + std::to_string(s.event_type)),
                std::string::npos)
          << lines[i];
    }
    const std::string err = listen.process().err();
    // With no filter given, the totals must not mention filtering at all, not even as a zero.
    if (c.args.empty())
      EXPECT_EQ(err.find("filtered out"), std::string::npos) << err;
    else
      EXPECT_NE(err.find("lost in ce-listen, " + filtered_total +
                         " filtered out\n"),
                std::string::npos)
          << err;
  }
}

// A text line begins with its receive time: local time with the zone's
// offset, or UTC with --utc. JSON's time is UTC whatever TZ says.
TEST(CeListenOutput, TextTimeIsLocalOrUtcAndJsonTimeIsUtc) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    const char* tz;
    std::vector<std::string> args;
    const char* pattern;
  };
  // In a POSIX TZ string the sign counts hours west of Greenwich, the reverse of the printed
  // offset: UTC-3 prints +03:00 and UTC+5:30 prints -05:30. The last two rows use a zone that is
  // not UTC, so a Z there shows that the zone was ignored.
  const Case kCases[] = {
      {"local, three hours east", "UTC-3", {},
       R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+03:00 event 1 )"},
      {"local, west with minutes", "UTC+5:30", {},
       R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}-05:30 event 1 )"},
      {"--utc", "UTC-3", {"--utc"},
       R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z event 1 )"},
      {"JSON", "UTC-3", {"--json"},
       R"(^\{"time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", "src")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {CE_LISTEN, "--port", "0", "--count", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ce::test::SpawnOptions env;
    env.env = {std::string("TZ=") + c.tz};
    // Started as a plain process with its own TZ, so the port has to be read from its ready line.
    ce::test::Process p(argv, env);
    // Sending before the socket is bound would lose the event, and with a count of 1 the listener
    // would then go on waiting.
    ASSERT_TRUE(p.wait_for_err("listening on 127.0.0.1:"));
    std::smatch m;
    // Kept in a named string because the match below points into it.
    const std::string err = p.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    send_named_event(static_cast<uint16_t>(std::stoi(m[1])), "t", 1);
    EXPECT_EQ(p.wait(), 0);
    // The patterns begin with ^, so the time must be the first thing in the output.
    EXPECT_TRUE(std::regex_search(p.out(), std::regex(c.pattern))) << p.out();
  }
}

// Names in JSON: C1 controls escaped; a name that is not UTF-8 also comes
// as hex, so that a stray byte and the same character in UTF-8 differ.
TEST(CeListenOutput, JsonNamesThatAreNotUtf8CarryTheirBytes) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    std::string name;
    // Runs on to "flags", the field after the name, so a name_hex that should not be there fails
    // the match as a missing one does.
    const char* json;  // what follows "name": in the frame
  };
  const Case kCases[] = {
      {"UTF-8 y with diaeresis", "\xc3\xbf", R"("name": "ÿ", "flags")"},
      {"the byte ff alone", "\xff", R"("name": "\u00ff", "name_hex": "ff", "flags")"},
      {"a C1 control in UTF-8", "a\xc2\x85z",
       R"("name": "a\u0085z", "flags")"},
      {"a C1 byte alone", "a\x85z",
       R"("name": "a\u0085z", "name_hex": "61857a", "flags")"},
      {"an escape sequence", "\x1b]0;T\x07",
       R"("name": "\u001b]0;T\u0007", "flags")"},
  };
  // One listener serves the whole table and ends after as many events as there are rows.
  Listen listen({"--port", "0", "--json", "--count",
                 std::to_string(std::size(kCases))});
  for (const Case& c : kCases)
    send_named_event(listen.port(), c.name.c_str(), 1);
  ASSERT_EQ(listen.process().wait(), 0);
  const auto lines = listen.out_lines();
  // A missing line would shift the others against their cases, so the test stops before comparing
  // them.
  ASSERT_EQ(lines.size(), std::size(kCases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    EXPECT_NE(lines[i].find(kCases[i].json), std::string::npos) << lines[i];
  }
}

// A caller that passes a buffer shorter than the name's 16 bytes sends what
// lay after it (the header's array parameter makes GCC warn of that): the
// name is what comes before the NUL, and the bytes after it are shown.
TEST(CeListenOutput, ShowsTheBytesAfterANameThatWasReadPastItsEnd) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    // The literals spell out the bytes after the NUL, so the send reads 16 bytes of real array and
    // nothing beyond it.
    const char* name;  // 16 bytes
    // Ends in "flags", and the text form in the word data, so bytes shown for a name with only
    // NULs after it would break the match.
    const char* json;  // in the frame, from "name"
    const char* text;  // in the line, from "name"
  };
  // The first and third rows have something other than NUL after the name, and their hex covers
  // the whole field of 16 bytes. The third has its only stray byte in the last place, so a search
  // for it that stopped one byte early would miss it.
  const Case kCases[] = {
      {"a literal read past its end", "door\0\0\0\x01\x1b\x03;(\0\0\0\x04",
       R"("name": "door", "name_hex": "646f6f72000000011b033b2800000004", "flags")",
       R"(name "door" name-bytes 646f6f72000000011b033b2800000004 data)"},
      {"NUL-padded: nothing more to show", "door\0\0\0\0\0\0\0\0\0\0\0\0",
       R"("name": "door", "flags")", R"(name "door" data)"},
      {"a stray byte in the last place", "A\0\0\0\0\0\0\0\0\0\0\0\0\0\0B",
       R"("name": "A", "name_hex": "41000000000000000000000000000042", "flags")",
       R"(name "A" name-bytes 41000000000000000000000000000042 data)"},
  };
  // Each format gets its own listener and the same three names.
  for (const bool json : {true, false}) {
    std::vector<std::string> args = {"--port", "0", "--count",
                                     std::to_string(std::size(kCases))};
    if (json) args.push_back("--json");
    Listen listen(args);
    // The library call is used directly and gets the pointer as it stands, including the bytes
    // after the NUL.
    for (const Case& c : kCases)
      ce_send_event_to_port(listen.port(), c.name, nullptr, nullptr, 0, 0, 0,
                            1, nullptr, 0);
    ASSERT_EQ(listen.process().wait(), 0);
    const auto lines = listen.out_lines();
    ASSERT_EQ(lines.size(), std::size(kCases));
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(std::string(kCases[i].what) + (json ? ", JSON" : ", text"));
      EXPECT_NE(lines[i].find(json ? kCases[i].json : kCases[i].text),
                std::string::npos)
          << lines[i];
    }
  }
}

// ce-send with its real-time clock held at the example's reading.
SpawnOptions clock_held() {
  // With the clock held, the timestamp that ce-send writes is known in advance and its whole line
  // can be compared.
  return ce::test::clock_preload_held(ce::test::kExampleClockSec,
                                      ce::test::kExampleClockNsec);
}

// ce-send of this build, sending the example.
const std::vector<std::string> kSendExample = [] {
  // The program's path comes first and the example's arguments follow. The list is built once and
  // used for both formats.
  std::vector<std::string> argv = {CE_SEND};
  for (const char* a : ce::test::kExampleCeSendArgs) argv.push_back(a);
  return argv;
}();

// The port is written out here because the example goes to the default one. The length of 109 is
// 72 + 32 + 5 bytes of data. The bytes within each value differ, as in 16909060, which is
// 0x01020304, so a wrong byte order would change the number.
constexpr char kExampleJson[] =
    R"({"src": "127.0.0.1:52032", "len": 109, "frame": {"dst": "11:22:33:44:55:66", "src": "11:22:33:44:55:66", "event_type": 180, "value1": 16909060, "value2": 84281096, "value3": 151653132, "data_len": 37, "event_addr": "a1:a2:a3:a4:a5:a6", "name": "ABCDEFGHIJKLMNOP", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 37, "type": 22136, "data_offset": 32, "param1": 219025168, "param2": 286397204, "param3": 353769240, "reserved": 0, "timestamp_ms": 1700000000123, "data": "68656c6c6f"}})";

// The demo's two senders, ce-send and the C example, to ce-listen on its
// default port.
TEST(CeListenOutput, ShowsTheExampleFromCeSendAndFromTheCExample) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  // The port is fixed, so two tests using it at once would get each other's events. The lock is
  // taken before the first listener and held until both formats are done.
  PortLock lock(CE_CEVENT_PORT);
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    // No --port is given: that the listener then uses CE_CEVENT_PORT is part of what is tested.
    std::vector<std::string> args = {"--count", "2"};
    if (json) args.push_back("--json");
    Listen listen(args);
    EXPECT_EQ(listen.port(), CE_CEVENT_PORT);
    // run() returns when the sender has ended, so the line from ce-send comes first and the one
    // from the C example second.
    EXPECT_EQ(run(kSendExample, clock_held()).code, 0);
    EXPECT_EQ(run({CE_EXAMPLE_SEND_CEVENT}).code, 0);
    ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
    const auto lines = listen.out_lines();
    ASSERT_EQ(lines.size(), 2u);
    if (json) {
      // Compared in full, timestamp included, because ce-send ran with its clock held.
      EXPECT_EQ(without_time(lines[0]), kExampleJson);
      // The C example's clock runs: all but the timestamp is the same.
      const std::regex stamp(R"("timestamp_ms": [0-9]+)");
      // The stamp is replaced by the same letter on both sides, so the C example's line must still
      // have that field, with a number in it, in the same place.
      EXPECT_EQ(std::regex_replace(without_time(lines[1]), stamp, "T"),
                std::regex_replace(kExampleJson, stamp, "T"));
    } else {
      // The held clock gives 1700000000123 ms, which is 2023-11-14T22:13:20.123Z. In this format
      // only the line from ce-send is compared; the C example's line is only counted, since its
      // time changes from run to run.
      EXPECT_EQ(ce::test::without_text_time(lines[0]),
                "cevent type 22136 at 2023-11-14T22:13:20.123Z params "
                "219025168 286397204 353769240 values 16909060 84281096 "
                "151653132 addr 11:22:33:44:55:66 event-addr "
                "a1:a2:a3:a4:a5:a6 name \"ABCDEFGHIJKLMNOP\" data 5 bytes "
                "68656c6c6f \"hello\"");
    }
  }
}

}  // namespace
