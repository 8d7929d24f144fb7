// The cross-process lock on one fixed UDP port: an exclusive file lock on
// /tmp/ce-events-port-<N>.lock, taken before the port is bound and held
// until the object goes away, so that processes of several build trees never
// receive on the same port at once.
#pragma once

#include <cstdint>

namespace ce::test {

class PortLock {
 public:
  // Waits until no other process holds the port.
  explicit PortLock(uint16_t port);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace ce::test
