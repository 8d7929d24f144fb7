// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/bytes.h"
#include "support/clock_override.h"
#include "support/example.h"
#include "support/faults.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"
#include "ce/wire/udp_limit.h"

namespace {

using ce::test::ClockHeld;
using ce::test::hex;
using ce::test::left_behind;
using ce::test::open_fd_count;
using ce::test::Receiver;

using ce::test::kExample;
constexpr auto& kFrameAddr = ce::test::kExampleFrameAddr;
constexpr auto& kEventAddr = ce::test::kExampleEventAddr;
constexpr auto& kName = ce::test::kExampleName;
constexpr auto& kHello = ce::test::kExampleData;

// With the defaults this sends the documented datagram: a 72-byte frame header, a 32-byte cevent
// header and 5 data bytes, 109 in all. sizeof kHello counts the data because kHello is a reference
// to the array; through a pointer it would give the pointer's size.
void send_example(const void* data = kHello, uint32_t len = sizeof kHello) {
  ce_send_cevent(kName, kFrameAddr, kEventAddr, 0x01020304, 0x05060708,
                 0x090A0B0C, 0x5678, 0x0D0E0F10, 0x11121314, 0x15161718, data,
                 len);
}

// The cevent record follows the 72-byte frame header and holds its time at byte 24, so bytes 96 to
// 103 are copied, in host order as they were sent. d must hold at least 104 bytes; nothing here
// checks it.
int64_t timestamp_of(const std::vector<uint8_t>& d) {
  int64_t ms;
  std::memcpy(&ms, d.data() + 72 + 24, sizeof ms);
  return ms;
}

class Cevent : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the receiver exists before the body sends
  // and is not shared between tests.
  Receiver rx{CE_CEVENT_PORT};
};

TEST_F(Cevent, SendsTheDocumentedExampleExactly) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  ClockHeld clock(1700000000, 123456789);
  const int fds = open_fd_count();
  send_example();
  EXPECT_EQ(open_fd_count(), fds);
  auto got = rx.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, hex(kExample));
  EXPECT_EQ(ntohs(got->from.sin_port), CE_CEVENT_PORT);
  EXPECT_EQ(ntohl(got->from.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_TRUE(rx.nothing_arrives());
}

TEST_F(Cevent, WithoutDataSends104Bytes) {
  ClockHeld clock(1700000000, 123456789);
  // Null name and addresses go out as zeros, and null data with length 0 is the accepted way to
  // send no data. The frame's data_len is then 0x20, the cevent header alone: 72 + 32 = 104 bytes.
  ce_send_cevent(nullptr, nullptr, nullptr, 0, 0, 0, 0xFFFF, 0xFFFFFFFF, 0, 1,
                 nullptr, 0);
  auto got = rx.receive();
  ASSERT_TRUE(got);
  // The frame spelt out; the record in host order, from its fields.
  auto expected = hex(
      "00 00 00 00 00 00 00 00 00 00 00 00 88 6C 80 01"
      "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 B4"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 20"
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00");
  const auto record = ce::test::cevent_record({.type = 0xFFFF,
                                               .param1 = 0xFFFFFFFF,
                                               .param3 = 1,
                                               .timestamp_ms = 1700000000123});
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(got->bytes, expected);
}

TEST_F(Cevent, TimestampIsMillisecondsOfTheRealTimeClock) {
  struct Case {
    const char* what;
    time_t sec;
    long nsec;
    int64_t ms;
  };
  // The expected value is sec * 1000 + nsec / 1000000, the division cut to whole milliseconds: 41
  // s and 999999999 ns give 41000 + 999 = 41999. nsec counts forward even before the epoch, so -1
  // s and 500000000 ns give -1000 + 500 = -500. The case past 2147483647 needs a 64-bit time_t,
  // since braces refuse a constant that does not fit.
  const Case cases[] = {
      {"documented reading", 1700000000, 123456789, 1700000000123},
      {"the epoch", 0, 0, 0},
      {"just under a millisecond", 0, 999999, 0},
      {"exactly a millisecond", 0, 1000000, 1},
      {"last nanosecond of a second", 41, 999999999, 41999},
      {"seconds times 1000 beyond 32 bits", 2000000000, 0, 2000000000000},
      {"first second past a 32-bit time_t", 2147483648, 0, 2147483648000},
      {"2040-01-01T00:00:00.123456789Z", 2208988800, 123456789, 2208988800123},
      {"before the epoch", -1, 500000000, -500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClockHeld clock(c.sec, c.nsec);
    send_example();
    auto got = rx.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->bytes.size(), 109u);
    EXPECT_EQ(timestamp_of(got->bytes), c.ms);
  }
}

TEST_F(Cevent, UnheldClockStampsTheCurrentTime) {
  timespec before, after;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
  send_example();
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
  auto got = rx.receive();
  ASSERT_TRUE(got);
  const int64_t ms = timestamp_of(got->bytes);
  // Both bounds are cut to whole milliseconds like the stamp itself and allow equality, so a send
  // that starts and ends within one millisecond passes.
  EXPECT_GE(ms, int64_t{before.tv_sec} * 1000 + before.tv_nsec / 1000000);
  EXPECT_LE(ms, int64_t{after.tv_sec} * 1000 + after.tv_nsec / 1000000);
}

TEST_F(Cevent, FailingClockSendsNothing) {
  ce::test::fail_clock(EINVAL);
  const std::string left = left_behind([] { send_example(); });
  // Released before the checks, so that the failing clock does not reach the tests that follow.
  ce::test::release_clock();
  EXPECT_EQ(left, "");
  EXPECT_TRUE(rx.nothing_arrives());
}

TEST_F(Cevent, RefusedInputsSendNothing) {
  const uint8_t small[8] = {};
  struct Case {
    const char* what;
    const void* data;
    uint32_t len;
  };
  // Pointer and length must agree, both absent or both present. In the last case UINT32_MAX - 31 +
  // 32 is exactly 2^32, which 32 bits would hold as 0. small has only 8 bytes, so the two huge
  // lengths have to be refused before the data is read.
  const Case cases[] = {
      {"null data with a length", nullptr, 5},
      {"data with length 0", small, 0},
      // the record's length would not fit the frame's 32-bit data_len
      {"largest data_len", small, UINT32_MAX},
      {"record of 2^32 bytes", small, UINT32_MAX - 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(left_behind([&] { send_example(c.data, c.len); }), "");
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

TEST_F(Cevent, LengthThatWrapsTheFrameSizeSendsNothing) {
  if (sizeof(size_t) > 4)
    GTEST_SKIP() << "size_t has " << sizeof(size_t) * 8
                 << " bits here: data_len + 104 cannot wrap around";
  const uint8_t small[8] = {};
  // Each length plus 104 passes 2^32, and a 32-bit size_t would hold 71, 0 and 1. The first is
  // also the largest whose record, 32 bytes longer, still fits 32 bits, so here it is the frame's
  // size that has to be checked.
  for (uint32_t len : {UINT32_MAX - 32, UINT32_MAX - 103, UINT32_MAX - 102}) {
    SCOPED_TRACE(len);
    send_example(small, len);
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

// 65,403 data bytes make the largest datagram that IPv4 carries, 65,507
// bytes; one more is lost silently.
TEST_F(Cevent, LargestCeventBesideTheSmallestThatDoesNotFit) {
  static_assert(ce::kMaxUdpPayload - 104 == 65403);
  std::vector<uint8_t> data(65404);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);

  send_example(data.data(), 65403);
  auto got = rx.receive();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->bytes.size(), ce::kMaxUdpPayload);
  // 65,403 + 32 = 65,435 is 0xFF9B, high byte first in the frame. The record's own length, read
  // below in host order, still fits its 16 bits.
  EXPECT_EQ(hex("00 00 FF 9B"),
            std::vector<uint8_t>(got->bytes.begin() + 44,
                                 got->bytes.begin() + 48))
      << "frame data_len is 65,435";
  uint16_t length;
  std::memcpy(&length, got->bytes.data() + 72 + 2, 2);
  EXPECT_EQ(length, 65435);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 65403,
                         got->bytes.begin() + 104));

  send_example(data.data(), 65404);
  EXPECT_TRUE(rx.nothing_arrives());
}

// A record that cannot be allocated is not sent, and nothing is left.
TEST_F(Cevent, RecordThatCannotBeAllocatedSendsNothing) {
  if (!ce::test::address_limit_unavailable().empty())
    GTEST_SKIP() << ce::test::address_limit_unavailable();
  EXPECT_EQ(ce::test::call_without_memory(
                64u << 20,
                [](const void* data, uint32_t len) { send_example(data, len); }),
            "");
  EXPECT_TRUE(rx.nothing_arrives());
}

// Whichever step of the transport fails, record and frame are freed and
// nothing is sent.
TEST_F(Cevent, FailingTransportLeavesNothing) {
  if (!ce::test::syscall_faults_unavailable().empty())
    GTEST_SKIP() << ce::test::syscall_faults_unavailable();
  for (const auto& fault : ce::test::kTransportFaults) {
    SCOPED_TRACE(fault.what);
    EXPECT_EQ(ce::test::with_failing_syscall(
                  fault, [] { return left_behind([] { send_example(); }); }),
              "");
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

// The C example includes the header as C99 and sends one cevent.
TEST_F(Cevent, CExampleSendsACevent) {
  EXPECT_EQ(ce::test::run({CE_EXAMPLE_SEND_CEVENT}).code, 0);

  auto got = rx.receive();
  ASSERT_TRUE(got);
  auto expected = hex(kExample);
  ASSERT_EQ(got->bytes.size(), expected.size());
  // all but the timestamp
  std::memcpy(expected.data() + 96, got->bytes.data() + 96, 8);
  // On a big-endian host the record's first 24 bytes, version to reserved, differ from the
  // example's and are taken as they came; the frame header and the data are still compared.
  if (!ce::test::is_little_endian())
    std::memcpy(expected.data() + 72, got->bytes.data() + 72, 24);
  EXPECT_EQ(got->bytes, expected);
}

}  // namespace
