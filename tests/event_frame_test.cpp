// SPDX-License-Identifier: MIT
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/bytes.h"
#include "support/faults.h"
#include "support/loopback.h"
#include "ce/wire/udp_limit.h"

namespace {

using ce::test::hex;
using ce::test::left_behind;
using ce::test::open_fd_count;
using ce::test::Receiver;

// Checks what ce_send_event_to_port puts on the wire by sending to a loopback Receiver and reading
// the datagrams back. The first two tests compare sent frames byte by byte with a 72-byte header
// followed by the data; the others give lengths or conditions under which nothing may arrive. Each
// test opens its Receiver before it sends, since the port comes from it. Loops share one Receiver,
// so nothing_arrives() also shows that no stray datagram is left for the next case to read.
constexpr uint8_t kFrameAddr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Shares no byte with kFrameAddr, so swapped addresses show up: the frame address fills offsets 0
// and 6, the event address offset 48.
constexpr uint8_t kEventAddr[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};

struct FrameCase {
  const char* what;
  // May hold NULs inside its 16 bytes, so its length can't be found with strlen.
  const char* name;  // 16 bytes or null
  const uint8_t* frame_addr;
  const uint8_t* event_addr;
  uint32_t value1, value2, value3, event_type;
  const char* data;  // hex, or null for no data
  const char* expected;  // the whole datagram, hex
};

// Numbers are big-endian on the wire: event type 180 becomes 00 00 00 B4 at offset 28, the three
// values follow from offset 32, and the data length is at 44. The name takes offsets 54 to 69,
// then two zero bytes bring the data to 72. A name whose first byte is NUL gives 16 zero bytes,
// whereas one with a later NUL is copied whole.
const FrameCase kFrameCases[] = {
    // ordinary
    {"every field set", "ABCDEFGHIJKLMNOP", kFrameAddr, kEventAddr,
     0x01020304, 0x05060708, 0x090A0B0C, 180, "68 65 6C 6C 6F",
     "11 22 33 44 55 66 11 22 33 44 55 66 88 6C 80 01"
     "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 B4"
     "01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 00 05"
     "A1 A2 A3 A4 A5 A6 41 42 43 44 45 46 47 48 49 4A"
     "4B 4C 4D 4E 4F 50 00 00 68 65 6C 6C 6F"},
    {"largest values", "ABCDEFGHIJKLMNOP", kFrameAddr, kEventAddr,
     0xFFFFFFFF, 0x80000000, 0x000000FF, 0xFFFFFFFF, "00 FF 00",
     "11 22 33 44 55 66 11 22 33 44 55 66 88 6C 80 01"
     "00 38 00 00 10 18 00 00 00 02 18 00 FF FF FF FF"
     "FF FF FF FF 80 00 00 00 00 00 00 FF 00 00 00 03"
     "A1 A2 A3 A4 A5 A6 41 42 43 44 45 46 47 48 49 4A"
     "4B 4C 4D 4E 4F 50 00 00 00 FF 00"},
    // absent inputs
    {"null addresses, null name, no data", nullptr, nullptr, nullptr, 0, 0,
     0, 7, nullptr,
     "00 00 00 00 00 00 00 00 00 00 00 00 88 6C 80 01"
     "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 07"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00"},
    {"empty name with bytes after its NUL", "\0BCDEFGHIJKLMNOP", kFrameAddr,
     nullptr, 1, 2, 3, 4, nullptr,
     "11 22 33 44 55 66 11 22 33 44 55 66 88 6C 80 01"
     "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 04"
     "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00"},
    // names
    {"bytes after a name's NUL are copied", "ab\0defghijklmnop", nullptr,
     kEventAddr, 0, 0, 0, 0, nullptr,
     "00 00 00 00 00 00 00 00 00 00 00 00 88 6C 80 01"
     "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
     "A1 A2 A3 A4 A5 A6 61 62 00 64 65 66 67 68 69 6A"
     "6B 6C 6D 6E 6F 70 00 00"},
    {"short name padded by its buffer", "ab\0\0\0\0\0\0\0\0\0\0\0\0\0\0",
     nullptr, nullptr, 0, 0, 0, 0, "01",
     "00 00 00 00 00 00 00 00 00 00 00 00 88 6C 80 01"
     "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
     "00 00 00 00 00 00 61 62 00 00 00 00 00 00 00 00"
     "00 00 00 00 00 00 00 00 01"},
};

TEST(SendEventToPort, SendsTheExactFrame) {
  Receiver rx;
  for (const auto& c : kFrameCases) {
    SCOPED_TRACE(c.what);
    const auto data = c.data ? hex(c.data) : std::vector<uint8_t>{};
    // Counted after the Receiver is open, so its socket is in both counts and a difference can
    // only come from the send.
    const int fds = open_fd_count();
    // Null data with length 0 is a valid call and sends the bare 72-byte header.
    ce_send_event_to_port(rx.port(), c.name, c.frame_addr, c.event_addr,
                          c.value1, c.value2, c.value3, c.event_type,
                          c.data ? data.data() : nullptr,
                          static_cast<uint32_t>(data.size()));
    EXPECT_EQ(open_fd_count(), fds);
    auto got = rx.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, hex(c.expected));
    // The sender's source port is expected to equal the port it sends to.
    EXPECT_EQ(ntohs(got->from.sin_port), rx.port());
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

// ce_copy_name gives the senders a whole 16-byte field from a string of
// any length: the bytes a caller's buffer held before it never go out.
TEST(CopyName, SendsTheTextAndZerosOnly) {
  struct Case {
    const char* what;
    const char* text;
    const char* field;  // offsets 54-69 of the frame, hex
  };
  constexpr Case kCases[] = {
      // ordinary
      {"short text", "door",
       "64 6F 6F 72 00 00 00 00 00 00 00 00 00 00 00 00"},
      // boundaries
      {"16 bytes fill the field, no NUL", "ABCDEFGHIJKLMNOP",
       "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"},
      {"17 bytes are cut to 16", "ABCDEFGHIJKLMNOPQ",
       "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"},
      // empty
      {"empty text", "", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"null text", nullptr,
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  Receiver rx;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    char name[CE_NAME_LEN];
    std::memset(name, 0xAA, sizeof name);
    EXPECT_EQ(ce_copy_name(name, c.text), name);
    ce_send_event_to_port(rx.port(), name, nullptr, nullptr, 0, 0, 0, 7,
                          nullptr, 0);
    auto got = rx.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->bytes.size(), size_t{72});
    EXPECT_EQ(std::vector<uint8_t>(got->bytes.begin() + 54,
                                   got->bytes.begin() + 70),
              hex(c.field));
  }
}

// The header's fixed fields hold the same bytes for any data length, and
// the data follows unchanged with nothing after it. A frame of 65,507 bytes
// is the largest one datagram carries; one byte more is lost silently.
TEST(SendEventToPort, HeaderIsFixedForAnyDataLength) {
  Receiver rx;
  const uint8_t fixed_oui[] = {0x80, 0x01, 0x00, 0x38, 0x00, 0x00, 0x10,
                               0x18, 0x00, 0x00, 0x00, 0x02, 0x18, 0x00};
  // 255 and 256 carry the length into its second byte (00 00 00 FF, then 00 00 01 00). The last is
  // 65435, which with the 72-byte header makes 65507.
  for (uint32_t len : {1u, 255u, 256u, 65535u - 72u - 28u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> data(len);
    // Counts down from FF and repeats only after 256 bytes, so shifted data does not compare
    // equal.
    for (uint32_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(~i);
    ce_send_event_to_port(rx.port(), nullptr, nullptr, nullptr, 0, 0, 0, 9,
                          data.data(), len);
    auto got = rx.receive();
    ASSERT_TRUE(got);
    // Must stop the test on a mismatch: the comparisons below read at fixed offsets and would run
    // past the end of a shorter datagram.
    ASSERT_EQ(got->bytes.size(), size_t{len} + 72);
    EXPECT_EQ(0, std::memcmp(got->bytes.data() + 14, fixed_oui,
                             sizeof fixed_oui));
    const uint8_t be_len[4] = {static_cast<uint8_t>(len >> 24),
                               static_cast<uint8_t>(len >> 16),
                               static_cast<uint8_t>(len >> 8),
                               static_cast<uint8_t>(len)};
    EXPECT_EQ(0, std::memcmp(got->bytes.data() + 44, be_len, 4));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got->bytes.begin() + 72));
  }

  // The header counts towards the limit, so this data makes the whole frame kMaxUdpPayload + 1
  // bytes.
  std::vector<uint8_t> too_big(ce::kMaxUdpPayload - 72 + 1);
  ce_send_event_to_port(rx.port(), nullptr, nullptr, nullptr, 0, 0, 0, 9,
                        too_big.data(), static_cast<uint32_t>(too_big.size()));
  EXPECT_TRUE(rx.nothing_arrives()) << "one byte over one datagram";
}

// The pointer and the length must agree: both absent or both present. A non-null pointer with
// length 0 is refused, although null with 0 sends a header.
TEST(SendEventToPort, MismatchedDataAndLengthSendNothing) {
  Receiver rx;
  const uint8_t byte = 1;
  struct Case {
    const char* what;
    const void* data;
    uint32_t len;
  };
  const Case cases[] = {
      {"null data with a length", nullptr, 5},
      {"data with length 0", &byte, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(left_behind([&] {
                ce_send_event_to_port(rx.port(), "ABCDEFGHIJKLMNOP",
                                      kFrameAddr, kEventAddr, 1, 2, 3, 4,
                                      c.data, c.len);
              }),
              "");
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

// Where size_t has 32 bits, a data_len near 2^32 makes the frame's size wrap
// around; such a frame is refused before anything is read from the data.
TEST(SendEventToPort, LengthThatWrapsTheFrameSizeSendsNothing) {
  // With a wider size_t the sum does not wrap, and these lengths would claim about 4 GiB behind an
  // 8-byte array.
  if (sizeof(size_t) > 4)
    GTEST_SKIP() << "size_t has " << sizeof(size_t) * 8
                 << " bits here: data_len + 72 cannot wrap around";
  Receiver rx;
  const uint8_t small[8] = {};
  // Adding 72 in 32 bits gives 71, 0 and 1 in turn. UINT32_MAX - 71 is the smallest length that
  // wraps.
  for (uint32_t len : {UINT32_MAX, UINT32_MAX - 71, UINT32_MAX - 70}) {
    SCOPED_TRACE(len);
    ce_send_event_to_port(rx.port(), nullptr, nullptr, nullptr, 0, 0, 0, 0,
                          small, len);
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

// A frame that cannot be allocated is not sent, and nothing is left.
TEST(SendEventToPort, FrameThatCannotBeAllocatedSendsNothing) {
  if (!ce::test::address_limit_unavailable().empty())
    GTEST_SKIP() << ce::test::address_limit_unavailable();
  Receiver rx;
  // The helper supplies the data and length that the callback forwards; 64u << 20 is 67,108,864.
  // The Receiver is set up beforehand and queried afterwards, outside the callback.
  EXPECT_EQ(ce::test::call_without_memory(
                64u << 20,
                [&](const void* data, uint32_t len) {
                  ce_send_event_to_port(rx.port(), nullptr, nullptr, nullptr,
                                        0, 0, 0, 9, data, len);
                }),
            "");
  EXPECT_TRUE(rx.nothing_arrives());
}

// Whichever step of the transport fails, the frame is freed and nothing is
// sent.
TEST(SendEventToPort, FailingTransportLeavesNothing) {
  if (!ce::test::syscall_faults_unavailable().empty())
    GTEST_SKIP() << ce::test::syscall_faults_unavailable();
  Receiver rx;
  // Decoded before any fault is set up, so only the send and its leak check run inside the failing
  // call.
  const auto data = hex("68 65 6C 6C 6F");
  for (const auto& fault : ce::test::kTransportFaults) {
    SCOPED_TRACE(fault.what);
    // left_behind runs inside the fault and its string is passed out through both lambdas, so an
    // empty result means the failed send left nothing.
    EXPECT_EQ(ce::test::with_failing_syscall(fault, [&] {
                return left_behind([&] {
                  ce_send_event_to_port(rx.port(), "ABCDEFGHIJKLMNOP",
                                        kFrameAddr, kEventAddr, 1, 2, 3, 4,
                                        data.data(), 5);
                });
              }),
              "");
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

}  // namespace
