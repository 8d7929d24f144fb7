// A UDP receiver on 127.0.0.1 with SO_REUSEADDR, as the events' receiving
// process binds it, for reading back exactly what was sent.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "port_lock.h"

namespace ce::test {

struct Datagram {
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
};

class Receiver {
 public:
  // Port 0 takes a free port from the system. A fixed port is first locked
  // (a file lock in /tmp, held until the receiver closes), so that test
  // processes of several build trees never share it.
  explicit Receiver(uint16_t port = 0);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // The next datagram, or nothing once the timeout has passed.
  std::optional<Datagram> receive(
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

// Bytes from hex pairs; spaces are ignored ("11 22 33").
std::vector<uint8_t> hex(const char* text);

// Number of descriptors this process has open.
int open_fd_count();

}  // namespace ce::test

namespace ce::test {
inline bool is_little_endian() {
  const uint16_t one = 1;
  return *reinterpret_cast<const uint8_t*>(&one) == 1;
}
}  // namespace ce::test
