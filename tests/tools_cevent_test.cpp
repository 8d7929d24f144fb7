// ce-send's cevents and ce-listen on the cevent port, 52032. Each test holds
// the port's lock while it receives there or starts ce-listen there.
#include <arpa/inet.h>

#include <fstream>
#include <functional>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/clock_seam.h"
#include "support/clock_shim.h"
#include "support/example.h"
#include "support/listen.h"
#include "support/port_lock.h"
#include "support/process.h"
#include "support/receiver.h"

namespace {

using ce::test::Exit;
using ce::test::hex;
using ce::test::lines_of;
using ce::test::Listen;
using ce::test::PortLock;
using ce::test::Receiver;
using ce::test::run;
using ce::test::SpawnOptions;
using ce::test::without_time;

using Bytes = std::vector<uint8_t>;

// ce-send with its real-time clock held at the example's reading.
SpawnOptions clock_held() {
  return ce::test::clock_shim_held(ce::test::kExampleClockSec,
                                   ce::test::kExampleClockNsec);
}

// The name fills its 16 bytes with no NUL to end it, and "hello" is the DATA argument, five bytes.
const std::vector<std::string> kSendExample = {
    CE_SEND,        "cevent",
    "--name",       "ABCDEFGHIJKLMNOP",
    "--frame-addr", "11:22:33:44:55:66",
    "--event-addr", "a1:a2:a3:a4:a5:a6",
    "--value1",     "0x01020304",
    "--value2",     "0x05060708",
    "--value3",     "0x090A0B0C",
    "--type",       "0x5678",
    "--param1",     "0x0D0E0F10",
    "--param2",     "0x11121314",
    "--param3",     "0x15161718",
    "hello"};

// The same values as ce-listen prints them, in decimal: type 0x5678 is 22136 and value1 0x01020304
// is 16909060. The lengths add up from the end: 5 bytes of data after a 32-byte cevent header make
// data_len 37, and the 72 bytes of frame before them make len 109. The frame address appears
// twice, as dst and as src.
constexpr char kExampleJson[] =
    R"({"src": "127.0.0.1:52032", "len": 109, "frame": {"dst": "11:22:33:44:55:66", "src": "11:22:33:44:55:66", "event_type": 180, "value1": 16909060, "value2": 84281096, "value3": 151653132, "data_len": 37, "event_addr": "a1:a2:a3:a4:a5:a6", "name": "ABCDEFGHIJKLMNOP", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 37, "type": 22136, "data_offset": 32, "param1": 219025168, "param2": 286397204, "param3": 353769240, "reserved": 0, "timestamp_ms": 1700000000123, "data": "68656c6c6f"}})";

TEST(SendCevent, SendsTheExampleByteForByte) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  // The socket must be open before ce-send runs, or the datagram would find nobody on the port.
  Receiver rx(CE_CEVENT_PORT);
  const Exit e = run(kSendExample, clock_held());
  EXPECT_EQ(e.code, 0) << e.err;
  auto got = rx.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, hex(ce::test::kExample));
  // The cevent port is the source port as well as the destination, which the bytes alone would not
  // show.
  EXPECT_EQ(ntohs(got->from.sin_port), CE_CEVENT_PORT);
  // ce-send has ended by now, so a second datagram would already be queued and no waiting is
  // needed to rule it out.
  EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
}

TEST(SendCevent, SendsWhatTheLibrarySends) {
  Receiver rx(CE_CEVENT_PORT);
  char dir[] = "/tmp/ce-events-send-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/data";
  // The most data one cevent can carry: 65507 bytes of UDP payload less 72 of frame and 32 of
  // cevent header leave 65403.
  const Bytes largest(65403, 0xA5);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ce-send reads the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(largest.data()),
             static_cast<std::streamsize>(largest.size()));

  // args go to ce-send and library makes the equal call in this process. len is checked by itself,
  // since two datagrams that were wrong in the same way would still compare equal.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> library;
    size_t len;
  };
  const Case cases[] = {
      {"no options: 104 bytes",
       {},
       [] {
         ce_send_cevent(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr,
                        0);
       },
       104},
      {"largest values",
       {"--type", "65535", "--param1", "0xFFFFFFFF", "--value3", "4294967295"},
       [] {
         // The arguments run value1 to value3, type, then param1 to param3. The options give type
         // and value3 in decimal and param1 in hex, so both notations are tried at the top of
         // their range: 65535 is 0xFFFF and 4294967295 is 0xFFFFFFFF.
         ce_send_cevent(nullptr, nullptr, nullptr, 0, 0, 0xFFFFFFFF, 0xFFFF,
                        0xFFFFFFFF, 0, 0, nullptr, 0);
       },
       104},
      {"largest data that fits one datagram",
       {"--data-file", file},
       [&] {
         ce_send_cevent(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0,
                        largest.data(), static_cast<uint32_t>(largest.size()));
       },
       65507},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {CE_SEND, "cevent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Exit e = run(argv, clock_held());
    EXPECT_EQ(e.code, 0) << e.err;
    // The tool's datagram is taken off the socket before the library sends, so the two cannot be
    // mistaken for each other.
    auto from_tool = rx.receive();
    ASSERT_TRUE(from_tool);
    EXPECT_EQ(from_tool->bytes.size(), c.len);
    {
      // Each datagram carries the time it was made. This process's clock is held at the reading
      // ce-send was given, or the timestamp bytes would differ and the comparison below would
      // fail.
      ce::test::ClockHeld clock(ce::test::kExampleClockSec,
                                ce::test::kExampleClockNsec);
      c.library();
    }
    auto from_library = rx.receive();
    ASSERT_TRUE(from_library);
    EXPECT_EQ(from_tool->bytes, from_library->bytes);
  }
  // The file goes first, since rmdir takes only an empty directory.
  unlink(file.c_str());
  rmdir(dir);
}

// The demo's two senders, ce-send and the C example, to ce-listen on its
// default port.
TEST(ListenCevent, ShowsTheExampleFromCeSendAndFromTheCExample) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  // There is no Receiver in this test, because ce-listen itself has to receive on the port; the
  // lock is kept across both passes.
  PortLock lock(CE_CEVENT_PORT);
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    // After two datagrams ce-listen ends by itself, which is what lets the wait below return with
    // its exit status. The senders run one after the other, so the first line is ce-send's and the
    // second the C example's.
    std::vector<std::string> args = {"--count", "2"};
    if (json) args.push_back("--json");
    Listen listen(args);
    // No port is among the arguments, so this checks the default.
    EXPECT_EQ(listen.port(), CE_CEVENT_PORT);
    EXPECT_EQ(run(kSendExample, clock_held()).code, 0);
    EXPECT_EQ(run({CE_EXAMPLE_SEND_CEVENT}).code, 0);
    ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
    const auto lines = listen.out_lines();
    ASSERT_EQ(lines.size(), 2u);
    if (json) {
      // The time of receipt differs from run to run and is taken out first; the cevent's own
      // timestamp stays in, as ce-send's clock is held.
      EXPECT_EQ(without_time(lines[0]), kExampleJson);
      // The C example's clock runs: all but the timestamp is the same.
      const std::regex stamp(R"("timestamp_ms": [0-9]+)");
      // The stamp is replaced by T on both sides, so every other field of the C example's line
      // must still match ce-send's.
      EXPECT_EQ(std::regex_replace(without_time(lines[1]), stamp, "T"),
                std::regex_replace(kExampleJson, stamp, "T"));
    } else {
      // The held clock in readable form: 1700000000123 ms is 22:13:20.123 UTC on 14 November 2023.
      // In text the comparison covers ce-send's line; the C example's has a running clock.
      EXPECT_EQ(ce::test::without_text_time(lines[0]),
                "cevent type 22136 at 2023-11-14T22:13:20.123Z params "
                "219025168 286397204 353769240 values 16909060 84281096 "
                "151653132 addr 11:22:33:44:55:66 event-addr "
                "a1:a2:a3:a4:a5:a6 name \"ABCDEFGHIJKLMNOP\" data 5 bytes "
                "68656c6c6f \"hello\"");
    }
  }
}

// Every bad argument: the line naming it and the pointer to --help, exit 2,
// and nothing sent, neither to the cevent port nor to the port given.
TEST(Send, RefusesBadArgumentsAndSendsNothing) {
  // Both sockets stay open over all the cases and are looked at after each one, so a stray
  // datagram is reported under the case that sent it.
  Receiver cevents(CE_CEVENT_PORT);
  Receiver rx;
  const std::string port = std::to_string(rx.port());
  // Each is one byte over its limit: 65403 for a cevent, 65435 for an event (65507 less the
  // 72-byte frame) and 65507 for raw. The event's data is given in hex, two digits a byte, which
  // makes 130872 characters, still under the 131072 bytes that Linux with 4 KiB pages takes in one
  // argument.
  const std::string too_big_cevent(65404, 'x');
  const std::string too_big_event(65436 * 2, 'a');  // hex digits
  const std::string too_big_raw(65508, 'x');

  // error is the first line of stderr without its "ce-send: " prefix.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Many values lie just past an edge: 65536 for 16 bits, 4294967296 for 32, while twenty nines
  // overflow even 64 bits and get a message of their own. The name with \xC3\xA9 is 16 characters
  // but 17 bytes, as the first takes two in UTF-8; its literal is split because the A after it
  // would be read as part of the hex escape. The address 1:22:33:44:55:666 has the right length,
  // 17 characters, with its groups wrong.
  const Case cases[] = {
      // the command
      {{}, "missing command: cevent, event or raw"},
      {{"cevents"}, "unknown command 'cevents': cevent, event or raw"},
      {{"--port", "1"},
       "--port: options follow the command: cevent, event or raw"},
      // numbers
      {{"cevent", "--type", "65536"},
       "--type: '65536' is out of range; must be 0 to 65535"},
      {{"cevent", "--type", "0x10000"},
       "--type: '0x10000' is out of range; must be 0 to 65535"},
      {{"cevent", "--type", "-1"}, "--type: '-1' is not a number"},
      {{"cevent", "--type", "0x"}, "--type: '0x' is not a number"},
      {{"cevent", "--type", " 1"}, "--type: ' 1' is not a number"},
      {{"cevent", "--type"}, "--type: missing value"},
      {{"cevent", "--param1", "4294967296"},
       "--param1: '4294967296' is out of range; must be 0 to 4294967295"},
      {{"cevent", "--param2", "0x100000000"},
       "--param2: '0x100000000' is out of range; must be 0 to 4294967295"},
      {{"cevent", "--param3", "99999999999999999999"},
       "--param3: '99999999999999999999' is too large; must be 0 to "
       "4294967295"},
      {{"cevent", "--value1", "1e3"}, "--value1: '1e3' is not a number"},
      {{"cevent", "--value2", "0x1g"}, "--value2: '0x1g' is not a number"},
      {{"cevent", "--value3", ""}, "--value3: missing number"},
      {{"event", "--port", port, "--event-type", "4294967296"},
       "--event-type: '4294967296' is out of range; must be 0 to 4294967295"},
      {{"event", "--port", "0", "--event-type", "1"},
       "--port: '0' is out of range; must be 1 to 65535"},
      {{"raw", "--port", "65536"},
       "--port: '65536' is out of range; must be 1 to 65535"},
      // names and addresses
      {{"cevent", "--name", "ABCDEFGHIJKLMNOPQ"},
       "--name: 17 bytes, at most 16"},
      {{"cevent", "--name",
        "\xC3\xA9"
        "ABCDEFGHIJKLMNO"},
       "--name: 17 bytes, at most 16"},
      {{"cevent", "--frame-addr", "11:22:33:44:55"},
       "--frame-addr: '11:22:33:44:55' is not a MAC address: six hex bytes "
       "joined by colons"},
      {{"cevent", "--frame-addr", "11:22:33:44:55:66:77"},
       "--frame-addr: '11:22:33:44:55:66:77' is not a MAC address: six hex "
       "bytes joined by colons"},
      {{"cevent", "--event-addr", "11-22-33-44-55-66"},
       "--event-addr: '11-22-33-44-55-66' is not a MAC address: six hex "
       "bytes joined by colons"},
      {{"cevent", "--event-addr", "11:22:33:44:55:6g"},
       "--event-addr: '11:22:33:44:55:6g' is not a MAC address: six hex "
       "bytes joined by colons"},
      {{"cevent", "--event-addr", "1:22:33:44:55:666"},
       "--event-addr: '1:22:33:44:55:666' is not a MAC address: six hex "
       "bytes joined by colons"},
      // options that the command does not take, or takes once
      {{"cevent", "--port", "0"},
       "--port: '0' is out of range; must be 1 to 65535"},
      {{"cevent", "--event-type", "7"},
       "--event-type is not an option of cevent (only of event)"},
      {{"event", "--port", port, "--event-type", "1", "--type", "1"},
       "--type is not an option of event (only of cevent)"},
      {{"raw", "--port", port, "--name", "x"},
       "--name is not an option of raw (only of cevent and event)"},
      {{"raw", "--port", port, "--value1", "1"},
       "--value1 is not an option of raw (only of cevent and event)"},
      {{"cevent", "--json"}, "unknown option '--json'"},
      {{"cevent", "--type", "1", "--type", "2"}, "--type: given twice"},
      {{"cevent", "--data-hex=zz"}, "--data-hex: 'zz' is not a hex pair"},
      // required options
      {{"event", "--event-type", "1"}, "event: --port is required"},
      {{"event", "--port", port}, "event: --event-type is required"},
      {{"raw", "abc"}, "raw: --port is required"},
      // data
      {{"cevent", "--data-hex", "abc"}, "--data-hex: odd number of hex digits"},
      {{"cevent", "--data-hex", "0x00"}, "--data-hex: '0x' is not a hex pair"},
      {{"cevent", "one", "two"},
       "unexpected argument 'two': DATA is one argument"},
      {{"cevent", "--data-hex", "00", "x"},
       "--data-hex and DATA both give the data; give one"},
      {{"cevent", "x", "--data-file", "-"},
       "--data-file and DATA both give the data; give one"},
      {{"cevent", too_big_cevent},
       "DATA: 65404 bytes of data, at most 65403 fit one cevent datagram"},
      {{"event", "--port", port, "--event-type", "1", "--data-hex",
        too_big_event},
       "--data-hex: 65436 bytes of data, at most 65435 fit one event datagram"},
      {{"raw", "--port", port, too_big_raw},
       "DATA: 65508 bytes of data, at most 65507 fit one raw datagram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {CE_SEND};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Exit e = run(argv);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    // The whole of stderr is compared, so a second complaint or a missing pointer to --help fails
    // the case too.
    EXPECT_EQ(e.err, "ce-send: " + c.error +
                         "\nTry 'ce-send --help' for more information.\n");
    // The datagram of a call is queued before the call returns.
    EXPECT_TRUE(cevents.nothing_arrives(std::chrono::milliseconds(0)));
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

}  // namespace
