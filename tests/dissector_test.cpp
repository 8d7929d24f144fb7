// SPDX-License-Identifier: MIT
// The Wireshark dissector, run by tshark on two real captures of the same
// datagrams: ce-listen's (each datagram an Ethernet frame, EtherType 0x886C)
// and tcpdump's of the loopback interface (IPv4, UDP to port 52032).
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/recording.h"
#include "support/temp_dir.h"
#include "ce_events.h"
#include "support/clock_override.h"
#include "support/bytes.h"
#include "support/listen.h"
#include "support/loopback.h"
#include "support/port_lock.h"
#include "support/process.h"

#ifndef CE_TSHARK
#define CE_TSHARK ""
#endif
#ifndef CE_TCPDUMP
#define CE_TCPDUMP ""
#endif

namespace {

using ce::test::hex;
using ce::test::TempDir;
using ce::test::lines_of;

// The fields each row shows, in this order, '|' between them.
const std::vector<std::string> kFields = {
    "ce_events.subtype",       "ce_events.length",
    "ce_events.oui",           "ce_events.version",
    "ce_events.flags",         "ce_events.event_type",
    "ce_events.value1",        "ce_events.value2",
    "ce_events.value3",        "ce_events.data_len",
    "ce_events.event_addr",    "ce_events.name",
    "ce_events.data",          "ce_events.cevent.version",
    "ce_events.cevent.length", "ce_events.cevent.type",
    "ce_events.cevent.data_offset", "ce_events.cevent.param1",
    "ce_events.cevent.param2", "ce_events.cevent.param3",
    "ce_events.cevent.timestamp_ms", "ce_events.cevent.data",
    "_ws.expert.message",
};

// Broken frames, sent raw: the frame header up to its length field, ...
#define FRAME_START "02 00 00 00 00 01  02 00 00 00 00 01  88 6c  80 01  "
// ... and from the OUI header's version to event_type.
#define OUI_TO_TYPE(type) "00  00 10 18  00 00  00 02  18 00  " type
#define NAME_BAD "62 61 64 00 00 00 00 00 00 00 00 00 00 00 00 00  00 00"
#define VALUES_123 "00 00 00 01  00 00 00 02  00 00 00 03  "
#define NO_ADDR "00 00 00 00 00 00  "

struct Frame {
  const char* what;
  const char* row;  // kFields' values
};

// What the test sends, in order, and the row tshark must show for it.
constexpr Frame kFrames[] = {
    {"an event from the library",
     "0x8001|56|0x001018|2|0x0018|77|1|2|4294967294|3|0a:0b:0c:0d:0e:0f|"
     "dissector|616263||||||||||"},
    {"a cevent from the library",
     "0x8001|56|0x001018|2|0x0018|180|4|5|6|37|0a:0b:0c:0d:0e:0f|cevent||1|37|"
     "22136|32|7|8|9|1700000000123|68656c6c6f|"},
    {"data_len beyond the data",
     "0x8001|56|0x001018|2|0x0018|77|1|2|3|10|00:00:00:00:00:00|bad|010203|||||"
     "|||||Data length 10, but 3 bytes follow the header"},
    {"the OUI header's length wrong",
     "0x8001|57|0x001018|2|0x0018|77|1|2|3|0|00:00:00:00:00:00|bad|||||||||||"
     "Length 57, not 56"},
    {"the cevent's length wrong",
     "0x8001|56|0x001018|2|0x0018|180|1|2|3|37|00:00:00:00:00:00|bad||1|40|"
     "22136|32|0|0|0|1700000000123|68656c6c6f|Cevent length 40, but the cevent "
     "holds 37 bytes"},
    {"shorter than a frame header",
     "||||||||||||||||||||||20 bytes, shorter than the 72-byte header"},
};

constexpr const char* kBroken[] = {
    FRAME_START "00 38  " OUI_TO_TYPE("00 00 00 4d  ") VALUES_123
    "00 00 00 0a  " NO_ADDR NAME_BAD "01 02 03",
    FRAME_START "00 39  " OUI_TO_TYPE("00 00 00 4d  ") VALUES_123
    "00 00 00 00  " NO_ADDR NAME_BAD,
    FRAME_START "00 38  " OUI_TO_TYPE("00 00 00 b4  ") VALUES_123
    "00 00 00 25  " NO_ADDR NAME_BAD
    "01 00  28 00  78 56  20 00  00 00 00 00  00 00 00 00  00 00 00 00"
    "00 00 00 00  7b 68 e5 cf 8b 01 00 00  68 65 6c 6c 6f",
    FRAME_START "00 38  00 00",
};

const uint8_t kFrameAddr[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t kEventAddr[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

void send_all() {
  static const char event_name[CE_NAME_LEN] = "dissector";
  ce_send_event_to_port(CE_CEVENT_PORT, event_name, kFrameAddr, kEventAddr, 1,
                        2, 4294967294u, 77, "abc", 3);
  {
    static const char cevent_name[CE_NAME_LEN] = "cevent";
    ce::test::ClockHeld held(1700000000, 123456789);
    ce_send_cevent(cevent_name, kFrameAddr, kEventAddr, 4, 5, 6, 22136, 7, 8,
                   9, "hello", 5);
  }
  for (const char* broken : kBroken) {
    const auto bytes = hex(broken);
    ASSERT_EQ(ce_send_to_port(CE_CEVENT_PORT, bytes.data(), bytes.size()), 0);
  }
}

std::vector<std::string> tshark(const std::string& file,
                                std::vector<std::string> args,
                                const std::vector<std::string>& fields) {
  std::vector<std::string> argv{CE_TSHARK, "-n", "-X",
                                "lua_script:" CE_DISSECTOR, "-r", file};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-T", "fields", "-E", "separator=|"});
  for (const auto& f : fields) argv.insert(argv.end(), {"-e", f});
  ce::test::SpawnOptions host;
  host.host_program = true;
  const ce::test::Exit e = ce::test::run(argv, host);
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.err.find("Lua"), std::string::npos) << e.err;
  return lines_of(e.out);
}

std::string tshark_text(const std::string& file) {
  ce::test::SpawnOptions host;
  host.host_program = true;
  return ce::test::run({CE_TSHARK, "-n", "-X", "lua_script:" CE_DISSECTOR,
                        "-r", file, "-Y", "ce_events", "-V", "-O", "ce_events"},
                       host)
      .out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos;
       at += what.size())
    ++n;
  return n;
}

// Both captures of the same datagrams, and one event to a port of its own.
class Dissector : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (*CE_TSHARK == '\0' || *CE_TCPDUMP == '\0') {
      skip_ = "tshark or tcpdump is not installed";
      return;
    }
    dir_ = new TempDir;
    lock_ = new ce::test::PortLock(CE_CEVENT_PORT);
    other_ = new ce::test::Receiver;
    const std::string lo = (*dir_ / "lo.pcap");
    ce::test::Recording recording(
        [&](uint16_t probe) {
          return std::vector<std::string>{
              CE_TCPDUMP, "-i", "lo", "-U", "-n", "-w", lo,
              "udp and (port 52032 or port " + std::to_string(probe) +
                  " or port " + std::to_string(other_->port()) + ")"};
        },
        "listening on", lo);
    if (!recording.unavailable().empty()) {
      skip_ = "tcpdump " + recording.unavailable();
      return;
    }
    {
      ce::test::Listen listen({"--port", "52032", "--pcap", own()});
      send_all();
      static const char name[CE_NAME_LEN] = "elsewhere";
      ce_send_event_to_port(other_->port(), name, nullptr, nullptr, 0, 0, 0, 5,
                            nullptr, 0);
      auto& p = listen.process();
      for (int tries = 0; tries < 1000 && (lines_of(p.out()).size() < 2 ||
                                           count(p.err(), "dropped") < 4);
           ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      p.signal(SIGTERM);
      p.wait();
    }
    recording.stop_when(other_->port(), 1);
  }
  static void TearDownTestSuite() {
    delete other_;
    delete lock_;
    delete dir_;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string lo() { return (*dir_ / "lo.pcap"); }
  static std::string own() { return (*dir_ / "own.pcap"); }

  static inline std::string skip_;
  static inline TempDir* dir_ = nullptr;
  static inline ce::test::PortLock* lock_ = nullptr;
  static inline ce::test::Receiver* other_ = nullptr;
};

TEST_F(Dissector, EveryFieldOfEveryFrameInBothCaptures) {
  for (const std::string& file : {own(), lo()}) {
    SCOPED_TRACE(file);
    const auto rows = tshark(file, {"-Y", "ce_events"}, kFields);
    ASSERT_EQ(rows.size(), std::size(kFrames));
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(kFrames[i].what);
      EXPECT_EQ(rows[i], kFrames[i].row);
    }
  }
}

TEST_F(Dissector, TheCeventsTimeIsAnIntegerWithItsDateInTheTree) {
  for (const std::string& file : {own(), lo()}) {
    SCOPED_TRACE(file);
    const std::string text = tshark_text(file);
    EXPECT_EQ(count(text, "Timestamp (ms): 1700000000123 "
                          "(2023-11-14T22:13:20.123Z)\n"),
              2u)
        << text;
  }
}

TEST_F(Dissector, ReplacesTheStockDissectorOfItsEtherType) {
  const auto rows = tshark(own(), {}, {"frame.protocols"});
  ASSERT_EQ(rows.size(), std::size(kFrames));
  for (const auto& row : rows) EXPECT_EQ(row, "eth:ethertype:ce_events") << row;
}

TEST_F(Dissector, OtherPortsByPreferenceOrDecodeAs) {
  const std::string port = std::to_string(other_->port());
  struct Case {
    const char* how;
    std::vector<std::string> args;
    size_t decoded;
  };
  const Case kCases[] = {
      {"not by default", {}, 0},
      {"the preference", {"-o", "ce_events.udp_port:" + port}, 1},
      {"Decode As", {"-d", "udp.port==" + port + ",ce_events"}, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    auto args = c.args;
    args.insert(args.end(), {"-Y", "udp.dstport==" + port + " && ce_events"});
    const auto rows =
        tshark(lo(), args, {"ce_events.event_type", "ce_events.name"});
    ASSERT_EQ(rows.size(), c.decoded);
    if (c.decoded) {
      EXPECT_EQ(rows[0], "5|elsewhere");
    }
  }
}

TEST_F(Dissector, ABigEndianSenderByPreference) {
  const auto rows = tshark(
      lo(),
      {"-o", "ce_events.cevent_big_endian:TRUE", "-Y", "ce_events.event_type==180"},
      {"ce_events.cevent.version", "ce_events.cevent.type",
       "ce_events.cevent.data_offset", "ce_events.cevent.param1"});
  ASSERT_FALSE(rows.empty());
  // 0x0001, 0x5678, 0x0020, 7, each read the other way round; the data
  // offset is then not 32, which the dissector says.
  EXPECT_EQ(rows[0], "256|30806|8192|117440512");
}

}  // namespace
