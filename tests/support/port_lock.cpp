// SPDX-License-Identifier: MIT
#include "support/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ce::test {

PortLock::PortLock(uint16_t port) {
  const std::string path =
      "/tmp/ce-events-port-" + std::to_string(port) + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0)
    throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  while (flock(fd_, LOCK_EX) < 0) {
    if (errno != EINTR) {
      const int err = errno;
      close(fd_);
      throw std::runtime_error("flock " + path + ": " + std::strerror(err));
    }
  }
}

PortLock::~PortLock() { close(fd_); }

}  // namespace ce::test
