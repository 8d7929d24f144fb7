// SPDX-License-Identifier: MIT
// ce-listen on a capture instead of a socket: --read of its own capture and
// of tcpdump's, to the end of the file and without a loss however small
// the queue, and --monitor beside the real receiver on the same port.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "listen_pipe.h"
#include "support/listen.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ce::test::Listen;
using ce::test::summary_of;

void send_event(uint16_t port, uint32_t seq) {
  static constexpr char kName[CE_NAME_LEN] = "read";
  ce_send_event_to_port(port, kName, nullptr, nullptr, 0, seq, 0, 5, nullptr,
                        0);
}

// Records a capture with ce-listen: n events, sent while it runs.
void record(const std::string& pcap, uint32_t n) {
  Listen listen({"--port", "0", "--pcap", pcap, "--count", std::to_string(n)});
  for (uint32_t i = 0; i < n; ++i) send_event(listen.port(), i);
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

// Its own capture read back, from a file and from standard input: every
// event, in order, the capture's times; the run ends at the end of the file.
TEST(ListenRead, ReadsItsOwnCaptureToTheEnd) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "own.pcap";
  record(pcap, 3);
  std::ifstream in(pcap, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The first record's time, seconds and microseconds, from the file.
  uint32_t sec, usec;
  std::memcpy(&sec, bytes.str().data() + 24, 4);
  std::memcpy(&usec, bytes.str().data() + 28, 4);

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
    std::snprintf(frac, sizeof frac, ".%06u000Z ", usec);
    EXPECT_TRUE(e.out.starts_with(std::string(stamp) + frac)) << e.out;
    const auto sum = summary_of(e.err);
    EXPECT_EQ(sum.events, 3) << e.err;
    EXPECT_EQ(sum.listener, 0);
  }
}

// A file is read no faster than it can be written: a queue far smaller
// than the capture loses nothing.
TEST(ListenRead, ASmallQueueLosesNothingOfAFile) {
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

// tcpdump's capture of the loopback interface: IPv4 and UDP around each
// datagram; only those to the port count.
TEST(ListenRead, ReadsTcpdumpsLoopbackCapture) {
  CE_SKIP_WITHOUT_THREADS();
#ifndef CE_TCPDUMP
  GTEST_SKIP() << "tcpdump is not installed";
#else
  if (ce::test::under_emulator())
    GTEST_SKIP() << "tcpdump runs natively; under qemu-user the test's "
                    "timing of its start is not to be trusted";
  if (!has_cap_net_raw()) GTEST_SKIP() << "tcpdump needs CAP_NET_RAW";
  ce::test::TempDir dir;
  const std::string pcap = dir / "lo.pcap";
  Listen receiver({"--port", "0", "--count", "3"});
  const std::string port = std::to_string(receiver.port());
  ce::test::SpawnOptions host;
  host.host_program = true;
  // -Z root: the capture file stays writable in the test's own directory.
  ce::test::Process dump({CE_TCPDUMP, "-i", "lo", "-U", "--immediate-mode", "-Z", "root", "-w",
                          pcap, "udp", "port", port},
                         host);
  ASSERT_TRUE(dump.wait_for_err("listening on")) << dump.err();
  for (uint32_t i = 0; i < 3; ++i) send_event(receiver.port(), i);
  // A datagram to another port, which --read passes over.
  Listen other({"--port", "0", "--count", "1"});
  send_event(other.port(), 99);
  EXPECT_EQ(receiver.process().wait(), 0);
  EXPECT_EQ(other.process().wait(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dump.signal(SIGINT);
  dump.wait();
  const auto e = ce::test::run({CE_LISTEN, "--read", pcap, "--port", port});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(seqs_of(e.out), first(3)) << e.out << e.err << dump.err();
#endif
}

// --monitor beside the receiver that holds the port: both see every one of
// 500 events, and the receiver loses none to the monitor.
TEST(ListenRead, MonitorAndReceiverBothSeeEveryEvent) {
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
  for (uint32_t i = 0; i < kEvents; ++i) send_event(receiver.port(), i);
  EXPECT_EQ(receiver.process().wait(), 0) << receiver.process().err();
  EXPECT_EQ(monitor.wait(), 0) << monitor.err();
  EXPECT_EQ(seqs_of(receiver.process().out()), first(kEvents));
  EXPECT_EQ(seqs_of(monitor.out()), first(kEvents));
}

}  // namespace
