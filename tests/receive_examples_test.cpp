// SPDX-License-Identifier: MIT
// The receivers in examples/, run as programs: each line they print for
// what the library's three calls and another sender sent.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/example.h"
#include "support/loopback.h"
#include "support/port_lock.h"
#include "support/process.h"

namespace {

using ce::test::Process;

// A datagram of bytes from a socket of its own, not bound to the port.
uint16_t send_from_elsewhere(uint16_t port, const std::string& bytes) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
         sizeof to);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len);
  close(s);
  return ntohs(mine.sin_port);
}

TEST(ReceiveExamples, ReceiveEventsPrintsEachEventsFields) {
  ce::test::PortLock lock(CE_CEVENT_PORT);
  Process p({CE_EXAMPLE_RECEIVE_EVENTS, "52032", "4"});
  ASSERT_TRUE(p.wait_for_err("listening on 127.0.0.1:52032"));

  using namespace ce::test;
  ce_send_cevent(kExampleName, kExampleFrameAddr, kExampleEventAddr,
                 0x01020304, 0x05060708, 0x090A0B0C, 0x5678, 0x0D0E0F10,
                 0x11121314, 0x15161718, kExampleData, sizeof kExampleData);
  const char name[CE_NAME_LEN] = "door";
  const uint8_t two[2] = {0x00, 0xff};
  ce_send_event_to_port(CE_CEVENT_PORT, name, nullptr, nullptr, 1, 2, 3, 7,
                        two, sizeof two);
  ce_send_to_port(CE_CEVENT_PORT, "\x01\x02\x03", 3);
  // The two sockets keep each one's order, not one between them: the
  // other sender's comes once the library's have been printed.
  ASSERT_TRUE(p.wait_for_out("refused (too short), 3 bytes\n"));
  const uint16_t other = send_from_elsewhere(CE_CEVENT_PORT, std::string(72, '\0'));
  ASSERT_EQ(p.wait(), 0) << p.err();

  // The cevent's time stamp is the clock's: the rest is exact.
  const std::string out =
      std::regex_replace(p.out(), std::regex(" ms=[0-9]+ "), " ms=T ");
  EXPECT_EQ(out,
            "from 127.0.0.1:52032 name=\"ABCDEFGHIJKLMNOP\" type=180"
            " frame_addr=11:22:33:44:55:66 event_addr=a1:a2:a3:a4:a5:a6"
            " values=16909060,84281096,151653132 cevent_type=22136"
            " params=219025168,286397204,353769240 ms=T data=68656c6c6f\n"
            "from 127.0.0.1:52032 name=\"door\" type=7"
            " frame_addr=00:00:00:00:00:00 event_addr=00:00:00:00:00:00"
            " values=1,2,3 data=00ff\n"
            "from 127.0.0.1:52032 refused (too short), 3 bytes\n"
            "from 127.0.0.1:" + std::to_string(other) +
            " refused (ether type), 72 bytes\n");
}

// The epoll example's timer ticks beside the events, with the counts.
TEST(ReceiveExamples, ReceiveEpollWaitsOnTheReceiverBesideATimer) {
  const uint16_t port = ce::test::free_port();
  Process p({CE_EXAMPLE_RECEIVE_EPOLL, std::to_string(port), "2"});
  ASSERT_TRUE(p.wait_for_err("listening on 127.0.0.1:" + std::to_string(port)));
  const char name[CE_NAME_LEN] = "door";
  ce_send_event_to_port(port, name, nullptr, nullptr, 0, 0, 0, 7, nullptr, 0);
  ce_send_to_port(port, "x", 1);
  ASSERT_EQ(p.wait(), 0) << p.err();
  // A tick may come between the two (a slow start, an emulator): the
  // events in order, two ticks, the last with both counted.
  const std::string out = p.out();
  const std::regex tick("tick received [0-9]+ lost 0\n");
  EXPECT_EQ(std::regex_replace(out, tick, ""),
            "event door type 7\n"
            "not an event: 1 bytes\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), tick),
                          std::sregex_iterator()),
            2);
  EXPECT_TRUE(out.ends_with("\ntick received 2 lost 0\n")) << out;
}

// Whether the process sleeps (state S in /proc): waiting in a system call,
// as a receiver waits for its next datagram.
bool asleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(") ");
  return end != std::string::npos && stat.size() > end + 2 &&
         stat[end + 2] == 'S';
}

// Stopped and continued while it waits (Ctrl-Z, then fg), each receiver
// waits again and prints the event sent after: the wait's EINTR is no
// reason to end.
TEST(ReceiveExamples, EachReceiverGoesOnAfterAStopAndContinue) {
  struct Case {
    const char* what;
    const char* program;
    const char* extra;  // the count, or the seconds
    std::string line;
  };
  const Case cases[] = {
      {"receive_events", CE_EXAMPLE_RECEIVE_EVENTS, "1", "name=\"door\" type=7"},
      {"receive_epoll", CE_EXAMPLE_RECEIVE_EPOLL, "600", "event door type 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = ce::test::free_port();
    Process p({c.program, std::to_string(port), c.extra});
    ASSERT_TRUE(p.wait_for_err("listening on 127.0.0.1:" + std::to_string(port)));
    // In its wait, then stopped there and continued.
    for (int i = 0; i < 1000 && !asleep(p.pid()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(asleep(p.pid()));
    p.stop();
    p.signal(SIGCONT);
    const char name[CE_NAME_LEN] = "door";
    ce_send_event_to_port(port, name, nullptr, nullptr, 0, 0, 0, 7, nullptr, 0);
    EXPECT_TRUE(p.wait_for_out(c.line)) << p.err();
    EXPECT_EQ(p.err().find("Interrupted"), std::string::npos) << p.err();
    if (!p.ended()) p.signal(SIGTERM);
    p.wait();
  }
}

}  // namespace
