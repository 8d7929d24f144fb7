// SPDX-License-Identifier: MIT
// A socket on 127.0.0.1 without SO_REUSEADDR: while it is open no sender can
// bind the port, so nothing can be sent there. A fixed port is locked first,
// as by every test that binds one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/port_lock.h"

namespace ce::test {

class PortHeldWithoutReuse {
 public:
  // Port 0 takes a free port.
  explicit PortHeldWithoutReuse(uint16_t port = 0) {
    if (port != 0) lock_.emplace(port);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
        << "127.0.0.1:" << port << ": " << std::strerror(errno);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~PortHeldWithoutReuse() { close(fd_); }
  PortHeldWithoutReuse(const PortHeldWithoutReuse&) = delete;
  PortHeldWithoutReuse& operator=(const PortHeldWithoutReuse&) = delete;

  std::string port() const { return std::to_string(port_); }
  int fd() const { return fd_; }

 private:
  std::optional<PortLock> lock_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ce::test
