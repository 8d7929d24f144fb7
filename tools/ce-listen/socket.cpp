// SPDX-License-Identifier: MIT
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ce/receive/error.h"
#include "write_out.h"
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
// for; and connected to 127.0.0.1:port when connect_to_port is set.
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

// The first descriptor a service manager passes.
constexpr int kListenFdsStart = 3;

std::string dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void count_kernel_drops(const Sockets& s) {
  // The count of datagrams the kernel dropped for want of room is read
  // from the sockets as the run goes and at its end (not with each
  // datagram, as SO_RXQ_OVFL would: that costs the reader time on every
  // one). A bound socket is in /proc/net/udp, where SO_MEMINFO is not
  // passed on.
  if (!kernel_drops(s.any) || !kernel_drops(s.own))
    say("ce-listen: cannot count datagrams lost in the kernel: neither "
        "SO_MEMINFO nor /proc/net/udp gives the socket's count");
}

// The descriptor the service manager handed over, or -1 when it handed
// none to this process. Its variables are not passed on to children.
int handed_over_descriptor() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  const bool ours = pid != nullptr && fds != nullptr &&
                    std::strtol(pid, nullptr, 10) == getpid();
  const long count = fds != nullptr ? std::strtol(fds, nullptr, 10) : 0;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!ours || count < 1) return -1;
  if (count > 1)
    say("ce-listen: warning: " + std::to_string(count) +
        " sockets handed over; only the first is read");
  return kListenFdsStart;
}

int take_handed_over(int fd, const Options& o, uint16_t& bound_port) {
  const auto refuse = [&](const std::string& why) {
    return ce::receive::Error("the socket handed over (descriptor " +
                              std::to_string(fd) + ") " + why);
  };
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  sockaddr_in sa{};
  socklen_t sa_len = sizeof sa;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
    throw refuse("is not a socket");
  len = sizeof protocol;
  getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0 ||
      sa.sin_family != AF_INET || type != SOCK_DGRAM ||
      protocol != IPPROTO_UDP)
    throw refuse("is not a UDP socket over IPv4");
  bound_port = ntohs(sa.sin_port);
  if (sa.sin_addr.s_addr == htonl(INADDR_ANY))
    say("ce-listen: warning: the socket handed over is bound to 0.0.0.0:" +
        std::to_string(bound_port) +
        ", which the library's senders bind themselves to send from: no "
        "event reaches it; bind 127.0.0.1 (ListenDatagram=127.0.0.1:" +
        std::to_string(bound_port) + ")");
  else if (sa.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    throw refuse("is bound to " + dotted(sa.sin_addr) +
                 ", where no event arrives: events go to 127.0.0.1");
  if (o.port_given && o.port != 0 && o.port != bound_port)
    throw refuse("is on port " + std::to_string(bound_port) +
                 ", not the --port " + std::to_string(o.port));
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Without address reuse on the receiver, every sender's bind fails.
  int reuse = 0;
  len = sizeof reuse;
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  const int one = 1;
  if (reuse == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    throw ce::receive::system_error("SO_REUSEADDR on the socket handed over",
                                    errno);
  int got = 0;
  len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  if (o.rcvbuf_given && got / 2 < o.rcvbuf) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf,
                   sizeof o.rcvbuf) < 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  }
  const std::string note = receive_buffer_note(
      o.rcvbuf_given ? o.rcvbuf : got / 2, got, o.verbose);
  if (!note.empty()) say(note);
  return fd;
}

}  // namespace

Sockets open_socket(const Options& o, uint16_t& bound_port) {
  Sockets s;
  const int handed = handed_over_descriptor();
  if (handed >= 0) {
    // The manager's socket takes everyone's datagrams (and holds those sent
    // before ce-listen started); the library's own socket is opened beside
    // it, on the same port.
    s.any = take_handed_over(handed, o, bound_port);
  } else {
    s.any = bound_socket(o, o.port, false);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(s.any, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
      const int e = errno;
      close(s.any);
      throw system_error("getsockname", e);
    }
    bound_port = ntohs(sa.sin_port);
  }
  try {
    s.own = bound_socket(o, bound_port, true);
  } catch (...) {
    close(s.any);
    throw;
  }
  warn_of_other_receivers(bound_port, {inode_of(s.any), inode_of(s.own)});
  count_kernel_drops(s);
  // A socket handed over had its buffer said where it was taken.
  if (handed >= 0) return s;
  int got = 0;
  socklen_t len = sizeof got;
  getsockopt(s.any, SOL_SOCKET, SO_RCVBUF, &got, &len);
  const std::string note = receive_buffer_note(o.rcvbuf, got, o.verbose);
  if (!note.empty()) say(note);
  return s;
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
