// SPDX-License-Identifier: MIT
// The load of load_test.cpp with ce-listen as the receiver, on the cevent
// port: ce-listen counts every event once, drops none and reports none lost
// in the kernel. The test holds the port's lock throughout.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/listen.h"
#include "support/load.h"
#include "support/port_lock.h"
#include "support/process.h"

namespace {

using ce::test::LineReader;
using ce::test::sender_and_seq;
using ce::test::Listen;

constexpr uint32_t kEventsPerThread = 50000;

// Senders stay a window of events ahead of the lines ce-listen has printed,
// a window its receive buffer holds. Stops by itself: ce-listen exits at
// the last event, and the test gives up when no line has come for a while.
TEST(CeListenLoad, CountsEveryCeventOnceAndTheKernelDropsNone) {
  ce::test::PortLock lock(CE_CEVENT_PORT);
  const unsigned threads = ce::test::load_threads();
  const uint64_t total = uint64_t{threads} * kEventsPerThread;
  Listen listen({"--port", std::to_string(CE_CEVENT_PORT), "--count",
                 std::to_string(total), "--rcvbuf", std::to_string(64 << 20),
                 "--verbose"});
  ce::test::Process& p = listen.process();
  const std::string start = p.err();
  const bool counts_drops =
      start.find("cannot count datagrams lost in the kernel") ==
      std::string::npos;
  if (!counts_drops) {
    // qemu-user does not pass SO_RXQ_OVFL on; every event counted once
    // still shows that none was lost.
    ASSERT_TRUE(ce::test::under_emulator()) << start;
    std::cout << "ce-listen cannot count kernel drops under the emulator: "
                 "only missing events show\n";
  }
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(start, m, std::regex("receive buffer ([0-9]+) bytes")))
      << start;
  const uint64_t window = ce::test::load_window(std::stoi(m[1]));
  std::cout << threads << " threads x " << kEventsPerThread
            << " cevents, ce-listen's receive buffer " << m[1]
            << " bytes, window " << window << " events\n";

  std::atomic<uint64_t> printed{0};
  std::vector<std::vector<bool>> seen(threads,
                                      std::vector<bool>(kEventsPerThread));
  uint64_t unique = 0, duplicates = 0, unknown = 0;
  std::string first_unknown;
  LineReader out([&](size_t at) { return p.out(at); });
  ce::test::LoadSender senders(threads, kEventsPerThread, window,
                               [&] { return printed.load(); });
  auto last_line = std::chrono::steady_clock::now();
  while (printed.load() < total) {
    const auto lines = out.next();
    for (const auto& line : lines) {
      uint32_t sender = 0, seq = 0;
      if (!sender_and_seq(line, sender, seq) || sender >= threads ||
          seq >= kEventsPerThread) {
        if (unknown++ == 0) first_unknown = line;
      } else if (seen[sender][seq]) {
        ++duplicates;
      } else {
        seen[sender][seq] = true;
        ++unique;
      }
    }
    printed.fetch_add(lines.size());
    const auto now = std::chrono::steady_clock::now();
    if (!lines.empty()) {
      last_line = now;
    } else if (now - last_line > std::chrono::seconds(10)) {
      break;  // the rest is lost
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  senders.stop();
  if (printed.load() < total) p.signal(SIGTERM);

  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(senders.sent(), total);
  EXPECT_EQ(unique, total) << "events that did not arrive: " << total - unique;
  EXPECT_EQ(duplicates, 0u);
  EXPECT_EQ(unknown, 0u) << first_unknown;
  EXPECT_EQ(listen.err_lines().back(),
            "ce-listen: " + std::to_string(total) +
                " events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen");
}

}  // namespace
