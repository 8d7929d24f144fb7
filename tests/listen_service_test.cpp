// SPDX-License-Identifier: MIT
// ce-listen as the device's service: a socket handed over by the service
// manager (systemd-socket-activate, and a handover of the test's own), and
// each event as one record to a log daemon's socket (--syslog, --journal).
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/frames.h"
#include "support/listen.h"
#include "support/listen_text.h"
#include "support/log_sink.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/send.h"
#include "support/threads.h"

namespace {

using ce::test::free_port;
using ce::test::Listen;
using ce::test::Process;
using ce::test::SpawnOptions;
using ce::test::summary_of;

SpawnOptions host() {
  SpawnOptions o;
  o.host_program = true;
  return o;
}

// ce-listen started with fd as the socket a service manager hands over
// (LISTEN_FDS=1 on descriptor 3, LISTEN_PID its own), through sh, which
// keeps its pid across exec.
std::vector<std::string> handed_over(int fd, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "sh", "-c",
      "exec 3<&" + std::to_string(fd) +
          " && LISTEN_PID=$$ LISTEN_FDS=1 exec \"$@\"",
      "sh"};
  args.insert(args.begin(), CE_LISTEN);
  for (std::string& a : ce::test::program_argv(std::move(args)))
    argv.push_back(std::move(a));
  return argv;
}

// A socket for the handover, bound to addr:port, without address reuse and
// inherited across exec.
int socket_for_handover(int type, uint32_t addr, uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// n events of type 7 sent as the library sends them, value1 their number;
// each send's bind must succeed beside the socket that was handed over.
void send_frames(uint16_t port, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    ce::test::FrameFields f;
    f.event_type = 7;
    f.value1 = i;
    const std::vector<uint8_t> frame = ce::test::frame(f);
    EXPECT_EQ(ce_send_to_port(port, frame.data(), frame.size()), 0);
  }
}

void send_door(uint16_t port, uint32_t n) {
  ce::test::send_named_event(port, "door", 7, {}, nullptr, nullptr, n);
}

// As a unit's socket does it: systemd holds the port, the first datagram
// starts ce-listen, which takes the socket and everything queued on it.
TEST(CeListenService, SystemdSocketActivateHandsOverThePort) {
  CE_SKIP_WITHOUT_THREADS();
  const std::string activate = CE_SYSTEMD_SOCKET_ACTIVATE;
  if (activate.empty())
    GTEST_SKIP() << "no systemd-socket-activate here (Debian: systemd)";
  const uint16_t port = free_port();
  std::vector<std::string> argv = {activate, "--datagram", "-l",
                                   "127.0.0.1:" + std::to_string(port)};
  for (std::string& a : ce::test::program_argv(
           {CE_LISTEN, "--json", "--count", "5"}))
    argv.push_back(std::move(a));
  Process p(argv, host());
  ASSERT_TRUE(p.wait_for_err("Listening on")) << p.err();
  send_frames(port, 5);
  EXPECT_EQ(p.wait(), 0) << p.err();
  const auto lines = ce::test::lines_of(p.out());
  ASSERT_EQ(lines.size(), 5u) << p.err();
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_NE(lines[i].find("\"value1\": " + std::to_string(i) + ","),
              std::string::npos)
        << lines[i];
  EXPECT_NE(p.err().find("ce-listen: listening on 127.0.0.1:" +
                         std::to_string(port)),
            std::string::npos)
      << p.err();
}

// A socket handed over without address reuse would fail every sender's
// bind: ce-listen enables it.
TEST(CeListenService, AHandedOverSocketGetsAddressReuse) {
  CE_SKIP_WITHOUT_THREADS();
  const uint16_t port = free_port();
  const int fd = socket_for_handover(SOCK_DGRAM, INADDR_LOOPBACK, port);
  // Before ce-listen runs, the port is held without reuse: a raw send
  // fails, as it would with any receiver that forgot it.
  EXPECT_EQ(ce_send_to_port(port, "x", 1), -1);
  Process p(handed_over(fd, {"--count", "3"}), host());
  ASSERT_TRUE(p.wait_for_err("listening on")) << p.err();
  close(fd);
  send_frames(port, 3);
  EXPECT_EQ(p.wait(), 0) << p.err();
  const auto lines = ce::test::lines_of(p.out());
  ASSERT_EQ(lines.size(), 3u) << p.err();
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_NE(lines[i].find(" event 7 values " + std::to_string(i) + " 0 0 "),
              std::string::npos)
        << lines[i];
}

TEST(CeListenService, ASocketThatReceivesNoEventIsRefusedOrWarnedOf) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    int type;
    uint32_t addr;
    int code;          // exit; -1: still running, ended by SIGTERM (0)
    const char* said;  // on stderr
  };
  const Case kCases[] = {
      {"UDP on 0.0.0.0: the senders take every datagram", SOCK_DGRAM,
       INADDR_ANY, 0,
       "ce-listen: warning: the socket handed over is bound to 0.0.0.0:"},
      {"a TCP socket", SOCK_STREAM, INADDR_LOOPBACK, 1,
       "ce-listen: the socket handed over (descriptor 3) is not a UDP socket "
       "over IPv4\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int fd = socket_for_handover(c.type, c.addr, free_port());
    Process p(handed_over(fd, {"--timeout", "0.5"}), host());
    close(fd);
    EXPECT_EQ(p.wait(), c.code) << p.err();
    EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
  }
}

// ---- the system log ---------------------------------------------------------

// Each event exactly one datagram to the daemon's socket, whatever its
// size: a syslog record of its line (or its JSON), or a journal entry of
// its fields with the data whole.
TEST(CeListenService, EachEventIsOneRecordForTheLogDaemon) {
  CE_SKIP_WITHOUT_THREADS();
  const std::vector<uint8_t> big(3000, 0xA5);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // --syslog / --journal added with =SOCKET
    const char* option;
    const char* priority;  // a syslog record's <PRI>
    bool json;
  };
  const Case kCases[] = {
      {"syslog, text", {"--log-priority", "local0.warning"}, "--syslog",
       "<132>", false},
      {"syslog, JSON", {"--json"}, "--syslog", "<14>", true},
      {"journal", {}, "--journal", "", false},
      {"journal, local3", {"--log-priority", "local3.info"}, "--journal", "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::Sink sink;
    std::vector<std::string> args = {"--port", "0", "--count", "3",
                                     std::string(c.option) + "=" + sink.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Listen listen(args);
    ce::test::send_named_event(listen.port(), "door", 7, {}, nullptr, nullptr,
                               1);
    ce::test::send_named_event(listen.port(), "door", 7, big, nullptr,
                               nullptr, 2);
    // A cevent, as the library sends it, to the listener's port.
    ce::test::FrameFields frame;
    frame.name = ce::test::name_field("window");
    ce::test::CeventFields cevent;
    cevent.type = 9;
    cevent.param1 = 11;
    cevent.timestamp_ms = 1700000000123;
    const std::vector<uint8_t> d =
        ce::test::cevent_datagram(frame, cevent, big);
    ASSERT_EQ(ce_send_to_port(listen.port(), d.data(), d.size()), 0);
    ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
    EXPECT_EQ(listen.out_lines().size(), 0u) << "nothing on stdout";
    std::vector<ce::test::Arrival> got;
    while (auto a = sink.receive(std::chrono::milliseconds(500)))
      got.push_back(std::move(*a));
    ASSERT_EQ(got.size(), 3u);
    if (std::string(c.option) == "--syslog") {
      for (const auto& a : got) {
        EXPECT_TRUE(a.bytes.starts_with(c.priority)) << a.bytes.substr(0, 40);
        EXPECT_NE(a.bytes.find(" ce-listen[" ), std::string::npos);
        EXPECT_EQ(a.bytes.find('\n'), std::string::npos) << "one line";
      }
      const std::string hex3000 = ce::test::hex_of(
          std::string(reinterpret_cast<const char*>(big.data()), big.size()));
      if (!c.json)
        EXPECT_NE(got[1].bytes.find("data 3000 bytes a5a5"), std::string::npos);
      else
        EXPECT_NE(got[1].bytes.find("\"data\": \"" + hex3000 + "\"}"),
                  std::string::npos);
      continue;
    }
    std::vector<std::map<std::string, std::string>> entries;
    for (const auto& a : got) {
      std::map<std::string, std::string> f;
      for (const ce::test::Field& field : ce::test::parse_entry(a.bytes))
        f[field.name] = field.value;
      entries.push_back(f);
    }
    EXPECT_EQ(entries[0]["SYSLOG_IDENTIFIER"], "ce-listen");
    EXPECT_EQ(entries[0]["PRIORITY"], "6");
    EXPECT_EQ(entries[0]["SYSLOG_FACILITY"], c.args.empty() ? "1" : "19");
    EXPECT_EQ(entries[0]["CE_EVENT_TYPE"], "7");
    EXPECT_EQ(entries[0]["CE_VALUE1"], "1");
    EXPECT_EQ(entries[0]["CE_NAME"], "door");
    EXPECT_NE(entries[0]["MESSAGE"].find(" event 7 values 1 0 0 "),
              std::string::npos);
    const std::string whole(reinterpret_cast<const char*>(big.data()),
                            big.size());
    EXPECT_EQ(entries[1]["CE_DATA"], whole);
    EXPECT_EQ(entries[2]["CE_EVENT_TYPE"], "180");
    EXPECT_EQ(entries[2]["CE_CEVENT_TYPE"], "9");
    EXPECT_EQ(entries[2]["CE_PARAM1"], "11");
    EXPECT_EQ(entries[2]["CE_TIMESTAMP_MS"], "1700000000123");
    EXPECT_EQ(entries[2]["CE_NAME"], "window");
    EXPECT_EQ(entries[2]["CE_DATA"], whole) << "the cevent's own data";
  }
}

// No daemon at the socket: said once, the events counted as lost in
// ce-listen, and the run goes on; --count counts delivered events, so the
// run ends at -t having delivered none of them, and fails.
TEST(CeListenService, ADaemonThatIsNotThereIsSaidOnceAndCounted) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  Listen listen({"--port", "0", "--count", "4", "-t", "2",
                 "--syslog=" + (dir / "no-daemon")});
  // The first alone, the others once the output holds it: those that
  // waited in the queue are lost at the end as well, not received after
  // the count (which they were, when they came in a batch of their own).
  send_door(listen.port(), 0);
  ASSERT_TRUE(listen.process().wait_for_err("cannot log events"))
      << listen.process().err();
  for (uint32_t i = 1; i < 4; ++i) send_door(listen.port(), i);
  ASSERT_EQ(listen.process().wait(), 1) << listen.process().err();
  EXPECT_EQ(listen.err_lines().back(), "ce-listen: timed out with 0 of 4 events");
  const std::string err = listen.process().err();
  size_t said = 0;
  for (size_t at = 0; (at = err.find("cannot log events", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 1u) << err;
  const auto sum = summary_of(err);
  EXPECT_EQ(sum.events + sum.listener, 4) << err;
  EXPECT_EQ(sum.listener, 4) << err;
  EXPECT_EQ(sum.rest, " (4 still held at the end)") << err;
}

// net.unix.max_dgram_qlen at 10, a log daemon's socket as short as a
// system's default makes it: the host's own when it is 10, or else that of
// a network namespace of this test process's own, loopback up (as root).
// False with the reason where neither can be had.
bool datagram_queue_of_10(std::string& why) {
  const auto qlen = [] {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    int n = -1;
    in >> n;
    return n;
  };
  if (qlen() == 10) return true;
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("net.unix.max_dgram_qlen is not 10 here, and no network namespace "
                      "can be made to set it (") + std::strerror(errno) + ")";
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) close(fd);
  std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "10\n";
  if (!up || qlen() != 10) {
    why = "the test's network namespace cannot be set up";
    return false;
  }
  return true;
}

// The log daemon's socket full, for a burst or while the daemon stops
// reading: the output holds what the socket cannot take, polls for room,
// and the events wait in the queue; none is lost, each arrives once and in
// order. The loads are the ones that lost events when a full socket
// counted each as lost: an unpaced burst of 10,000 to a sink reading as
// fast as it can at max_dgram_qlen 10, and 1,000 at 500 a second to a sink
// that stops reading for its first 2 s.
TEST(CeListenService, AFullLogSocketHoldsTheEventsInTheQueue) {
  CE_SKIP_WITHOUT_THREADS();
  std::string why;
  if (!datagram_queue_of_10(why)) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* option;
    uint32_t events;
    int per_second;  // 0: unpaced
    std::chrono::milliseconds sink_stops;
  };
  const Case kCases[] = {
      {"syslog, a burst of 10,000", "--syslog", 10000, 0, std::chrono::milliseconds(0)},
      {"journal, a burst of 10,000", "--journal", 10000, 0, std::chrono::milliseconds(0)},
      {"syslog, 1,000 at 500/s, the sink stopped 2 s", "--syslog", 1000, 500,
       std::chrono::milliseconds(2000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::Sink sink;
    std::vector<std::string> got;
    std::thread reader([&] {
      std::this_thread::sleep_for(c.sink_stops);
      while (got.size() < c.events) {
        auto a = sink.receive(std::chrono::seconds(5));
        if (!a) break;
        got.push_back(std::move(a->bytes));
      }
    });
    Listen listen({"--port", "0", "--json", "--rcvbuf", std::to_string(32 << 20),
                   std::string(c.option) + "=" + sink.path()});
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < c.events; ++i) {
      if (c.per_second != 0)
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i /
                                                                        c.per_second));
      send_door(listen.port(), i);
    }
    reader.join();
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    const auto sum = summary_of(listen.process().err());
    EXPECT_EQ(sum.events, static_cast<long>(c.events)) << listen.process().err();
    EXPECT_EQ(sum.listener, 0) << listen.process().err();
    EXPECT_EQ(sum.kernel, 0) << listen.process().err();
    ASSERT_EQ(got.size(), c.events);
    // In order, each once: the n-th arrival is the event of value n.
    size_t out_of_place = 0;
    for (uint32_t i = 0; i < got.size(); ++i) {
      const std::string mark = std::string(c.option) == "--syslog"
                                   ? "\"value1\": " + std::to_string(i) + ","
                                   : "CE_VALUE1=" + std::to_string(i) + "\n";
      if (got[i].find(mark) == std::string::npos) ++out_of_place;
    }
    EXPECT_EQ(out_of_place, 0u);
    // Nothing said: a full socket is no failure.
    EXPECT_EQ(listen.process().err().find("cannot log"), std::string::npos)
        << listen.process().err();
  }
}

}  // namespace
