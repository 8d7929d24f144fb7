// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/faults.h"
#include "support/loopback.h"
#include "ce/wire/udp_limit.h"

namespace {

using ce::test::in_child;
using ce::test::left_behind;
using ce::test::open_fd_count;
using ce::test::Receiver;

using ce::kMaxUdpPayload;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(SendToPort, DeliversPayloadUnchangedFromTheSamePort) {
  Receiver rx;
  struct Case {
    const char* what;
    size_t len;
  };
  constexpr Case cases[] = {
      {"empty datagram", 0},
      {"one byte", 1},
      {"zero bytes inside", 300},
      {"largest payload", kMaxUdpPayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto payload = pattern(c.len);
    if (c.len > 2) payload[1] = payload[c.len - 1] = 0;
    const int fds = open_fd_count();
    ASSERT_EQ(ce_send_to_port(rx.port(), payload.data(), payload.size()), 0);
    EXPECT_EQ(open_fd_count(), fds);

    auto got = rx.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, payload);
    EXPECT_EQ(ntohs(got->from.sin_port), rx.port()) << "source port";
    EXPECT_EQ(ntohl(got->from.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_TRUE(rx.nothing_arrives()) << "exactly one datagram per call";
  }
}

TEST(SendToPort, UsesOnlyTheLow16BitsOfThePort) {
  Receiver rx;
  const uint8_t byte = 0x5A;
  for (int high : {0x10000, 0x7FFF0000, -0x10000}) {
    SCOPED_TRACE(high);
    ASSERT_EQ(ce_send_to_port(high + rx.port(), &byte, 1), 0);
    auto got = rx.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, std::vector<uint8_t>{byte});
    EXPECT_EQ(ntohs(got->from.sin_port), rx.port());
  }
}

// Calls that fail: each returns -1 with expected_errno and leaves nothing
// behind; empty when so. With no_descriptor_left each call runs under a
// descriptor limit of 0, lifted again before anything is counted.
std::string failed_calls(uint16_t port, const std::vector<uint8_t>& payload,
                         int expected_errno, bool no_descriptor_left = false) {
  std::string wrong;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  std::string report = left_behind([&] {
    const rlimit none{0, nofile.rlim_max};
    if (no_descriptor_left && setrlimit(RLIMIT_NOFILE, &none) != 0) {
      wrong = "setrlimit";
      return;
    }
    errno = 0;
    const int result = ce_send_to_port(port, payload.data(), payload.size());
    const int err = errno;
    setrlimit(RLIMIT_NOFILE, &nofile);
    if (wrong.empty() && (result != -1 || err != expected_errno))
      wrong = "result " + std::to_string(result) + ", errno " +
              std::strerror(err) + " (expected -1, " +
              std::strerror(expected_errno) + ")";
  });
  if (!wrong.empty()) report += (report.empty() ? "" : "; ") + wrong;
  return report;
}

const std::vector<uint8_t> kOneByte{1};

TEST(SendToPort, OversizedPayloadFailsWithEmsgsize) {
  Receiver rx;
  EXPECT_EQ(failed_calls(rx.port(), pattern(kMaxUdpPayload + 1), EMSGSIZE),
            "");
  EXPECT_TRUE(rx.nothing_arrives());
}

// A port held without address reuse cannot be bound; a holder that enabled
// address reuse lets the call through.
TEST(SendToPort, PortHeldWithoutAddressReuseFailsTheBind) {
  const ce::test::PortHeldWithoutReuse holder;

  EXPECT_EQ(failed_calls(holder.port(), kOneByte, EADDRINUSE), "");

  uint8_t buf[16];
  EXPECT_EQ(recv(holder.fd(), buf, sizeof buf, MSG_DONTWAIT), -1)
      << "nothing may reach the holder";
}

// With no descriptor left the socket cannot be created. Run in a child so
// that lowering the limit cannot disturb the test process.
TEST(SendToPort, NoDescriptorLeftFailsWithEmfile) {
  Receiver rx;
  EXPECT_EQ(in_child([&] {
              return failed_calls(rx.port(), kOneByte, EMFILE, true);
            }),
            "");
  EXPECT_TRUE(rx.nothing_arrives());
}

// Each step of the call made to fail in turn: -1 with that step's errno,
// the socket closed, nothing sent.
TEST(SendToPort, EachFailingStepReturnsItsErrno) {
  if (!ce::test::syscall_faults_unavailable().empty())
    GTEST_SKIP() << ce::test::syscall_faults_unavailable();
  Receiver rx;
  for (const auto& fault : ce::test::kTransportFaults) {
    SCOPED_TRACE(fault.what);
    EXPECT_EQ(ce::test::with_failing_syscall(fault, [&] {
                return failed_calls(rx.port(), kOneByte, fault.err);
              }),
              "");
    EXPECT_TRUE(rx.nothing_arrives());
  }
}

}  // namespace
