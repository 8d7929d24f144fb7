// ce-listen and ce-send driven as processes, on ports the system chooses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/listen.h"
#include "support/process.h"
#include "support/receiver.h"

namespace {

using ce::test::Exit;
using ce::test::hex;
using ce::test::lines_of;
using ce::test::Listen;
using ce::test::PortHeldWithoutReuse;
using ce::test::Process;
using ce::test::Receiver;
using ce::test::run;
using ce::test::SpawnOptions;
using ce::test::without_time;

using Bytes = std::vector<uint8_t>;

// In the expected lines this address fills both the dst and the src of the frame, since the sender
// takes a single mac argument. The event address is a separate argument and is printed as
// event_addr.
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kEventMac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// Sized to the full name field, so the 11 letters are followed by zero bytes up to CE_NAME_LEN.
constexpr char kDoor[CE_NAME_LEN] = "door-sensor";
// Bytes a JSON string must escape or mend: quote, backslash, controls, one
// well-formed UTF-8 letter, and bytes that are no UTF-8 at all.
constexpr char kOddName[CE_NAME_LEN] = {
    'a',    '"',    '\\',   0x01, 0x7F, '\xC3', '\xA9', '\xFF',
    '\x80', '\xE2', '\x82', 'z',  0,    'j',    'u',    'n'};

// Works on its own copy of the text. The search resumes after the inserted text, so a replacement
// that happens to contain the searched word is not replaced again. The searched word must not be
// empty: find would match at each position and the loop would not end.
std::string replace_all(std::string s, const std::string& from,
                        const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// A cevent record in host order, as ce_send_cevent builds it.
Bytes cevent_record(uint16_t type, uint32_t p1, uint32_t p2, uint32_t p3,
                    int64_t ms, const Bytes& data) {
  // The header takes 32 bytes and the data follows it. The vector starts zeroed, and bytes 20 to
  // 23, between p3 and the timestamp, are never written, which is why the expected JSON shows
  // "reserved": 0.
  Bytes r(32 + data.size());
  std::copy(data.begin(), data.end(), r.begin() + 32);
  // Writes as many bytes as the type of the argument has, so the casts in the calls below decide
  // the field widths. memcpy keeps the host's byte order and needs no alignment.
  const auto put = [&](size_t at, const auto v) {
    std::memcpy(r.data() + at, &v, sizeof v);
  };
  put(0, uint16_t{1});
  // The length counts the header too: 4 data bytes give 36. The field has 16 bits, so the data
  // must stay at or below 65503 bytes for the length to be true.
  put(2, static_cast<uint16_t>(32 + data.size()));
  put(4, type);
  put(6, uint16_t{32});
  put(8, p1);
  put(12, p2);
  put(16, p3);
  put(24, ms);
  return r;
}

// Wraps the library call for the tests. Empty data goes out as a null pointer with length 0, and a
// null name stays null instead of becoming a zeroed buffer. The result of the call is not looked
// at: a failed send shows up as a datagram that the listener or receiver does not get.
void send_event(uint16_t port, const char* name, uint32_t type,
                const Bytes& data, const uint8_t* mac = nullptr,
                const uint8_t* event_mac = nullptr, uint32_t v1 = 0,
                uint32_t v2 = 0, uint32_t v3 = 0) {
  // The library reads all 16 bytes of a non-empty name: a short one is
  // padded here, as a caller keeps it in a name buffer.
  char field[CE_NAME_LEN] = {};
  // Copies up to the first NUL or 16 bytes, whichever comes first. A 16-letter name fills the
  // field without a terminator, and kOddName contributes its first 12 bytes.
  if (name != nullptr) std::memcpy(field, name, strnlen(name, CE_NAME_LEN));
  ce_send_event_to_port(port, name ? field : nullptr, mac, event_mac, v1, v2,
                        v3, type,
                        data.empty() ? nullptr : data.data(),
                        static_cast<uint32_t>(data.size()));
}

// One datagram with the line expected for it in both output formats, so the JSON and text tests
// share the same input.
struct EventCase {
  const char* what;
  std::function<void(uint16_t port)> send;
  const char* json;  // without "time"; PORT stands for the port
  // Compared after the leading time is removed. The text line does not show the source, so it
  // needs no PORT replacement.
  const char* text;
};

// Built on the first call and shared by both format tests. Output lines are matched to cases by
// position, so the order here is also the order of sending.
const std::vector<EventCase>& event_cases() {
  static const std::vector<EventCase> cases = {
      {"every field set",
       [](uint16_t p) {
         // 72 header bytes and 3 data bytes give "len": 75. The value 4294967295 is the largest a
         // 32-bit field holds and would print as -1 if it were treated as signed. None of the data
         // bytes is printable, so the text form shows three dots.
         send_event(p, kDoor, 7, hex("00 FF 10"), kMac, kEventMac, 4294967295u,
                    0, 1);
       },
       R"({"src": "127.0.0.1:PORT", "len": 75, "frame": {"dst": "02:00:00:00:00:01", "src": "02:00:00:00:00:01", "event_type": 7, "value1": 4294967295, "value2": 0, "value3": 1, "data_len": 3, "event_addr": "aa:bb:cc:dd:ee:ff", "name": "door-sensor", "flags": 24, "reserved1": 0, "reserved2": 0, "data": "00ff10"}})",
       R"(event 7 values 4294967295 0 1 addr 02:00:00:00:00:01 event-addr aa:bb:cc:dd:ee:ff name "door-sensor" data 3 bytes 00ff10 "...")"},
      {"nothing set: 72 zero-padded bytes",
       [](uint16_t p) { send_event(p, nullptr, 0, {}); },
       R"({"src": "127.0.0.1:PORT", "len": 72, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 0, "value1": 0, "value2": 0, "value3": 0, "data_len": 0, "event_addr": "00:00:00:00:00:00", "name": "", "flags": 24, "reserved1": 0, "reserved2": 0, "data": ""}})",
       R"(event 0 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "" data 0 bytes)"},
      {"name of 16 letters, no NUL",
       [](uint16_t p) {
         // With no NUL in the field, the listener has to stop at 16 bytes by itself; reading on
         // would run into whatever follows the name. A single data byte also covers the singular
         // "1 byte" in the text form.
         send_event(p, "ABCDEFGHIJKLMNOP", 4294967295u, hex("41"));
       },
       R"({"src": "127.0.0.1:PORT", "len": 73, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 4294967295, "value1": 0, "value2": 0, "value3": 0, "data_len": 1, "event_addr": "00:00:00:00:00:00", "name": "ABCDEFGHIJKLMNOP", "flags": 24, "reserved1": 0, "reserved2": 0, "data": "41"}})",
       R"(event 4294967295 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "ABCDEFGHIJKLMNOP" data 1 byte 41 "A")"},
      {"name bytes that JSON must escape, up to the first NUL",
       [](uint16_t p) { send_event(p, kOddName, 1, {}); },
       R"({"src": "127.0.0.1:PORT", "len": 72, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 1, "value1": 0, "value2": 0, "value3": 0, "data_len": 0, "event_addr": "00:00:00:00:00:00", "name": "a\"\\\u0001\u007fé\u00ff\u0080\u00e2\u0082z", "name_hex": "61225c017fc3a9ff80e2827a", "flags": 24, "reserved1": 0, "reserved2": 0, "data": ""}})",
       R"(event 1 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "a\x22\x5c\x01\x7f\xc3\xa9\xff\x80\xe2\x82z" data 0 bytes)"},
      {"cevent before the epoch, every field at its limit",
       [](uint16_t p) {
         // Event type 180 makes the listener decode the data as a cevent record: 32 + 4 = 36 data
         // bytes, 108 with the frame header. The timestamp -1 must round down to second -1 plus
         // 999 ms, hence 23:59:59.999 on the day before the epoch; division toward zero would give
         // a wrong second.
         send_event(
             p, nullptr, 180,
             cevent_record(65535, 1, 4294967295u, 3, -1, hex("DE AD BE EF")));
       },
       R"({"src": "127.0.0.1:PORT", "len": 108, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 180, "value1": 0, "value2": 0, "value3": 0, "data_len": 36, "event_addr": "00:00:00:00:00:00", "name": "", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 36, "type": 65535, "data_offset": 32, "param1": 1, "param2": 4294967295, "param3": 3, "reserved": 0, "timestamp_ms": -1, "data": "deadbeef"}})",
       R"(cevent type 65535 at 1969-12-31T23:59:59.999Z params 1 4294967295 3 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "" data 4 bytes deadbeef "....")"},
      {"cevent stamped at the very start of int64",
       [](uint16_t p) {
         // INT64_MIN has no positive counterpart, so a formatter that negates the timestamp would
         // overflow. Rounding down gives second -9223372036854776 with 192 ms left over, which is
         // the .192 in the expected text. The year is negative and has more than four digits.
         send_event(p, nullptr, 180, cevent_record(0, 0, 0, 0, INT64_MIN, {}));
       },
       R"({"src": "127.0.0.1:PORT", "len": 104, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 180, "value1": 0, "value2": 0, "value3": 0, "data_len": 32, "event_addr": "00:00:00:00:00:00", "name": "", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 32, "type": 0, "data_offset": 32, "param1": 0, "param2": 0, "param3": 0, "reserved": 0, "timestamp_ms": -9223372036854775808, "data": ""}})",
       R"(cevent type 0 at -292275055-05-16T16:47:04.192Z params 0 0 0 values 0 0 0 addr 00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name "" data 0 bytes)"},
      {"cevent with more data than a text line shows",
       [](uint16_t p) {
         // 33 data bytes are one more than the text form prints: it shows 32 and marks the cut
         // with "...", while still reporting 33 bytes. The JSON form carries the full data. The
         // timestamp is the last millisecond of the year 9999.
         send_event(p, kDoor, 180,
                    cevent_record(2, 0, 0, 0, 253402300799999, Bytes(33, 'x')),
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
  // Port 0 lets the system choose, so test runs do not collide. The count equals the number of
  // cases, which makes the listener exit by itself once it has printed them; a datagram that is
  // lost or dropped would leave the count short.
  std::vector<std::string> args = {"--port", "0", "--count",
                                   std::to_string(cases.size())};
  if (json) args.push_back("--json");
  Listen listen(args);
  const std::string port = std::to_string(listen.port());
  for (const auto& c : cases) c.send(listen.port());
  // Waiting for the exit comes before the output is read, so the lines are complete. On failure
  // the listener's stderr is shown, as it names dropped datagrams.
  ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
  const auto lines = listen.out_lines();
  // Must stop the helper on a mismatch, because the loop below indexes both lists with the same i.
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

TEST(Listen, PrintsEachEventAsJson) { expect_lines(true); }
TEST(Listen, PrintsEachEventAsText) { expect_lines(false); }

TEST(Listen, ReceiveTimeIsTheRealTimeClock) {
  Listen listen({"--port", "0", "--count", "1", "--json"});
  // The two readings enclose the whole life of the event: one before it is sent, the other after
  // the listener has exited. The printed time must lie between them, bounds included.
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  send_event(listen.port(), nullptr, 1, {});
  ASSERT_EQ(listen.process().wait(), 0);
  clock_gettime(CLOCK_REALTIME, &after);
  std::smatch m;
  // Kept in a named string because the match results hold iterators into it and are read further
  // down.
  const std::string out = listen.process().out();
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(
          R"(^\{"time": "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{9})Z")")))
      << out;
  // tm counts years from 1900 and months from 0, so the printed 2024-03 becomes 124 and 2. The
  // remaining fields start at zero.
  tm utc{};
  utc.tm_year = std::stoi(m[1]) - 1900;
  utc.tm_mon = std::stoi(m[2]) - 1;
  utc.tm_mday = std::stoi(m[3]);
  utc.tm_hour = std::stoi(m[4]);
  utc.tm_min = std::stoi(m[5]);
  utc.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, matching the Z in the output; mktime would apply the local
  // time zone. The regex demands nine fraction digits, so the seventh group is already in
  // nanoseconds. The seconds are widened to 64 bits before the multiplication.
  const int64_t ns =
      int64_t{timegm(&utc)} * 1'000'000'000 + std::stoll(m[7]);
  EXPECT_GE(ns, int64_t{before.tv_sec} * 1'000'000'000 + before.tv_nsec);
  EXPECT_LE(ns, int64_t{after.tv_sec} * 1'000'000'000 + after.tv_nsec);
}

// Bad datagrams between good ones: each gives one line on stderr, and the
// listener goes on to the next.
TEST(Listen, DropsWhatDoesNotDecodeAndGoesOn) {
  // Runs without --count, so the listener stays up through the bad datagrams until the signal
  // further down.
  Listen listen({"--port", "0", "--json"});
  const uint16_t port = listen.port();
  const std::string from = "127.0.0.1:" + std::to_string(port);
  // A full 72-byte header whose bytes 12 and 13 hold ether type 0x0800. Its first 71 bytes are
  // also sent alone, to show that the length is checked before the type.
  Bytes bad_type =
      hex("00 00 00 00 00 00 00 00 00 00 00 00 08 00 45 00"
          "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 07"
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
          "00 00 00 00 00 00 00 00");
  Bytes big(65507);
  // The pattern fixes the type that the listener reports: byte 12 is 156 (0x9c) and byte 13 is 169
  // (0xa9), giving 0x9ca9 in the expected message. Changing the factor changes that line.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  Bytes bad_cevent = cevent_record(1, 0, 0, 0, 0, {});
  // Changes the low byte of the 16-bit offset on a little-endian host, turning 32 into 33. The
  // frame around it stays valid, so the record is refused by the cevent check: 72 + 32 = 104 bytes
  // in the message.
  bad_cevent[6] = 33;  // data_offset

  send_event(port, "first", 1, {});
  ce_send_to_port(port, "", 0);
  ce_send_to_port(port, bad_type.data(), 71);
  ce_send_to_port(port, bad_type.data(), bad_type.size());
  send_event(port, nullptr, 180, bad_cevent);
  ce_send_to_port(port, big.data(), big.size());
  send_event(port, "last", 2, {});

  // Once the last event is printed, the five bad datagrams sent before it have been handled too.
  // Signalling earlier could end the listener with some of them still unread.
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
  // Removes the lines up to and including the ready line, so startup notes do not affect the exact
  // comparison below.
  err.erase(err.begin(), ready + 1);
  const std::vector<std::string> expected = {
      "ce-listen: dropped 0-byte datagram from " + from +
          ": shorter than the 72-byte header",
      "ce-listen: dropped 71-byte datagram from " + from +
          ": shorter than the 72-byte header",
      "ce-listen: dropped 72-byte datagram from " + from +
          ": ether type 0x0800, not 0x886c",
      "ce-listen: dropped 104-byte datagram from " + from +
          ": cevent data_offset 33, not 32",
      "ce-listen: dropped 65507-byte datagram from " + from +
          ": ether type 0x9ca9, not 0x886c",
      "ce-listen: 2 events, 5 dropped, 0 lost in the kernel, 0 lost in ce-listen",
  };
  // Compares the complete list, so an extra, missing or reordered message fails. The five drop
  // lines follow the order of sending and agree with the "5 dropped" in the summary.
  EXPECT_EQ(err, expected);
}

TEST(Listen, ExitCodesOfCountTimeoutAndSignals) {
  // One run of the listener: its extra arguments, what it is sent, and how it must end. A case
  // with a signal needs at least one event, since the test waits for the last one to be printed
  // before it signals.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int events;  // sent at once
    int signal;  // sent once the events are printed; 0: none
    int code;
    size_t lines;
    const char* last_err;
  };
  // A timeout gives exit code 1 only when a requested count was not reached; without --count it is
  // a normal end with code 0. SIGINT and SIGTERM also end with 0, even when the count is still
  // short.
  const Case cases[] = {
      {"--count reached",
       {"--count", "2"},
       2,
       0,
       0,
       2,
       "ce-listen: 2 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"--count reached before --timeout",
       {"--count", "1", "--timeout", "60"},
       1,
       0,
       0,
       1,
       "ce-listen: 1 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"--timeout without --count",
       {"--timeout", "0.2"},
       1,
       0,
       0,
       1,
       "ce-listen: 1 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"--timeout before --count",
       {"--count", "3", "--timeout", "0.2"},
       1,
       0,
       1,
       1,
       "ce-listen: timed out with 1 of 3 events"},
      {"--timeout with no event at all",
       {"--count", "1", "--timeout", "0.1"},
       0,
       0,
       1,
       0,
       "ce-listen: timed out with 0 of 1 events"},
      {"SIGINT",
       {},
       1,
       SIGINT,
       0,
       1,
       "ce-listen: 1 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"SIGTERM before --count",
       {"--count", "5"},
       2,
       SIGTERM,
       0,
       2,
       "ce-listen: 2 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Listen listen(args);
    for (int i = 0; i < c.events; ++i)
      send_event(listen.port(), ("n" + std::to_string(i)).c_str(), 1, {});
    if (c.signal != 0) {
      // Events are named n0, n1 and so on, so with two events the wait is for n1. Without it the
      // signal could arrive before the events are read, and the number of lines would vary between
      // runs.
      ASSERT_TRUE(listen.process().wait_for_out(
          "name \"n" + std::to_string(c.events - 1) + "\""));
      listen.process().signal(c.signal);
    }
    EXPECT_EQ(listen.process().wait(), c.code);
    EXPECT_EQ(listen.out_lines().size(), c.lines);
    ASSERT_FALSE(listen.err_lines().empty());
    EXPECT_EQ(listen.err_lines().back(), c.last_err);
  }
}

// Used for running tshark; the tools under test are started with the default options.
SpawnOptions host_program() {
  SpawnOptions o;
  o.host_program = true;
  return o;
}

// Stops the process and returns once it is stopped.
void stop(const Process& p) {
  p.signal(SIGSTOP);
  siginfo_t info{};
  // Sending SIGSTOP does not wait for it to take effect, so this blocks until the stop is
  // reported. Otherwise the listener could still read datagrams that the test means to queue.
  // WNOWAIT leaves the state unconsumed, so the wait that Process does later is not disturbed.
  ASSERT_EQ(
      waitid(P_PID, static_cast<id_t>(p.pid()), &info, WSTOPPED | WNOWAIT), 0);
}

// Events that wait in the socket together come in one batch: --count stops
// in the middle of it.
TEST(Listen, CountStopsWithinABatch) {
  Listen listen({"--port", "0", "--count", "2"});
  // The listener is already bound, so datagrams sent while it is stopped queue in its socket and
  // are ready together when it continues.
  stop(listen.process());
  for (const char* name : {"n0", "n1", "n2", "n3", "n4"})
    send_event(listen.port(), name, 1, {});
  listen.process().signal(SIGCONT);
  EXPECT_EQ(listen.process().wait(), 0);
  const auto lines = listen.out_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("name \"n0\""), std::string::npos);
  EXPECT_NE(lines[1].find("name \"n1\""), std::string::npos);
  // The five queued events split into two printed and three that were already taken from the
  // socket when the count was reached. Those three are reported separately and not as drops or
  // losses.
  EXPECT_EQ(listen.err_lines().back(),
            "ce-listen: 2 events, 0 dropped, 0 lost in the kernel, 0 lost in "
            "ce-listen, 3 received after the count");
}

// Reads a classic pcap file written on this host.
struct Capture {
  uint32_t magic = 0, snaplen = 0, linktype = 0;
  uint16_t major = 0, minor = 0;
  struct Record {
    uint32_t sec, usec, orig_len;
    Bytes bytes;
  };
  std::vector<Record> records;
  // True when the records end exactly at the end of the file; a short header or a cut record
  // leaves it false.
  bool complete = false;
};

// A missing file reads as empty and returns the zeroed default, so the caller's checks fail on the
// values instead of on an exception.
Capture read_capture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  Capture c;
  // Does no bounds check: callers make sure that four bytes exist at the offset. Values are taken
  // in host order, so a file of the other byte order would show a swapped magic.
  const auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  if (file.size() < 24) return c;
  c.magic = u32(0);
  std::memcpy(&c.major, file.data() + 4, 2);
  std::memcpy(&c.minor, file.data() + 6, 2);
  c.snaplen = u32(16);
  c.linktype = u32(20);
  size_t at = 24;
  // Runs while a whole 16-byte record header is left. For the three records of the capture test,
  // of 75, 12 and 106 bytes, the offset goes from 24 to 24 + 3 * 16 + 193 = 265.
  while (at + 16 <= file.size()) {
    Capture::Record r{u32(at), u32(at + 4), u32(at + 12), {}};
    const uint32_t incl = u32(at + 8);
    at += 16;
    // A record whose bytes run past the end of the file is not stored. The records before it are
    // kept, and complete stays false.
    if (at + incl > file.size()) return c;
    r.bytes.assign(file.begin() + static_cast<long>(at),
                   file.begin() + static_cast<long>(at + incl));
    at += incl;
    c.records.push_back(std::move(r));
  }
  // One to fifteen bytes left over are too few for another record header and end the loop, but
  // also make the file incomplete.
  c.complete = at == file.size();
  return c;
}

TEST(Listen, CapturesEveryDatagramAsAnEthernetFrame) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
  char dir_template[] = "/tmp/ce-events-pcap-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/events.pcap";

  Listen listen({"--port", "0", "--pcap", path});
  Receiver copy;  // the same datagrams, to compare with the capture
  // Sends the same event to both ports. The datagram carries no port number in its bytes, so what
  // the receiver gets can be compared byte for byte with the capture.
  const auto send_both = [&](const char* name, uint32_t type,
                             const Bytes& data) {
    send_event(listen.port(), name, type, data, kMac, kEventMac);
    send_event(copy.port(), name, type, data, kMac, kEventMac);
  };
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  send_both(kDoor, 7, hex("01 02 03"));
  // These 12 bytes do not decode as an event, yet they must appear in the capture. They sit
  // between two good events, so a skipped record would also shift the comparison below.
  ce_send_to_port(listen.port(), "not an event", 12);
  ce_send_to_port(copy.port(), "not an event", 12);
  send_both(nullptr, 180,
            cevent_record(9, 1, 2, 3, 1700000000123, hex("68 69")));
  // Each batch is in the file as soon as its lines are printed.
  ASSERT_TRUE(listen.process().wait_for_out("cevent type 9"));
  clock_gettime(CLOCK_REALTIME, &after);
  // Read while the listener still runs, which shows that records are not held back until exit. The
  // second reading after the exit checks that shutdown neither adds nor loses a record.
  const Capture cap = read_capture(path);
  listen.process().signal(SIGTERM);
  ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
  EXPECT_EQ(read_capture(path).records.size(), 3u);

  // This magic number marks the classic format with microsecond timestamps, written in the byte
  // order of this host.
  EXPECT_EQ(cap.magic, 0xA1B2C3D4u);
  EXPECT_EQ(cap.major, 2);
  EXPECT_EQ(cap.minor, 4);
  EXPECT_EQ(cap.snaplen, 65535u);
  EXPECT_EQ(cap.linktype, 1u) << "Ethernet";
  EXPECT_TRUE(cap.complete);
  ASSERT_EQ(cap.records.size(), 3u) << "the bad datagram too";
  // The receiver hands out its datagrams in the order of sending, so the n-th record is compared
  // with the n-th datagram. An orig_len equal to the sent size shows that nothing was cut.
  for (const auto& r : cap.records) {
    auto sent = copy.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.bytes, sent->bytes);
    EXPECT_EQ(r.orig_len, sent->bytes.size());
    EXPECT_LT(r.usec, 1'000'000u);
    EXPECT_GE(r.sec, static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(r.sec, static_cast<uint32_t>(after.tv_sec));
  }

#ifdef CE_TSHARK
  // The capture as a reader of Ethernet captures sees it.
  const Exit t = run({CE_TSHARK, "-r", path, "-T", "fields", "-e", "frame.len",
                      "-e", "eth.dst", "-e", "eth.src", "-e", "eth.type"},
                     host_program());
  // The frame lengths are 72 + 3 = 75 and 72 + 32 + 2 = 106. The 12-byte datagram is shorter than
  // the 14-byte Ethernet header, so its address and type columns are empty.
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out,
            "75\t02:00:00:00:00:01\t02:00:00:00:00:01\t0x886c\n"
            "12\t\t\t\n"  // too short for an Ethernet header
            "106\t02:00:00:00:00:01\t02:00:00:00:00:01\t0x886c\n");
#endif
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir_template);
}

// Stopped, the listener cannot keep up: the kernel drops what does not fit
// its smallest receive buffer. Every datagram sent is either printed or
// counted as lost in the kernel.
TEST(Listen, ReportsWhatTheKernelDropped) {
  Listen listen({"--port", "0", "--rcvbuf", "1"});
  Process& p = listen.process();
  if (p.err().find("cannot count datagrams lost in the kernel, 0 lost in ce-listen") !=
      std::string::npos)
    GTEST_SKIP() << p.err();
  stop(p);
  // 200 datagrams of 1072 bytes are about 214 kB, far more than the small receive buffer takes
  // while the listener is stopped.
  constexpr int kFlood = 200;
  const Bytes data(1000, 0x55);
  for (int i = 0; i < kFlood; ++i) send_event(listen.port(), nullptr, 1, data);
  p.signal(SIGCONT);

  // The first datagram that finds room again brings the kernel's count.
  int markers = 0;
  // A marker can itself be dropped while the buffer is still full, so sending repeats until one is
  // printed. The number sent is kept for the sum below. With 20 ms between them, 500 tries give up
  // after about ten seconds.
  while (markers < 500 && p.out().find("marker") == std::string::npos) {
    send_event(listen.port(), "marker", 2, {});
    ++markers;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(p.wait_for_out("marker"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);

  std::smatch m;
  const std::string err = p.err();
  ASSERT_TRUE(
      std::regex_search(err, m,
                        std::regex("ce-listen: ([0-9]+) events, 0 dropped, "
                                   "([0-9]+) lost in the kernel, 0 lost in ce-listen")))
      << err;
  const int events = std::stoi(m[1]);
  const int lost = std::stoi(m[2]);
  // Without a loss the sum below would hold trivially and the test would show nothing about the
  // kernel's count.
  EXPECT_GT(lost, 0);
  // Markers count as sent datagrams too: after 3 markers, printed and lost must add up to 203,
  // however the losses are spread.
  EXPECT_EQ(events + lost, kFlood + markers);
  EXPECT_EQ(listen.out_lines().size(), static_cast<size_t>(events));
  EXPECT_NE(err.find("datagrams lost in the kernel (receive buffer full)"),
            std::string::npos);
}

TEST(Listen, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // A missing value is reported with the option as typed, such as -p, while a bad value is
  // reported under the long name, so -c x complains about --count. 18446744073709551616 is one
  // more than 64 bits hold and gets "too large" instead of "out of range". Control bytes in an
  // unknown option are printed as \x escapes, so they do not act on the terminal.
  const Case cases[] = {
      {{"--port", "65536"},
       "--port: '65536' is out of range; must be 0 to 65535"},
      {{"--port", "-1"}, "--port: '-1' is not a number"},
      {{"--port", "80x"}, "--port: '80x' is not a number"},
      {{"--port", ""}, "--port: missing number"},
      {{"--port"}, "option '--port' needs a value"},
      {{"-p"}, "option '-p' needs a value"},
      {{"--count", "0"},
       "--count: '0' is out of range; must be 1 to 18446744073709551615"},
      {{"--count", "18446744073709551616"},
       "--count: '18446744073709551616' is too large; must be 1 to "
       "18446744073709551615"},
      {{"--timeout", "0"}, "--timeout: must be more than 0 seconds"},
      {{"--timeout", "0.0"}, "--timeout: must be more than 0 seconds"},
      {{"--timeout", "-1"}, "--timeout: '-1' is not a number of seconds"},
      {{"--timeout", "."}, "--timeout: '.' is not a number of seconds"},
      {{"--timeout", "1.2.3"}, "--timeout: '1.2.3' is not a number of seconds"},
      {{"--timeout", "1s"}, "--timeout: '1s' is not a number of seconds"},
      {{"--rcvbuf", "0"},
       "--rcvbuf: '0' is out of range; must be 1 to 1073741824"},
      {{"--rcvbuf", "1073741825"},
       "--rcvbuf: '1073741825' is out of range; must be 1 to 1073741824"},
      {{"--pcap", ""}, "--pcap: empty file name"},
      {{"--json=yes"}, "option '--json' takes no value"},
      {{"--count=x"}, "--count: 'x' is not a number"},
      {{"-c", "x"}, "--count: 'x' is not a number"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus=1"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--bo\x1b]0;T\a"}, "unknown option '--bo\\x1b]0;T\\x07'"},
      {{"52032"}, "unexpected argument '52032'"},
      {{"--queue", "65535"},
       "--queue: '65535' is out of range; must be 65536 to 17179869184"},
      {{"--name", "ABCDEFGHIJKLMNOPQ"},
       "--name: 'ABCDEFGHIJKLMNOPQ' is longer than 16 bytes"},
      {{"--type", "65536"},
       "--type: '65536' is out of range; must be 0 to 65535"},
      {{"--read", "x", "--monitor"},
       "--read and --monitor are two sources: give one"},
      {{"--monitor", "-p", "0"}, "--monitor needs a port other than 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {CE_LISTEN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.error);
    const Exit e = run(argv);
    // Exit code 2 stands for wrong usage, apart from the 1 used for failures at run time. Stdout
    // must stay empty, and stderr must be exactly the message and the help hint.
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, std::string("ce-listen: ") + c.error +
                         "\nTry 'ce-listen --help' for more information.\n");
  }
}

TEST(Listen, FailsOnAPortItCannotBindOrACaptureItCannotWrite) {
  // Has to outlive the run below, as the port is taken only while this object holds it.
  PortHeldWithoutReuse held;
  Exit e = run({CE_LISTEN, "--port", std::to_string(held.port())});
  EXPECT_EQ(e.code, 1);
  // Guards the call to back(), which is undefined on an empty vector. Only the last line is
  // compared, so earlier notes on stderr are allowed.
  ASSERT_FALSE(lines_of(e.err).empty());
  EXPECT_EQ(lines_of(e.err).back(),
            "ce-listen: cannot bind 127.0.0.1:" + std::to_string(held.port()) +
                ": Address already in use");

  // The port is free to bind here, so the failure comes from the capture file, whose directory
  // does not exist.
  e = run({CE_LISTEN, "--port", "0", "--pcap", "/nonexistent/events.pcap"});
  EXPECT_EQ(e.code, 1);
  ASSERT_FALSE(lines_of(e.err).empty());
  EXPECT_EQ(lines_of(e.err).back(),
            "ce-listen: cannot write /nonexistent/events.pcap: No "
            "such file or directory");
}

TEST(Tools, HelpAndVersion) {
  for (const char* tool : {CE_LISTEN, CE_SEND}) {
    // Takes the name after the last slash. The tool paths must contain one: without it strrchr
    // returns null.
    const std::string name = std::strrchr(tool, '/') + 1;
    SCOPED_TRACE(name);
    Exit e = run({tool, "--version"});
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out, name + " " CE_VERSION "\n");
    e = run({tool, "--help"});
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(e.out.starts_with("usage: " + name + " ")) << e.out;
    EXPECT_EQ(e.err, "");
  }
}

// ce-send sends the very datagram that the library sends for the same
// values.
TEST(Send, SendsWhatTheLibrarySends) {
  Receiver rx;
  const std::string port = std::to_string(rx.port());
  char data_dir[] = "/tmp/ce-events-send-XXXXXX";
  ASSERT_NE(mkdtemp(data_dir), nullptr);
  const std::string file = std::string(data_dir) + "/data";
  // 65435 data bytes and the 72-byte header make 65507, the largest UDP payload over IPv4 (65535
  // less 20 bytes of IP and 8 of UDP header). The byte values repeat every 256, so misplaced
  // blocks of other sizes show up.
  const Bytes largest = [] {
    Bytes b(65435);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }();
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before ce-send reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(largest.data()),
             static_cast<std::streamsize>(largest.size()));

  // Pairs a ce-send command line with the library call that must produce the same bytes. The
  // separate length catches the case where both sides agree on a wrong size.
  struct Case {
    const char* what;
    std::vector<std::string> args;  // PORT and FILE stand for themselves
    std::string input;
    std::function<void(uint16_t)> library;
    size_t len;
  };
  // Event lengths are 72 plus the data, so "hello" gives 77; raw datagrams have no header, so
  // "abc" gives 3. The stdin case builds its string with an explicit length, because a plain
  // literal would end at the first NUL.
  const Case cases[] = {
      {"event with every option",
       {"event", "--port", "PORT", "--event-type", "0x1234", "--name",
        "door-sensor", "--frame-addr", "02:00:00:00:00:01", "--event-addr",
        "AA:bb:CC:dd:EE:ff", "--value1", "4294967295", "--value2", "0",
        "--value3", "0x7", "hello"},
       "",
       [](uint16_t p) {
         send_event(p, kDoor, 0x1234, hex("68 65 6C 6C 6F"), kMac, kEventMac,
                    4294967295u, 0, 7);
       },
       77},
      {"event with no options but its own",
       {"event", "--port", "PORT", "--event-type", "0"},
       "",
       [](uint16_t p) { send_event(p, nullptr, 0, {}); },
       72},
      {"event with --opt=value and a name of 16 bytes",
       {"event", "--port=PORT", "--event-type=180", "--name=ABCDEFGHIJKLMNOP"},
       "",
       [](uint16_t p) { send_event(p, "ABCDEFGHIJKLMNOP", 180, {}); },
       72},
      {"event with an empty name",
       {"event", "--port", "PORT", "--event-type", "1", "--name", ""},
       "",
       [](uint16_t p) { send_event(p, nullptr, 1, {}); },
       72},
      {"event with --data-hex",
       {"event", "--port", "PORT", "--event-type", "3", "--data-hex", "00ff00"},
       "",
       [](uint16_t p) { send_event(p, nullptr, 3, hex("00 FF 00")); },
       75},
      {"event with data from stdin, NUL bytes kept",
       {"event", "--port", "PORT", "--event-type", "3", "--data-file", "-"},
       std::string("a\0b\0", 4),
       [](uint16_t p) { send_event(p, nullptr, 3, hex("61 00 62 00")); },
       76},
      {"event with DATA after --",
       {"event", "--port", "PORT", "--event-type", "3", "--", "-x"},
       "",
       [](uint16_t p) { send_event(p, nullptr, 3, hex("2D 78")); },
       74},
      {"event with the largest data from a file",
       {"event", "--port", "PORT", "--event-type", "3", "--data-file", "FILE"},
       "",
       [&](uint16_t p) { send_event(p, nullptr, 3, largest); },
       65507},
      {"raw bytes",
       {"raw", "--port", "PORT", "abc"},
       "",
       [](uint16_t p) { ce_send_to_port(p, "abc", 3); },
       3},
      {"raw empty datagram",
       {"raw", "--port", "PORT"},
       "",
       [](uint16_t p) { ce_send_to_port(p, "", 0); },
       0},
      {"raw from --data-hex",
       {"raw", "--port", "PORT", "--data-hex", "DEADbeef"},
       "",
       [](uint16_t p) { ce_send_to_port(p, "\xDE\xAD\xBE\xEF", 4); },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {CE_SEND};
    // PORT is replaced before FILE, so the random part of the file path is never searched for
    // PORT.
    for (const auto& a : c.args)
      argv.push_back(replace_all(replace_all(a, "PORT", port), "FILE", file));
    SpawnOptions options;
    options.input = c.input;
    const Exit e = run(argv, options);
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.err, "");
    // The tool's datagram is taken out before the library sends its own, so the two cannot be
    // confused. A tool that sent nothing fails here.
    auto from_tool = rx.receive();
    ASSERT_TRUE(from_tool);
    EXPECT_EQ(from_tool->bytes.size(), c.len);
    // The sender binds the port it sends to, so source and destination port are the same.
    EXPECT_EQ(ntohs(from_tool->from.sin_port), rx.port());
    c.library(rx.port());
    auto from_library = rx.receive();
    ASSERT_TRUE(from_library);
    EXPECT_EQ(from_tool->bytes, from_library->bytes);
    // Both senders have finished by now, so no waiting time is given. A second datagram from
    // either would be found here and not in the next case.
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
  }
  unlink(file.c_str());
  rmdir(data_dir);
}

TEST(Send, RawFailsWhenThePortCannotBeBound) {
  PortHeldWithoutReuse held;
  const Exit e = run({CE_SEND, "raw", "--port", std::to_string(held.port()), "abc"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "ce-send: cannot send to 127.0.0.1:" + std::to_string(held.port()) +
                       ": Address already in use\n");
  char byte;
  // MSG_DONTWAIT makes recv return at once with -1 when nothing is queued. An empty datagram would
  // return 0, so the comparison with 0 catches that as well.
  EXPECT_LT(recv(held.fd(), &byte, 1, MSG_DONTWAIT), 0) << "nothing sent";
}

}  // namespace
