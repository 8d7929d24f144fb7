// SPDX-License-Identifier: MIT
#include "socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ce/receive/error.h"
#include "stop.h"
#include "udp_table.h"

namespace ce::listen {

using ce::receive::system_error;

int open_socket(const Options& o, uint16_t& bound_port) {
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
  if (o.port != 0) reuse();
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf, sizeof o.rcvbuf) <
      0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);

  if (o.port != 0) warn_of_other_receivers(o.port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(o.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    throw fail("cannot bind 127.0.0.1:" + std::to_string(o.port));
  if (o.port == 0) reuse();
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    throw fail("getsockname");
  bound_port = ntohs(sa.sin_port);
  // The count of datagrams the kernel dropped for want of room is read
  // from the socket as the run goes and at its end (not with each datagram,
  // as SO_RXQ_OVFL would: that costs the reader time on every one). A
  // bound socket is in /proc/net/udp, where SO_MEMINFO is not passed on.
  if (!kernel_drops(fd))
    say("ce-listen: cannot count datagrams lost in the kernel: neither "
        "SO_MEMINFO nor /proc/net/udp gives the socket's count");

  int got = 0;
  len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  const std::string note = receive_buffer_note(o.rcvbuf, got, o.verbose);
  if (!note.empty()) say(note);
  return fd;
}

std::string receive_buffer_note(int asked, int reported, bool verbose) {
  const int granted = reported / 2;
  const std::string figures = "receive buffer " + std::to_string(granted) +
                              " bytes (asked for " + std::to_string(asked) +
                              ")";
  // The kernel grants at least its minimum, which can be more than asked.
  if (granted < asked)
    return "ce-listen: " + figures + "; raise net.core.rmem_max for more";
  if (verbose) return "ce-listen: " + figures;
  return "";
}

}  // namespace ce::listen
