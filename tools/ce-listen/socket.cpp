// SPDX-License-Identifier: MIT
#include "socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ce/receive/error.h"
#include "stop.h"
#include "udp_table.h"

namespace ce::listen {

using ce::receive::system_error;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

unsigned long inode_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Bound to 127.0.0.1:port, with address reuse and the receive buffer asked
// for; and connected to 127.0.0.1:port when connect is set.
int bound_socket(const Options& o, uint16_t port, bool connect_to_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw system_error("socket", errno);
  const auto fail = [&](const std::string& what) {
    const int e = errno;
    close(fd);
    return system_error(what, e);
  };
  const int one = 1;
  // For port 0, address reuse is enabled after the bind: enabled before,
  // it lets the system choose a port that another reusing socket holds.
  const auto reuse = [&] {
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
      throw fail("SO_REUSEADDR");
  };
  if (port != 0) reuse();
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf, sizeof o.rcvbuf) <
      0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
  sockaddr_in sa = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    throw fail("cannot bind 127.0.0.1:" + std::to_string(port));
  if (port == 0) reuse();
  if (connect_to_port &&
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    throw fail("cannot connect to 127.0.0.1:" + std::to_string(port));
  return fd;
}

}  // namespace

Sockets open_socket(const Options& o, uint16_t& bound_port) {
  Sockets s;
  s.any = bound_socket(o, o.port, false);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s.any, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    const int e = errno;
    close(s.any);
    throw system_error("getsockname", e);
  }
  bound_port = ntohs(sa.sin_port);
  try {
    s.own = bound_socket(o, bound_port, true);
  } catch (...) {
    close(s.any);
    throw;
  }
  warn_of_other_receivers(bound_port, {inode_of(s.any), inode_of(s.own)});
  // The count of datagrams the kernel dropped for want of room is read
  // from the sockets as the run goes and at its end (not with each
  // datagram, as SO_RXQ_OVFL would: that costs the reader time on every
  // one). A bound socket is in /proc/net/udp, where SO_MEMINFO is not
  // passed on.
  if (!kernel_drops(s.any) || !kernel_drops(s.own))
    say("ce-listen: cannot count datagrams lost in the kernel: neither "
        "SO_MEMINFO nor /proc/net/udp gives the socket's count");

  int got = 0;
  len = sizeof got;
  getsockopt(s.any, SOL_SOCKET, SO_RCVBUF, &got, &len);
  // The kernel reports twice what it grants for data: it counts its
  // bookkeeping too.
  if (got < o.rcvbuf)
    say("ce-listen: receive buffer " + std::to_string(got) +
        " bytes (asked for " + std::to_string(o.rcvbuf) +
        "); raise net.core.rmem_max for more");
  else if (o.verbose)
    say("ce-listen: receive buffer " + std::to_string(got) +
        " bytes (asked for " + std::to_string(o.rcvbuf) + ")");
  return s;
}

}  // namespace ce::listen
