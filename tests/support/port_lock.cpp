#include "port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ce::test {

namespace {
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("port lock: ") + what + ": " +
                           std::strerror(errno));
}
}  // namespace

PortLock::PortLock(uint16_t port) {
  const std::string path =
      "/tmp/ce-events-port-" + std::to_string(port) + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) fail("open");
  while (flock(fd_, LOCK_EX) < 0) {
    if (errno != EINTR) {
      const int saved = errno;
      close(fd_);
      errno = saved;
      fail("flock");
    }
  }
}

PortLock::~PortLock() { close(fd_); }

}  // namespace ce::test
