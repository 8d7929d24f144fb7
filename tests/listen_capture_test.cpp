// SPDX-License-Identifier: MIT
// ce-listen's capture: --pcap to a file and to standard output, every
// datagram as an Ethernet frame; the capture kept whole under hostile
// habits (closed standard descriptors, an output that fails, --count in the
// middle of a batch, a start that fails beside an existing capture); --read
// of its own capture and of tcpdump's, to the end of the file and without a
// loss however small the queue; and --monitor beside the real receiver.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/pcap_format.h"
#include "ce_events.h"
#include "support/listen_pipe.h"
#include "support/bytes.h"
#include "support/frames.h"
#include "support/listen.h"
#include "support/loopback.h"
#include "support/pcap_bytes.h"
#include "support/process.h"
#include "support/recording.h"
#include "support/send.h"
#include "support/temp_dir.h"

namespace {

using ce::test::Exit;
using ce::test::free_port;
using ce::test::hex;
using ce::test::Listen;
using ce::test::PipedListen;
using ce::test::Process;
using ce::test::Receiver;
using ce::test::run;
using ce::test::send_named_event;
using ce::test::SpawnOptions;
using ce::test::summary_of;
using ce::test::pcap_header;
using ce::test::pcap_record;

using Bytes = std::vector<uint8_t>;

void send_event(uint16_t port, const char* name, size_t data_len = 0) {
  char field[CE_NAME_LEN] = {};
  std::memcpy(field, name, strnlen(name, CE_NAME_LEN));
  const std::vector<uint8_t> data(data_len, 0x41);
  ce_send_event_to_port(port, field, nullptr, nullptr, 0, 0, 0, 1,
                        data.empty() ? nullptr : data.data(),
                        static_cast<uint32_t>(data.size()));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kEventMac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr char kDoor[CE_NAME_LEN] = "door-sensor";

void send_seq(uint16_t port, uint32_t seq) {
  static constexpr char kName[CE_NAME_LEN] = "read";
  ce_send_event_to_port(port, kName, nullptr, nullptr, 0, seq, 0, 5, nullptr,
                        0);
}

// Records a capture with ce-listen: n events, sent while it runs.
void record(const std::string& pcap, uint32_t n) {
  Listen listen({"--port", "0", "--pcap", pcap, "--count", std::to_string(n)});
  for (uint32_t i = 0; i < n; ++i) send_seq(listen.port(), i);
  ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
}

// The value2 of each text line, in order.
std::vector<uint32_t> seqs_of(const std::string& out) {
  std::vector<uint32_t> seqs;
  for (const auto& line : ce::test::lines_of(out)) {
    uint32_t sender, seq;
    if (ce::test::sender_and_seq(line, sender, seq)) seqs.push_back(seq);
  }
  return seqs;
}

std::vector<uint32_t> first(uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// A packet socket opens only with CAP_NET_RAW.
bool has_cap_net_raw() {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

SpawnOptions host_program() {
  SpawnOptions o;
  o.host_program = true;
  return o;
}

// A classic pcap file written on this host, from its bytes, each record's
// packet split into the 28 bytes of its IPv4 and UDP headers and the
// datagram behind them. complete: the records end where the file does,
// each kept whole (no larger than its packet was).
struct CaptureFile {
  uint32_t magic = 0, snaplen = 0, linktype = 0, zone = 1, sigfigs = 1;
  uint16_t major = 0, minor = 0;
  struct Record {
    uint32_t sec, nsec, packet_len;
    Bytes header;  // IPv4 and UDP
    Bytes bytes;   // the datagram
  };
  std::vector<Record> records;
  bool complete = false;
};

namespace pcap = ce::receive::pcap;
constexpr size_t kIpUdpLen = pcap::kOwnPacketHeaderLen;

CaptureFile read_capture(const std::string& file) {
  CaptureFile c;
  const auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  if (file.size() < pcap::kHeaderLen) return c;
  c.magic = u32(pcap::kMagic);
  std::memcpy(&c.major, file.data() + pcap::kMajor, 2);
  std::memcpy(&c.minor, file.data() + pcap::kMinor, 2);
  c.zone = u32(pcap::kZone);
  c.sigfigs = u32(pcap::kSigfigs);
  c.snaplen = u32(pcap::kSnapLen);
  c.linktype = u32(pcap::kLinkType);
  size_t at = pcap::kHeaderLen;
  while (at + pcap::kRecordLen <= file.size()) {
    CaptureFile::Record r{u32(at + pcap::kSeconds), u32(at + pcap::kFraction),
                          u32(at + pcap::kLen), {}, {}};
    const uint32_t incl = u32(at + pcap::kCapLen);
    at += pcap::kRecordLen;
    if (incl > r.packet_len || incl < kIpUdpLen || at + incl > file.size())
      return c;
    const auto from = file.begin() + static_cast<long>(at);
    r.header.assign(from, from + kIpUdpLen);
    r.bytes.assign(from + kIpUdpLen, from + incl);
    at += incl;
    c.records.push_back(std::move(r));
  }
  c.complete = at == file.size();
  return c;
}

// The nanosecond pcap that ce-listen writes.
constexpr uint32_t kNanoMagic = 0xA1B23C4D;

// Started with stdout, stderr or both closed: the capture file must not
// become fd 1 or 2 and take the text lines or messages.
TEST(CeListenCapture, ClosedStandardDescriptorsKeepTheCaptureClean) {
  CE_SKIP_WITHOUT_THREADS();
  if (ce::test::under_emulator())
    GTEST_SKIP() << "the emulator opens files of its own into the closed "
                    "descriptors before ce-listen starts";
  struct Case {
    const char* what;
    const char* redirect;
  };
  constexpr Case kCases[] = {
      {"stdout closed", ">&-"},
      {"stderr closed", "2>&-"},
      {"both closed", ">&- 2>&-"},
      {"stdin closed too", "<&- >&- 2>&-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::TempDir dir;
    const std::string pcap = dir / "events.pcap";
    const uint16_t port = free_port();
    const std::string script = std::string("exec \"$0\" \"$@\" ") + c.redirect;
    ce::test::SpawnOptions host;
    host.host_program = true;
    ce::test::Process p({"/bin/sh", "-c", script, CE_LISTEN, "--port",
                         std::to_string(port), "--pcap", pcap, "--count", "2"},
                        host);
    // No message to wait for: send until the capture has the event.
    for (int i = 0; i < 500 && read_capture(slurp(pcap)).records.empty();
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (slurp(pcap).size() >= 24) send_event(port, "closed");
    }
    send_event(port, "second");
    EXPECT_EQ(p.wait(), 0);
    const CaptureFile got = read_capture(slurp(pcap));
    EXPECT_EQ(got.magic, kNanoMagic);
    EXPECT_TRUE(got.complete) << "the capture holds other bytes";
    ASSERT_GE(got.records.size(), 2u);
    for (const auto& r : got.records) {
      EXPECT_EQ(r.bytes.size(), CE_FRAME_HEADER_LEN);
      EXPECT_EQ(r.packet_len, 28 + CE_FRAME_HEADER_LEN);
    }
  }
}

// The output fails in the middle of a batch: the batch is in the capture
// all the same, the failure is named once, the capture goes on, and the
// run ends when it is asked to, with the summary and exit 1 (not a silent
// SIGPIPE).
TEST(CeListenCapture, FailingOutputLeavesNoDatagramOutOfTheCapture) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    const char* stdout_to;
    bool close_read;
    const char* said;  // when the failure starts
    const char* lost;  // the reason its events are lost by
    const char* error;
  };
  constexpr Case kCases[] = {
      {"a pipe with no reader", "pipe", true,
       "ce-listen: writing standard output: Broken pipe: it takes no more "
       "lines\n",
       "5 output failed", "Broken pipe"},
      {"a full disk", "/dev/full", false,
       "ce-listen: writing standard output: No space left on device: its "
       "lines are lost until it has room\n",
       "5 No space left on device", "No space left on device"},
  };
  constexpr int kSent = 5;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::TempDir dir;
    const std::string pcap = dir / "events.pcap";
    PipedListen listen({"--port", "0", "--pcap", pcap}, c.stdout_to,
                       c.close_read);
    ASSERT_NE(listen.port(), 0) << listen.err();
    listen.stop();
    for (int i = 0; i < kSent; ++i) send_event(listen.port(), "batch");
    listen.signal(SIGCONT);
    ASSERT_TRUE(listen.wait_for_err(c.said)) << listen.err();
    listen.signal(SIGTERM);
    EXPECT_EQ(listen.wait(), 1) << listen.err();
    const std::string err = listen.err();
    const auto sum = summary_of(err);
    EXPECT_EQ(sum.events, 0) << err;
    EXPECT_EQ(sum.listener, kSent);
    EXPECT_EQ(sum.rest, std::string(" (") + c.lost + ")") << err;
    EXPECT_TRUE(err.ends_with(std::string("ce-listen: lines standard output "
                                          "failed: ") +
                              c.error + "\n"))
        << err;
    const CaptureFile got = read_capture(slurp(pcap));
    EXPECT_EQ(got.magic, kNanoMagic);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.records.size(), static_cast<size_t>(kSent));
  }
}

// --count reached within a batch: the rest of the batch is still captured,
// and the summary counts it.
TEST(CeListenCapture, CountStopsThePrintingNotTheCapture) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "events.pcap";
  PipedListen listen({"--port", "0", "--count", "2", "--pcap", pcap});
  ASSERT_NE(listen.port(), 0) << listen.err();
  listen.stop();
  for (const char* name : {"n0", "n1", "n2", "n3", "n4"})
    send_event(listen.port(), name);
  listen.signal(SIGCONT);
  const std::string out = listen.read_to_end();
  EXPECT_EQ(listen.wait(), 0) << listen.err();
  EXPECT_EQ(ce::test::lines_of(out).size(), 2u);
  const auto sum = summary_of(listen.err());
  EXPECT_EQ(sum.events, 2);
  EXPECT_EQ(sum.rest, ", 3 received after the count");
  const CaptureFile got = read_capture(slurp(pcap));
  EXPECT_EQ(got.magic, kNanoMagic);
  EXPECT_TRUE(got.complete);
  ASSERT_EQ(got.records.size(), 5u);
  for (size_t i = 0; i < got.records.size(); ++i) {
    // Appended, not "n" + ...: GCC 12 takes that insert() for a copy that
    // overlaps itself (a false -Wrestrict) in a Release build.
    std::string name = "n";
    name += std::to_string(i);
    EXPECT_EQ(std::string(got.records[i].bytes.begin() + 54,
                          got.records[i].bytes.begin() + 56),
              name);
  }
}

// A start that fails leaves an existing capture file as it was.
TEST(CeListenCapture, FailedStartKeepsAnExistingCapture) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "precious.pcap";
  const std::string before = "not to be lost";
  std::ofstream(pcap) << before;
  // The port held without address reuse: ce-listen cannot bind it.
  const ce::test::PortHeldWithoutReuse held;
  const auto e = ce::test::run({CE_LISTEN, "--port",
                                std::to_string(held.port()), "--pcap", pcap});
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("cannot bind"), std::string::npos) << e.err;
  EXPECT_EQ(slurp(pcap), before);
}

// The IPv4 and UDP headers that a datagram of len bytes from one address
// to another had: version 4, 20 bytes, TTL 64, UDP, no fragments, the
// header's checksum, the UDP checksum left out (0, as IPv4 allows).
Bytes ip_udp_header(const sockaddr_in& from, const sockaddr_in& to,
                    size_t len) {
  const auto total = static_cast<uint16_t>(28 + len);
  const auto udp_len = static_cast<uint16_t>(8 + len);
  Bytes h = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0,
             64,   17, 0, 0};
  const auto put = [&h](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    h.insert(h.end(), b, b + n);
  };
  put(&from.sin_addr, 4);
  put(&to.sin_addr, 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += uint32_t{h[i]} << 8 | h[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  h[10] = static_cast<uint8_t>(~sum >> 8);
  h[11] = static_cast<uint8_t>(~sum);
  put(&from.sin_port, 2);
  put(&to.sin_port, 2);
  h.insert(h.end(), {uint8_t(udp_len >> 8), uint8_t(udp_len), 0, 0});
  return h;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A UDP socket of the test's own on 127.0.0.1, to send from a port that
// the library would not.
class Sender {
 public:
  Sender() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sender() { close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool send(uint16_t port, const Bytes& b) const {
    const sockaddr_in to = loopback(port);
    return sendto(fd_, b.data(), b.size(), 0,
                  reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(b.size());
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(CeListenCapture, CapturesEveryDatagramAsTheIpv4PacketItWas) {
  const ce::test::TempDir dir("ce-events-pcap");
  const std::string path = dir / "events.pcap";

  Listen listen({"--port", "0", "--pcap", path});
  Receiver copy;  // the same datagrams, to compare with the capture
  const Sender other;
  const auto send_both = [&](const char* name, uint32_t type,
                             const Bytes& data) {
    send_named_event(listen.port(), name, type, data, kMac, kEventMac);
    send_named_event(copy.port(), name, type, data, kMac, kEventMac);
  };
  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  send_both(kDoor, 7, hex("01 02 03"));
  ce_send_to_port(listen.port(), "not an event", 12);
  ce_send_to_port(copy.port(), "not an event", 12);
  const Bytes cevent = ce::test::cevent_record({.type = 9,
                                                .param1 = 1,
                                                .param2 = 2,
                                                .param3 = 3,
                                                .timestamp_ms = 1700000000123},
                                               hex("68 69"));
  // From a port of another program's, the same event.
  ce::test::FrameFields f;
  f.event_type = 180;
  std::memcpy(f.frame_addr.data(), kMac, 6);
  std::memcpy(f.event_addr.data(), kEventMac, 6);
  const Bytes from_other = ce::test::frame(f, cevent);
  ASSERT_TRUE(other.send(listen.port(), from_other));
  ASSERT_TRUE(other.send(copy.port(), from_other));
  // Each batch is in the file as soon as its lines are printed.
  ASSERT_TRUE(listen.process().wait_for_out("cevent type 9"));
  clock_gettime(CLOCK_REALTIME, &after);
  const CaptureFile cap = read_capture(slurp(path));
  listen.process().signal(SIGTERM);
  ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
  EXPECT_EQ(read_capture(slurp(path)).records.size(), 3u);

  EXPECT_EQ(cap.magic, kNanoMagic);
  EXPECT_EQ(cap.major, 2);
  EXPECT_EQ(cap.minor, 4);
  EXPECT_EQ(cap.zone, 0u);
  EXPECT_EQ(cap.sigfigs, 0u);
  EXPECT_EQ(cap.snaplen, 65535u);
  EXPECT_EQ(cap.linktype, 228u) << "raw IPv4";
  EXPECT_TRUE(cap.complete);
  ASSERT_EQ(cap.records.size(), 3u) << "the bad datagram too";
  // The library sends from the port it sends to.
  const sockaddr_in to = loopback(listen.port());
  const sockaddr_in senders[] = {to, to, loopback(other.port())};
  for (size_t i = 0; i < cap.records.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = cap.records[i];
    auto sent = copy.receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.bytes, sent->bytes);
    EXPECT_EQ(r.packet_len, 28 + sent->bytes.size());
    EXPECT_EQ(r.header, ip_udp_header(senders[i], to, sent->bytes.size()));
    EXPECT_LT(r.nsec, 1'000'000'000u);
    const int64_t at = int64_t{r.sec} * 1'000'000'000 + r.nsec;
    EXPECT_GE(at, int64_t{before.tv_sec} * 1'000'000'000 + before.tv_nsec);
    EXPECT_LE(at, int64_t{after.tv_sec} * 1'000'000'000 + after.tv_nsec);
  }

#ifdef CE_TSHARK
  // A reader of captures sees each datagram's sender and port, and a good
  // IPv4 header.
  const Exit t = run({CE_TSHARK, "-r", path, "-o", "ip.check_checksum:TRUE",
                      "-T", "fields", "-e", "frame.len", "-e", "ip.src", "-e",
                      "udp.srcport", "-e", "ip.dst", "-e", "udp.dstport", "-e",
                      "ip.checksum.status"},
                     host_program());
  EXPECT_EQ(t.code, 0) << t.err;
  const std::string port = std::to_string(listen.port());
  const std::string from_port = std::to_string(other.port());
  EXPECT_EQ(t.out,
            "103\t127.0.0.1\t" + port + "\t127.0.0.1\t" + port + "\t1\n" +
            "40\t127.0.0.1\t" + port + "\t127.0.0.1\t" + port + "\t1\n" +
            "134\t127.0.0.1\t" + from_port + "\t127.0.0.1\t" + port +
            "\t1\n");  // checksum status 1: good
#endif
}

// --pcap - writes the capture to standard output, and no event line.
TEST(CeListenCapture, PcapToStandardOutput) {
  CE_SKIP_WITHOUT_THREADS();
  Listen listen({"--port", "0", "--pcap", "-", "--count", "2"});
  send_named_event(listen.port(), "one", 1);
  send_named_event(listen.port(), "two", 2, Bytes{0xde, 0xad});
  ASSERT_EQ(listen.process().wait(), 0);
  const std::string out = listen.process().out();
  ASSERT_GE(out.size(), 24u);
  uint32_t magic;
  std::memcpy(&magic, out.data(), 4);
  EXPECT_EQ(magic, kNanoMagic);
  // Two records: 16-byte headers, 28 of IPv4 and UDP, 72 and 74 bytes of
  // frame.
  EXPECT_EQ(out.size(), 24u + 16 + 28 + 72 + 16 + 28 + 74);
  EXPECT_EQ(out.find("event 1"), std::string::npos);
#ifdef CE_TSHARK
  ce::test::SpawnOptions o;
  o.host_program = true;
  o.input = out;
  const Exit t = run({CE_TSHARK, "-r", "-", "-T", "fields", "-e", "frame.len"}, o);
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "100\n102\n");
#endif
}

// Its own capture read back, from a file and from standard input: every
// event, in order, the capture's times; the run ends at the end of the file.
TEST(CeListenCapture, ReadsItsOwnCaptureToTheEnd) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "own.pcap";
  record(pcap, 3);
  std::ifstream in(pcap, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The first record's time, seconds and nanoseconds, from the file.
  uint32_t sec, nsec;
  std::memcpy(&sec, bytes.str().data() + pcap::kHeaderLen + pcap::kSeconds, 4);
  std::memcpy(&nsec, bytes.str().data() + pcap::kHeaderLen + pcap::kFraction,
              4);

  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "file");
    ce::test::SpawnOptions o;
    if (from_stdin) o.input = bytes.str();
    const auto e = ce::test::run(
        {CE_LISTEN, "-r", from_stdin ? "-" : pcap, "--utc"}, o);
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(seqs_of(e.out), first(3)) << e.out;
    const time_t t = sec;
    tm utc{};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09uZ ", nsec);
    EXPECT_TRUE(e.out.starts_with(std::string(stamp) + frac)) << e.out;
    const auto sum = summary_of(e.err);
    EXPECT_EQ(sum.events, 3) << e.err;
    EXPECT_EQ(sum.listener, 0);
  }
}

// A file is read no faster than it can be written: a queue far smaller
// than the capture loses nothing.
TEST(CeListenCapture, ASmallQueueLosesNothingOfAFile) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr uint32_t kEvents = 20000;
  ce::test::TempDir dir;
  const std::string pcap = dir / "big.pcap";
  record(pcap, kEvents);
  const auto e = ce::test::run(
      {CE_LISTEN, "--read", pcap, "--queue", "65536", "--json"});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(ce::test::lines_of(e.out).size(), kEvents);
  const auto sum = summary_of(e.err);
  EXPECT_EQ(sum.events, kEvents) << e.err;
  EXPECT_EQ(sum.listener, 0);
}

// tcpdump's capture of the loopback interface, Ethernet, IPv4 and UDP
// around each datagram, whatever its snap length: with -s 65535 its file
// header is the one an earlier ce-listen wrote, and its frames still give
// their datagrams. Only those to the port count.
TEST(CeListenCapture, ReadsTcpdumpsLoopbackCaptureAtAnySnapLength) {
  CE_SKIP_WITHOUT_THREADS();
#ifndef CE_TCPDUMP
  GTEST_SKIP() << "tcpdump is not installed";
#else
  if (ce::test::under_emulator())
    GTEST_SKIP() << "tcpdump runs natively; under qemu-user the test's "
                    "timing of its start is not to be trusted";
  if (!has_cap_net_raw()) GTEST_SKIP() << "tcpdump needs CAP_NET_RAW";
  constexpr uint32_t kEvents = 2000;
  struct Case {
    const char* what;
    std::vector<std::string> snaplen;  // tcpdump's options
    uint32_t file_snaplen;
  };
  const Case kCases[] = {
      {"the default snap length", {}, ce::test::kTcpdumpSnapLen},
      {"-s 65535", {"-s", "65535"}, 65535},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::TempDir dir;
    const std::string file = dir / "lo.pcap";
    Receiver mine, other;
    const std::string port = std::to_string(mine.port());
    // -Z root: the capture file stays writable in the test's own directory;
    // -B: a buffer that holds the whole burst, which tcpdump writes out as
    // it can.
    ce::test::Recording recording(
        [&](uint16_t probe) {
          std::vector<std::string> argv{CE_TCPDUMP, "-i", "lo", "-U", "-B",
                                        "32768", "-Z", "root"};
          argv.insert(argv.end(), c.snaplen.begin(), c.snaplen.end());
          argv.insert(argv.end(),
                      {"-n", "-w", file,
                       "udp and (port " + port + " or port " +
                           std::to_string(other.port()) + " or port " +
                           std::to_string(probe) + ")"});
          return argv;
        },
        "listening on", file);
    if (!recording.unavailable().empty())
      GTEST_SKIP() << "tcpdump " << recording.unavailable();
    for (uint32_t i = 0; i < kEvents; ++i) send_seq(mine.port(), i);
    // A datagram to another port, which --read passes over.
    send_seq(other.port(), 99);
    EXPECT_EQ(recording.stop_when(mine.port(), kEvents), 0) << recording.err();
    EXPECT_EQ(read_capture(slurp(file)).snaplen, c.file_snaplen);

    const auto e = run({CE_LISTEN, "--read", file, "--port", port});
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(seqs_of(e.out), first(kEvents)) << e.err;
    EXPECT_EQ(summary_of(e.err).events, kEvents) << e.err;
    EXPECT_EQ(summary_of(e.err).dropped, 0) << e.err;
  }
#endif
}

// A datagram as a capture program of an Ethernet link keeps it: Ethernet
// (zero addresses, as on the loopback), IPv4 from src, UDP from the port to
// the same port, as the library sends it.
Bytes on_ethernet(const Bytes& datagram, uint16_t port,
                  const char* src = "7f 00 00 01") {
  const auto be16 = [](size_t v) {
    return Bytes{uint8_t(v >> 8), uint8_t(v)};
  };
  Bytes ip = hex("45 00");
  for (uint8_t b : be16(28 + datagram.size())) ip.push_back(b);
  for (uint8_t b : hex("00 00 40 00 40 11 00 00")) ip.push_back(b);
  for (uint8_t b : hex(src)) ip.push_back(b);
  for (uint8_t b : hex("7f 00 00 01")) ip.push_back(b);
  uint32_t sum = 0;
  for (size_t i = 0; i < ip.size(); i += 2) sum += ip[i] << 8 | ip[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  Bytes frame = hex("00 00 00 00 00 00  00 00 00 00 00 00  08 00");
  frame.insert(frame.end(), ip.begin(), ip.end());
  for (uint8_t b : be16(port)) frame.push_back(b);
  for (uint8_t b : be16(port)) frame.push_back(b);
  for (uint8_t b : be16(8 + datagram.size())) frame.push_back(b);
  frame.insert(frame.end(), {0, 0});
  frame.insert(frame.end(), datagram.begin(), datagram.end());
  return frame;
}

// What scapy's wrpcap and older tcpdump write of a link: microseconds,
// Ethernet, snap length 65535, the header an earlier ce-listen wrote too.
// Its frames carry IPv4, or something else first: read as packets, never
// as datagrams, so every event arrives.
TEST(CeListenCapture, AnEthernetCaptureOfTheEarlierHeaderGivesItsPackets) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr uint32_t kEvents = 2000;
  constexpr uint16_t kPort = 52121;
  struct Case {
    const char* what;
    Bytes first;  // the frame before the events, or none
  };
  const Case kCases[] = {
      {"IPv4 from the first frame", {}},
      {"an ARP frame first",
       hex("ff ff ff ff ff ff  00 00 00 00 00 01  08 06  00 01 08 00 06 04"
           "00 01 00 00 00 00 00 01 7f 00 00 01 00 00 00 00 00 00 7f 00 00 02")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::TempDir dir;
    const std::string file = dir / "wrpcap.pcap";
    std::string bytes = pcap_header(65535, 1, 0xA1B2C3D4);
    if (!c.first.empty()) bytes += pcap_record(1700000000, 0, c.first);
    for (uint32_t i = 0; i < kEvents; ++i) {
      const Bytes event = ce::test::frame(
          {.value2 = i, .name = ce::test::name_field("read")});
      bytes += pcap_record(1700000000 + i, 250000, on_ethernet(event, kPort));
    }
    std::ofstream(file, std::ios::binary) << bytes;

    for (const char* port : {"52121", "52032"}) {
      SCOPED_TRACE(port);
      const auto e = run({CE_LISTEN, "--read", file, "--port", port});
      EXPECT_EQ(e.code, 0) << e.err;
      const uint32_t expect = std::string(port) == "52121" ? kEvents : 0;
      EXPECT_EQ(seqs_of(e.out), first(expect)) << e.err;
      EXPECT_EQ(summary_of(e.err).events, expect) << e.err;
      EXPECT_EQ(summary_of(e.err).dropped, 0) << e.err;
    }
  }
}

// An event as ce-listen's own capture holds it: the frame alone.
Bytes own_frame(uint32_t seq) {
  return ce::test::frame({.value2 = seq, .name = ce::test::name_field("read")});
}

// --read of a capture whose writer is still writing (a FIFO here; a pipe on
// standard input is read the same way): each event is printed as its record
// comes, and a signal or --timeout ends the run with the summary while the
// writer still holds the FIFO open.
TEST(CeListenCapture, AStreamIsPrintedAsItComesAndEndsOnASignalOrTheTimeout) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* name;
    const char* timeout;  // nullptr: ended by SIGTERM
  };
  constexpr Case kCases[] = {{"SIGTERM", nullptr}, {"--timeout", "1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ce::test::TempDir dir;
    const std::string fifo = dir / "live";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv{CE_LISTEN, "-r", fifo};
    if (c.timeout) argv.insert(argv.end(), {"--timeout", c.timeout});
    ce::test::Process listen(argv);
    const int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    const std::string head =
        pcap_header() + pcap_record(1700000000, 0, own_frame(0));
    ASSERT_EQ(write(w, head.data(), head.size()),
              static_cast<ssize_t>(head.size()));
    ASSERT_TRUE(listen.wait_for_out("\n")) << listen.err();
    EXPECT_EQ(seqs_of(listen.out()), first(1));
    // The second, with half a third behind it.
    const std::string more = pcap_record(1700000001, 0, own_frame(1)) +
                             pcap_record(1700000002, 0, own_frame(2)).substr(0, 30);
    ASSERT_EQ(write(w, more.data(), more.size()),
              static_cast<ssize_t>(more.size()));
    for (int i = 0; i < 3000 && seqs_of(listen.out()).size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seqs_of(listen.out()), first(2));
    if (!c.timeout) listen.signal(SIGTERM);
    EXPECT_EQ(listen.wait(), 0) << listen.err();
    close(w);
    const auto sum = summary_of(listen.err());
    EXPECT_EQ(sum.events, 2) << listen.err();
    EXPECT_EQ(sum.listener, 0);
    EXPECT_EQ(sum.rest, "");
    // The third's 30 bytes are said, once, before the summary.
    const size_t third_at = head.size() + 16 + own_frame(1).size();
    const std::string said = "ce-listen: " + fifo +
                             ": stopped inside record 3 (byte " +
                             std::to_string(third_at) +
                             "), 30 of its bytes come and the rest not read\n";
    EXPECT_NE(listen.err().find(said + "ce-listen: 2 events, "),
              std::string::npos)
        << listen.err();
  }
}

// A stream stopped before its file header was whole, or between two
// records: the first is said, the second is no loss.
TEST(CeListenCapture, AStreamStoppedInsideItsHeaderSaysSo) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* name;
    std::string written;
    const char* said;  // after the name, or null: nothing said
  };
  const Case kCases[] = {
      {"10 bytes of the header", pcap_header().substr(0, 10),
       ": stopped inside the capture header, 10 of its bytes come\n"},
      {"a header and a whole record",
       pcap_header() + pcap_record(1700000000, 0, own_frame(0)), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ce::test::TempDir dir;
    const std::string fifo = dir / "live";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ce::test::Process listen({CE_LISTEN, "-r", fifo, "--timeout", "0.5"});
    const int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    EXPECT_EQ(listen.wait(), 0) << listen.err();
    close(w);
    const std::string err = listen.err();
    if (c.said != nullptr)
      EXPECT_NE(err.find("ce-listen: " + fifo + c.said), std::string::npos)
          << err;
    else
      EXPECT_EQ(err.find("stopped inside"), std::string::npos) << err;
    EXPECT_EQ(summary_of(err).rest, "") << err;
  }
}

// What --read passes over is named in the summary, with why.
TEST(CeListenCapture, TheSummaryNamesWhatACaptureSkippedAndWhy) {
  CE_SKIP_WITHOUT_THREADS();
  // Ethernet, IPv4, UDP from 10.1.2.3:5555 to 127.0.0.1:PORT, "hello";
  // PORT 4000 is 0f a0.
#define ETH_IPV4 "00 00 00 00 00 00  00 00 00 00 00 00  08 00  "
#define IPV4_HDR "45 00 00 21  00 00 00 00  40 11 00 00  0a 01 02 03  7f 00 00 01  "
  const Bytes to_port =
      hex(ETH_IPV4 IPV4_HDR "15 b3 0f a0  00 0d 00 00  68 65 6c 6c 6f");
  const Bytes elsewhere =
      hex(ETH_IPV4 IPV4_HDR "15 b3 0f a1  00 0d 00 00  68 65 6c 6c 6f");
  const Bytes ipv6 = hex(
      "00 00 00 00 00 00  00 00 00 00 00 00  86 dd  60 00 00 00 00 0d 11 40");
  const Bytes fragment = hex(
      ETH_IPV4 "45 00 00 20  00 00 20 00  40 11 00 00  0a 01 02 03  7f 00 00 01"
      "15 b3 0f a0  0b c0 00 00  01 02 03 04");
#undef ETH_IPV4
#undef IPV4_HDR
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    const char* rest;  // of the summary line
  };
  const Case kCases[] = {
      {"nothing skipped", {to_port}, ""},
      {"another port only", {elsewhere, elsewhere, to_port},
       ", 2 packets skipped (UDP to other ports; --port chooses)"},
      {"IPv6 only", {ipv6}, ", 1 packet skipped (not UDP over IPv4)"},
      {"a fragment only", {fragment},
       ", 1 packet skipped (IPv4 fragments, not reassembled)"},
      {"each reason",
       {elsewhere, ipv6, fragment, elsewhere, hex("00 01 02")},
       ", 5 packets skipped (2 UDP to other ports, --port chooses; 1 not UDP "
       "over IPv4; 1 IPv4 fragments, not reassembled; 1 cut short or "
       "malformed)"},
  };
  ce::test::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = pcap_header(ce::test::kTcpdumpSnapLen);
    for (const Bytes& p : c.packets) file += pcap_record(1700000000, 0, p);
    std::ofstream(dir / "c.pcap", std::ios::binary) << file;
    const auto e = run({CE_LISTEN, "-r", dir / "c.pcap", "--port", "4000"});
    EXPECT_EQ(e.code, 0) << e.err;
    const auto sum = summary_of(e.err);
    EXPECT_EQ(sum.events, 0) << e.err;  // "hello" is no event
    EXPECT_EQ(sum.rest, c.rest) << e.err;
  }
}

// A capture that cannot be read is one line, the path once, and exit 1;
// a record that makes no sense names the file and the record.
TEST(CeListenCapture, ACaptureThatCannotBeReadSaysWhyOnceAndExits1) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string bad = dir / "bad.pcap";
  const std::string record = pcap_record(1700000000, 0, own_frame(0));
  std::ofstream(bad, std::ios::binary)
      << pcap_header() + record +
             pcap_record(1700000000, 0, 72, 71, record.substr(16));
  const std::string missing = dir / "missing.pcap";
  struct Case {
    const char* name;
    std::string path;
    std::string says;  // the line that must be there
    bool whole;        // the line is all of stderr
  };
  const Case kCases[] = {
      {"missing", missing, "ce-listen: " + missing + ": No such file or directory\n", true},
      {"a directory", dir.path(), "ce-listen: " + dir.path() + ": Is a directory\n", true},
      {"caplen greater than len", bad,
       "ce-listen: " + bad + ": record 2 (byte " +
           std::to_string(24 + record.size()) +
           "): captured length 72 greater than the length on the wire 71\n",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto e = run({CE_LISTEN, "-r", c.path});
    EXPECT_EQ(e.code, 1) << e.err;
    if (c.whole)
      EXPECT_EQ(e.err, c.says);
    else
      EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
  }
}

// ce-listen's own capture of a time past 2038 reads back as that time.
TEST(CeListenCapture, ReadsTimesPast2038AsWritten) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* name;
    uint32_t sec;
    const char* printed;
  };
  constexpr Case kCases[] = {
      {"2039", 2177452800u, "2039-01-01T00:00:00.000001000Z "},
      {"2100", 4102444800u, "2100-01-01T00:00:00.000001000Z "},
  };
  ce::test::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "t.pcap", std::ios::binary)
        << pcap_header() + pcap_record(c.sec, 1, own_frame(7));
    const auto e = run({CE_LISTEN, "-r", dir / "t.pcap", "--utc"});
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_TRUE(e.out.starts_with(c.printed)) << e.out;
  }
}

// --monitor beside the receiver that holds the port: both see every one of
// 500 events, and the receiver loses none to the monitor.
TEST(CeListenCapture, MonitorAndReceiverBothSeeEveryEvent) {
  CE_SKIP_WITHOUT_THREADS();
  if (ce::test::under_emulator())
    GTEST_SKIP() << "qemu-user cannot open a packet socket for the guest";
  if (!has_cap_net_raw()) GTEST_SKIP() << "--monitor needs CAP_NET_RAW";
  constexpr uint32_t kEvents = 500;
  Listen receiver({"--port", "0", "--count", std::to_string(kEvents)});
  const std::string port = std::to_string(receiver.port());
  ce::test::Process monitor(
      {CE_LISTEN, "--monitor", "--port", port, "--count",
       std::to_string(kEvents)});
  ASSERT_TRUE(monitor.wait_for_err("watching 127.0.0.1:" + port))
      << monitor.err();
  for (uint32_t i = 0; i < kEvents; ++i) send_seq(receiver.port(), i);
  EXPECT_EQ(receiver.process().wait(), 0) << receiver.process().err();
  EXPECT_EQ(monitor.wait(), 0) << monitor.err();
  EXPECT_EQ(seqs_of(receiver.process().out()), first(kEvents));
  EXPECT_EQ(seqs_of(monitor.out()), first(kEvents));
}

// The monitor stopped while events go: its ring cannot hold them all, and
// what it dropped is counted once, not once more for each copy going out
// that the inbound direction throws away: events + losses = sent.
TEST(CeListenCapture, MonitorCountsEachLossOnce) {
  CE_SKIP_WITHOUT_THREADS();
  if (ce::test::under_emulator())
    GTEST_SKIP() << "qemu-user cannot open a packet socket for the guest";
  if (!has_cap_net_raw()) GTEST_SKIP() << "--monitor needs CAP_NET_RAW";
  // Large datagrams: a few hundred fill the monitor's ring.
  constexpr uint32_t kEvents = 600;
  const std::vector<uint8_t> data(30000, 0x33);
  Listen receiver({"--port", "0", "--count", std::to_string(kEvents),
                   "--rcvbuf", std::to_string(128 << 20)});
  const std::string port = std::to_string(receiver.port());
  ce::test::Process monitor({CE_LISTEN, "--monitor", "--port", port});
  ASSERT_TRUE(monitor.wait_for_err("watching 127.0.0.1:" + port))
      << monitor.err();
  monitor.stop();
  for (uint32_t i = 0; i < kEvents; ++i)
    ce_send_event_to_port(receiver.port(), kDoor, nullptr, nullptr, 0, i, 0,
                          5, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(receiver.process().wait(), 0) << receiver.process().err();
  monitor.signal(SIGCONT);
  monitor.wait_until_out_is_quiet(std::chrono::milliseconds(500),
                                  std::chrono::milliseconds(100));
  monitor.signal(SIGINT);
  EXPECT_EQ(monitor.wait(), 0) << monitor.err();
  const auto sum = summary_of(monitor.err());
  EXPECT_GT(sum.kernel, 0) << "the ring held everything: the test needs more";
  EXPECT_EQ(sum.events + sum.kernel, long{kEvents}) << monitor.err();
}


// --read and --pcap naming the same file, by any name: refused before
// anything is opened, the capture left as it was.
TEST(CeListenCapture, RefusesToOverwriteTheCaptureItReads) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "events.pcap";
  record(pcap, 3);
  const std::string before = slurp(pcap);
  ASSERT_GT(before.size(), 24u);
  const std::string link = dir / "link.pcap";
  const std::string hard = dir / "hard.pcap";
  ASSERT_EQ(symlink(pcap.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(pcap.c_str(), hard.c_str()), 0);
  struct Case {
    const char* what;
    std::string written;
  };
  const Case kCases[] = {
      {"the same name", pcap},
      {"a symbolic link to it", link},
      {"a hard link to it", hard},
      {"another way there", dir / "./events.pcap"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Exit e = run({CE_LISTEN, "--read", pcap, "--pcap", c.written});
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_EQ(e.err, "ce-listen: --pcap '" + c.written +
                         "' is the capture that --read reads: it would be "
                         "overwritten\nTry 'ce-listen --help' for more "
                         "information.\n");
    EXPECT_EQ(slurp(pcap), before);
  }
  // Another file is written as ever.
  const std::string copy = dir / "copy.pcap";
  const Exit e = run({CE_LISTEN, "--read", pcap, "--pcap", copy});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(slurp(copy), before);

  // Standard input or output open on it, by the shell's redirection: the
  // descriptor is compared, not a name.
  struct Redirected {
    const char* what;
    std::vector<std::string> args;
    std::string redirect;
    const char* says;  // after "ce-listen: ", or null: not refused
  };
  const std::string from_stdin =
      "--pcap '" + pcap + "' and --read standard input are the same file";
  const Redirected kRedirected[] = {
      {"standard input from it", {"-r", "-", "-w", pcap}, "<\"$f\"",
       from_stdin.c_str()},
      {"standard input from a hard link to it", {"-r", "-", "-w", pcap},
       "<\"$h\"", from_stdin.c_str()},
      {"standard output appended to it", {"-r", pcap, "-w", "-"}, ">>\"$f\"",
       "--pcap standard output and --read '"},
      {"standard input from it, another file written", {"-r", "-", "-w", copy},
       "<\"$f\"", nullptr},
      {"/dev/null in and out", {"-r", "-", "-w", "-"},
       "</dev/null >/dev/null", nullptr},
  };
  for (const Redirected& c : kRedirected) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{CE_LISTEN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv = ce::test::program_argv(argv);
    std::vector<std::string> sh{"/bin/sh", "-c",
                                "f=$1 h=$2; shift 2; exec \"$@\" " + c.redirect, "sh",
                                pcap, hard};
    sh.insert(sh.end(), argv.begin(), argv.end());
    std::remove(copy.c_str());
    const Exit r = run(sh, host_program());
    if (c.says != nullptr) {
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_TRUE(r.err.starts_with(std::string("ce-listen: ") + c.says))
          << r.err;
      EXPECT_NE(r.err.find(": it would be overwritten\n"), std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err.find("same file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(pcap), before);
    if (c.args.back() == copy) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(slurp(copy), before) << "read from standard input";
    }
  }
}

// A capture on a disk that fills (a tmpfs of 256 KiB in a mount namespace
// of the test's own): said once in the system's words, the file cut back
// to its last whole record so that it reads back, the summary's count of
// the capture equal to what the file holds and the rest lost by that
// reason; the run goes on until it is asked to end, then exits 1 naming
// the capture.
TEST(CeListenCapture, AFullDiskLeavesACaptureThatReadsBack) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no mount namespace of the test's own (" << std::strerror(errno)
                 << "): a small disk needs one";
  const std::string pcap = dir / "events.pcap";
  Process listen({CE_LISTEN, "--port", "0", "--pcap", pcap, "-o", "/dev/null"});
  ASSERT_TRUE(listen.wait_for_err("listening on")) << listen.err();
  const uint16_t port = ce::test::listening_port(listen.err());
  constexpr int kSent = 2000;  // some 500 kB of records
  for (int i = 0; i < kSent; ++i) send_event(port, "full", 200);
  ASSERT_TRUE(listen.wait_for_err("ce-listen: writing " + pcap +
                                  ": No space left on device: its records "
                                  "are lost until it has room\n"))
      << listen.err();
  std::regex counted(": ([0-9]+) datagrams, ([0-9]+) lost \\(");
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(), 1) << listen.err();
  const std::string err = listen.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, counted)) << err;
  const long written = std::stol(m[1]), lost = std::stol(m[2]);
  const auto sum = summary_of(err);
  EXPECT_EQ(written + lost + sum.kernel, kSent) << err;
  EXPECT_NE(err.find(" lost (" + std::to_string(lost) +
                     " No space left on device)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("ce-listen: pcap " + pcap +
                            " failed: No space left on device\n"))
      << err;
  const std::string file = slurp(pcap);
  const CaptureFile got = read_capture(file);
  EXPECT_TRUE(got.complete) << file.size() << " bytes";
  EXPECT_EQ(static_cast<long>(got.records.size()), written);
  EXPECT_GT(written, 100) << "the disk took nothing: the test proves nothing";
  EXPECT_GT(lost, 100) << "the disk did not fill: the test proves nothing";
}

// One file named for two outputs, or for an output and --read, by any
// name or a redirection: refused with exit 2 before anything is opened,
// the capture left as it was, and the files already there untouched.
TEST(CeListenCapture, RefusesOneFileForTwoUses) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "events.pcap";
  record(pcap, 3);
  const std::string before = slurp(pcap);
  const std::string same = dir / "same.txt";
  const std::string fresh = dir / "fresh.txt";
  const std::string link = dir / "link.txt";
  const std::string hard = dir / "hard.txt";
  {
    std::ofstream(same) << "kept\n";
  }
  ASSERT_EQ(symlink(same.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(same.c_str(), hard.c_str()), 0);
  struct Case {
    const char* what;
    std::string shell;  // run by /bin/sh -c, ce-listen as "$0" "$@"
    const char* says;   // after "ce-listen: "
  };
  const std::string both =
      "--lines '" + same + "' and --json-lines '" + same + "' are the same file";
  const Case kCases[] = {
      {"lines and JSON lines", "exec \"$0\" \"$@\" -o '" + same + "' --json-lines '" + same + "'",
       both.c_str()},
      {"lines and the capture through a symbolic link",
       "exec \"$0\" \"$@\" -o '" + same + "' --pcap '" + link + "'",
       "--lines '"},
      {"a hard link", "exec \"$0\" \"$@\" --json-lines '" + hard + "' -o '" + same + "'",
       "--json-lines '"},
      {"a file not there yet, twice", "exec \"$0\" \"$@\" -o '" + fresh + "' --pcap '" + dir.path() +
       "/./fresh.txt'", "--lines '"},
      {"standard output appended to a lines file",
       "exec \"$0\" \"$@\" -o - --json-lines '" + same + "' >>'" + same + "'",
       "--lines standard output and --json-lines '"},
      {"/proc/self/fd of standard output",
       "exec \"$0\" \"$@\" --json-lines /proc/self/fd/1 >>'" + same + "' -o '" + same + "'",
       "--json-lines '/proc/self/fd/1' and --lines '"},
      {"the capture read, appended to by the lines",
       "exec \"$0\" \"$@\" -r '" + pcap + "' >>'" + pcap + "'",
       "--lines standard output and --read '"},
      {"the capture read, as JSON lines through a link",
       "ln -s '" + pcap + "' '" + dir.path() + "/cap-link' && exec \"$0\" \"$@\" -r '" + pcap +
       "' --json-lines '" + dir.path() + "/cap-link'",
       "--json-lines '"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> sh{"/bin/sh", "-c", c.shell};
    const std::vector<std::string> prog = ce::test::program_argv({CE_LISTEN});
    sh.insert(sh.end(), prog.begin(), prog.end());
    const Exit r = run(sh, host_program());
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(std::string("ce-listen: ") + c.says)) << r.err;
    EXPECT_TRUE(r.err.find(": give each output a file of its own\n") !=
                    std::string::npos ||
                r.err.find(": it would be overwritten\n") != std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(pcap), before);
    EXPECT_EQ(slurp(same).substr(0, 5), "kept\n");
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
}

// The lines of err that say a datagram was dropped, in order.
std::vector<std::string> drop_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : ce::test::lines_of(err))
    if (line.starts_with("ce-listen: dropped ")) out.push_back(line);
  return out;
}

// The reason at the end of each drop line, without the sender.
std::vector<std::string> drop_reasons(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : drop_lines(err))
    out.push_back(line.substr(line.rfind(": ") + 2));
  return out;
}

std::string summary_line(const std::string& err) {
  for (const auto& line : ce::test::lines_of(err))
    if (line.find(" events, ") != std::string::npos) return line;
  return "";
}

// Datagrams that the receiver refuses, one of them forged to look like the
// Ethernet frame of an IPv4 packet from 10.6.6.6:666 with a valid event
// inside (10.6.6.6 is only ever bytes in a datagram sent to 127.0.0.1): a
// capture read back refuses each as the live run did, for the same
// reason, from the same sender, and gives the same summary; a copy made
// by reading it holds every datagram, byte for byte. An earlier
// ce-listen's capture of the same datagrams (each record the datagram
// alone) refuses them alike.
TEST(CeListenCapture, ADatagramRefusedLiveIsRefusedReadBackForTheSameReason) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "live.pcap";
  Listen listen({"--port", "0", "--pcap", pcap});
  const uint16_t port = listen.port();
  ASSERT_NE(port, 0);

  ce::test::FrameFields f;
  f.event_type = 5;
  f.name = ce::test::name_field("planted");
  const Bytes event = ce::test::frame(f, hex("68 69"));
  // Ethernet, IPv4 from 10.6.6.6 to 127.0.0.1, UDP port -> port, the event.
  const Bytes forged = on_ethernet(event, port, "0a 06 06 06");
  Bytes other_type = event;
  other_type[12] = 0x86;
  other_type[13] = 0xdd;
  struct Sent {
    const char* what;
    Bytes bytes;
  };
  const Sent kSent[] = {
      {"the forged one", forged},
      {"shorter than an Ethernet header", hex("01 02 03 04 05")},
      {"14 bytes of another EtherType", hex("00 00 00 00 00 00  00 00 00 00 00 00  08 00")},
      {"an event of another EtherType", other_type},
      {"an event", event},
  };
  for (const Sent& d : kSent)
    ASSERT_EQ(ce_send_to_port(port, d.bytes.data(), d.bytes.size()), 0) << d.what;
  ASSERT_TRUE(listen.process().wait_for_out("event 5")) << listen.process().err();
  for (int i = 0; i < 500 && drop_lines(listen.process().err()).size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  listen.process().signal(SIGTERM);
  ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
  const std::string live = listen.process().err();
  const std::string live_out = listen.process().out();
  ASSERT_EQ(drop_lines(live).size(), 4u) << live;
  EXPECT_NE(drop_lines(live)[0].find("ether type 0x0800, not 0x886c"),
            std::string::npos)
      << live;
  const std::string live_summary = summary_line(live);
  EXPECT_EQ(summary_of(live).events, 1) << live;
  EXPECT_EQ(summary_of(live).dropped, 4) << live;

  // An earlier ce-listen's capture of the same datagrams, the event first:
  // its first frame tells it from a capture of an Ethernet link.
  std::string earlier = pcap_header();
  earlier += pcap_record(1700000000, 0, kSent[std::size(kSent) - 1].bytes);
  for (size_t i = 0; i + 1 < std::size(kSent); ++i)
    earlier += pcap_record(1700000000, 0, kSent[i].bytes);
  const std::string earlier_pcap = dir / "earlier.pcap";
  std::ofstream(earlier_pcap, std::ios::binary) << earlier;

  const std::string copy = dir / "copy.pcap";
  struct Read {
    const char* what;
    std::vector<std::string> args;
    bool same_sender;
  };
  const Read kReads[] = {
      {"its capture", {"-r", pcap}, true},
      {"its capture, for the port it was sent to",
       {"-r", pcap, "-p", std::to_string(port)}, true},
      {"its capture, copied", {"-r", pcap, "-w", copy}, true},
      {"the copy", {"-r", copy}, true},
      {"an earlier capture", {"-r", earlier_pcap}, false},
      {"an earlier capture, for the port inside the forged one",
       {"-r", earlier_pcap, "-p", std::to_string(port)}, false},
  };
  for (const Read& r : kReads) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> argv{CE_LISTEN};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const Exit e = run(argv);
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.out.find("10.6.6.6"), std::string::npos) << e.out;
    EXPECT_EQ(e.err.find("10.6.6.6"), std::string::npos) << e.err;
    EXPECT_EQ(ce::test::lines_of(e.out).size(), 1u) << e.out;
    if (r.same_sender) {
      EXPECT_EQ(drop_lines(e.err), drop_lines(live)) << e.err;
      // The times are the capture's: the line is the live one.
      EXPECT_EQ(e.out, live_out);
    } else {
      EXPECT_EQ(drop_reasons(e.err), drop_reasons(live)) << e.err;
    }
    EXPECT_EQ(summary_line(e.err), live_summary) << e.err;
  }
  EXPECT_EQ(slurp(copy), slurp(pcap)) << "every datagram, byte for byte";

#ifdef CE_TSHARK
  // Others who read the capture see the sender that sent it, not the one
  // its bytes name.
  const Exit t = run({CE_TSHARK, "-r", pcap, "-T", "fields", "-e", "ip.src",
                      "-e", "udp.srcport"},
                     host_program());
  EXPECT_EQ(t.code, 0) << t.err;
  std::string want;
  for (size_t i = 0; i < std::size(kSent); ++i)
    want += "127.0.0.1\t" + std::to_string(port) + "\n";
  EXPECT_EQ(t.out, want);
#endif
}

// A capture that cannot be written fails the start before "listening on",
// so that a script waiting for that line never sends to a listener that is
// gone; a FIFO without a reader is waited for, and a signal then ends the
// run with the summary.
TEST(CeListenCapture, ACaptureThatCannotBeWrittenFailsBeforeItListens) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  struct Case {
    const char* what;
    std::string pcap;
    const char* error;
  };
  const Case kCases[] = {
      {"a full disk", "/dev/full", "No space left on device"},
      {"a directory", dir.path(), "Is a directory"},
      {"a directory that is not there", dir / "none/x.pcap",
       "No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Exit e = run({CE_LISTEN, "--port", "0", "--pcap", c.pcap});
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err.find("listening on"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("ce-listen: cannot write " + c.pcap + ": " + c.error),
              std::string::npos)
        << e.err;
  }

  const std::string fifo = dir / "capture.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    SCOPED_TRACE("a FIFO nobody reads, then SIGINT");
    Process p({CE_LISTEN, "--port", "0", "--pcap", fifo});
    ASSERT_TRUE(p.wait_for_err("waiting for a reader of " + fifo)) << p.err();
    EXPECT_EQ(p.err().find("listening on"), std::string::npos) << p.err();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.err().find("Interrupted system call"), std::string::npos)
        << p.err();
    EXPECT_EQ(summary_of(p.err()).events, 0) << p.err();
  }
  {
    SCOPED_TRACE("a FIFO whose reader comes later");
    Process p({CE_LISTEN, "--port", "0", "--pcap", fifo, "--count", "1"});
    ASSERT_TRUE(p.wait_for_err("waiting for a reader of " + fifo)) << p.err();
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(p.wait_for_err("listening on")) << p.err();
    send_event(ce::test::listening_port(p.err()), "late");
    EXPECT_EQ(p.wait(), 0) << p.err();
    char header[24];
    EXPECT_EQ(read(reader, header, sizeof header), 24);
    close(reader);
  }
}

// The event lines fail part way (a pipe closed by its reader after 300
// bytes, as `| head -c 300` does): every datagram received is still in the
// capture, and the summary accounts for each of them once.
TEST(CeListenCapture, CaptureAndSummaryAgreeWhenTheLinesFail) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "events.pcap";
  PipedListen listen({"--port", "0", "--pcap", pcap, "--rcvbuf",
                      std::to_string(64 << 20)});
  ASSERT_NE(listen.port(), 0) << listen.err();
  constexpr int kSent = 3000;
  for (int i = 0; i < kSent; ++i) {
    send_event(listen.port(), "agree");
    if (i == 100) {
      // Take the first 300 bytes, then close the pipe.
      std::string got;
      while (got.size() < 300) got += listen.read_available();
      listen.close_pipe();
    }
  }
  // The capture goes on once the lines have failed: the run ends when it
  // is asked to.
  ASSERT_TRUE(listen.wait_for_err("ce-listen: writing standard output: "
                                  "Broken pipe: it takes no more lines\n"))
      << listen.err();
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(), 1) << listen.err();
  const std::string err = listen.err();
  const auto sum = summary_of(err);
  ASSERT_GE(sum.events, 0) << err;
  const CaptureFile got = read_capture(slurp(pcap));
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(static_cast<long>(got.records.size()),
            sum.events + sum.dropped + sum.listener)
      << err;
  EXPECT_EQ(static_cast<long>(got.records.size()) + sum.kernel, kSent) << err;
}

// The datagrams of an unpaced burst of n, sent as fast as the library
// sends them, each with data_len bytes of data.
void send_burst(uint16_t port, int n, size_t data_len = 0) {
  for (int i = 0; i < n; ++i) send_event(port, "burst", data_len);
}

// The "left unread at the end" of a summary line's rest, 0 when not said.
long left_unread(const std::string& rest) {
  static const std::regex left(", ([0-9]+) left unread at the end");
  std::smatch m;
  return std::regex_search(rest, m, left) ? std::stol(m[1]) : 0;
}

// The same with the load that made them disagree: an unpaced burst of
// 20,000 while the event lines go to a FIFO whose reader takes 300 bytes
// and closes it. What was captured and still queued when the lines failed
// is in the summary, as lost in ce-listen because the output failed:
// capture = events + dropped + lost.
TEST(CeListenCapture, CaptureAndSummaryAgreeWhenTheLinesFailInABurst) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "burst.pcap";
  const std::string fifo = dir / "lines.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  PipedListen listen({"--port", "0", "--pcap", pcap, "--rcvbuf",
                      std::to_string(64 << 20)},
                     fifo);
  ASSERT_NE(listen.port(), 0) << listen.err();
  constexpr int kSent = 20000;
  std::thread blast(send_burst, listen.port(), kSent, size_t{0});
  // Takes 300 bytes as they come, then closes the FIFO.
  size_t got = 0;
  char buf[300];
  while (got < sizeof buf) {
    pollfd p = {reader, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) break;
    const ssize_t n = read(reader, buf, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(reader);
  blast.join();
  EXPECT_EQ(got, sizeof buf);
  ASSERT_TRUE(listen.wait_for_err("ce-listen: writing standard output: "
                                  "Broken pipe: it takes no more lines\n"))
      << listen.err();
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(), 1) << listen.err();
  const std::string err = listen.err();
  const auto sum = summary_of(err);
  ASSERT_GE(sum.events, 0) << err;
  EXPECT_EQ(sum.rest.find("queue full"), std::string::npos) << err;
  const CaptureFile capture = read_capture(slurp(pcap));
  EXPECT_TRUE(capture.complete);
  EXPECT_EQ(static_cast<long>(capture.records.size()),
            sum.events + sum.dropped + sum.listener)
      << err.substr(err.rfind("ce-listen: "));
  EXPECT_GT(sum.listener, 0) << "the lines failed with none queued: "
                                "the test proves nothing";
  EXPECT_NE(err.find(" output failed)"), std::string::npos)
      << err.substr(err.rfind("ce-listen: "));
  EXPECT_LE(static_cast<long>(capture.records.size()) + sum.kernel +
                left_unread(sum.rest),
            kSent);
}

// A run that ends early, as `ce-listen | head -n 1` does, with a burst
// waiting in the socket: what the last batches do not take is counted
// unread, so that every datagram sent is in exactly one count (the
// listener stopped while the burst was sent: all of it came). Each event
// has 200 bytes of data, so that even the smaller burst's lines are more
// than the pipe and the one block read hold: the lines fail while the
// burst is at hand.
TEST(CeListenCapture, WhatTheSocketStillHoldsAtAnEarlyEndIsCounted) {
  CE_SKIP_WITHOUT_THREADS();
  for (const int burst : {1000, 20000}) {
    SCOPED_TRACE(std::to_string(burst) + " datagrams");
    PipedListen listen({"--port", "0", "--rcvbuf", std::to_string(64 << 20)});
    ASSERT_NE(listen.port(), 0) << listen.err();
    listen.stop();
    send_burst(listen.port(), burst, 200);
    listen.signal(SIGCONT);
    // head -n 1: one block read, with the first line in it, then the pipe
    // closed.
    const std::string first = listen.read_some(4096);
    listen.close_pipe();
    EXPECT_NE(first.find('\n'), std::string::npos);
    EXPECT_EQ(listen.wait(), 1) << listen.err();
    const std::string err = listen.err();
    const auto sum = summary_of(err);
    ASSERT_GE(sum.events, 1) << err;
    EXPECT_EQ(sum.events + sum.dropped + sum.kernel + sum.listener +
                  left_unread(sum.rest),
              burst)
        << err.substr(err.rfind("ce-listen: "));
  }
}

}  // namespace
