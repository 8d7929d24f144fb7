// SPDX-License-Identifier: MIT
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <linux/sock_diag.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/load.h"
#include "support/process.h"
#include "support/loopback.h"

namespace {

using ce::test::Receiver;

constexpr uint32_t kEventsPerThread = 50000;

// Gives the socket a large receive buffer (beyond the system's maximum
// where this process may) and returns what the kernel granted.
int enlarge_receive_buffer(int fd) {
  const int want = 64 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  return got;
}

// Datagrams the kernel dropped for this socket, as it counts them itself.
uint32_t socket_drops(int fd) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len < sizeof info)
    return 0;
  return info[SK_MEMINFO_DROPS];
}

// Threads that each send 50,000 cevents through the library at once, and
// one receiver: every event arrives exactly once and intact, and the kernel
// drops none. The senders stay at most a window of events ahead of the
// receiver, a window that the receive buffer and loopback's queue both hold
// with room to spare, so a slow machine slows the senders instead of losing
// events. Stops by itself: at the last event, or when nothing has arrived
// for a while.
TEST(LibraryLoad, EveryCeventArrivesOnceAndIntact) {
  Receiver rx(CE_CEVENT_PORT);
  const int rcvbuf = enlarge_receive_buffer(rx.fd());
  const int one = 1;
  if (setsockopt(rx.fd(), SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) != 0) {
    // qemu-user does not pass the option on; every event arriving once
    // still shows that none was lost.
    ASSERT_TRUE(ce::test::under_emulator() && errno == ENOPROTOOPT)
        << "SO_RXQ_OVFL: " << std::strerror(errno);
    std::cout << "the emulator keeps SO_RXQ_OVFL from this test: kernel "
                 "drops are not counted, only missing events\n";
  }

  const unsigned threads = ce::test::load_threads();
  const uint64_t total = uint64_t{threads} * kEventsPerThread;
  const uint64_t window = ce::test::load_window(rcvbuf);
  std::cout << threads << " threads x " << kEventsPerThread
            << " cevents, receive buffer " << rcvbuf << " bytes, window "
            << window << " events\n";

  std::atomic<uint64_t> received{0};
  std::vector<std::vector<bool>> seen(threads,
                                      std::vector<bool>(kEventsPerThread));
  uint64_t unique = 0, duplicates = 0, damaged = 0, unknown = 0;
  uint32_t overflow = 0;
  std::string first_damage;

  ce::test::LoadSender senders(threads, kEventsPerThread, window,
                               [&] { return received.load(); });
  std::vector<uint8_t> buf(65536);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
  const auto quiet = std::chrono::seconds(5);
  while (received.load() < total) {
    pollfd p{rx.fd(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(
                                      std::chrono::milliseconds(quiet).count()));
    ASSERT_GE(ready, 0);
    if (ready == 0) break;  // nothing for a while: the rest is lost

    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(rx.fd(), &msg, 0);
    ASSERT_GE(n, 0);
    received.fetch_add(1);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
        std::memcpy(&overflow, CMSG_DATA(c), sizeof overflow);

    uint32_t sender = UINT32_MAX, seq = UINT32_MAX;
    const std::string wrong = ce::test::check_load_cevent(
        buf.data(), static_cast<size_t>(n), sender, seq);
    if (sender >= threads || seq >= kEventsPerThread) {
      ++unknown;
      if (first_damage.empty()) first_damage = "unknown event: " + wrong;
    } else if (!wrong.empty()) {
      ++damaged;
      if (first_damage.empty())
        first_damage = "sender " + std::to_string(sender) + " seq " +
                       std::to_string(seq) + ": " + wrong;
    } else if (seen[sender][seq]) {
      ++duplicates;
    } else {
      seen[sender][seq] = true;
      ++unique;
    }
  }
  senders.stop();

  EXPECT_EQ(senders.sent(), total);
  EXPECT_EQ(unique, total) << "events that did not arrive: " << total - unique;
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(damaged + unknown, 0u) << first_damage;
  EXPECT_EQ(overflow, 0u) << "dropped by the receiving socket";
  EXPECT_EQ(socket_drops(rx.fd()), 0u) << "dropped by the receiving socket";
  EXPECT_TRUE(rx.nothing_arrives()) << "more datagrams than events";
}

}  // namespace
