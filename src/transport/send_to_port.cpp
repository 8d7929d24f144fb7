// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include "ce_events.h"

namespace {

// Closes the socket of a failed call, keeping the errno of the step that
// failed for the caller.
int fail(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

sockaddr_in ipv4(uint16_t port, in_addr_t addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  return sa;
}

}  // namespace

extern "C" int ce_send_to_port(int port, const void* buf, size_t len) {
  const auto port16 = static_cast<uint16_t>(port);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;

  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    return fail(fd);

  const sockaddr_in local = ipv4(port16, INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
    return fail(fd);

  const sockaddr_in dest = ipv4(port16, INADDR_LOOPBACK);
  // A refused send is reported: no caller may believe it left.
  if (sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof dest) < 0)
    return fail(fd);

  close(fd);
  return 0;
}
