// SPDX-License-Identifier: MIT
// ce-listen's queue between its reader and its writer: every datagram comes
// out once, in order and intact, whether the consumer keeps up, lags or
// stalls, for small datagrams and the largest; a full queue refuses.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue.h"

namespace {

using ce::listen::Datagram;
using ce::listen::Queue;

constexpr size_t kSlot = 65536;  // what the reader reserves for each datagram

// The bytes of datagram i: its number, then a pattern of it.
std::vector<uint8_t> bytes_of(uint32_t i, size_t size) {
  std::vector<uint8_t> b(size);
  for (size_t k = 0; k < size; ++k)
    b[k] = static_cast<uint8_t>(k < 4 ? i >> (8 * k) : i * 31 + k);
  return b;
}

// Sizes: mostly events, now and then the largest datagram.
size_t size_of(uint32_t i, size_t big_every) {
  if (big_every != 0 && i % big_every == big_every - 1) return kSlot;
  return 104 + i % 97;
}

// Receives datagram i in place, as the reader does.
bool put(Queue& q, uint32_t i, size_t big_every) {
  uint8_t* room = q.reserve(kSlot);
  if (room == nullptr) return false;
  const auto b = bytes_of(i, size_of(i, big_every));
  std::memcpy(room, b.data(), b.size());
  Datagram d;
  d.time = {static_cast<time_t>(i), 7};
  d.from.sin_port = static_cast<in_port_t>(i);
  // Where it was sent, known for every other one.
  if (i % 2 == 0) d.to.sin_family = AF_INET;
  d.to.sin_addr.s_addr = i * 2654435761u;
  d.to.sin_port = static_cast<in_port_t>(i >> 16);
  d.len = static_cast<uint32_t>(b.size());
  d.bytes = {room, b.size()};
  return q.commit(d);
}

// Checks what comes out against what went in, in order.
struct Checker {
  size_t big_every;
  uint32_t next = 0;
  bool ok = true;

  bool operator()(const Datagram& d) {
    const auto want = bytes_of(next, size_of(next, big_every));
    if (d.len != want.size() || d.bytes.size() != want.size() ||
        std::memcmp(d.bytes.data(), want.data(), want.size()) != 0 ||
        d.time.tv_sec != static_cast<time_t>(next) || d.time.tv_nsec != 7 ||
        d.from.sin_port != static_cast<in_port_t>(next) ||
        d.from.sin_family != 0 ||
        d.to.sin_family != (next % 2 == 0 ? AF_INET : 0) ||
        d.to.sin_addr.s_addr != next * 2654435761u ||
        d.to.sin_port != static_cast<in_port_t>(next >> 16)) {
      ADD_FAILURE() << "datagram " << next << " came out changed or out of "
                    << "order (" << d.bytes.size() << " bytes)";
      ok = false;
    }
    ++next;
    return ok;
  }
};

// One thread, so each pattern of lag is exact: the consumer stays `lag`
// datagrams behind, and every `stall_every` datagrams it stops taking for
// `stall` of them, then catches up.
struct Pattern {
  const char* what;
  uint32_t lag, stall_every, stall;
  size_t big_every;
  uint32_t datagrams;
};
constexpr Pattern kPatterns[] = {
    {"keeps up", 0, 0, 0, 0, 60000},
    {"a few behind", 5, 0, 0, 0, 60000},
    {"far behind", 3000, 0, 0, 0, 60000},
    {"stalls now and then", 2, 5000, 20000, 0, 60000},
    {"a few behind, some datagrams the largest", 3, 0, 0, 50, 10000},
    {"stalls, some datagrams the largest", 1, 700, 900, 40, 10000},
    {"every datagram the largest", 2, 0, 0, 1, 1000},
};

TEST(CeListenQueue, EveryDatagramOnceInOrderWhateverTheConsumersLag) {
  for (const Pattern& p : kPatterns) {
    SCOPED_TRACE(p.what);
    Queue q(size_t{1} << 30);
    Checker check{p.big_every};
    uint32_t stalled_at = 0;
    for (uint32_t i = 0; i < p.datagrams; ++i) {
      ASSERT_TRUE(put(q, i, p.big_every)) << "datagram " << i;
      q.publish();
      if (p.stall_every != 0 && i % p.stall_every == 0) stalled_at = i;
      const bool stalled = p.stall_every != 0 && i - stalled_at < p.stall;
      while (!stalled && i + 1 - check.next > p.lag)
        ASSERT_EQ(q.take(1, check), 1u) << "datagram " << check.next;
      ASSERT_TRUE(check.ok);
    }
    q.close();
    while (q.take(64, check) != 0) ASSERT_TRUE(check.ok);
    EXPECT_EQ(check.next, p.datagrams);
    EXPECT_TRUE(q.empty());
  }
}

// The reader and the writer as ce-listen runs them, the writer now and then
// slower than the reader: what ThreadSanitizer watches.
// Datagrams in runs that share their addresses, as a socket's do, then
// differ in one thing at a time: each comes out with its own.
TEST(CeListenQueue, EachDatagramKeepsItsOwnAddresses) {
  struct Addresses {
    bool from_known;
    uint32_t from_addr;
    uint16_t from_port;
    bool to_known;
    uint32_t to_addr;
    uint16_t to_port;
  };
  constexpr Addresses kA = {true, 0x0100007F, 52032, true, 0x0100007F, 52032};
  constexpr Addresses kNone = {false, 0, 0, false, 0, 0};  // a capture's
  const std::vector<Addresses> sent = {
      kNone,  // the first, as the queue's datagram starts
      kA, kA, kA,
      {false, 0x0100007F, 52032, true, 0x0100007F, 52032},  // from unknown
      {true, 0x0100007F, 52032, false, 0x0100007F, 52032},  // to unknown
      {true, 0x0100007F, 40000, true, 0x0100007F, 52032},   // from port
      {true, 0x0200007F, 40000, true, 0x0100007F, 52032},   // from address
      {true, 0x0200007F, 40000, true, 0x0100007F, 52033},   // to port
      {true, 0x0200007F, 40000, true, 0x0300007F, 52033},   // to address
      kA, kA, kNone, kA};
  const auto address = [](bool known, uint32_t addr, uint16_t port) {
    sockaddr_in a{};
    if (known) a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = port;
    return a;
  };
  Queue q(size_t{1} << 20);
  size_t out = 0;
  const auto check = [&](const Datagram& got) {
    const Addresses& want = sent[out];
    const sockaddr_in from =
        address(want.from_known, want.from_addr, want.from_port);
    const sockaddr_in to = address(want.to_known, want.to_addr, want.to_port);
    EXPECT_EQ(std::memcmp(&got.from, &from, sizeof from), 0) << out;
    EXPECT_EQ(std::memcmp(&got.to, &to, sizeof to), 0) << out;
    ++out;
    return true;
  };
  // Taken a few at a time, so that runs cross the takes.
  for (size_t i = 0; i < sent.size(); ++i) {
    static constexpr uint8_t kByte = 0x5A;
    Datagram d;
    d.from = address(sent[i].from_known, sent[i].from_addr, sent[i].from_port);
    d.to = address(sent[i].to_known, sent[i].to_addr, sent[i].to_port);
    d.len = 1;
    d.bytes = {&kByte, 1};
    ASSERT_TRUE(q.push(d));
    if (i % 3 != 1) continue;
    q.publish();
    q.take(100, check);
  }
  q.publish();
  q.take(100, check);
  EXPECT_EQ(out, sent.size());
}

TEST(CeListenQueue, TwoThreadsHandOverEveryDatagram) {
  constexpr uint32_t kDatagrams = 200000;
  for (const size_t big_every : {size_t{0}, size_t{300}}) {
    SCOPED_TRACE("the largest datagram every " + std::to_string(big_every));
    Queue q(size_t{1} << 30);
    std::thread reader([&] {
      for (uint32_t i = 0; i < kDatagrams; ++i) {
        if (!put(q, i, big_every)) return;
        if (i % 64 == 63) q.publish();
      }
      q.close();
    });
    Checker check{big_every};
    std::minstd_rand pace(7);
    while (check.ok) {
      if (q.take(1 + pace() % 200, check) != 0) {
        if (pace() % 50 == 0) std::this_thread::yield();
        continue;
      }
      if (q.closed() && q.empty()) break;
      std::this_thread::yield();
    }
    reader.join();
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.next, kDatagrams);
  }
}

// The writer as ce-listen runs it when it keeps up: it sleeps on the wake
// descriptor whenever the queue is empty, and the reader wakes it only then.
// A wake-up lost between the two would leave it asleep while datagrams wait:
// the wait is bounded here only so that such a loss fails instead of hangs.
TEST(CeListenQueue, ASleepingConsumerIsWokenForEveryPublish) {
  constexpr uint32_t kDatagrams = 8000;
  Queue q(size_t{1} << 30);
  std::atomic<uint32_t> taken{0};
  std::thread reader([&] {
    std::minstd_rand pace(11);
    for (uint32_t i = 0; i < kDatagrams; ++i) {
      if (!put(q, i, 0)) return;
      // Published one at a time or a few at once; every few, once the
      // consumer has taken all, after a pause that lets it fall asleep.
      if (pace() % 3 != 0) continue;
      q.publish();
      if (pace() % 8 != 0) continue;
      while (taken.load() != i + 1) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    q.close();
  });
  Checker check{0};
  int sleeps = 0;
  while (check.ok) {
    if (q.take(1 + check.next % 7, check) != 0) {
      taken.store(check.next);
      continue;
    }
    if (q.closed() && q.empty()) break;
    if (!q.wait_begin()) continue;
    ++sleeps;
    pollfd p = {q.wake_fd(), POLLIN, 0};
    const int woken = poll(&p, 1, 10'000);
    q.wait_end();
    ASSERT_EQ(woken, 1) << "asleep with datagram " << check.next << " due";
  }
  reader.join();
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.next, kDatagrams);
  EXPECT_GT(sleeps, 100) << "the consumer seldom slept: the case was not run";
}

// A file's reader waits for room instead of losing datagrams: a small bound
// makes it wait on nearly every datagram, and the consumer's each take must
// wake it, largest datagrams among them; every datagram arrives once, in
// order. cancel_waits() then ends a wait that no room would end.
TEST(CeListenQueue, AProducerWaitingForRoomIsWokenAndCanBeCancelled) {
  constexpr uint32_t kDatagrams = 20000;
  constexpr size_t kBig = 50;
  {
    Queue q(size_t{96} << 10);
    std::thread reader([&] {
      std::vector<uint8_t> b;
      for (uint32_t i = 0; i < kDatagrams; ++i) {
        b = bytes_of(i, size_of(i, kBig));
        Datagram d;
        d.time = {static_cast<time_t>(i), 7};
        d.from.sin_port = static_cast<in_port_t>(i);
        if (i % 2 == 0) d.to.sin_family = AF_INET;
        d.to.sin_addr.s_addr = i * 2654435761u;
        d.to.sin_port = static_cast<in_port_t>(i >> 16);
        d.len = static_cast<uint32_t>(b.size());
        d.bytes = b;
        ASSERT_TRUE(q.push(d, true)) << "datagram " << i;
        if (i % 8 == 7) q.publish();
      }
      q.close();
    });
    Checker check{kBig};
    std::minstd_rand pace(5);
    while (check.ok) {
      if (q.take(1 + pace() % 3, check) != 0) {
        if (pace() % 100 == 0) std::this_thread::yield();
        continue;
      }
      if (q.closed() && q.empty()) break;
      std::this_thread::yield();
    }
    reader.join();
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.next, kDatagrams);
  }
  {
    Queue q(size_t{64} << 10);
    std::atomic<int> refused{0};
    std::thread reader([&] {
      for (uint32_t i = 0; i < 10000; ++i) {
        const auto b = bytes_of(i, size_of(i, 0));
        Datagram d;
        d.len = static_cast<uint32_t>(b.size());
        d.bytes = b;
        if (!q.push(d, true)) {
          ++refused;
          return;
        }
      }
    });
    // Nothing is taken: the reader fills the bound and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    q.cancel_waits();
    reader.join();
    EXPECT_EQ(refused.load(), 1);
  }
}

// The bound holds the datagrams' bytes and their 40-byte records, each
// rounded up to 8 bytes: a queue of 64 KiB takes exactly what fits, refuses
// the next without harm to what it holds, and takes more once room is made.
TEST(CeListenQueue, AFullQueueRefusesUntilRoomIsMade) {
  constexpr size_t kBound = size_t{64} << 10;
  size_t fit = 0, held = 0;
  while (held + ((40 + size_of(fit, 0) + 7) & ~size_t{7}) <= kBound)
    held += (40 + size_of(fit++, 0) + 7) & ~size_t{7};

  Queue q(kBound);
  uint32_t accepted = 0;
  while (accepted < fit + 10 && put(q, accepted, 0)) ++accepted;
  EXPECT_EQ(accepted, fit);
  EXPECT_FALSE(put(q, accepted, 0)) << "refused again";
  q.publish();
  Checker check{0};
  ASSERT_EQ(q.take(1, check), 1u);
  // The first datagram's room is free again: the refused one goes in now.
  EXPECT_TRUE(put(q, accepted, 0));
  q.close();
  EXPECT_EQ(q.take(1u << 20, check), fit);
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.next, fit + 1);
}

}  // namespace
