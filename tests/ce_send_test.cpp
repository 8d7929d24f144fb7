// SPDX-License-Identifier: MIT
// ce-send as a process: the datagrams its spellings of the command line
// send, the two lines of a usage error, the exit code and reason when
// nothing could be sent, and error lines that a terminal cannot act on.
// Some cases send to or hold the cevent port; the test holds its lock.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "cli.h"
#include "support/bytes.h"
#include "support/clock_override.h"
#include "support/clock_preload.h"
#include "support/example.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/send.h"
#include "support/temp_dir.h"
#include "ce/wire/udp_limit.h"
#include "ce/receive/utf8.h"

namespace {

using ce::test::Exit;
using ce::test::hex;
using ce::test::PortHeldWithoutReuse;
using ce::test::Receiver;
using ce::test::run;
using ce::test::send_named_event;
using ce::test::SpawnOptions;

using Bytes = std::vector<uint8_t>;

// The time that a cevent carries has to be the same in both datagrams of a comparison. ce-send
// gets this reading through the preload options, and the test process gets it through ClockHeld
// around its own library call; with two different readings the bytes would differ although both
// sides are right.
constexpr long kClockSec = ce::test::kExampleClockSec;
constexpr long kClockNsec = ce::test::kExampleClockNsec;
// The most data of each command that one datagram carries.
constexpr size_t kMaxEventData = ce::kMaxUdpPayload - CE_FRAME_HEADER_LEN;
// A cevent header follows the frame header, so both come off the payload: 65507 - 72 = 65435 bytes
// for an event, and 65435 - 32 = 65403 for a cevent. The expected messages below spell these
// figures out as text, and the case lengths use 72 and 104, so a change of either header length
// has to be carried into them by hand.
constexpr size_t kMaxCeventData = kMaxEventData - CE_CEVENT_HEADER_LEN;
// The second line of a usage error, which exits with 2. Failures that exit with 1, such as an
// unreadable data file or a port in use, print their reason without it.
constexpr char kTry[] = "Try 'ce-send --help' for more information.\n";

// ce-send with these arguments, PORT standing for port.
Exit send(const std::vector<std::string>& args, const std::string& port,
          SpawnOptions options = {}) {
  // The program itself is argv[0]; the arguments follow in the order given, since several cases
  // depend on what comes first.
  std::vector<std::string> argv = {CE_SEND};
  for (std::string a : args) {
    // Only the first PORT in an argument is replaced, wherever it stands, so "PORT", "-pPORT" and
    // "--port=PORT" all work: with port 40000 the last becomes "--port=40000". The search is
    // case-sensitive and leaves the option name alone. The loop works on a copy, so the case table
    // keeps its placeholder.
    if (const size_t at = a.find("PORT"); at != std::string::npos)
      a.replace(at, 4, port);
    argv.push_back(a);
  }
  // Returns after ce-send has ended, with its exit code and what it wrote to stdout and stderr.
  return run(argv, options);
}

// A file of these bytes in a directory of its own, removed with it.
class DataFile {
 public:
  // The path is built from dir_, which must exist by then; that holds because dir_ is declared
  // before path_.
  explicit DataFile(const Bytes& bytes) : path_(dir_ / "data") {
    // The stream is a temporary that ends with this statement, which flushes and closes the file.
    // ce-send can therefore read all the bytes as soon as the constructor is done. Binary mode and
    // an explicit length keep NUL bytes and newlines unchanged.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // n bytes of 'd'.
  explicit DataFile(size_t n) : DataFile(Bytes(n, 'd')) {}
  // The reference is valid as long as the DataFile lives, and so is the file, so a test keeps the
  // object until its last run of ce-send.
  const std::string& path() const { return path_; }

 private:
  // Declared first so that it is constructed before path_ uses it. Swapping the two members would
  // build the path from a directory object that does not exist yet.
  const ce::test::TempDir dir_{"ce-events-send"};
  const std::string path_;
};

// ce-send with its real-time clock held at the example's reading.
SpawnOptions clock_held() {
  // This reaches only the spawned process. A library call made in the test process needs a
  // ClockHeld of its own.
  return ce::test::clock_preload_held(kClockSec, kClockNsec);
}

constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kEventMac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The 11 letters are followed by zeros up to CE_NAME_LEN, so the whole field has known bytes and
// can be passed as a fixed-size name.
constexpr char kDoor[CE_NAME_LEN] = "door-sensor";

// Where a datagram goes: a port of the system's choosing, or 52032.
enum class To { kFreePort, kCeventPort };

// Spellings of the usual command-line habits: each sends the datagram
// that the library sends for the same values.
TEST(CeSendOptions, EverySpellingSendsWhatTheLibrarySends) {
  // Two receivers are open for the whole test: one on a free port for events, raw datagrams and
  // cevents with -p, and one on 52032. A datagram that goes to the wrong one of them is noticed by
  // the checks at the end of each round.
  Receiver rx;
  Receiver cevents(CE_CEVENT_PORT);
  const Bytes hello = hex("68 65 6C 6C 6F");
  const Bytes door_data = hex("00 FF 10");
  // The bytes are captured by copy, so each std::function made from this lambda in the table holds
  // its own.
  const auto door = [door_data](uint16_t p) {
    send_named_event(p, "door-sensor", 7, door_data);
  };
  const auto cevent = [](uint16_t type, uint32_t param1, const char* name,
                         const Bytes& data) {
    // The field starts as zeros and takes at most CE_NAME_LEN bytes. A short name is padded with
    // zeros, while "ABCDEFGHIJKLMNOP" fills all 16 bytes and leaves no terminator, so the field
    // must not be read as a C string.
    char field[CE_NAME_LEN] = {};
    std::memcpy(field, name, strnlen(name, CE_NAME_LEN));
    // The call takes no port, which is why the library lambdas for cevents ignore theirs and the
    // result is read from the receiver on 52032.
    ce_send_cevent(field, nullptr, nullptr, 0, 0, 0, type, param1, 0, 0,
                   data.empty() ? nullptr : data.data(),
                   static_cast<uint32_t>(data.size()));
  };

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    To tool;                                // where ce-send's datagram goes
    std::function<void(uint16_t)> library;  // to the free port or 52032
    // The whole datagram: 72 bytes of header plus data for an event, 104 plus data for a cevent,
    // the data alone for raw. For example 00ff10 gives 72 + 3 = 75, and "hello" in a cevent gives
    // 104 + 5 = 109.
    size_t len;
  };
  // The first six cases have to give one and the same datagram, so they differ only in spelling.
  // In the repeated-option case the earlier values (type 9, name x, data ff) must leave no trace,
  // and -n has to replace what --name set, as both spell one option. A second -x replaces the
  // first and does not count as a second source of data.
  const Case cases[] = {
      {"long options",
       {"event", "--port", "PORT", "--event-type", "7", "--name", "door-sensor",
        "--data-hex", "00ff10"},
       "",
       To::kFreePort,
       door,
       75},
      {"short options",
       {"event", "-p", "PORT", "--event-type", "7", "-n", "door-sensor", "-x", "00ff10"},
       "",
       To::kFreePort,
       door,
       75},
      {"short options with their values attached",
       {"event", "-pPORT", "--event-type", "7", "-ndoor-sensor", "-x00ff10"},
       "",
       To::kFreePort,
       door,
       75},
      {"--opt=value",
       {"event", "--port=PORT", "--event-type=7", "--name=door-sensor",
        "--data-hex=00ff10"},
       "",
       To::kFreePort,
       door,
       75},
      {"unique prefixes of long options",
       {"event", "--po", "PORT", "--event-t", "7", "--na", "door-sensor",
        "--data-h", "00ff10"},
       "",
       To::kFreePort,
       door,
       75},
      {"an option given twice takes its last value",
       {"event", "-p", "PORT", "--event-type", "9", "--name", "x", "-n",
        "door-sensor", "-x", "ff", "--event-type", "7", "-x", "00ff10"},
       "",
       To::kFreePort,
       door,
       75},
      {"DATA before the options",
       {"event", "hello", "-p", "PORT", "--event-type", "7"},
       "",
       To::kFreePort,
       [&](uint16_t p) { send_named_event(p, nullptr, 7, hello); },
       77},
      {"-- ends the options: DATA that reads like one",
       {"event", "-p", "PORT", "--event-type", "7", "--", "--name"},
       "",
       To::kFreePort,
       [](uint16_t p) {
         // The hex is the ASCII of "--name", 6 bytes, so the length is 72 + 6 = 78. It shows that
         // the argument after -- became data and did not ask for a name.
         send_named_event(p, nullptr, 7, hex("2D 2D 6E 61 6D 65"));
       },
       78},
      {"-f - reads stdin, NUL bytes kept",
       {"raw", "-p", "PORT", "-f", "-"},
       std::string("a\0b", 3),
       To::kFreePort,
       [](uint16_t p) { ce_send_to_port(p, "a\0b", 3); },
       3},
      {"a cevent to a port of its own",
       {"cevent", "-p", "PORT", "--type", "0x5678", "-n", "ABCDEFGHIJKLMNOP",
        "--param1", "9", "hello"},
       "",
       To::kFreePort,
       [&](uint16_t) { cevent(0x5678, 9, "ABCDEFGHIJKLMNOP", hello); },
       109},
      {"a cevent with -p 52032, the port it goes to by default",
       {"cevent", "-p", "52032", "--type", "1"},
       "",
       To::kCeventPort,
       [&](uint16_t) { cevent(1, 0, "", {}); },
       104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock is held for events and raw datagrams as well, which lets one loop serve all
    // commands.
    SpawnOptions options = ce::test::clock_preload_held(kClockSec, kClockNsec);
    options.input = c.input;
    const Exit e = send(c.args, std::to_string(rx.port()), options);
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.err, "");
    // The tool's datagram is taken out before the library sends. For events and raw data both
    // arrive at rx, and reading later could mix up which one came from which sender.
    Receiver& tool_rx = c.tool == To::kFreePort ? rx : cevents;
    auto from_tool = tool_rx.receive();
    ASSERT_TRUE(from_tool);
    EXPECT_EQ(from_tool->bytes.size(), c.len);

    const bool is_cevent = c.args[0] == "cevent";
    {
      // The block limits the held clock to the library's call. The reading is the one the child
      // process had, so the two cevents can match byte for byte.
      ce::test::ClockHeld clock(kClockSec, kClockNsec);
      c.library(rx.port());
    }
    // A cevent from the library arrives on 52032 even where the tool sent its own to the free
    // port. Only the bytes are compared in that case, not the destination.
    auto from_library = (is_cevent ? cevents : rx).receive();
    ASSERT_TRUE(from_library);
    EXPECT_EQ(from_tool->bytes, from_library->bytes);
    // Both queues must be empty now. This catches a datagram sent twice and a cevent with -p that
    // also went to 52032, and it keeps leftovers out of the next round.
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
    EXPECT_TRUE(cevents.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

// MACs as ip and ether_aton take them, but nothing before or after the six
// bytes: ether_aton would stop reading there and take what it had.
TEST(CeSendOptions, MacAddressesAsTheSystemToolsSpellThem) {
  Receiver rx;
  const std::string port = std::to_string(rx.port());
  struct Accepted {
    const char* text;
    uint8_t mac[6];
  };
  // Each group is one or two hex digits in either case, and a single digit is the low half of its
  // byte: "AA:bb:0:F:10:ff" gives AA BB 00 0F 10 FF. The all-zero address is a valid value, not a
  // missing one.
  constexpr Accepted accepted[] = {
      {"1:2:3:4:5:6", {1, 2, 3, 4, 5, 6}},
      {"01:02:03:04:05:06", {1, 2, 3, 4, 5, 6}},
      {"a:B:c:D:e:F", {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"AA:bb:0:F:10:ff", {0xAA, 0xBB, 0x00, 0x0F, 0x10, 0xFF}},
      {"0:0:0:0:0:0", {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const Exit e = send({"event", "-p", "PORT", "--event-type", "1", "--frame-addr",
                         c.text, "--event-addr", c.text},
                        port);
    EXPECT_EQ(e.code, 0) << e.err;
    auto got = rx.receive();
    ASSERT_TRUE(got);
    // No data is given, so the datagram is the 72-byte header alone. The check also guards the
    // reads below, which go up to byte 53.
    ASSERT_EQ(got->bytes.size(), 72u);
    const Bytes mac(c.mac, c.mac + 6);
    // The two options put addresses at three places in the header: offsets 0, 6 and 48. Both
    // options get the same text here, so this loop checks the parsing and does not tell which
    // option fills which place.
    for (const size_t at : {0, 6, 48}) {
      SCOPED_TRACE(at);
      EXPECT_EQ(Bytes(got->bytes.begin() + at, got->bytes.begin() + at + 6),
                mac);
    }
  }

  // Each entry breaks one rule: too few or too many groups, a colon at either end, an empty group,
  // three digits in a group even where the value would fit (001), a space around the text, another
  // separator, or a character that is not a hex digit, which includes a 0x prefix.
  constexpr const char* refused[] = {
      "",
      "1:2:3:4:5",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:",
      ":1:2:3:4:5:6",
      "1::3:4:5:6",
      "001:2:3:4:5:6",
      "1:2:3:4:5:100",
      "1:2:3:4:5:6 ",
      " 1:2:3:4:5:6",
      "1-2-3-4-5-6",
      "g:2:3:4:5:6",
      "0x1:2:3:4:5:6",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(std::string("'") + text + "'");
    // The other required options are given and valid, so the address is the one thing that can
    // stop the datagram.
    const Exit e =
        send({"event", "-p", "PORT", "--event-type", "1", "--event-addr", text}, port);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err, std::string("ce-send: --event-addr: '") + text +
                         "' is not a MAC address: six hex bytes joined by "
                         "colons\n" +
                         kTry);
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

// --help and --version before the command, after it, among other options;
// the first answers, and nothing is sent.
TEST(CeSendOptions, HelpAndVersionAnywhere) {
  Receiver rx;
  Receiver cevents(CE_CEVENT_PORT);
  constexpr char kVersion[] = "ce-send " CE_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    bool help;
  };
  // Event and cevent calls without their usual options still answer, so help and version do not
  // wait for the checks of required options. Other cases are complete commands that would send
  // "abc" if the request were overlooked. The two cases with both options show that the earlier
  // one wins, and "--he" that prefixes work here too.
  const Case cases[] = {
      {{"-h"}, true},
      {{"--help"}, true},
      {{"--help", "event"}, true},
      {{"--he"}, true},
      {{"event", "--help"}, true},
      {{"cevent", "-h"}, true},
      {{"raw", "-p", "PORT", "abc", "--help"}, true},
      {{"cevent", "--type", "1", "-h", "-V"}, true},
      {{"-V"}, false},
      {{"--version"}, false},
      {{"event", "--version"}, false},
      {{"raw", "-V", "-p", "PORT", "abc"}, false},
      {{"cevent", "--version", "--help"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Exit e = send(c.args, std::to_string(rx.port()));
    EXPECT_EQ(e.code, 0);
    // The answer goes to stdout and exits with 0, unlike a usage error, which writes to stderr and
    // leaves stdout empty.
    EXPECT_EQ(e.err, "");
    if (c.help) {
      EXPECT_TRUE(e.out.starts_with("usage: ce-send cevent ")) << e.out;
    } else {
      EXPECT_EQ(e.out, kVersion);
    }
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
    EXPECT_TRUE(cevents.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

// A usage error: the line that says what is wrong, the line that points to
// --help, exit 2, nothing sent.
TEST(CeSendUsage, TwoLinesThatSayWhatIsWrong) {
  Receiver rx;
  Receiver cevents(CE_CEVENT_PORT);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Messages name the long option whichever spelling was typed: "-p" without a value is reported
  // as --port. Part of a long name is accepted only if one option matches, so --param lists its
  // three candidates, while an empty name as in "--=x" counts as unknown and not as ambiguous.
  // Short options have no such matching, hence -t is unknown although --type exists.
  const Case cases[] = {
      // not ce-send's options
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"event", "-p", "PORT", "--event-type", "1", "--bogus=1"},
       "unknown option '--bogus'"},
      {{"cevent", "-q"}, "unknown option '-q'"},
      {{"cevent", "--=x"}, "unknown option '--'"},
      {{"cevent", "--param", "1"},
       "option '--param' is ambiguous: --param1, --param2, --param3"},
      {{"cevent", "--help=yes"}, "--help: takes no value"},
      {{"cevent", "-p"}, "--port: missing value"},
      {{"cevent", "--type"}, "--type: missing value"},
      {{"cevent", "-t", "1"}, "unknown option '-t'"},
      // options before the command, or of another command
      {{"-p", "PORT", "event", "--event-type", "1"},
       "--port: options follow the command: cevent, event or raw"},
      {{"--type", "1", "cevent"},
       "--type: options follow the command: cevent, event or raw"},
      {{"--name"}, "--name: options follow the command: cevent, event or raw"},
      {{"raw", "-p", "PORT", "--type", "1"},
       "--type is not an option of raw (only of cevent)"},
      {{"raw", "-p", "PORT", "--param1", "1"},
       "--param1 is not an option of raw (only of cevent)"},
      {{"event", "-p", "PORT", "--event-type", "1", "--param3", "1"},
       "--param3 is not an option of event (only of cevent)"},
      // each option once, whichever its spelling
      // values and data
      {{"cevent", "-p", "0"},
       "--port: '0' is out of range; must be 1 to 65535"},
      {{"cevent", "--type", "65536"},
       "--type: '65536' is out of range; must be 0 to 65535"},
      {{"event", "-p", "PORT", "--event-type", "4294967296"},
       "--event-type: '4294967296' is out of range; must be 0 to 4294967295"},
      {{"event", "-p", "PORT", "--event-type", "1", "a", "b"},
       "unexpected argument 'b': DATA is one argument"},
      {{"cevent", "-x", "00", "-f", "-"},
       "--data-hex and --data-file both give the data; give one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Exit e = send(c.args, std::to_string(rx.port()));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    // The comparison covers all of stderr, so a third line or a second error message would fail
    // the case. ce-send has to stop at the first problem it reports.
    EXPECT_EQ(e.err, std::string("ce-send: ") + c.error + "\n" + kTry);
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
    EXPECT_TRUE(cevents.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

// Every command, with the port held by a socket without address reuse:
// the library cannot bind it, so nothing goes out, and ce-send says why.
TEST(CeSendFailure, ExitsOneWithTheReasonWhenNothingWasSent) {
  // The library binds the port it sends to as its source port as well, so a socket that holds the
  // port without address reuse makes the bind fail before anything is sent.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    To held;
  };
  const Case cases[] = {
      {"event", {"event", "-p", "PORT", "--event-type", "1", "hello"}, To::kFreePort},
      {"event without data", {"event", "-p", "PORT", "--event-type", "1"}, To::kFreePort},
      {"cevent to a port of its own",
       {"cevent", "-p", "PORT", "--type", "2"},
       To::kFreePort},
      {"cevent to 52032", {"cevent", "--type", "2", "hello"}, To::kCeventPort},
      {"raw", {"raw", "-p", "PORT", "abc"}, To::kFreePort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Port 0 asks for a free port. The holder lives for one round of the loop, so the port is
    // released before the next case takes its own.
    PortHeldWithoutReuse held(c.held == To::kCeventPort ? CE_CEVENT_PORT : 0);
    // If another process had the port, ce-send could fail with the same message for a different
    // reason; the case stops here instead.
    ASSERT_NE(held.port(), 0) << "the port is not held";
    const Exit e = send(c.args, std::to_string(held.port()));
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "ce-send: cannot send to 127.0.0.1:" + std::to_string(held.port()) +
                         ": Address already in use\n");
    char byte;
    // With MSG_DONTWAIT an empty queue gives -1 at once. An empty datagram would give 0, so the
    // test for less than zero catches that as well.
    EXPECT_LT(recv(held.fd(), &byte, 1, MSG_DONTWAIT), 0) << "nothing sent";
  }
}

// A data file that cannot be read, or holds more than one datagram can
// carry: exit 1, the reason, nothing sent. The largest data that fits is
// sent whole (CeSendDatagrams, CeSendCevent).
TEST(CeSendFailure, ExitsOneWhenTheDataFileCannotBeRead) {
  Receiver rx;
  Receiver cevents(CE_CEVENT_PORT);
  // Each file is one byte over the limit of its command: 65404, 65436 and 65508 bytes. The cases
  // that send exactly the limit are in other tests, and together they fix the boundary from both
  // sides.
  const DataFile cevent_over(kMaxCeventData + 1),
      event_over(kMaxEventData + 1), raw_over(ce::kMaxUdpPayload + 1);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // The directory "/" can be opened but not read, so it reaches the second message and not the
  // first. For data that is too long the message says "more than", without a total, while data
  // given on the command line is reported with its exact size. Stdin follows the same limit as a
  // file.
  const Case cases[] = {
      {{"cevent", "-f", "/nonexistent/data"},
       "",
       "--data-file: cannot open '/nonexistent/data': No such file or "
       "directory"},
      {{"event", "-p", "PORT", "--event-type", "1", "--data-file", "/"},
       "",
       "--data-file: cannot read '/': Is a directory"},
      {{"cevent", "-f", cevent_over.path()},
       "",
       "--data-file: more than 65403 bytes of data, at most 65403 fit one "
       "cevent datagram"},
      {{"event", "-p", "PORT", "--event-type", "1", "-f", event_over.path()},
       "",
       "--data-file: more than 65435 bytes of data, at most 65435 fit one "
       "event datagram"},
      {{"raw", "-p", "PORT", "-f", raw_over.path()},
       "",
       "--data-file: more than 65507 bytes of data, at most 65507 fit one raw "
       "datagram"},
      {{"raw", "-p", "PORT", "-f", "-"},
       std::string(ce::kMaxUdpPayload + 1, 's'),
       "--data-file: more than 65507 bytes of data, at most 65507 fit one raw "
       "datagram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SpawnOptions options;
    options.input = c.input;
    const Exit e = send(c.args, std::to_string(rx.port()), options);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.out, "");
    // The reason is the whole of stderr: the command line was well formed, so no pointer to --help
    // follows.
    EXPECT_EQ(e.err, "ce-send: " + c.error + "\n");
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
    EXPECT_TRUE(cevents.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

// True when text is UTF-8 with no character a terminal acts on but the
// newlines that end the lines: no C0 control, DEL or C1 control.
bool terminal_safe(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // The length of the UTF-8 sequence at the start of the rest, or 0 if none is valid there. The
    // loop moves on by this number, so a 0 has to end the function or it would never finish.
    const size_t n = ce::utf8::sequence_length(text.substr(i));
    const auto b = static_cast<uint8_t>(text[i]);
    if (n == 0) return false;
    // Only a one-byte sequence can be a C0 control or DEL. The newline is let through because it
    // ends the error lines; a newline echoed from input would pass here too, and the exact
    // comparison in the caller is what catches it.
    if (n == 1 && b != '\n' && (b < 0x20 || b == 0x7F)) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 9B is refused and C2 A0, the no-break
    // space, passes. Reading the second byte is in range because the sequence length is 2.
    if (n == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0)
      return false;
    i += n;
  }
  return true;
}

// Outside input echoed in an error line: UTF-8 text as it is, every byte a
// terminal would act on, and every byte that is not UTF-8, as \xNN.
TEST(CeSendUsage, EchoedInputCannotDriveTheTerminal) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;  // the first line, after "ce-send: "
    int code;
  };
  // The doubled backslashes in the expected text stand for the four visible characters, such as
  // \x1b, that ce-send prints in place of one byte. The cases go through different messages
  // (command, option, number, address, hex pair, DATA, file name), as each of them has to escape
  // what it echoes. A newline is escaped too, which keeps the error on its one line.
  const Case cases[] = {
      {"a command that retitles the terminal and breaks the line",
       {"evil\x1b]0;TITLE\a\nx"},
       "unknown command 'evil\\x1b]0;TITLE\\x07\\x0ax': cevent, event or raw",
       2},
      {"an unknown long option that clears the screen",
       {"cevent", "--\x1b[2J"},
       "unknown option '--\\x1b[2J'",
       2},
      {"an unknown short option that is a control byte",
       {"cevent", "-\x01"},
       "unknown option '-\\x01'",
       2},
      {"a number with an escape sequence",
       {"cevent", "--type", "1\x1b[31m"},
       "--type: '1\\x1b[31m' is not a number",
       2},
      {"a C1 control introducer in UTF-8, DEL, a backslash",
       {"cevent", "--frame-addr",
        "\xC2\x9B"
        "2J\x7F\\"},
       "--frame-addr: '\\xc2\\x9b2J\\x7f\\x5c' is not a MAC address: six hex "
       "bytes joined by colons",
       2},
      {"bytes that are not UTF-8: alone, overlong, a surrogate, cut short",
       {"cevent", "--value1", "\xFF\xC0\xAF\xED\xA0\x80\xE2\x82"},
       "--value1: '\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82' is not a number",
       2},
      {"UTF-8 text passes as it is, no-break space and emoji too",
       {"cevent", "--value2",
        "caf\xC3\xA9 \xE2\x82\xAC\xC2\xA0\xF0\x9F\x98\x80"},
       "--value2: 'caf\xC3\xA9 \xE2\x82\xAC\xC2\xA0\xF0\x9F\x98\x80' is not a "
       "number",
       2},
      {"a hex pair that is half an escape",
       {"cevent", "-x", "0\x1b"},
       "--data-hex: '0\\x1b' is not a hex pair",
       2},
      {"a second DATA with a newline",
       {"cevent", "one", "two\nthree"},
       "unexpected argument 'two\\x0athree': DATA is one argument",
       2},
      {"a data file whose name holds an escape",
       {"cevent", "-f", "/nonexistent/\x1b[1mbold"},
       "--data-file: cannot open '/nonexistent/\\x1b[1mbold': No such file or "
       "directory",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // None of these arguments holds the placeholder, so the port can be empty.
    const Exit e = send(c.args, "");
    EXPECT_EQ(e.code, c.code);
    // Bad usage is followed by the pointer to --help; the file that cannot be opened exits with 1
    // and has the reason alone.
    EXPECT_EQ(e.err, "ce-send: " + c.error + "\n" + (c.code == 2 ? kTry : ""));
    // Checked apart from the expected text, so a raw control byte written into the table by
    // mistake would still fail the case.
    EXPECT_TRUE(terminal_safe(e.err)) << e.err;
  }
}

// printable() on its own, byte by byte at the edges of UTF-8.
TEST(CeSendPrintable, KeepsUtf8AndEscapesWhatATerminalWouldActOn) {
  struct Case {
    std::string in, out;
  };
  // The cases sit in pairs on both sides of each limit: U+D7FF passes and U+D800 does not,
  // U+10FFFF passes and the next value does not. After an invalid byte the scan resumes at the
  // very next one: in C3 C3 A9 the first C3 is escaped alone and C3 A9 is kept as a letter. The
  // string with a NUL needs its length given, or it would end up empty.
  const Case cases[] = {
      // passes
      {"", ""},
      {"plain ASCII ~", "plain ASCII ~"},
      {"\xC2\xA0", "\xC2\xA0"},                  // U+00A0, after the C1 block
      {"\xDF\xBF", "\xDF\xBF"},                  // U+07FF
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},          // U+0800
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, below surrogates
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},          // U+FFFF
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},  // U+10000
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      // controls
      {std::string("\0\x1f", 2), "\\x00\\x1f"},
      {"\x7F", "\\x7f"},
      {"\xC2\x80", "\\xc2\\x80"},  // U+0080
      {"\xC2\x9F", "\\xc2\\x9f"},  // U+009F
      {"\\", "\\x5c"},             // so that \xNN in the output is ours
      // not UTF-8
      {"\x80", "\\x80"},                             // a lone continuation
      {"\xC0\x80", "\\xc0\\x80"},                    // overlong NUL
      {"\xC1\xBF", "\\xc1\\xbf"},                    // overlong
      {"\xE0\x9F\xBF", "\\xe0\\x9f\\xbf"},           // overlong
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},  // overlong
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"\xC3", "\\xc3"},  // cut short at the end
      {"\xE2\x82"
       "a",
       "\\xe2\\x82"
       "a"},                              // cut short before text
      {"\xC3\xC3\xA9", "\\xc3\xC3\xA9"},  // a lead, then a letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ce::cli::printable(c.in), c.out);
  }
}

// ce-send sends the very datagram that the library sends for the same
// values.
TEST(CeSendDatagrams, EventAndRawSendWhatTheLibrarySends) {
  Receiver rx;
  const std::string port = std::to_string(rx.port());
  // The bytes count up and wrap after 255, so byte 256 is 0 again. Unlike a single repeated value,
  // this shows data that was shifted or read in the wrong order.
  const Bytes largest = [] {
    Bytes b(kMaxEventData);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }();
  const DataFile data(largest);
  const std::string& file = data.path();

  struct Case {
    const char* what;
    std::vector<std::string> args;  // PORT stands for the port
    std::string input;
    std::function<void(uint16_t)> library;
    size_t len;
  };
  // The name has a fixed place in the header, so neither 16 bytes nor an empty name changes the
  // length of 72, and an empty name gives the same bytes as none. Without data, raw still sends a
  // datagram, of length 0. The largest event is 72 + 65435 = 65507 bytes.
  const Case cases[] = {
      {"event with every option",
       {"event", "--port", "PORT", "--event-type", "0x1234", "--name",
        "door-sensor", "--frame-addr", "02:00:00:00:00:01", "--event-addr",
        "AA:bb:CC:dd:EE:ff", "--value1", "4294967295", "--value2", "0",
        "--value3", "0x7", "hello"},
       "",
       [](uint16_t p) {
         send_named_event(p, kDoor, 0x1234, hex("68 65 6C 6C 6F"), kMac,
                          kEventMac, 4294967295u, 0, 7);
       },
       77},
      {"event with no options but its own",
       {"event", "--port", "PORT", "--event-type", "0"},
       "",
       [](uint16_t p) { send_named_event(p, nullptr, 0, {}); },
       72},
      {"event with --opt=value and a name of 16 bytes",
       {"event", "--port=PORT", "--event-type=180", "--name=ABCDEFGHIJKLMNOP"},
       "",
       [](uint16_t p) { send_named_event(p, "ABCDEFGHIJKLMNOP", 180, {}); },
       72},
      {"event with an empty name",
       {"event", "--port", "PORT", "--event-type", "1", "--name", ""},
       "",
       [](uint16_t p) { send_named_event(p, nullptr, 1, {}); },
       72},
      {"event with --data-hex",
       {"event", "--port", "PORT", "--event-type", "3", "--data-hex", "00ff00"},
       "",
       [](uint16_t p) { send_named_event(p, nullptr, 3, hex("00 FF 00")); },
       75},
      {"event with data from stdin, NUL bytes kept",
       {"event", "--port", "PORT", "--event-type", "3", "--data-file", "-"},
       std::string("a\0b\0", 4),
       [](uint16_t p) { send_named_event(p, nullptr, 3, hex("61 00 62 00")); },
       76},
      {"event with DATA after --",
       {"event", "--port", "PORT", "--event-type", "3", "--", "-x"},
       "",
       [](uint16_t p) { send_named_event(p, nullptr, 3, hex("2D 78")); },
       74},
      {"event with the largest data from a file",
       {"event", "--port", "PORT", "--event-type", "3", "--data-file", file},
       "",
       [&](uint16_t p) { send_named_event(p, nullptr, 3, largest); },
       ce::kMaxUdpPayload},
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
    // No clock is held here: the bytes of an event or a raw datagram must not depend on the time,
    // or the two sends would differ.
    SpawnOptions options;
    options.input = c.input;
    const Exit e = send(c.args, port, options);
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.err, "");
    auto from_tool = rx.receive();
    ASSERT_TRUE(from_tool);
    EXPECT_EQ(from_tool->bytes.size(), c.len);
    // The source port equals the destination port, since the sender binds the port it sends to.
    // The failure tests rely on this when they hold the port.
    EXPECT_EQ(ntohs(from_tool->from.sin_port), rx.port());
    c.library(rx.port());
    auto from_library = rx.receive();
    ASSERT_TRUE(from_library);
    EXPECT_EQ(from_tool->bytes, from_library->bytes);
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

// The port is passed directly and not through the placeholder, and the call goes past send(). The
// holder has to stay alive until recv() has looked at its queue.
TEST(CeSendFailure, RawFailsWhenThePortCannotBeBound) {
  PortHeldWithoutReuse held;
  const Exit e = run({CE_SEND, "raw", "--port", std::to_string(held.port()), "abc"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "ce-send: cannot send to 127.0.0.1:" + std::to_string(held.port()) +
                       ": Address already in use\n");
  char byte;
  EXPECT_LT(recv(held.fd(), &byte, 1, MSG_DONTWAIT), 0) << "nothing sent";
}

// ce-send of this build, sending the example.
const std::vector<std::string> kSendExample = [] {
  // Built once, before the tests run, from the same arguments that belong to the example bytes, so
  // the command and its expected datagram stay together.
  std::vector<std::string> argv = {CE_SEND};
  for (const char* a : ce::test::kExampleCeSendArgs) argv.push_back(a);
  return argv;
}();

// Compares with fixed bytes and not with the library, so it also catches a change that alters the
// tool and the library in the same way. The clock has to be at the example's reading, since the
// time is among those bytes.
TEST(CeSendCevent, SendsTheExampleByteForByte) {
  // The cevent header is sent in the byte order of the host, while the expected bytes are written
  // for one order. On a big-endian host they could not match.
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  Receiver rx(CE_CEVENT_PORT);
  const Exit e = run(kSendExample, clock_held());
  EXPECT_EQ(e.code, 0) << e.err;
  auto got = rx.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, hex(ce::test::kExample));
  EXPECT_EQ(ntohs(got->from.sin_port), CE_CEVENT_PORT);
  EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
}

TEST(CeSendCevent, SendsWhatTheLibrarySends) {
  Receiver rx(CE_CEVENT_PORT);
  // One byte value is enough here, as the point is the length: 104 + 65403 = 65507, the most that
  // one datagram carries.
  const Bytes largest(kMaxCeventData, 0xA5);
  const DataFile data(largest);
  const std::string& file = data.path();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> library;
    size_t len;
  };
  // The empty argument list shows the defaults: a cevent needs no option, and what is left out is
  // sent as the library sends null pointers and zeros. The largest values are given in decimal and
  // in hex, at the upper end of the 16-bit type and of the 32-bit fields.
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
       ce::kMaxUdpPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {CE_SEND, "cevent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Exit e = run(argv, clock_held());
    EXPECT_EQ(e.code, 0) << e.err;
    // Both datagrams of a round arrive on this one port, so the tool's has to be read before the
    // library sends.
    auto from_tool = rx.receive();
    ASSERT_TRUE(from_tool);
    EXPECT_EQ(from_tool->bytes.size(), c.len);
    {
      // The same reading as in the child process, for the library's call alone.
      ce::test::ClockHeld clock(kClockSec, kClockNsec);
      c.library();
    }
    auto from_library = rx.receive();
    ASSERT_TRUE(from_library);
    EXPECT_EQ(from_tool->bytes, from_library->bytes);
  }
}

// Every bad argument: the line naming it and the pointer to --help, exit 2,
// and nothing sent, neither to the cevent port nor to the port given.
TEST(CeSendUsage, RefusesBadArgumentsAndSendsNothing) {
  Receiver cevents(CE_CEVENT_PORT);
  Receiver rx;
  const std::string port = std::to_string(rx.port());
  const std::string too_big_cevent(kMaxCeventData + 1, 'x');
  // Two digits make one byte: 65436 * 2 = 130872 digits. That is still below the 131072 bytes that
  // Linux allows for a single argument on systems with 4 KiB pages, so the process starts and
  // ce-send itself refuses the data.
  const std::string too_big_event((kMaxEventData + 1) * 2, 'a');  // hex digits
  const std::string too_big_raw(ce::kMaxUdpPayload + 1, 'x');

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The name limit counts bytes, not characters: the two-byte letter plus 15 ASCII letters is 16
  // characters but 17 bytes. A number that fits 64 bits but not its field is out of range, while
  // twenty nines, beyond 64 bits, are "too large". Hex data takes no prefix, so 0x00 fails at its
  // first pair. Conflicting sources of data are refused even if both are valid.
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
       "--name: 'ABCDEFGHIJKLMNOPQ' is 17 bytes, at most 16"},
      {{"cevent", "--name",
        "\xC3\xA9"
        "ABCDEFGHIJKLMNO"},
       "--name: '\xC3\xA9"
       "ABCDEFGHIJKLMNO' is 17 bytes, at most 16"},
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
    // The port is already in the arguments as a number, so no placeholder is replaced. An empty
    // argument list runs the program by name alone, which is the case of the missing command.
    std::vector<std::string> argv = {CE_SEND};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Exit e = run(argv);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    // The text is compared in full, with the argument echoed as it was typed, so the message has
    // to name the very option and value that were wrong.
    EXPECT_EQ(e.err, "ce-send: " + c.error +
                         "\nTry 'ce-send --help' for more information.\n");
    // The datagram of a call is queued before the call returns.
    EXPECT_TRUE(cevents.nothing_arrives(std::chrono::milliseconds(0)));
    // Where an event or raw case names a port, it is this receiver's, so a datagram sent in spite
    // of the error would turn up here.
    EXPECT_TRUE(rx.nothing_arrives(std::chrono::milliseconds(0)));
  }
}

}  // namespace
