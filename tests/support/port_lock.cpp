// SPDX-License-Identifier: MIT
#include "support/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  // A lock held elsewhere may be held for minutes (a whole suite of
  // another tree): said once, so that a run that waits is not taken for
  // one that hangs.
  int how = LOCK_EX | LOCK_NB;
  while (flock(fd_, how) < 0) {
    if (errno == EWOULDBLOCK && how != LOCK_EX) {
      std::fprintf(stderr,
                   "waiting for %s: another test run is using port %u\n",
                   path.c_str(), static_cast<unsigned>(port));
      how = LOCK_EX;
    } else if (errno != EINTR) {
      const int err = errno;
      close(fd_);
      throw std::runtime_error("flock " + path + ": " + std::strerror(err));
    }
  }
}

PortLock::~PortLock() { close(fd_); }

}  // namespace ce::test
