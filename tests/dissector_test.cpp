// SPDX-License-Identifier: MIT
// The Wireshark dissector, run by tshark on two real captures of the same
// datagrams: ce-listen's (each datagram the IPv4 packet it was) and
// tcpdump's of the loopback interface (Ethernet, IPv4, UDP to port 52032).
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording.h"
#include "support/temp_dir.h"
#include "ce_events.h"
#include "support/clock_override.h"
#include "support/bytes.h"
#include "support/frames.h"
#include "support/listen.h"
#include "support/loopback.h"
#include "support/pcap_bytes.h"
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

using Bytes = std::vector<uint8_t>;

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
    const auto rows =
        tshark(file, {"-Y", "ce_events && udp.port==52032"}, kFields);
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

// ce-listen's capture reaches the dissector by the UDP port, as a capture
// of the loopback interface does.
TEST_F(Dissector, ItsOwnCaptureIsIpv4AndUdpToThePort) {
  const auto rows = tshark(own(), {}, {"frame.protocols"});
  ASSERT_EQ(rows.size(), std::size(kFrames));
  for (const auto& row : rows) EXPECT_EQ(row, "ip:udp:ce_events") << row;
}

// Another port's event in tcpdump's capture: by its fixed bytes, with no
// preference; with the heuristic turned off, by the preference or Decode
// As.
TEST_F(Dissector, OtherPortsByTheirBytesOrByPreferenceOrDecodeAs) {
  const std::string port = std::to_string(other_->port());
  const std::vector<std::string> off = {"--disable-heuristic", "ce_events_udp"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), off.begin(), off.end());
    return args;
  };
  struct Case {
    const char* how;
    std::vector<std::string> args;
    size_t decoded;
  };
  const Case kCases[] = {
      {"by its bytes", {}, 1},
      {"not with the heuristic off", off, 0},
      {"the preference", with({"-o", "ce_events.udp_port:" + port}), 1},
      {"Decode As", with({"-d", "udp.port==" + port + ",ce_events"}), 1},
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
  // The probes tcpdump's recording was started with are no event frames.
  EXPECT_EQ(tshark(lo(), {"-Y", "ce_events && !(udp.port==52032) && "
                                "!(udp.port==" + port + ")"},
                   {"frame.number"}),
            std::vector<std::string>{});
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

// ---- captures the test writes itself -----------------------------------

// How a frame lies in a capture: as ce-listen records it (raw IPv4, the
// datagram's own IPv4 and UDP headers in front), as an earlier ce-listen
// recorded it (the datagram alone, taken for an Ethernet frame of
// EtherType 0x886C), or as tcpdump records the loopback interface
// (Ethernet, IPv4, UDP); UDP from and to one port, 52032 unless told.
enum class Link { kOwn, kEarlier, kUdp };
constexpr Link kLinks[] = {Link::kOwn, Link::kEarlier, Link::kUdp};
const char* link_name(Link link) {
  switch (link) {
    case Link::kOwn: return "ce-listen's capture";
    case Link::kEarlier: return "an earlier ce-listen's capture";
    case Link::kUdp: break;
  }
  return "a capture of UDP";
}

struct Packet {
  Bytes datagram;
  size_t kept;  // of the datagram's bytes, those the capture holds
};

// A pcap file (support/pcap_bytes.h); packet i is stamped i microseconds
// after the epoch, so that ce-listen's lines name it. The headers are those
// that ce-listen (nanoseconds, raw IPv4, 65535), an earlier ce-listen
// (microseconds, Ethernet, 65535) and tcpdump (microseconds, Ethernet,
// 262144) write.
void write_capture(const std::string& file, const std::vector<Packet>& packets,
                   Link link, uint16_t port = CE_CEVENT_PORT) {
  const uint8_t hi = uint8_t(port >> 8), lo = uint8_t(port);
  std::string out = ce::test::pcap_header(
      link == Link::kUdp ? ce::test::kTcpdumpSnapLen : 65535,
      link == Link::kOwn ? 228 : 1,  // raw IPv4, Ethernet
      link == Link::kOwn ? 0xa1b23c4d : 0xa1b2c3d4);
  for (size_t i = 0; i < packets.size(); ++i) {
    const Bytes& d = packets[i].datagram;
    Bytes wire;
    if (link == Link::kUdp)
      wire = hex("00 00 00 00 00 00  00 00 00 00 00 00  08 00");
    if (link != Link::kEarlier) {
      const size_t ip_len = 28 + d.size(), udp_len = 8 + d.size();
      const Bytes ip = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 1,
                        0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
                        hi, lo, hi, lo, uint8_t(udp_len >> 8),
                        uint8_t(udp_len), 0, 0};
      wire.insert(wire.end(), ip.begin(), ip.end());
    }
    const size_t before = wire.size();
    wire.insert(wire.end(), d.begin(), d.end());
    const size_t kept = before + packets[i].kept;
    out += ce::test::pcap_record(
        0, static_cast<uint32_t>(link == Link::kOwn ? i * 1000 : i),
        static_cast<uint32_t>(kept), static_cast<uint32_t>(wire.size()),
        std::string(wire.begin(), wire.begin() + static_cast<long>(kept)));
  }
  std::ofstream(file, std::ios::binary) << out;
}

Bytes event_frame(const char* name, uint32_t event_type, const Bytes& data) {
  ce::test::FrameFields fields;
  fields.frame_addr = {0x02, 0, 0, 0, 0, 0x01};
  fields.event_type = event_type;
  fields.name = ce::test::name_field(name);
  return ce::test::frame(fields, data);
}

Bytes cevent_frame(int64_t timestamp_ms, const Bytes& data = {}) {
  ce::test::FrameFields fields;
  fields.name = ce::test::name_field("cevent");
  ce::test::CeventFields cevent;
  cevent.type = 7;
  cevent.timestamp_ms = timestamp_ms;
  return ce::test::cevent_datagram(fields, cevent, data);
}

Bytes with(Bytes b, size_t at, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
  return b;
}

constexpr size_t kNameAt = 54;
constexpr size_t kDataLenAt = 44;

class DissectorOnItsOwnCapture : public testing::Test {
 protected:
  void SetUp() override {
    if (*CE_TSHARK == '\0') GTEST_SKIP() << "tshark is not installed";
  }
  std::string file() const { return dir_ / "written.pcap"; }

  // The packets in each kind of capture: tshark's row for each is its
  // case's row (`what` names the case).
  template <typename Case, size_t N>
  void expect_rows(const std::vector<Packet>& packets, const Case (&cases)[N],
                   const std::vector<std::string>& fields) {
    for (const Link link : kLinks) {
      SCOPED_TRACE(link_name(link));
      write_capture(file(), packets, link);
      const auto rows = tshark(file(), {"-Y", "ce_events"}, fields);
      ASSERT_EQ(rows.size(), N);
      for (size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(rows[i], cases[i].row);
      }
    }
  }

  TempDir dir_;
};

// An earlier ce-listen's capture, each datagram taken for an Ethernet
// frame: its EtherType leads here, in place of the stock dissector's.
TEST_F(DissectorOnItsOwnCapture, AnEarlierCaptureReplacesTheStockDissectorOfItsEtherType) {
  const Bytes frame = event_frame("door", 77, hex("68656c6c6f"));
  write_capture(file(), {{frame, frame.size()}, {frame, frame.size()}},
                Link::kEarlier);
  const auto rows = tshark(file(), {}, {"frame.protocols"});
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row, "eth:ethertype:ce_events") << row;
}

// On a port no preference names (52121, as the README's capture), UDP
// hands a datagram over when its fixed bytes are the frame's: the EtherType
// 0x886C at 12, the OUI header's subtype 0x8001 and length 56. Anything
// short of them stays plain data.
TEST_F(DissectorOnItsOwnCapture, AnyPortDecodesByTheFramesFixedBytes) {
  const Bytes frame = event_frame("door", 77, hex("68656c6c6f"));
  struct Case {
    const char* what;
    Bytes datagram;
    bool decoded;
  };
  const Case kCases[] = {
      {"an event frame", frame, true},
      {"a cevent", cevent_frame(1700000000123), true},
      {"the fixed bytes alone", Bytes(frame.begin(), frame.begin() + 18), true},
      // one byte short of the fixed bytes, and each of them wrong
      {"one byte short", Bytes(frame.begin(), frame.begin() + 17), false},
      {"another EtherType", with(frame, 12, hex("86 dd")), false},
      {"another subtype", with(frame, 14, hex("80 02")), false},
      {"another length", with(frame, 16, hex("00 39")), false},
      {"not a frame", hex("68 65 6c 6c 6f"), false},
  };
  std::vector<Packet> packets;
  for (const auto& c : kCases) packets.push_back({c.datagram, c.datagram.size()});
  for (const Link link : {Link::kOwn, Link::kUdp}) {
    SCOPED_TRACE(link_name(link));
    write_capture(file(), packets, link, 52121);
    const auto rows = tshark(file(), {}, {"frame.protocols"});
    ASSERT_EQ(rows.size(), std::size(kCases));
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(kCases[i].what);
      EXPECT_EQ(rows[i].ends_with(":udp:ce_events"), kCases[i].decoded)
          << rows[i];
    }
  }
}

// ce-listen's own capture of a port of its own, read with no preference.
TEST_F(DissectorOnItsOwnCapture, CeListensCaptureOfAnotherPortNeedsNoPreference) {
  ce::test::Listen listen({"--port", "0", "--pcap", file(), "--count", "1"});
  static const char name[CE_NAME_LEN] = "elsewhere";
  ce_send_event_to_port(listen.port(), name, nullptr, nullptr, 0, 0, 0, 5,
                        "abc", 3);
  ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
  EXPECT_EQ(tshark(file(), {},
                   {"frame.protocols", "udp.dstport", "ce_events.event_type",
                    "ce_events.name", "ce_events.data"}),
            std::vector<std::string>{"ip:udp:ce_events|" +
                                     std::to_string(listen.port()) +
                                     "|5|elsewhere|616263"});
}

// The name is the field's 16 bytes up to the first NUL, never more; bytes
// after that NUL that are not zero are pointed out, the 16 bytes shown.
TEST_F(DissectorOnItsOwnCapture, TheNameIsItsSixteenBytesToTheFirstNul) {
  const Bytes plain = event_frame("door", 77, {});
  struct Case {
    const char* what;
    Bytes frame;
    const char* row;  // name|name_bytes|expert messages|Info
  };
  const Case kCases[] = {
      {"a name NUL-padded", plain,
       "door|646f6f72000000000000000000000000||Event type 77, name door"},
      {"no name", event_frame("", 77, {}),
       "|00000000000000000000000000000000||Event type 77, no name"},
      {"16 bytes, then reserved bytes, data and a NUL",
       with(event_frame("", 77, hex("68 00")), kNameAt,
            hex("41414141414141414141414141414141 0101")),
       "AAAAAAAAAAAAAAAA|41414141414141414141414141414141||"
       "Event type 77, name AAAAAAAAAAAAAAAA"},
      {"16 bytes, and no NUL before the frame's end",
       with(plain, kNameAt, hex("41414141414141414141414141414141 0101")),
       "AAAAAAAAAAAAAAAA|41414141414141414141414141414141||"
       "Event type 77, name AAAAAAAAAAAAAAAA"},
      {"bytes after the NUL",
       with(plain, kNameAt, hex("6162 00 6364")),
       "ab|61620063640000000000000000000000|Bytes after the name's NUL are "
       "not zero|Event type 77, name ab"},
      {"the last byte alone after a NUL",
       with(plain, kNameAt + 15, hex("01")),
       "door|646f6f72000000000000000000000001|Bytes after the name's NUL are "
       "not zero|Event type 77, name door"},
      {"a control byte, escaped in the Info column",
       with(plain, kNameAt, hex("64 1b 72")),
       "d\x1brr|641b7272000000000000000000000000||Event type 77, name "
       "d\\x1brr"},
  };
  std::vector<Packet> packets;
  for (const auto& c : kCases) packets.push_back({c.frame, c.frame.size()});
  expect_rows(packets, kCases,
              {"ce_events.name", "ce_events.name_bytes", "_ws.expert.message",
               "_ws.col.Info"});
}

// A capture's snap length cuts a frame short: its checks go by the length
// as sent, the bytes kept are shown, and the cut is named.
TEST_F(DissectorOnItsOwnCapture, AFrameCutInTheCaptureIsCutShortNotMalformed) {
  const Bytes data34(34, 0x61);
  const Bytes event = event_frame("door", 77, data34);  // 106 bytes
  const Bytes cevent = cevent_frame(1700000000123, hex("68656c6c6f"));  // 109
  struct Case {
    const char* what;
    Bytes frame;
    size_t kept;
    const char* row;  // data_len|data|cevent.length|timestamp|messages|Info
  };
  const Case kCases[] = {
      {"whole", event, event.size(),
       "34|61616161616161616161616161616161616161616161616161616161616161616161"
       "||||Event type 77, name door"},
      {"8 bytes of its data kept", event, 80,
       "34|6161616161616161|||Cut short in the capture (80 of 106 bytes kept)|"
       "Event type 77, name door, cut short in the capture"},
      {"its header alone kept", event, 72,
       "34||||Cut short in the capture (72 of 106 bytes kept)|"
       "Event type 77, name door, cut short in the capture"},
      {"cut inside the header", event, 50,
       "34||||Cut short in the capture (50 of 106 bytes kept)|"
       "Event frame cut short in the capture"},
      {"cut before data_len", event, 30,
       "||||Cut short in the capture (30 of 106 bytes kept)|"
       "Event frame cut short in the capture"},
      {"a cevent cut inside its header", cevent, 72 + 10,
       "37||37||Cut short in the capture (82 of 109 bytes kept)|"
       "Event type 180, name cevent, cut short in the capture, cevent type 7"},
      {"a cevent cut inside its data", cevent, 72 + 34,
       "37||37|1700000000123|Cut short in the capture (106 of 109 bytes kept)|"
       "Event type 180, name cevent, cut short in the capture, cevent type 7"},
      // Still malformed: the length as sent disagrees with data_len.
      {"cut, and data_len beyond the data", with(event, kDataLenAt, hex("00000028")),
       80,
       "40|6161616161616161|||Cut short in the capture (80 of 106 bytes kept),"
       "Data length 40, but 34 bytes follow the header|"
       "Event type 77, name door, cut short in the capture"},
      {"cut, and shorter than a header", Bytes(event.begin(), event.begin() + 60),
       20,
       "||||Cut short in the capture (20 of 60 bytes kept),"
       "60 bytes, shorter than the 72-byte header|Event frame cut short"},
  };
  std::vector<Packet> packets;
  for (const auto& c : kCases) packets.push_back({c.frame, c.kept});
  expect_rows(packets, kCases,
              {"ce_events.data_len", "ce_events.data", "ce_events.cevent.length",
               "ce_events.cevent.timestamp_ms", "_ws.expert.message",
               "_ws.col.Info"});
}

// timestamp_ms is signed and exact, and dated as ce-listen dates it, over
// the field's whole range.
TEST_F(DissectorOnItsOwnCapture, TheCeventsTimeIsSignedExactAndDatedAsCeListenDoesIt) {
  struct Case {
    int64_t ms;
    const char* date;
  };
  constexpr Case kCases[] = {
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {(int64_t{1} << 53) + 1, "287396-10-12T08:59:00.993Z"},
      // The years of four digits and their neighbours.
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-001-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {std::numeric_limits<int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  std::vector<Packet> packets;
  for (const auto& c : kCases) {
    const Bytes frame = cevent_frame(c.ms);
    packets.push_back({frame, frame.size()});
  }
  write_capture(file(), packets, Link::kEarlier);
  const std::string text = tshark_text(file());
  ce::test::SpawnOptions quiet;
  const ce::test::Exit listen =
      ce::test::run({CE_LISTEN, "--utc", "--read", file()}, quiet);
  EXPECT_EQ(listen.code, 0) << listen.err;
  const auto lines = lines_of(listen.out);
  ASSERT_EQ(lines.size(), std::size(kCases)) << listen.out << listen.err;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.date);
    EXPECT_EQ(count(text, "Timestamp (ms): " + std::to_string(c.ms) + " (" +
                              c.date + ")\n"),
              1u)
        << text;
    EXPECT_NE(lines[i].find(std::string(" at ") + c.date + " "),
              std::string::npos)
        << lines[i];
  }
}

// Frames of the library's shape, mutated: bytes changed, cut, added, the
// length fields made odd, some cut again by the capture. The dissector
// reads every one without a Lua error, names every cut, and finds an
// error in exactly those whole frames that ce-listen drops.
TEST_F(DissectorOnItsOwnCapture, MutatedFramesAreMalformedExactlyWhenCeListenDropsThem) {
  const Bytes kShapes[] = {
      event_frame("door", 77, {}),
      event_frame("door", 77, hex("68656c6c6f")),
      cevent_frame(1700000000123, hex("68656c6c6f")),
      cevent_frame(-5),
  };
  for (const Link link : kLinks) {
    SCOPED_TRACE(link_name(link));
    std::mt19937 random(static_cast<unsigned>(link) + 1);
    const auto below = [&](size_t n) {
      return std::uniform_int_distribution<size_t>(0, n - 1)(random);
    };
    // An earlier ce-listen's capture keeps the EtherType that leads here.
    const size_t first = link == Link::kEarlier ? 14 : 0;
    std::vector<Packet> packets;
    std::set<size_t> cut;
    for (size_t i = 0; i < 3000; ++i) {
      Bytes b = kShapes[below(std::size(kShapes))];
      switch (below(6)) {
        case 0: case 1:  // a few bytes changed
          for (size_t k = 1 + below(4); k > 0; --k)
            b[first + below(b.size() - first)] = static_cast<uint8_t>(below(256));
          break;
        case 2:  // cut short as sent
          b.resize(first + below(b.size() - first));
          break;
        case 3:  // bytes after the end
          for (size_t k = 1 + below(40); k > 0; --k)
            b.push_back(static_cast<uint8_t>(below(256)));
          break;
        case 4:  // an odd data_len or cevent length
          b[kDataLenAt + 3] ^= static_cast<uint8_t>(1 + below(255));
          if (b.size() >= 76) b[74 + below(2)] = static_cast<uint8_t>(below(256));
          break;
        default:
          break;
      }
      size_t kept = b.size();
      if (below(5) == 0 && b.size() > first) {
        kept = first + below(b.size() - first);
        cut.insert(i);
      }
      packets.push_back({b, kept});
    }
    write_capture(file(), packets, link);

    const auto rows = tshark(file(), {},
                             {"frame.number", "frame.protocols",
                              "ce_events.cut_short", "_ws.expert.severity"});
    ASSERT_EQ(rows.size(), packets.size());
    std::set<size_t> flawed;
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i]);
      std::vector<std::string> cols;
      for (size_t at = 0, bar; at <= rows[i].size(); at = bar + 1) {
        bar = rows[i].find('|', at);
        if (bar == std::string::npos) bar = rows[i].size();
        cols.push_back(rows[i].substr(at, bar - at));
      }
      ASSERT_EQ(cols.size(), 4u);
      EXPECT_EQ(cols[0], std::to_string(i + 1));
      // A datagram of which nothing was kept is no one's to dissect.
      if (packets[i].kept > first) {
        EXPECT_TRUE(cols[1].ends_with(":ce_events"));
        EXPECT_EQ(cut.count(i) == 1, !cols[2].empty());
      }
      // Error, as tshark numbers the severities.
      if (cols[3].find("8388608") != std::string::npos) flawed.insert(i);
    }

    const ce::test::Exit listen =
        ce::test::run({CE_LISTEN, "--utc", "--read", file()}, {});
    EXPECT_EQ(listen.code, 0) << listen.err;
    std::set<size_t> printed;
    for (const auto& line : lines_of(listen.out)) {
      // "1970-01-01T00:00:00.000123000Z ...": the microseconds are the index.
      ASSERT_GT(line.size(), 26u) << line;
      printed.insert(std::stoul(line.substr(20, 6)));
    }
    for (size_t i = 0; i < packets.size(); ++i) {
      // tshark hands an empty UDP datagram to no dissector.
      if (cut.count(i) || packets[i].datagram.empty()) continue;
      EXPECT_NE(flawed.count(i), printed.count(i))
          << "frame " << i + 1 << ": "
          << (printed.count(i) ? "ce-listen prints it, the dissector finds an error"
                               : "ce-listen drops it, the dissector finds none");
    }
    EXPECT_GT(printed.size(), 0u);
    EXPECT_GT(flawed.size(), 0u);
  }
}

}  // namespace
