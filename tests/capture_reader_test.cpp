// SPDX-License-Identifier: MIT
// ce::receive::CaptureReader: capture files read back, and the loopback interface
// watched live. The recorded captures are made for real, by tcpdump, dumpcap
// and ce-listen, while the library sends to a receiver of the test's own;
// what the capture gives must be what that receiver got.
#include "ce/receive/capture_reader.h"
#include "ce/receive/pcap_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/recording.h"
#include "support/bytes.h"
#include "support/listen.h"
#include "support/loopback.h"
#include "support/pcap_bytes.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "ce/wire/udp_limit.h"

namespace {

using ce::receive::CaptureReader;
using ce::receive::Datagram;
using ce::receive::Error;
using ce::test::hex;
using ce::test::pcap_header;
using ce::test::pcap_record;
using ce::test::TempDir;

// Checks a capture reader against packets from three sources: files built here by hand, recordings
// made by real programs while the library sends, and the live loopback interface. A reader is
// drained through a sink that copies each datagram into a Got, and the copies are compared with
// written-out values or with what a receiving socket got. For real traffic the capture's times
// must also lie between clock readings taken before the sending and after the receiving. Tests
// that need a recorder or a privilege skip themselves where it is missing.
struct Got {
  timespec time{};
  sockaddr_in from{};
  std::vector<uint8_t> bytes;
  size_t len = 0;
  sockaddr_in to{};
};

// The result of one reader drained to its end: the datagrams in the order they were handed out,
// and the skip counts as they stood after the last of them.
struct Contents {
  std::vector<Got> datagrams;
  ce::receive::Skipped skipped;
};

// The sink holds a reference to the vector, which must outlive each next() call the sink is given
// to. The bytes are copied out of the datagram, so a Got does not depend on the reader's memory.
// They can be fewer than len when the capture was cut.
CaptureReader::Sink keep(std::vector<Got>& into) {
  return [&into](const Datagram& c) {
    into.push_back(
        {c.time, c.from, {c.bytes.begin(), c.bytes.end()}, c.len, c.to});
  };
}

// Drains the reader in batches of up to 16. Only -1 ends the loop: a return of 0 asks again at
// once, so this suits plain files and not a pipe whose writer is still there. An Error thrown on
// the way takes the datagrams read so far with it, which is why the tests of damaged files run
// their own loop.
Contents read_all(CaptureReader& capture) {
  Contents c;
  while (capture.next(16, keep(c.datagrams)) != -1) {
  }
  c.skipped = capture.skipped();
  return c;
}

// The reader is a temporary that lasts until read_all() has returned. An Error from opening or
// from reading passes through to the caller.
Contents read_file(const std::string& path, uint16_t port) {
  return read_all(*CaptureReader::open_file(path, port));
}

// The real-time clock, because the time stamps of a capture are on it too; a monotonic clock could
// not be compared with them.
timespec now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Equal times count as in order, since two packets may bear the same stamp: 5 s 100 ns is before 5
// s 100 ns, and before 6 s 0 ns, but not before 5 s 99 ns.
bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// For messages. The nanoseconds have no leading zeros, so 5 s and 7 ns reads 5.7; the comparing is
// done by before() or field by field.
std::string show(const timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

std::string show(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::to_string(a.sin_family) + " " + ip + ":" +
         std::to_string(ntohs(a.sin_port));
}

// ---- captures written here, one packet a case ---------------------------

// A packet of a capture, with what reading it must give: the datagram,
// skipped for one reason, or passed over without a count.
enum class Expect {
  // Exactly one datagram, and no skip counted.
  kDatagram,
  kNotUdpIpv4,
  // The port is judged before the fragment bit: a first fragment to another port counts here and
  // not as a fragment.
  kOtherPort,
  // A first fragment to the port asked for. Later fragments have no UDP header to judge and are
  // kNothing.
  kFragment,
  // Headers that are cut off, or whose versions and lengths contradict each other or the packet.
  kBroken,
  // Neither a datagram nor a count: later fragments, and the outgoing copies in a cooked capture,
  // whose incoming twins are read instead.
  kNothing
};

// The counter that belongs to an expected reason. kDatagram and kNothing have none and give 0, so
// their cases are checked through total().
uint64_t skipped_for(const ce::receive::Skipped& s, Expect e) {
  switch (e) {
    case Expect::kNotUdpIpv4: return s.not_udp_ipv4;
    case Expect::kOtherPort: return s.other_port;
    case Expect::kFragment: return s.fragment;
    case Expect::kBroken: return s.broken;
    default: return 0;
  }
}

// One packet and its outcome. The payload, length and sender are compared only for kDatagram. len
// may be more than the payload holds: the case cut by the snap length keeps 2 bytes of a datagram
// of 5.
struct PacketCase {
  const char* name;
  int link;
  const char* packet;    // hex
  unsigned caplen;       // 0: the whole packet was captured
  Expect expect;
  const char* payload;   // hex, for kDatagram
  size_t len;            // the datagram's length as sent
  const char* from;      // "a.b.c.d:port", or "" for an all-zero sender
};

// The port the readers of hand-made packets are asked for. The cases for another port use 0f a1,
// which is 4001.
constexpr uint16_t kPort = 4000;  // 0f a0

// Two zero addresses and EtherType 08 00, 14 bytes. Neighbouring string literals join, so a packet
// is written as these macros one after the other.
#define ETH_IPV4 "00 00 00 00 00 00  00 00 00 00 00 00  08 00  "
// 10.1.2.3:5555 to 127.0.0.1:4000, "hello"
#define IPV4_HDR "45 00 00 21  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01  "
// Source port 15 b3 (5555), destination port 0f a0 (4000), then the length 00 0d: 8 bytes of
// header and 5 of "hello". The checksum is zero, which in UDP over IPv4 means none was made.
#define UDP_HELLO "15 b3 0f a0  00 0d 00 00  68 65 6c 6c 6f"
// 20 + 13 = 33 bytes, the 00 21 in the IP header. Behind an Ethernet header it makes a packet of
// 47 bytes, the size on which the cuts and byte positions of later tests rest.
#define HELLO IPV4_HDR UDP_HELLO
// The 16-byte cooked header, version 1. Its first two bytes are the packet type: 0 for a packet to
// this host, 4 for one going out. The last two are the protocol, 08 00 for IPv4.
#define SLL_IN "00 00  03 04  00 06  00 00 00 00 00 00 00 00  08 00  "
#define SLL_OUT "00 04  03 04  00 06  00 00 00 00 00 00 00 00  08 00  "
// Version 2 has 20 bytes and another order: the protocol comes first, and the packet type is the
// single byte after 03 04, again 0 for in and 4 for out.
#define SLL2_IN "08 00  00 00  00 00 00 01  03 04  00  06  00 00 00 00 00 00 00 00  "
#define SLL2_OUT "08 00  00 00  00 00 00 01  03 04  04  06  00 00 00 00 00 00 00 00  "

// Each row becomes a capture of one packet. A caplen is counted from the start of the link header:
// 14 + 28 + 2 keeps the Ethernet, IP and UDP headers and two bytes of the payload, while 14 + 20 +
// 4 stops halfway through the UDP header.
constexpr PacketCase kPacketCases[] = {
    // Ordinary: the link types, each with the datagram found.
    {"Ethernet", DLT_EN10MB, ETH_IPV4 HELLO, 0, Expect::kDatagram,
     "68656c6c6f", 5, "10.1.2.3:5555"},
    {"Linux cooked v1, in", DLT_LINUX_SLL, SLL_IN HELLO, 0, Expect::kDatagram,
     "68656c6c6f", 5, "10.1.2.3:5555"},
    {"Linux cooked v2, in", DLT_LINUX_SLL2, SLL2_IN HELLO, 0, Expect::kDatagram,
     "68656c6c6f", 5, "10.1.2.3:5555"},
    {"BSD loopback, little-endian family", DLT_NULL, "02 00 00 00 " HELLO, 0,
     Expect::kDatagram, "68656c6c6f", 5, "10.1.2.3:5555"},
    {"BSD loopback, big-endian family", DLT_NULL, "00 00 00 02 " HELLO, 0,
     Expect::kDatagram, "68656c6c6f", 5, "10.1.2.3:5555"},
    {"OpenBSD loopback", DLT_LOOP, "00 00 00 02 " HELLO, 0, Expect::kDatagram,
     "68656c6c6f", 5, "10.1.2.3:5555"},
    {"raw IP", DLT_RAW, HELLO, 0, Expect::kDatagram, "68656c6c6f", 5,
     "10.1.2.3:5555"},
    {"raw IPv4", DLT_IPV4, HELLO, 0, Expect::kDatagram, "68656c6c6f", 5,
     "10.1.2.3:5555"},

    // Where the datagram ends: padding, options, fragments, snap length.
    {"Ethernet padding after a 1-byte datagram", DLT_EN10MB,
     ETH_IPV4 "45 00 00 1d  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     "15 b3 0f a0  00 09 00 00  2a"
     "ee ee ee ee ee ee ee ee  ee ee ee ee ee ee ee ee ee",
     0, Expect::kDatagram, "2a", 1, "10.1.2.3:5555"},
    {"an empty datagram", DLT_EN10MB,
     ETH_IPV4 "45 00 00 1c  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     "15 b3 0f a0  00 08 00 00",
     0, Expect::kDatagram, "", 0, "10.1.2.3:5555"},
    {"IP options (IHL 6)", DLT_EN10MB,
     ETH_IPV4 "46 00 00 25  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     "01 01 01 00  " UDP_HELLO,
     0, Expect::kDatagram, "68656c6c6f", 5, "10.1.2.3:5555"},
    {"cut by the snap length", DLT_EN10MB, ETH_IPV4 HELLO, 14 + 28 + 2,
     Expect::kDatagram, "6865", 5, "10.1.2.3:5555"},

    // Passed over without a word: the later parts of what was found already.
    {"a later fragment", DLT_EN10MB,
     ETH_IPV4 "45 00 00 1c  00 00 00 01  40 11 00 00  0a 01 02 03  7f 00 00 01"
     "05 06 07 08 09 0a 0b 0c",
     0, Expect::kNothing, "", 0, ""},
    {"Linux cooked v1, out (it comes back in)", DLT_LINUX_SLL, SLL_OUT HELLO, 0,
     Expect::kNothing, "", 0, ""},
    {"Linux cooked v2, out (it comes back in)", DLT_LINUX_SLL2, SLL2_OUT HELLO,
     0, Expect::kNothing, "", 0, ""},

    // Skipped, each for its reason: a fragment (not reassembled), another
    // port, another protocol, or not whole enough to say.
    {"first fragment of a 3,000-byte datagram", DLT_EN10MB,
     ETH_IPV4 "45 00 00 20  00 00 20 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     "15 b3 0f a0  0b c0 00 00  01 02 03 04",
     0, Expect::kFragment, "", 0, ""},
    {"first fragment to another port", DLT_EN10MB,
     ETH_IPV4 "45 00 00 20  00 00 20 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     "15 b3 0f a1  0b c0 00 00  01 02 03 04",
     0, Expect::kOtherPort, "", 0, ""},
    {"to another port", DLT_EN10MB,
     ETH_IPV4 IPV4_HDR "15 b3 0f a1  00 0d 00 00  68 65 6c 6c 6f", 0,
     Expect::kOtherPort, "", 0, ""},
    {"TCP", DLT_EN10MB,
     ETH_IPV4 "45 00 00 21  00 00 00 00  40 06 00 00  0a 01 02 03  7f 00 00 01"
     UDP_HELLO,
     0, Expect::kNotUdpIpv4, "", 0, ""},
    {"IPv6", DLT_EN10MB,
     "00 00 00 00 00 00  00 00 00 00 00 00  86 dd  60 00 00 00 00 0d 11 40",
     0, Expect::kNotUdpIpv4, "", 0, ""},
    {"a frame of the library's EtherType: on a link, no datagram", DLT_EN10MB,
     "11 22 33 44 55 66  11 22 33 44 55 66  88 6c  80 01 00 38 00 00", 0,
     Expect::kNotUdpIpv4, "", 0, ""},
    {"the same, cut by the snap length", DLT_EN10MB,
     "11 22 33 44 55 66  11 22 33 44 55 66  88 6c  80 01 00 38 00 00", 16,
     Expect::kNotUdpIpv4, "", 0, ""},
    {"ARP", DLT_EN10MB,
     "ff ff ff ff ff ff  00 00 00 00 00 00  08 06  00 01 08 00 06 04 00 01", 0,
     Expect::kNotUdpIpv4, "", 0, ""},
    {"version 6 behind the IPv4 EtherType", DLT_EN10MB,
     ETH_IPV4 "65 00 00 21  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     UDP_HELLO,
     0, Expect::kBroken, "", 0, ""},
    {"IHL 4", DLT_EN10MB,
     ETH_IPV4 "44 00 00 21  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     UDP_HELLO,
     0, Expect::kBroken, "", 0, ""},
    {"IHL beyond the packet", DLT_EN10MB,
     ETH_IPV4 "4f 00 00 21  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     UDP_HELLO,
     0, Expect::kBroken, "", 0, ""},
    {"IP length shorter than its headers", DLT_EN10MB,
     ETH_IPV4 "45 00 00 1b  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
     UDP_HELLO,
     0, Expect::kBroken, "", 0, ""},
    {"UDP length 7", DLT_EN10MB,
     ETH_IPV4 IPV4_HDR "15 b3 0f a0  00 07 00 00  68 65 6c 6c 6f", 0,
     Expect::kBroken, "", 0, ""},
    {"UDP length beyond the packet, not a fragment", DLT_EN10MB,
     ETH_IPV4 IPV4_HDR "15 b3 0f a0  00 0e 00 00  68 65 6c 6c 6f", 0,
     Expect::kBroken, "", 0, ""},
    {"cut inside the UDP header", DLT_EN10MB, ETH_IPV4 HELLO, 14 + 20 + 4,
     Expect::kBroken, "", 0, ""},
    {"cut inside the IP header", DLT_EN10MB, ETH_IPV4 HELLO, 14 + 19,
     Expect::kBroken, "", 0, ""},
    {"shorter than an Ethernet header", DLT_EN10MB, "00 00 00 00 00 00 00 00 00 00 00 00 08",
     0, Expect::kBroken, "", 0, ""},
    {"shorter than a cooked v2 header", DLT_LINUX_SLL2,
     "08 00  00 00  00 00 00 01  03 04  00  06  00 00 00 00 00 00 00", 0,
     Expect::kBroken, "", 0, ""},
    {"BSD loopback, IPv6", DLT_NULL, "1e 00 00 00 " HELLO, 0, Expect::kNotUdpIpv4,
     "", 0, ""},
    {"OpenBSD loopback, family in the wrong byte order", DLT_LOOP,
     "02 00 00 00 " HELLO, 0, Expect::kNotUdpIpv4, "", 0, ""},
};

// The nanoseconds are no multiple of 1,000, so that a loss of precision shows.
constexpr timespec kWhen{1700000000, 123456789};

// Writes one capture file of the link type through libpcap, as tcpdump
// writes it, packets at when + i ns.
void write_capture(const std::string& path, int link,
                   const std::vector<std::vector<uint8_t>>& packets,
                   unsigned caplen = 0,
                   int precision = PCAP_TSTAMP_PRECISION_NANO,
                   timespec when = kWhen) {
  // A dead handle opens no device: it only supplies the link type, the snap length and the time
  // precision that go into the file's header.
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(
      link, ce::test::kTcpdumpSnapLen, precision);
  // A fatal assertion leaves this function only. The calling test is marked as failed but goes on
  // to read whatever is at the path.
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(out, nullptr) << pcap_geterr(dead);
  // Nanoseconds in one unit of the file's fraction.
  const long tick = precision == PCAP_TSTAMP_PRECISION_NANO ? 1 : 1000;
  long i = 0;
  for (const auto& p : packets) {
    // Passed to pcap_dump() through a cast, so PcapRecord has to lie in memory just as libpcap's
    // own pcap_pkthdr does.
    ce::receive::PcapRecord h{};
    // libpcap keeps the low 32 bits, whatever the width of its time_t.
    h.sec = static_cast<decltype(h.sec)>(when.tv_sec & 0xFFFFFFFF);
    // The packet's number is added before the division: in a file of nanoseconds packets are 1
    // apart, while in microseconds 123456789 and 123456790 both become 123456. Nothing carries
    // into the seconds, so when.tv_nsec plus the number of packets has to stay below a second.
    h.frac = static_cast<decltype(h.frac)>((when.tv_nsec + i++) / tick);
    h.len = static_cast<uint32_t>(p.size());
    // A given caplen shortens what is stored while len keeps the full size, as a snap length does.
    // pcap_dump() reads caplen bytes from the packet, so it must not be more than the packet has.
    h.caplen = caplen != 0 ? caplen : h.len;
    pcap_dump(reinterpret_cast<u_char*>(out),
              reinterpret_cast<const pcap_pkthdr*>(&h), p.data());
  }
  pcap_dump_close(out);
  pcap_close(dead);
}

sockaddr_in address(const std::string& text) {
  sockaddr_in a{};
  if (text.empty()) return a;
  const auto colon = text.find(':');
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return a;
}

// The cases share one path, each capture written over the last, and each is read by a new reader,
// so the skip counts start from nothing every time.
TEST(CaptureFile, EachPacketGivesItsDatagramOrIsPassedOver) {
  TempDir dir;
  for (const auto& c : kPacketCases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "one.pcap");
    write_capture(path, c.link, {hex(c.packet)}, c.caplen);
    const Contents got = read_file(path, kPort);
    switch (c.expect) {
      case Expect::kDatagram: {
        ASSERT_EQ(got.datagrams.size(), 1u);
        EXPECT_EQ(got.skipped.total(), 0u);
        const Got& d = got.datagrams[0];
        EXPECT_EQ(d.bytes, hex(c.payload));
        EXPECT_EQ(d.len, c.len);
        EXPECT_EQ(show(d.from), show(address(c.from)));
        EXPECT_EQ(show(d.to), show(address("127.0.0.1:4000")));
        // The first packet of a capture is written at kWhen itself, with 0 ns added.
        EXPECT_EQ(d.time.tv_sec, kWhen.tv_sec);
        EXPECT_EQ(d.time.tv_nsec, kWhen.tv_nsec);
        break;
      }
      case Expect::kNothing:
        EXPECT_EQ(got.datagrams.size(), 0u);
        EXPECT_EQ(got.skipped.total(), 0u);
        break;
      default:
        EXPECT_EQ(got.datagrams.size(), 0u);
        // A total of 1 together with 1 in the expected counter shows that no other counter moved.
        EXPECT_EQ(got.skipped.total(), 1u);
        EXPECT_EQ(skipped_for(got.skipped, c.expect), 1u);
        break;
    }
  }
}

// Both files are written from the same kWhen. The one in microseconds has lost the last 789 ns on
// disk, and the reader must scale what is left back to nanoseconds: 123456 becomes 123456000.
TEST(CaptureFile, TimesToTheNanosecondTheFileHolds) {
  struct Case {
    const char* name;
    int precision;
    long nanos;
  };
  constexpr Case kCases[] = {
      {"microseconds", PCAP_TSTAMP_PRECISION_MICRO, 123456000},
      {"nanoseconds", PCAP_TSTAMP_PRECISION_NANO, 123456789},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_capture((dir / "t.pcap"), DLT_EN10MB, {hex(ETH_IPV4 HELLO)}, 0,
                  c.precision);
    const Contents got = read_file((dir / "t.pcap"), kPort);
    ASSERT_EQ(got.datagrams.size(), 1u);
    EXPECT_EQ(got.datagrams[0].time.tv_sec, kWhen.tv_sec);
    EXPECT_EQ(got.datagrams[0].time.tv_nsec, c.nanos);
  }
}

// Five packets asked for two at a time come as 2, 2 and 1. The short batch is not yet the end:
// that is the -1 of the call after it, and asking again gives -1 again.
TEST(CaptureFile, NextHandsAtMostMaxAndThenSaysTheEnd) {
  TempDir dir;
  const std::vector<std::vector<uint8_t>> five(5, hex(ETH_IPV4 HELLO));
  write_capture((dir / "five.pcap"), DLT_EN10MB, five);
  auto capture = CaptureReader::open_file((dir / "five.pcap"), kPort);
  // A plain file offers no descriptor to poll, unlike the FIFO of the stream tests.
  EXPECT_EQ(capture->fd(), -1);
  std::vector<Got> got;
  EXPECT_EQ(capture->next(2, keep(got)), 2);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(capture->next(2, keep(got)), 2);
  EXPECT_EQ(capture->next(2, keep(got)), 1);
  EXPECT_EQ(capture->next(2, keep(got)), -1);
  EXPECT_EQ(capture->next(2, keep(got)), -1);
  ASSERT_EQ(got.size(), 5u);
  // The packets were written 1 ns apart, so their times show that they came in file order with
  // none repeated.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].time.tv_nsec, kWhen.tv_nsec + static_cast<long>(i));
  EXPECT_EQ(capture->lost(), 0u);
}

// Binary, so that nothing is translated. A file that cannot be opened reads as an empty string,
// which the callers' checks of size or first bytes then catch.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, closed at the end of the statement: the bytes are in the file before
// the caller opens it. What the file held before is replaced.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CaptureFile, CutShortGivesWhatIsWholeThenSaysSo) {
  constexpr size_t kFileHeader = 24, kRecordHeader = 16;
  // 16 + 47 = 63 bytes a record.
  const size_t record = kRecordHeader + hex(ETH_IPV4 HELLO).size();
  struct Case {
    const char* name;
    size_t cut;
    size_t datagrams;
    const char* error;  // "" when the file simply ends
  };
  // The whole capture has 24 + 3 * 63 = 213 bytes, and the cuts fall at 150, 158, 170 and 43. The
  // first lies between two records, where a shorter file cannot be told from a complete one, so no
  // error is due.
  const Case kCases[] = {
      {"at a record's end", kFileHeader + 2 * record, 2, ""},
      {"inside the third record's header", kFileHeader + 2 * record + 8, 2,
       "truncated"},
      {"inside the third record's packet", kFileHeader + 2 * record + 20, 2,
       "truncated"},
      {"inside the first record's packet", kFileHeader + kRecordHeader + 3, 0,
       "truncated"},
  };
  TempDir dir;
  write_capture((dir / "whole.pcap"), DLT_EN10MB,
                std::vector<std::vector<uint8_t>>(3, hex(ETH_IPV4 HELLO)));
  const std::string whole = file_bytes((dir / "whole.pcap"));
  // Ties the header sizes counted by hand to what libpcap really wrote. If they differed, the cuts
  // would fall elsewhere than their names say.
  ASSERT_EQ(whole.size(), kFileHeader + 3 * record);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_bytes((dir / "cut.pcap"), whole.substr(0, c.cut));
    auto capture = CaptureReader::open_file((dir / "cut.pcap"), kPort);
    // Declared outside the try block: the datagrams handed on before the error must still be there
    // to count.
    std::vector<Got> got;
    std::string error;
    try {
      while (capture->next(16, keep(got)) != -1) {
      }
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(got.size(), c.datagrams);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      // rfind() from position 0 can match only at the start, so a result of 0 means that the
      // message begins with the path.
      EXPECT_EQ(error.rfind((dir / "cut.pcap") + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// The refusal must come from open_file() itself, before a packet is asked for. The file's path
// opens the message and the rest names the cause, on a single line so that a tool can print it as
// it is.
TEST(CaptureFile, WhatIsNotACaptureIsRefusedInOneLineNamingTheFile) {
  struct Case {
    const char* name;
    const char* contents;  // nullptr: the file does not exist
    const char* says;
  };
  constexpr Case kCases[] = {
      {"text", "timestamp,event\n1,2\n", "unknown file format"},
      {"empty", "", "truncated"},
      {"a pcap file header cut short", "\xd4\xc3\xb2\xa1\x02\x00", "truncated"},
      {"missing", nullptr, "No such file"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name);
    // The contents pass through a C string and end at the first NUL, so the cut-short header is 5
    // bytes on disk. With nullptr no file is made at all.
    if (c.contents) write_bytes(path, c.contents);
    try {
      CaptureReader::open_file(path, kPort);
      // Reached only if nothing was thrown. Without it a reader that accepts the file would pass
      // unnoticed.
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

// No packet of such a link could hold an IP datagram, so the capture is refused when opened
// instead of being read as all skips. The message gives libpcap's name for the link type.
TEST(CaptureFile, ALinkTypeWithoutIpIsRefusedNamingIt) {
  TempDir dir;
  write_capture((dir / "usb.pcap"), DLT_USB_LINUX, {hex("00 01 02 03")});
  try {
    CaptureReader::open_file((dir / "usb.pcap"), kPort);
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("USB_LINUX"), std::string::npos)
        << e.what();
  }
}

TEST(CaptureFile, DashReadsStandardInput) {
  TempDir dir;
  write_capture((dir / "in.pcap"), DLT_EN10MB,
                {hex(ETH_IPV4 HELLO), hex(ETH_IPV4 HELLO)});
  // Keeps the real standard input at another descriptor while the capture takes its place.
  const int saved = dup(STDIN_FILENO);
  const int in = open((dir / "in.pcap").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  // From here until descriptor 0 is put back nothing may leave the function, or later tests would
  // inherit the file as their input. So an Error is caught and noted, and the fatal assertion
  // waits until after the second dup2().
  dup2(in, STDIN_FILENO);
  close(in);
  Contents got;
  try {
    got = read_file("-", kPort);
  } catch (const Error& e) {
    ADD_FAILURE() << e.what();
  }
  dup2(saved, STDIN_FILENO);
  close(saved);
  // An end-of-file mark left on stdin would outlast the exchange of descriptors.
  clearerr(stdin);
  ASSERT_EQ(got.datagrams.size(), 2u);
  EXPECT_EQ(got.datagrams[1].bytes, hex("68656c6c6f"));
}

// ---- captures written byte by byte --------------------------------------

// Integers in a file's byte order.
std::string in_order(bool big, uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) {
    // How far to shift for byte i. For two bytes, big-endian shifts by 8 and then 0, so 0x0102
    // becomes 01 02; little-endian shifts by 0 and then 8 and gives 02 01.
    const int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
    s += static_cast<char>(v >> shift);
  }
  return s;
}
// Built from the range and not from a C string, so NUL bytes are kept.
std::string as_string(const std::vector<uint8_t>& v) {
  return {v.begin(), v.end()};
}

TEST(CaptureFile, SecondsAreUnsignedTo2106AndAFractionOverASecondCarries) {
  // The seconds of a record are 32 bits without a sign: the years after
  // 2038 are not the years before 1970. A fraction of a whole second or
  // more (which some writers leave) is carried into the seconds.
  struct Case {
    const char* name;
    uint32_t magic;
    uint32_t sec, frac;
    int64_t want_sec;
    long want_nsec;
  };
  // The magic at the head of the file tells the reader whether the fractions count microseconds or
  // nanoseconds. The same field is therefore scaled by 1,000 in one case and by 1 in the other.
  constexpr uint32_t kMicro = 0xA1B2C3D4, kNano = 0xA1B23C4D;
  // The last row carries furthest: 0xFFFFFFFF microseconds are 4,294 s and 967,295 us. Added to
  // the largest seconds they pass 32 bits, so the sum has to be made in 64.
  constexpr Case kCases[] = {
      // ordinary
      {"2023", kMicro, 1700000000, 123456, 1700000000, 123456000},
      {"the last second of 2038's range, signed", kMicro, 0x7FFFFFFF, 0,
       0x7FFFFFFF, 0},
      {"the first second past it", kMicro, 0x80000000u, 0, 0x80000000LL, 0},
      {"2039-01-01", kMicro, 2177452800u, 1, 2177452800LL, 1000},
      {"2100-01-01, nanoseconds", kNano, 4102444800u, 999999999,
       4102444800LL, 999999999},
      {"2106-02-07, the last second", kMicro, 0xFFFFFFFFu, 999999,
       0xFFFFFFFFLL, 999999000},
      // the fraction
      {"999,999 microseconds", kMicro, 1000, 999999, 1000, 999999000},
      {"1,000,000 microseconds", kMicro, 1000, 1000000, 1001, 0},
      {"1,500,000 microseconds", kMicro, 1000, 1500000, 1001, 500000000},
      {"1,500,000,000 nanoseconds", kNano, 1000, 1500000000, 1001, 500000000},
      {"the largest fraction, in microseconds", kMicro, 0xFFFFFFFFu,
       0xFFFFFFFFu, 0xFFFFFFFFLL + 4294, 967295000},
  };
  // With 32 bits the rows from 0x80000000 on could not be held in the result, whatever the reader
  // did.
  static_assert(sizeof(time_t) == 8, "this build has a 64-bit time_t");
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Put together from bytes, so that the fraction reaches the file as given: write_capture()
    // works from a timespec and divides it.
    write_bytes(dir / "t.pcap",
                pcap_header(ce::test::kTcpdumpSnapLen, 1, c.magic) +
                    pcap_record(c.sec, c.frac, hex(ETH_IPV4 HELLO)));
    const Contents got = read_file(dir / "t.pcap", kPort);
    ASSERT_EQ(got.datagrams.size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(got.datagrams[0].time.tv_sec), c.want_sec);
    EXPECT_EQ(got.datagrams[0].time.tv_nsec, c.want_nsec);
  }
}

TEST(CaptureFile, TimesPast2038WrittenByLibpcapReadBackSo) {
  // As tcpdump writes them: through libpcap's own record header.
  struct Case {
    const char* name;
    int64_t sec;
  };
  // Both lie above 2^31 - 1 = 2147483647 and below 2^32 = 4294967296: they fit the record's 32
  // bits, but come back right only when read without a sign.
  constexpr Case kCases[] = {
      {"2039-01-01", 2177452800LL},
      {"2100-01-01", 4102444800LL},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_capture(dir / "t.pcap", DLT_EN10MB, {hex(ETH_IPV4 HELLO)}, 0,
                  PCAP_TSTAMP_PRECISION_MICRO,
                  {static_cast<time_t>(c.sec), 250000000});
    const Contents got = read_file(dir / "t.pcap", kPort);
    ASSERT_EQ(got.datagrams.size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(got.datagrams[0].time.tv_sec), c.sec);
    EXPECT_EQ(got.datagrams[0].time.tv_nsec, 250000000);
  }
}

// pcapng, written block by block in either byte order.
struct Pcapng {
  // The order of the integers in the blocks. Packet bytes are copied as they are.
  bool big;
  std::string bytes;

  std::string u16(uint32_t v) const { return in_order(big, v, 2); }
  std::string u32(uint32_t v) const { return in_order(big, v, 4); }
  // Wraps a body as a block: type, length, body, length again. The length counts all of it, 12
  // bytes around the padded body. A packet of 47 bytes in an enhanced block has a body of 20 + 47
  // = 67, padded to 68, and a length of 80.
  void block(uint32_t type, std::string body) {
    // Rounds up to a multiple of 4 with zeros. The padding is part of the block's length, so the
    // packet's true size is known only from the caplen inside the body.
    body.resize((body.size() + 3) & ~size_t{3}, '\0');
    const auto len = static_cast<uint32_t>(12 + body.size());
    bytes += u32(type) + u32(len) + body + u32(len);
  }
  // The block type reads the same in either byte order, so a reader can find it before it knows
  // the order. The number after the length, 0x1A2B3C4D, then tells which order the section is in.
  void section() {
    block(0x0A0D0D0A, u32(0x1A2B3C4D) + u16(1) + u16(0) +
                          std::string(8, '\xff'));  // length unknown
  }
  // options: if_tsresol when tsresol is not 0xFF, if_tsoffset when given.
  void interface(uint16_t link, uint32_t snaplen, uint8_t tsresol = 0xFF,
                 std::optional<int64_t> tsoffset = {}) {
    std::string body = u16(link) + u16(0) + u32(snaplen);
    // Each option has a code, the length of its value and the value padded to 4 bytes, here one
    // byte and three of padding. Without this option the time stamps count microseconds.
    if (tsresol != 0xFF)
      body += u16(9) + u16(1) + std::string(1, static_cast<char>(tsresol)) +
              std::string(3, '\0');
    if (tsoffset) {
      const auto v = static_cast<uint64_t>(*tsoffset);
      const auto high = static_cast<uint32_t>(v >> 32);
      const auto low = static_cast<uint32_t>(v);
      // The offset is one 64-bit integer in the file's order, so its halves change places between
      // the two. The time stamp of a packet in enhanced() does not follow this: there the high
      // half comes first in both.
      body += u16(14) + u16(8) + (big ? u32(high) + u32(low) : u32(low) + u32(high));
    }
    // The end mark is written only when an option stands before it; an interface without options
    // just ends.
    if (tsresol != 0xFF || tsoffset) body += u16(0) + u16(0);
    block(1, body);
  }
  // Writes caplen and len as given even when they contradict the packet, which is how the tests
  // make broken blocks.
  void enhanced(uint32_t id, uint64_t ts, const std::vector<uint8_t>& packet,
                uint32_t caplen, uint32_t len) {
    block(6, u32(id) + u32(static_cast<uint32_t>(ts >> 32)) +
                 u32(static_cast<uint32_t>(ts)) + u32(caplen) + u32(len) +
                 as_string(packet));
  }
  // A packet captured whole: both lengths are its own size.
  void enhanced(uint32_t id, uint64_t ts, const std::vector<uint8_t>& packet) {
    const auto n = static_cast<uint32_t>(packet.size());
    enhanced(id, ts, packet, n, n);
  }
  // This kind of block has no interface number and no time stamp. It belongs to the section's
  // first interface and is expected back with a time of 0.
  void simple(const std::vector<uint8_t>& packet) {
    block(3, u32(static_cast<uint32_t>(packet.size())) + as_string(packet));
  }
};

TEST(CaptureFile, PcapngReadsEachPacketByItsOwnInterfacesLinkType) {
  // dumpcap -i lo -i any: an Ethernet interface beside a Linux cooked one,
  // each with its own time resolution, and blocks that hold no packet
  // (statistics) between them.
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Pcapng f{big, ""};
    f.section();
    f.interface(DLT_EN10MB, 262144);                // microseconds
    f.interface(113 /* LINUX_SLL */, 262144, 9);    // nanoseconds
    f.enhanced(0, 1700000000ULL * 1000000 + 123456, hex(ETH_IPV4 HELLO));
    f.block(5, f.u32(0) + f.u32(0) + f.u32(0));     // interface statistics
    f.enhanced(1, 4102444800ULL * 1000000000 + 987654321, hex(SLL_IN HELLO));
    f.enhanced(1, 0, hex(SLL_OUT HELLO));           // the copy going out
    f.simple(hex(ETH_IPV4 HELLO));                  // interface 0, no time
    // A second section starts its interfaces anew.
    f.section();
    f.interface(DLT_LINUX_SLL2, 0, 0x80 | 10);      // 2^-10 s
    // In units of 1/1024 s, 5 * 1024 + 512 is 5.5 s. Interface 0 now means the one of the second
    // section: a reader that kept the first section's list would take this packet for Ethernet.
    f.enhanced(0, 5 * 1024 + 512, hex(SLL2_IN HELLO));
    TempDir dir;
    write_bytes(dir / "two.pcapng", f.bytes);
    const Contents got = read_file(dir / "two.pcapng", kPort);
    EXPECT_EQ(got.skipped.total(), 0u);
    struct Want {
      int64_t sec;
      long nsec;
    };
    // Four results for five packets, since the outgoing copy is passed over without a count. The
    // third is the simple block, which has no time.
    constexpr Want kWant[] = {{1700000000, 123456000},
                              {4102444800LL, 987654321},
                              {0, 0},
                              {5, 500000000}};
    ASSERT_EQ(got.datagrams.size(), std::size(kWant));
    for (size_t i = 0; i < std::size(kWant); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.datagrams[i].bytes, hex("68656c6c6f"));
      EXPECT_EQ(show(got.datagrams[i].from), show(address("10.1.2.3:5555")));
      EXPECT_EQ(static_cast<int64_t>(got.datagrams[i].time.tv_sec),
                kWant[i].sec);
      EXPECT_EQ(got.datagrams[i].time.tv_nsec, kWant[i].nsec);
    }
  }
}

// A packet's time is its interface's offset added to its time stamp: a
// sum that a time_t cannot hold, at either end, refuses the record, naming
// it, where it once overflowed (and printed a year before the Big Bang).
TEST(CaptureFile, APcapngTimeAndItsOffsetPastWhatATimeHoldsIsRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    uint8_t tsresol;  // 0: whole seconds; 9: nanoseconds
    int64_t tsoffset;
    uint64_t ts;
    int64_t want_sec;  // when read
    long want_nsec;
    const char* says;  // when refused, after the block
  };
  // It is the sum that must fit, not its parts. A time stamp of 2^63 s is one more than an int64_t
  // holds, yet with an offset of -1 it gives INT64_MAX, and 2^64 - 1 with an offset of -2^63 gives
  // 2^63 - 1. A check of the time stamp alone would refuse both.
  const Case kCases[] = {
      // ordinary
      {"an offset of an hour", 9, 3600, 1'700'000'000'000'000'001ULL,
       1'700'003'600, 1, nullptr},
      {"an offset back to before 1970", 0, -1'800'000'000, 1'700'000'000,
       -100'000'000, 0, nullptr},
      // boundaries: the largest and smallest time, and one past each
      {"the sum at INT64_MAX", 0, kMax - 5, 5, kMax, 0, nullptr},
      {"one past it", 0, kMax - 5, 6, 0, 0,
       "a time stamp of 6 s and an offset of 9223372036854775802 s, past what "
       "a time holds"},
      {"the sum at INT64_MIN", 0, kMin, 0, kMin, 0, nullptr},
      {"an offset near INT64_MAX and nanoseconds", 9, kMax - 10,
       1'700'000'000'000'000'000ULL, 0, 0,
       "a time stamp of 1700000000 s and an offset of 9223372036854775797 s, "
       "past what a time holds"},
      {"seconds of 2^63, no offset", 0, 0, 1ULL << 63, 0, 0,
       "a time stamp of 9223372036854775808 s and an offset of 0 s, past what "
       "a time holds"},
      {"seconds of 2^63 brought back by the offset", 0, -1, 1ULL << 63, kMax,
       0, nullptr},
      {"the largest seconds and the smallest offset", 0, kMin, ~0ULL, kMax, 0,
       nullptr},
      {"the smallest offset after one second", 0, kMin, 1, kMin + 1, 0,
       nullptr},
  };
  TempDir dir;
  const std::string path = dir / "t.pcapng";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pcapng f{false, ""};
    f.section();
    f.interface(DLT_EN10MB, 262144, c.tsresol, c.tsoffset);
    // Where the packet's block begins. The section and the interface are blocks 1 and 2, so the
    // error must name block 3 at this byte.
    const size_t at = f.bytes.size();
    f.enhanced(0, c.ts, hex(ETH_IPV4 HELLO));
    write_bytes(path, f.bytes);
    std::string error;
    Contents got;
    try {
      got = read_file(path, kPort);
    } catch (const Error& e) {
      error = e.what();
    }
    if (c.says == nullptr) {
      EXPECT_EQ(error, "");
      ASSERT_EQ(got.datagrams.size(), 1u);
      EXPECT_EQ(static_cast<int64_t>(got.datagrams[0].time.tv_sec), c.want_sec);
      EXPECT_EQ(got.datagrams[0].time.tv_nsec, c.want_nsec);
    } else {
      // Compared whole and not just by its start, so a change in the wording of the message shows
      // here.
      EXPECT_EQ(error, path + ": block 3 (byte " + std::to_string(at) +
                           "): " + c.says);
    }
  }
}

// Headers whose lengths make no sense: the file fails, naming itself and
// the record, never reading as fewer packets or none.
TEST(CaptureFile, RecordHeadersThatMakeNoSenseFailNamingTheRecord) {
  const std::string packet = as_string(hex(ETH_IPV4 HELLO));  // 47 bytes
  const std::string good = pcap_record(1700000000, 0, hex(ETH_IPV4 HELLO));
  // The good record has 63 bytes, so the second begins at byte 24 + 63 = 87.
  const std::string at2 = "record 2 (byte " +
                          std::to_string(24 + good.size()) + "): ";
  // The common start of the pcapng cases, with a snap length of 100. The block that a case adds is
  // always the third.
  Pcapng ng{false, ""};
  ng.section();
  ng.interface(DLT_EN10MB, 100);
  const std::string ng_head = ng.bytes;
  const std::string ng_at = "block 3 (byte " + std::to_string(ng_head.size()) +
                            "): ";
  // Each case adds to its own copy of the common start, so one broken block does not leak into the
  // next case.
  const auto ng_with = [&](auto add) {
    Pcapng f{false, ng_head};
    add(f);
    return f.bytes;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string says;
  };
  // The numbers in the messages follow from the bytes. A header that promises 100 bytes with 47
  // behind it leaves a record of 16 + 47 = 63 bytes, and four bytes of ee read as a length are
  // 4008636142. Where a good record comes first, the message must still name the second.
  const Case kCases[] = {
      // pcap
      {"caplen past the snap length", pcap_header(40) + pcap_record(1, 0, 41, 47, packet),
       "record 1 (byte 24): captured length 41 past the snap length 40"},
      {"caplen greater than len", pcap_header() + good +
                                     pcap_record(1, 0, 47, 46, packet),
       at2 + "captured length 47 greater than the length on the wire 46"},
      {"a huge caplen", pcap_header() + good +
                           pcap_record(1, 0, 0xFFFFFFF0u, 0xFFFFFFF0u, packet),
       at2 + "captured length 4294967280 past the snap length 65535"},
      {"caplen past the end of the file", pcap_header() + good +
                                             pcap_record(1, 0, 100, 100, packet),
       at2 + "truncated: the file ends 63 bytes into it"},
      {"garbage after the header", pcap_header() + std::string(40, '\xee'),
       "record 1 (byte 24): captured length 4008636142 past the snap length"},
      // pcapng
      {"a block length not a multiple of 4",
       ng_with([](Pcapng& f) { f.bytes += f.u32(6) + f.u32(30); }),
       ng_at + "block length 30 that no block has"},
      {"a block length past the largest",
       ng_with([](Pcapng& f) { f.bytes += f.u32(6) + f.u32(0x7FFFFFFC); }),
       ng_at + "block length 2147483644 past the largest a capture holds"},
      {"a block's two lengths differ",
       ng_with([&](Pcapng& f) {
         f.enhanced(0, 0, hex(ETH_IPV4 HELLO));
         // The fourth byte from the end is the low byte of the closing length, so 80 becomes 84
         // while the opening length stays as it was.
         f.bytes[f.bytes.size() - 4] ^= 4;
       }),
       ng_at + "its two lengths differ"},
      {"caplen past its block",
       ng_with([](Pcapng& f) { f.enhanced(0, 0, hex("01 02 03 04"), 8, 8); }),
       ng_at + "captured length 8 past its block"},
      {"caplen greater than len",
       ng_with([](Pcapng& f) { f.enhanced(0, 0, hex("01 02 03 04"), 4, 3); }),
       ng_at + "captured length 4 greater than the length on the wire 3"},
      {"caplen past the interface's snap length",
       ng_with([&](Pcapng& f) {
         // Both lengths agree with the packet and with the block, so the snap length of 100 is the
         // one rule broken.
         f.enhanced(0, 0, std::vector<uint8_t>(104), 104, 104);
       }),
       ng_at + "captured length 104 past the snap length 100"},
      {"a packet of an interface never described",
       ng_with([&](Pcapng& f) { f.enhanced(1, 0, hex(ETH_IPV4 HELLO)); }),
       ng_at + "a packet of interface 1, which no block described"},
      {"cut inside a block",
       ng_with([&](Pcapng& f) {
         f.enhanced(0, 0, hex(ETH_IPV4 HELLO));
         // Takes off the four bytes of the closing length and the one byte of padding before it.
         // The packet itself is all there, but its block is not whole and must be refused.
         f.bytes.resize(f.bytes.size() - 5);
       }),
       ng_at + "truncated"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bad";
    write_bytes(path, c.file);
    std::string error;
    std::vector<Got> got;
    try {
      auto capture = CaptureReader::open_file(path, kPort);
      while (capture->next(16, keep(got)) != -1) {
      }
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with(path + ": " + c.says)) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // At most the good record that stands before the broken one in some of the cases.
    EXPECT_LE(got.size(), 1u);
  }
}

// A pipe or a FIFO is read as its writer writes: each record handed on
// once it is whole, next() returning 0 while the rest has not come, and
// the end only when the writer has gone.
TEST(CaptureStream, EachRecordAsItComesAndNeverWaitingForMore) {
  const std::string record = pcap_record(1700000000, 1, hex(ETH_IPV4 HELLO));
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No writer yet: opening does not wait for one, and nothing is the end.
  auto capture = CaptureReader::open_file(fifo, kPort);
  ASSERT_GE(capture->fd(), 0);
  std::vector<Got> got;
  EXPECT_EQ(capture->next(64, keep(got)), 0);
  // Opening a FIFO for writing waits for a reader. The capture already holds the other end, so
  // this returns at once.
  const int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  EXPECT_EQ(capture->next(64, keep(got)), 0);
  const auto put = [&](const std::string& bytes) {
    ASSERT_EQ(write(w, bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  };
  // Waits up to five seconds for something to read. poll() also reports a hang-up without being
  // asked, so this is true as well once the writer has closed its end.
  const auto readable = [&] {
    pollfd p{capture->fd(), POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  };
  // The last 20 bytes are the second record's 16-byte header and four bytes of its packet: the
  // reader knows how long the record is but does not have it all.
  put(pcap_header(ce::test::kTcpdumpSnapLen) + record + record.substr(0, 20));
  ASSERT_TRUE(readable());
  EXPECT_EQ(capture->next(64, keep(got)), 1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(capture->next(64, keep(got)), 0) << "the second is half there";
  put(record.substr(20));
  ASSERT_TRUE(readable());
  EXPECT_EQ(capture->next(64, keep(got)), 1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes, hex("68656c6c6f"));
  // The record's fraction is 1, in microseconds.
  EXPECT_EQ(got[1].time.tv_nsec, 1000);
  close(w);
  ASSERT_TRUE(readable());
  // The writer has gone and the last record was whole, so this is a proper end and no error.
  EXPECT_EQ(capture->next(64, keep(got)), -1);
  EXPECT_EQ(capture->next(64, keep(got)), -1);
}

TEST(CaptureStream, AWriterThatGoesEarlyIsNamedAsTheCause) {
  struct Case {
    const char* name;
    std::string written;
    const char* says;
  };
  const std::string record = pcap_record(1700000000, 1, hex(ETH_IPV4 HELLO));
  // The record cut at 30 bytes has its 16-byte header and 14 bytes of the packet. An empty stream
  // is an error of its own, told apart from a header that began and broke off.
  const Case kCases[] = {
      {"nothing written", "", "empty file"},
      {"inside the file header", pcap_header().substr(0, 10),
       "truncated in the capture header (10 bytes)"},
      {"inside a record", pcap_header() + record.substr(0, 30),
       "record 1 (byte 24): truncated: the file ends 30 bytes into it"},
      {"not a capture", "timestamp,event\n", "unknown file format"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = dir / "fifo";
    // The path is used again in each case, and mkfifo() fails where something already exists. The
    // first time there is nothing to remove, which does no harm.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto capture = CaptureReader::open_file(fifo, kPort);
    const int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    // The bytes stay in the pipe while the reader has it open, so the writer can be gone before
    // next() is called for the first time.
    close(w);
    std::string error;
    std::vector<Got> got;
    try {
      // At most 1,000 rounds of up to 10 ms, about ten seconds: a reader that neither ends nor
      // throws fails the test instead of hanging it.
      for (int i = 0; i < 1000 && capture->next(64, keep(got)) != -1; ++i) {
        pollfd p{capture->fd(), POLLIN, 0};
        poll(&p, 1, 10);
      }
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with(fifo + ": " + c.says)) << error;
    EXPECT_TRUE(got.empty());
  }
}

// ---- captures recorded while the library sends --------------------------

// What the library sends to the test's port while a capture records: sizes
// from nothing to the largest datagram, the event frames among them.
struct Sent {
  const char* what;
  bool event;
  size_t size;  // the data's, for an event; the datagram's otherwise
};
// Sent and compared in this order. A row's index is also the seed of its bytes.
constexpr Sent kSent[] = {
    {"an empty datagram", false, 0},
    {"one byte", false, 1},
    {"an event without data", true, 0},
    {"an event with 1,000 bytes", true, 1000},
    {"the largest datagram", false, ce::kMaxUdpPayload},
};

// Byte i is i * 7 + seed, cut to 8 bits: seed 3 gives 3, 10, 17 and so on. As 7 is odd, all 256
// values come before the pattern repeats, so bytes that were shifted or lost show up, and the seed
// tells one datagram from another.
std::vector<uint8_t> pattern(size_t n, size_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

// An event goes out through a function that returns nothing, so its failure shows only when the
// receiver comes up short. A plain datagram is checked here.
void send(const Sent& s, uint16_t port, size_t seed) {
  const std::vector<uint8_t> data = pattern(s.size, seed);
  if (s.event) {
    // The text is filled up with zeros to the full CE_NAME_LEN bytes, all of which the encoder
    // copies.
    static const char name[CE_NAME_LEN] = "capture-test";
    static const uint8_t addr[6] = {0x02, 0, 0, 0, 0, 0x01};
    // Without data the pointer must be null: a pointer together with a length of 0 is turned away
    // and nothing would be sent.
    ce_send_event_to_port(port, name, addr, addr, static_cast<uint32_t>(seed),
                          2, 3, 77, s.size ? data.data() : nullptr,
                          static_cast<uint32_t>(s.size));
  } else {
    ASSERT_EQ(ce_send_to_port(port, data.data(), data.size()), 0)
        << std::strerror(errno);
  }
}

// One UDP datagram to [::1]:port, which a capture of the port holds and a
// reader of IPv4 passes over. False where the host has no IPv6 loopback.
bool send_ipv6(uint16_t port) {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(port);
  const bool sent = sendto(fd, "v6", 2, 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == 2;
  close(fd);
  return sent;
}

struct Recorder {
  // Also the last part of the test's name, where googletest takes only letters, digits and
  // underscores.
  const char* name;
  const char* program;  // "" where the build found none
  const char* iface;
  const char* link;  // tcpdump -y, or nullptr
  int expect_link;
  bool pcapng;
  const char* ready;  // on its stderr once it captures
};

#ifndef CE_TCPDUMP
// An empty path makes the tests of this recorder skip.
#define CE_TCPDUMP ""
#endif
#ifndef CE_DUMPCAP
#define CE_DUMPCAP ""
#endif

constexpr Recorder kRecorders[] = {
    {"tcpdump_lo", CE_TCPDUMP, "lo", nullptr, DLT_EN10MB, false, "listening on"},
    {"tcpdump_any_LINUX_SLL", CE_TCPDUMP, "any", "LINUX_SLL", DLT_LINUX_SLL,
     false, "listening on"},
    {"tcpdump_any_LINUX_SLL2", CE_TCPDUMP, "any", "LINUX_SLL2", DLT_LINUX_SLL2,
     false, "listening on"},
    {"dumpcap_lo_pcapng", CE_DUMPCAP, "lo", nullptr, DLT_EN10MB, true,
     "Capturing on"},
};

// googletest finds this by the type of its argument and uses it to print the parameter. Otherwise
// it would show the bytes of the struct.
void PrintTo(const Recorder& r, std::ostream* os) { *os << r.name; }

// The command line of a recorder that writes to file what passes the filter. The two programs
// differ in where the filter goes: dumpcap takes it after -f, tcpdump as the last argument.
std::vector<std::string> recorder_argv(const Recorder& r,
                                       const std::string& file,
                                       const std::string& filter) {
  std::vector<std::string> argv{r.program, "-i", r.iface};
  // Told by the end of the program's path. This form leaves r.link out, and the dumpcap row has
  // none.
  if (std::string(r.program).ends_with("dumpcap"))
    return {r.program, "-i", r.iface, "-w", file, "-f", filter};
  if (r.link) argv.insert(argv.end(), {"-y", r.link});
  // -U writes each packet to the file as soon as it is captured instead of when a buffer fills, so
  // the file can be watched as it grows. -n keeps tcpdump from looking up names.
  argv.insert(argv.end(), {"-U", "-n", "-w", file, filter});
  return argv;
}

// Asks libpcap and not the reader under test, so that a recorder that chose another link type is
// noticed as such. -1 when the file does not open as a capture.
int file_link_type(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) return -1;
  const int link = pcap_datalink(p);
  pcap_close(p);
  return link;
}

class Recorded : public testing::TestWithParam<Recorder> {};

TEST_P(Recorded, EveryDatagramOnceWithItsBytesSenderAndTime) {
  const Recorder& r = GetParam();
  if (*r.program == '\0') GTEST_SKIP() << "no " << r.name << " on this machine";
  // Two receivers: the capture is read for the port of the first, and what goes to the second has
  // to turn up as skipped for another port.
  ce::test::Receiver mine, other;
  TempDir dir;
  const std::string file = dir / (r.pcapng ? "rec.pcapng" : "rec.pcap");
  ce::test::Recording recording(
      [&](uint16_t probe) {
        return recorder_argv(r, file,
                             "udp and (port " + std::to_string(mine.port()) +
                                 " or port " + std::to_string(other.port()) +
                                 " or port " + std::to_string(probe) + ")");
      },
      r.ready, file);
  if (!recording.unavailable().empty())
    GTEST_SKIP() << r.program << " " << recording.unavailable();

  // Other traffic first, so that it is recorded once the last of ours is.
  const timespec t0 = now();
  const bool ipv6 = send_ipv6(mine.port());
  for (size_t i = 0; i < std::size(kSent); ++i) {
    ASSERT_EQ(ce_send_to_port(other.port(), "other", 5), 0);
    send(kSent[i], mine.port(), i);
  }
  std::vector<ce::test::Arrived> received;
  for (size_t i = 0; i < std::size(kSent); ++i) {
    auto d = mine.receive();
    ASSERT_TRUE(d.has_value()) << "the receiver lost " << kSent[i].what;
    received.push_back(std::move(*d));
  }
  // Taken once everything has been received, so each packet passed the interface before it.
  const timespec t1 = now();
  EXPECT_EQ(recording.stop_when(mine.port(), std::size(kSent)), 0)
      << recording.err();

  EXPECT_EQ(file_link_type(file), r.expect_link);
  // The four bytes that open a pcapng section, the same in either byte order; a pcap file starts
  // with its magic number instead.
  const std::string head = file_bytes(file).substr(0, 4);
  EXPECT_EQ(head == "\x0a\x0d\x0d\x0a", r.pcapng) << "the file's format";
  const Contents got = read_file(file, mine.port());
  ASSERT_EQ(got.datagrams.size(), std::size(kSent)) << recording.err();
  // One datagram went to the other receiver before each of ours, and the recording's own probes
  // passed the filter too.
  EXPECT_EQ(got.skipped.other_port, std::size(kSent) + recording.probes());
  EXPECT_EQ(got.skipped.not_udp_ipv4, ipv6 ? 1u : 0u);
  // No fragments and nothing broken. The largest datagram makes an IP packet of 65507 + 28 =
  // 65,535 bytes, and had it been split it would show here and be missing above.
  EXPECT_EQ(got.skipped.total(),
            got.skipped.other_port + got.skipped.not_udp_ipv4);
  // Moves along with the packets, so each time is checked against the one before it and not just
  // against the start.
  timespec last = t0;
  for (size_t i = 0; i < std::size(kSent); ++i) {
    SCOPED_TRACE(kSent[i].what);
    const Got& d = got.datagrams[i];
    EXPECT_EQ(d.bytes, received[i].bytes);
    EXPECT_EQ(d.len, received[i].bytes.size());
    EXPECT_EQ(show(d.from), show(received[i].from));
    EXPECT_TRUE(before(last, d.time) && before(d.time, t1))
        << show(d.time) << " not between " << show(last) << " and "
        << show(t1);
    last = d.time;
  }
}

// With the prefix left empty the names read Recorded, the test, then the recorder, as in the last
// part tcpdump_lo.
INSTANTIATE_TEST_SUITE_P(, Recorded, testing::ValuesIn(kRecorders),
                         [](const auto& info) { return info.param.name; });

TEST(CaptureFile, CeListensOwnCaptureGivesTheDatagramsWhole) {
  TempDir dir;
  const std::string file = (dir / "own.pcap");
  // Port 0 lets the system choose a free one, which listen.port() then gives.
  ce::test::Listen listen({"--port", "0", "--pcap", file});
  ASSERT_NE(listen.port(), 0);
  const timespec t0 = now();
  size_t events = 0;
  for (size_t i = 0; i < std::size(kSent); ++i) {
    // Only the events are sent, but i still counts all the rows, so the bytes keep the seed that
    // the check below uses.
    if (!kSent[i].event) continue;
    send(kSent[i], listen.port(), i);
    ++events;
  }
  // Not an event: recorded too, as it came.
  ASSERT_EQ(ce_send_to_port(listen.port(), "not an event", 12), 0);
  // Waits for a line of output for each event, at most 1,000 times 10 ms.
  for (size_t tries = 0; listen.out_lines().size() < events && tries < 1000;
       ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The lines counted above are those of the events. This waits for the datagram that is not one,
  // so that the signal does not come before it was handled.
  ASSERT_TRUE(listen.process().wait_for_err("dropped")) << listen.process().err();
  const timespec t1 = now();
  listen.process().signal(SIGTERM);
  // The file is read only after the program has ended and has nothing more to write.
  listen.process().wait();

  // Each packet is a datagram it received, whatever port is asked for.
  const Contents got = read_file(file, /* another port */ 1);
  ASSERT_EQ(got.datagrams.size(), events + 1);
  EXPECT_EQ(got.skipped.total(), 0u);
  // The library sends from the port it sends to.
  const std::string self = "127.0.0.1:" + std::to_string(listen.port());
  // Counts the events among the captured datagrams, while i goes through all the rows of kSent,
  // the ones not sent included.
  size_t n = 0;
  for (size_t i = 0; i < std::size(kSent); ++i) {
    if (!kSent[i].event) continue;
    SCOPED_TRACE(kSent[i].what);
    const Got& d = got.datagrams[n++];
    const size_t size = CE_FRAME_HEADER_LEN + kSent[i].size;
    EXPECT_EQ(d.len, size);
    ASSERT_EQ(d.bytes.size(), size);
    EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin() + CE_FRAME_HEADER_LEN,
                                   d.bytes.end()),
              pattern(kSent[i].size, i));
    EXPECT_EQ(show(d.from), show(address(self)));
    EXPECT_EQ(show(d.to), show(address(self)));
    EXPECT_TRUE(before(t0, d.time) && before(d.time, t1)) << show(d.time);
  }
  // After the loop n is the number of events, which is the index of the plain datagram sent last.
  const Got& last = got.datagrams[n];
  EXPECT_EQ(last.bytes, std::vector<uint8_t>(std::begin("not an event"),
                                             std::end("not an event") - 1));
  EXPECT_EQ(last.len, 12u);
  EXPECT_EQ(show(last.from), show(address(self)));
}

// ---- the loopback interface watched live --------------------------------

// Why a live capture cannot run here, or "": qemu-user does not carry some
// of the interface's ioctls that libpcap asks.
std::string live_capture_unavailable() {
  // Off the emulator no attempt is made here: whatever keeps a monitor from opening there is for
  // the test itself to judge.
  if (!ce::test::under_emulator()) return "";
  try {
    // Only tried: the monitor is dropped again at once.
    CaptureReader::open_monitor(kPort);
    return "";
  } catch (const Error& e) {
    return std::string("under the emulator: ") + e.what();
  }
}

// Tells a missing privilege, for which a test skips, from other errors, which must fail it.
bool no_cap_net_raw(const Error& e) {
  return std::string(e.what()).find("CAP_NET_RAW") != std::string::npos;
}

TEST(CaptureMonitor, SeesEveryDatagramOnceWhileTheReceiverGetsThemToo) {
  const std::string why = live_capture_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ce::test::Receiver receiver, elsewhere;
  std::unique_ptr<CaptureReader> monitor;
  try {
    monitor = CaptureReader::open_monitor(receiver.port());
  } catch (const Error& e) {
    if (no_cap_net_raw(e)) GTEST_SKIP() << e.what();
    // Thrown on to googletest, which reports it as a failure of this test.
    throw;
  }
  ASSERT_GE(monitor->fd(), 0);
  std::vector<Got> seen;
  // An idle interface gives 0 at once: next() does not wait for a packet, and it does not call the
  // silence an end.
  EXPECT_EQ(monitor->next(64, keep(seen)), 0) << "nothing sent yet";

  constexpr uint32_t kCount = 500;
  std::vector<ce::test::Arrived> received;
  // Receives while the others send and watch, so that 500 datagrams need not fit into the socket's
  // buffer together. The vector belongs to this thread until it is joined. If receive() comes back
  // empty the loop stops, and the count below then fails.
  std::thread take([&] {
    while (received.size() < kCount) {
      auto d = receiver.receive();
      if (!d) break;
      received.push_back(std::move(*d));
    }
  });
  static const char name[CE_NAME_LEN] = "monitored";
  const timespec t0 = now();
  std::thread send([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      ce_send_event_to_port(receiver.port(), name, nullptr, nullptr, i, 0, 0,
                            9, nullptr, 0);
      // Ten datagrams for another port, at i = 0, 50 and so on up to 450. The monitor must neither
      // hand them on nor count them, as the skip total of 0 at the end checks.
      if (i % 50 == 0) ce_send_to_port(elsewhere.port(), "x", 1);
    }
  });

  // The monitor is read while the events go, as ce-listen reads it: the
  // kernel hands it blocks of packets that stay its own until read, and a
  // slow sender fills many blocks with few packets each. Then a little
  // longer for any second copy. libpcap may still hold packets of a block
  // it has begun handing out while its descriptor no longer polls
  // readable: next() is asked either way.
  for (int idle = 0; idle < 5;) {
    pollfd p{monitor->fd(), POLLIN, 0};
    poll(&p, 1, 50);
    if (monitor->next(64, keep(seen)) > 0) continue;
    // Empty rounds count only once all 500 are seen: five of them, up to 50 ms each, leave a
    // quarter of a second for a second copy to appear. Until then an empty round just tries again,
    // and gives up 30 s after the start.
    if (seen.size() >= kCount) ++idle;
    else if (!before(now(), timespec{t0.tv_sec + 30, t0.tv_nsec})) break;
  }
  send.join();
  // Only after this join may received be read here.
  take.join();
  const timespec t1 = now();
  // Checked first, since the receiver's copies are the measure for the monitor's.
  ASSERT_EQ(received.size(), kCount);
  EXPECT_EQ(monitor->lost(), 0u);
  ASSERT_EQ(seen.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].bytes, received[i].bytes);
    EXPECT_EQ(seen[i].len, received[i].bytes.size());
    EXPECT_EQ(show(seen[i].from), show(received[i].from));
    EXPECT_TRUE(before(t0, seen[i].time) && before(seen[i].time, t1));
    // One wrong packet is enough: a shift by one would otherwise fail for every packet after it.
    if (HasFailure()) break;
  }
  EXPECT_EQ(monitor->skipped().total(), 0u);
  EXPECT_EQ(monitor->lost(), 0u);
}

// Clears CAP_NET_RAW from this process's effective and permitted sets.
bool drop_cap_net_raw() {
  // A pid of 0 means the caller itself. This version of the interface spreads the capabilities
  // over two structures of 32 bits each: CAP_TO_INDEX picks the structure and CAP_TO_MASK the bit
  // in it.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  // The present sets are read first, so that the write below changes this one capability and
  // leaves the others as they are.
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
  // Cleared here as well, since a capability that is still permitted could be made effective
  // again.
  data[CAP_TO_INDEX(CAP_NET_RAW)].permitted &= ~CAP_TO_MASK(CAP_NET_RAW);
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(CaptureMonitor, WithoutCapNetRawSaysSoInOneLine) {
  const std::string why = live_capture_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  // In a child, which may give the capability up for good.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    // Stays as it is when the capability cannot be given up, and the parent then skips instead of
    // failing.
    std::string said = "capset failed";
    if (drop_cap_net_raw()) {
      try {
        CaptureReader::open_monitor(kPort);
        // Opening without the capability is what must not happen; this text then fails the
        // comparison in the parent.
        said = "opened";
      } catch (const Error& e) {
        said = e.what();
      }
    }
    (void)!write(out[1], said.data(), said.size());
    // Ends the child here, without the exit handlers and buffered output it has copied from the
    // parent, and without running on into the tests that follow.
    _exit(0);
  }
  // read() reports the end only when no write end is left open, so with this one open the loop
  // below would wait for ever.
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(out[0]);
  int status = 0;
  // Called after the pipe has been read to its end, so the child is never left waiting for room in
  // it.
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (said == "capset failed") GTEST_SKIP() << "cannot give CAP_NET_RAW up here";
  EXPECT_EQ(said,
            "--monitor needs CAP_NET_RAW (run as root, or setcap "
            "cap_net_raw+ep on ce-listen)");
}

}  // namespace
