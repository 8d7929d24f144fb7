// SPDX-License-Identifier: MIT
// Sockets on 127.0.0.1 for reading back what was sent: a receiver as the
// events' receiving process binds it (SO_REUSEADDR), and a port held
// without address reuse, which no other socket can bind.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/port_lock.h"

namespace ce::test {

// A datagram as a receiver read it.
struct Arrived {
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
};

class Receiver {
 public:
  // Port 0 takes a free port from the system. A fixed port is first locked
  // (a file lock in /tmp, held until the receiver closes), so that test
  // processes of several build trees never share it. addr is in host
  // order: 127.0.0.1 as receivers bind it, or another (0.0.0.0) to show
  // what such a receiver gets.
  explicit Receiver(uint16_t port = 0, uint32_t addr = INADDR_LOOPBACK);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // The next datagram, or nothing once the timeout has passed.
  std::optional<Arrived> receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // True when no datagram arrives within the (short) timeout.
  bool nothing_arrives(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(100)) {
    return !receive(timeout).has_value();
  }

 private:
  std::optional<PortLock> lock_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1, bound without SO_REUSEADDR for the holder's
// lifetime: every other bind of the port fails, the library's too. Port 0
// takes a free one; a fixed port is locked first, as by every test that
// binds one.
class PortHeldWithoutReuse {
 public:
  explicit PortHeldWithoutReuse(uint16_t port = 0);
  ~PortHeldWithoutReuse();
  PortHeldWithoutReuse(const PortHeldWithoutReuse&) = delete;
  PortHeldWithoutReuse& operator=(const PortHeldWithoutReuse&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  std::optional<PortLock> lock_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that no socket holds at the moment: one the system
// chose, held and let go. Another program may take it before the caller.
uint16_t free_port();

}  // namespace ce::test
