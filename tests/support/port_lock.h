// SPDX-License-Identifier: MIT
// A cross-process lock on a fixed UDP port: the file
// /tmp/ce-events-port-<N>.lock, held with flock(LOCK_EX) for the lock's
// lifetime. Every test that binds a fixed port, or starts a process that
// does, holds it, so that test runs of several build trees never share the
// port (the kernel hands each datagram to only one of two receivers).
#pragma once

#include <cstdint>

namespace ce::test {

class PortLock {
 public:
  // Blocks until the lock is free, saying once on stderr that it waits.
  explicit PortLock(uint16_t port);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ce::test
