// SPDX-License-Identifier: MIT
// ce-listen under a flood of datagrams that are not events (random bytes,
// events cut short, events with a fixed field changed, events with bytes
// after their end), mixed with events: it stays up, drops each bad one,
// says why in lines of which the flood holds most back and counts them,
// prints every event, and its memory stays put.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "ce/receive/decoder.h"
#include "ce/wire/layout.h"
#include "support/frames.h"
#include "support/listen.h"
#include "support/load.h"
#include "support/loopback.h"
#include "support/sanitizers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ce::test::LineReader;
using ce::test::Listen;
namespace f = ce::frame;
namespace c = ce::cevent;

constexpr int kMalformed = 20000;
constexpr int kMalformedPerEvent = 10;
// Malformed datagrams before the listener's memory is first read: every
// kind has reached every one of its buffers by then.
constexpr int kWarmUp = 2000;
// Growth of resident memory allowed after the warm-up: far less than the
// flood would leave behind at a few bytes a datagram.
constexpr long kGrowthKb = 256;
// AddressSanitizer holds freed memory back for a while, and
// ThreadSanitizer's shadow and history grow with what it watches, so
// resident memory grows under either; AddressSanitizer's leak check at the
// listener's exit stands in.
constexpr bool kSanitizerMemory =
    ce::test::kAddressSanitizer || ce::test::kThreadSanitizer;

struct Field {
  size_t at, size;
};
// The fixed fields of a frame, and those of a cevent record after it.
constexpr Field kFrameFields[] = {
    {f::kEtherType, 2},  {f::kSubtype, 2}, {f::kLength, 2},
    {f::kOuiVersion, 1}, {f::kOui, 3},     {f::kUserSubtype, 2},
    {f::kMsgVersion, 2}, {f::kDataLen, 4},
};
constexpr Field kCeventFields[] = {
    {f::kHeaderLen + c::kVersion, 2},
    {f::kHeaderLen + c::kLength, 2},
    {f::kHeaderLen + c::kDataOffset, 2},
};

constexpr char kName[CE_NAME_LEN] = "flood";
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A cevent record of 16 data bytes, host order.
Bytes cevent_record() {
  return ce::test::cevent_record({.type = 9, .timestamp_ms = 1700000000123},
                                 Bytes(16, 0x5A));
}

// The seq-th event: a frame of type 7, or every other one a cevent; value1
// holds seq.
void send_event(uint16_t port, uint32_t seq) {
  static const Bytes record = cevent_record();
  static const Bytes data(40, 0xA5);
  const Bytes& d = seq % 2 ? record : data;
  ce_send_event_to_port(port, kName, kMac, kMac, seq, 0, 0,
                        seq % 2 ? CE_EVENT_TYPE_CEVENT : 7, d.data(),
                        static_cast<uint32_t>(d.size()));
}

// The bytes of an event as the library sent them.
Bytes as_sent(uint32_t seq) {
  ce::test::Receiver rx;
  send_event(rx.port(), seq);
  auto d = rx.receive();
  return d ? d->bytes : Bytes{};
}

// Malformed datagrams of four kinds in turn, from a fixed seed.
class Malformed {
 public:
  Malformed() : bases_{as_sent(0), as_sent(1)} {}

  Bytes next() {
    const Bytes& base = bases_[count_ / 4 % 2];
    const bool cevent = count_ / 4 % 2 == 1;
    Bytes b;
    switch (count_++ % 4) {
      case 0:  // random bytes
        b.resize(pick(160));
        for (auto& byte : b) byte = static_cast<uint8_t>(rng_());
        break;
      case 1:  // cut short
        b.assign(base.begin(),
                 base.begin() + static_cast<long>(pick(base.size() - 1)));
        break;
      case 2: {  // one bit of a fixed field changed
        b = base;
        const size_t n =
            std::size(kFrameFields) + (cevent ? std::size(kCeventFields) : 0);
        const size_t i = pick(n - 1);
        const Field field = i < std::size(kFrameFields)
                                ? kFrameFields[i]
                                : kCeventFields[i - std::size(kFrameFields)];
        const size_t bit = pick(field.size * 8 - 1);
        b[field.at + bit / 8] ^= static_cast<uint8_t>(1u << bit % 8);
        break;
      }
      case 3:  // bytes after the end
        b = base;
        for (size_t n = 1 + pick(15); n > 0; --n)
          b.push_back(static_cast<uint8_t>(rng_()));
        break;
    }
    return b;
  }

 private:
  size_t pick(size_t most) {  // 0 to most
    return std::uniform_int_distribution<size_t>(0, most)(rng_);
  }

  const Bytes bases_[2];
  std::mt19937 rng_{20261222};
  unsigned count_ = 0;
};

// The value1 of an event line ("... values V1 V2 V3 ..."), or -1.
long value1_of(const std::string& line) {
  const size_t at = line.find(" values ");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + 8));
}

// The first of got (sorted) that expected (sorted) does not hold.
std::string not_expected(const std::vector<std::string>& got,
                         const std::vector<std::string>& expected) {
  std::vector<std::string> extra;
  std::set_difference(got.begin(), got.end(), expected.begin(),
                      expected.end(), std::back_inserter(extra));
  return extra.empty() ? "(none)" : "not expected: " + extra.front();
}

TEST(CeListenFlood, DropsEachMalformedDatagramAndGoesOn) {
  Listen listen({"--port", "0", "--verbose"});
  ce::test::Process& p = listen.process();
  const uint16_t port = listen.port();
  ASSERT_NE(port, 0);
  const std::string from = "127.0.0.1:" + std::to_string(port);
  std::smatch m;
  const std::string start = p.err();
  ASSERT_TRUE(
      std::regex_search(start, m, std::regex("receive buffer ([0-9]+) bytes")))
      << start;
  // The listener holds a window of datagrams: the sender stays within it.
  const uint64_t window = ce::test::load_window(std::stoi(m[1]));

  Malformed malformed;
  std::vector<std::string> expected_drops, drops;
  std::vector<long> events;
  LineReader out([&](size_t at) { return p.out(at); });
  LineReader err([&](size_t at) { return p.err(at); });
  // Most dropped lines are held back: an event line says that the
  // datagrams sent before it, from the same socket, were handled.
  uint64_t sent = 0, handled = 0, held_back = 0;
  const std::regex more("^ce-listen: \\.\\.\\. and ([0-9]+) more like it$");
  const auto read_lines = [&] {
    for (auto& line : out.next()) {
      events.push_back(value1_of(line));
      handled = events.size() * (kMalformedPerEvent + 1);
    }
    for (auto& line : err.next()) {
      if (std::regex_match(line, m, more)) held_back += std::stoul(m[1]);
      if (!line.starts_with("ce-listen: dropped ")) continue;
      drops.push_back(std::move(line));
    }
  };
  // Waits until at most `ahead` datagrams are still to be handled. False
  // when nothing has been handled for a long while.
  const auto wait_until_within = [&](uint64_t ahead) {
    auto last = handled;
    auto since = std::chrono::steady_clock::now();
    while (true) {
      read_lines();
      if (sent - handled <= ahead) return true;
      if (handled != last) {
        last = handled;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since >
                 std::chrono::seconds(20)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  // Handled is known once an event line comes: the sender stays a batch
  // of malformed ones further within the window.
  const uint64_t ahead = window > kMalformedPerEvent + 1
                             ? window - kMalformedPerEvent - 1
                             : 0;
  uint32_t seq = 0;
  const auto flood = [&](int from_index, int to_index) {
    for (int i = from_index; i < to_index; ++i) {
      if (!wait_until_within(ahead)) return false;
      const Bytes b = malformed.next();
      const auto r = ce::decode::decode(b);
      EXPECT_FALSE(r.event) << "a malformed datagram that decodes";
      expected_drops.push_back("ce-listen: dropped " +
                               std::to_string(b.size()) +
                               "-byte datagram from " + from + ": " + r.reason);
      ce_send_to_port(port, b.data(), b.size());
      ++sent;
      if ((i + 1) % kMalformedPerEvent == 0) {
        if (!wait_until_within(ahead)) return false;
        send_event(port, seq++);
        ++sent;
      }
    }
    return wait_until_within(0);
  };

  ASSERT_TRUE(flood(0, kWarmUp)) << "the listener stopped handling datagrams";
  const long before = ce::test::resident_kb(p.pid());
  ASSERT_TRUE(flood(kWarmUp, kMalformed))
      << "the listener stopped handling datagrams";
  const long after = ce::test::resident_kb(p.pid());
  std::cout << "resident memory " << before << " kB after the warm-up, "
            << after << " kB after " << kMalformed
            << " malformed datagrams and " << seq << " events\n";
  EXPECT_GT(before, 0);
  if (kSanitizerMemory)
    std::cout << "not compared under a sanitizer, whose own memory grows\n";
  else
    EXPECT_LE(after - before, kGrowthKb);

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << "the listener did not stay up";
  read_lines();

  // Each dropped line that went out says why its datagram was dropped; with
  // those held back, they are every datagram.
  EXPECT_LT(drops.size(), expected_drops.size() / 10) << "no flood held back";
  EXPECT_EQ(drops.size() + held_back, expected_drops.size());
  std::sort(drops.begin(), drops.end());
  std::sort(expected_drops.begin(), expected_drops.end());
  EXPECT_TRUE(std::includes(expected_drops.begin(), expected_drops.end(),
                            drops.begin(), drops.end()))
      << not_expected(drops, expected_drops);
  ASSERT_EQ(events.size(), seq);
  std::sort(events.begin(), events.end());
  for (uint32_t i = 0; i < seq; ++i)
    ASSERT_EQ(events[i], i) << "every event exactly once";
  EXPECT_EQ(listen.err_lines().back(),
            "ce-listen: " + std::to_string(seq) + " events, " +
                std::to_string(kMalformed) +
                " dropped, 0 lost in the kernel, 0 lost in ce-listen, " +
                std::to_string(held_back) +
                " of its lines on stderr suppressed");
}

}  // namespace
