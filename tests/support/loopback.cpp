// SPDX-License-Identifier: MIT
#include "support/loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ce::test {

namespace {
// The text comes from errno, so call this straight after the failing call, before anything else
// can change errno.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("loopback: ") + what + ": " +
                           std::strerror(errno));
}
}  // namespace

Receiver::Receiver(uint16_t port, uint32_t addr) {
  // The lock comes before the socket, so a wait for another test run happens here and not as a
  // failed bind.
  if (port != 0) lock_.emplace(port);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  // For port 0, address reuse is enabled after the bind: enabled before,
  // it lets the system choose a port that another reusing socket holds,
  // and the two receivers would split the datagrams.
  const int one = 1;
  const auto reuse = [&] {
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
      fail("SO_REUSEADDR");
  };
  if (port != 0) reuse();
  const int rcvbuf = 1 << 20;
  // The result goes unchecked because the size is only a wish: the kernel may cap it, and a
  // smaller buffer still receives.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) fail("bind");
  if (port == 0) reuse();
  socklen_t len = sizeof sa;
  // The bound address overwrites sa, which is how port 0 turns into the number the system chose.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    fail("getsockname");
  port_ = ntohs(sa.sin_port);
}

// The socket closes here, before the member lock_ is destroyed, so the port is free by the time
// another process gets the lock.
Receiver::~Receiver() {
  if (fd_ >= 0) close(fd_);
}

std::optional<Arrived> Receiver::receive(std::chrono::milliseconds timeout) {
  // A signal (libFuzzer's timer, for one) interrupts the wait, which then
  // goes on for what is left of the timeout.
  const auto until = std::chrono::steady_clock::now() + timeout;
  pollfd p{fd_, POLLIN, 0};
  int ready;
  // The remaining time is clamped at 0 because poll takes a negative timeout as no limit.
  while ((ready = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 &&
         errno == EINTR)
    timeout = std::max(std::chrono::milliseconds(0),
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now()));
  if (ready < 0) fail("poll");
  if (ready == 0) return std::nullopt;

  Arrived d;
  d.bytes.resize(65536);
  socklen_t from_len = sizeof d.from;
  // With MSG_TRUNC the result is the datagram's real length even when the buffer is shorter, so
  // the size check below can tell a cut datagram from a whole one.
  const ssize_t n =
      recvfrom(fd_, d.bytes.data(), d.bytes.size(), MSG_TRUNC,
               reinterpret_cast<sockaddr*>(&d.from), &from_len);
  if (n < 0) fail("recvfrom");
  if (static_cast<size_t>(n) > d.bytes.size())
    throw std::runtime_error("loopback: datagram larger than 65536 bytes");
  d.bytes.resize(static_cast<size_t>(n));
  return d;
}

PortHeldWithoutReuse::PortHeldWithoutReuse(uint16_t port) {
  if (port != 0) lock_.emplace(port);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) fail("bind");
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    fail("getsockname");
  port_ = ntohs(sa.sin_port);
}

PortHeldWithoutReuse::~PortHeldWithoutReuse() { close(fd_); }

// The temporary lives to the end of the full expression, so the port number is copied out before
// the destructor closes the socket.
uint16_t free_port() { return PortHeldWithoutReuse().port(); }

}  // namespace ce::test
