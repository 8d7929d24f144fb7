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
#include "receive_api/sockets.h"
#include "write_out.h"
#include "udp_table.h"

namespace ce::listen {

using ce::receive::system_error;

namespace {

unsigned long inode_of(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Bound to 127.0.0.1:port, with address reuse and the receive buffer asked
// for; and connected to 127.0.0.1:port when connect_to_port is set. The
// sockets are libce_receive's, opened by its code; ce-listen words the
// failure.
int bound_socket(const Options& o, uint16_t port, bool connect_to_port) {
  namespace rx = ce::receive_api;
  rx::Step failed = rx::Step::kNone;
  const int fd = rx::open_bound(port, o.rcvbuf, connect_to_port, &failed);
  if (fd >= 0) return fd;
  switch (failed) {
    case rx::Step::kSocket:
      throw system_error("socket", errno);
    case rx::Step::kReuse:
      throw system_error("SO_REUSEADDR", errno);
    case rx::Step::kConnect:
      throw system_error("cannot connect to 127.0.0.1:" + std::to_string(port),
                         errno);
    default:
      throw system_error("cannot bind 127.0.0.1:" + std::to_string(port),
                         errno);
  }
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
  namespace rx = ce::receive_api;
  rx::Bound bound;
  if (rx::check_handed_over(fd, &bound) != 0)
    throw refuse(errno == ENOTSOCK ? "is not a socket"
                                   : "is not a UDP socket over IPv4");
  in_addr addr{};
  addr.s_addr = bound.addr;
  bound_port = bound.port;
  if (bound.addr == htonl(INADDR_ANY))
    say("ce-listen: warning: the socket handed over is bound to 0.0.0.0:" +
        std::to_string(bound_port) +
        ", which the library's senders bind themselves to send from: no "
        "event reaches it; bind 127.0.0.1 (ListenDatagram=127.0.0.1:" +
        std::to_string(bound_port) + ")");
  else if (bound.addr != htonl(INADDR_LOOPBACK))
    throw refuse("is bound to " + dotted(addr) +
                 ", where no event arrives: events go to 127.0.0.1");
  if (o.port_given && o.port != 0 && o.port != bound_port)
    throw refuse("is on port " + std::to_string(bound_port) +
                 ", not the --port " + std::to_string(o.port));
  // Address reuse if it has none, or every sender's bind fails; the
  // receive buffer only when --rcvbuf asks for more than it has.
  if (rx::prepare_handed_over(fd, o.rcvbuf_given ? o.rcvbuf : 0) != 0)
    throw ce::receive::system_error("SO_REUSEADDR on the socket handed over",
                                    errno);
  int got = 0;
  socklen_t len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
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
    s.handed_over = true;
  } else {
    s.any = bound_socket(o, o.port, false);
    const int port = ce::receive_api::bound_port(s.any);
    if (port < 0) {
      const int e = errno;
      close(s.any);
      throw system_error("getsockname", e);
    }
    bound_port = static_cast<uint16_t>(port);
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
