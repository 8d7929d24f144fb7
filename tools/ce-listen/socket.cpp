// SPDX-License-Identifier: MIT
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ce/receive/error.h"
#include "cli.h"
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

// The count of datagrams the kernel dropped for want of room is read from
// the sockets as the run goes and at its end (not with each datagram, as
// SO_RXQ_OVFL would: that costs the reader time on every one). A bound
// socket is in /proc/net/udp, where SO_MEMINFO is not passed on. Their
// counts when this run took them are its starting point.
uint64_t count_kernel_drops(std::optional<uint64_t> any,
                            std::optional<uint64_t> own) {
  if (!any || !own)
    say("ce-listen: cannot count datagrams lost in the kernel: neither "
        "SO_MEMINFO nor /proc/net/udp gives the socket's count");
  return any.value_or(0) + own.value_or(0);
}

// A variable of the service manager's as a number: decimal digits alone
// (no sign, space or suffix), at most max; nullopt otherwise.
std::optional<uint64_t> strict_number(const char* text, uint64_t max) {
  if (*text == '\0') return std::nullopt;
  uint64_t n = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(*c - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The descriptors this process may hold: from 0 below this.
uint64_t descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY ||
      r.rlim_cur > static_cast<rlim_t>(INT_MAX))
    return static_cast<uint64_t>(INT_MAX) + 1;
  return r.rlim_cur;
}

// The descriptor the service manager handed over, or -1 when it handed
// none to this process (LISTEN_PID another's, or LISTEN_FDS 0 or unset).
// Its variables are not passed on to children.
int handed_over_descriptor() {
  const char* pid_text = getenv("LISTEN_PID");
  const char* fds_text = getenv("LISTEN_FDS");
  const std::string pid_shown =
      pid_text != nullptr ? ce::cli::printable(pid_text) : "";
  const std::string fds_shown =
      fds_text != nullptr ? ce::cli::printable(fds_text) : "";
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (pid_text == nullptr || fds_text == nullptr) return -1;
  const std::optional<uint64_t> pid = strict_number(pid_text, INT_MAX);
  if (!pid || *pid == 0)
    throw Refusal("LISTEN_PID='" + pid_shown +
                  "' is not a process id (decimal digits, 1 to " +
                  std::to_string(INT_MAX) + ")");
  // Meant for another process: nothing is handed to this one.
  if (*pid != static_cast<uint64_t>(getpid())) return -1;
  const uint64_t most = descriptor_limit() - kListenFdsStart;
  const std::optional<uint64_t> count =
      strict_number(fds_text, std::numeric_limits<uint64_t>::max());
  if (!count)
    throw Refusal("LISTEN_FDS='" + fds_shown +
                  "' is not a number of descriptors (decimal digits alone)");
  if (*count > most)
    throw Refusal("LISTEN_FDS=" + fds_shown + " is more descriptors than " +
                  "this process may hold: at most " + std::to_string(most) +
                  ", from descriptor 3 below its limit of " +
                  std::to_string(most + kListenFdsStart) + " (RLIMIT_NOFILE)");
  if (*count == 0) return -1;
  if (*count > 1)
    say("ce-listen: warning: " + std::to_string(*count) +
        " sockets handed over; only the first is read");
  return kListenFdsStart;
}

// Why a socket handed over takes no event, as a refusal says it.
std::string unfit_reason(ce::receive_api::Unfit why,
                         const ce::receive_api::Bound& bound) {
  using ce::receive_api::Unfit;
  switch (why) {
    case Unfit::kNotSocket:
      return "is not a socket";
    case Unfit::kNotDatagram:
      return "is not a datagram socket: events come over UDP";
    case Unfit::kNotIpv4:
      return "is not an IPv4 socket: events come to 127.0.0.1";
    case Unfit::kNotUdp:
      return "is a datagram socket of another protocol than UDP";
    case Unfit::kNoPort:
      return "is bound to no port";
    case Unfit::kConnected: {
      in_addr peer{};
      peer.s_addr = bound.peer_addr;
      return "is connected to " + dotted(peer) + ":" +
             std::to_string(bound.peer_port) +
             " and would take that peer's datagrams alone";
    }
    case Unfit::kNone:
      break;
  }
  return "";
}

int take_handed_over(int fd, const Options& o, uint16_t& bound_port) {
  const auto refuse = [&](const std::string& why) {
    return Refusal("the socket handed over (descriptor " +
                   std::to_string(fd) + ") " + why);
  };
  namespace rx = ce::receive_api;
  rx::Bound bound;
  const rx::Unfit unfit = rx::check_handed_over(fd, &bound);
  if (unfit != rx::Unfit::kNone) throw refuse(unfit_reason(unfit, bound));
  in_addr addr{};
  addr.s_addr = bound.addr;
  bound_port = bound.port;
  const std::string port = std::to_string(bound_port);
  if (bound.addr == htonl(INADDR_ANY))
    throw refuse("is bound to 0.0.0.0:" + port +
                 ", which the library's senders bind themselves to send "
                 "from: no event reaches it; bind 127.0.0.1 "
                 "(ListenDatagram=127.0.0.1:" + port + ")");
  if (bound.addr != htonl(INADDR_LOOPBACK))
    throw refuse("is bound to " + dotted(addr) +
                 ", where no event arrives: events go to 127.0.0.1");
  if (o.port_given && o.port != 0 && o.port != bound_port)
    throw refuse("is on port " + port + ", not the --port " +
                 std::to_string(o.port));
  // Address reuse if it has none, or every sender's bind fails; the
  // receive buffer raised to the one asked for (the default, or --rcvbuf)
  // when it has less: a manager's default buffer loses a burst.
  const auto rcvbuf = [fd] {
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    return got;
  };
  const int handed = rcvbuf();
  if (rx::prepare_handed_over(fd, o.rcvbuf) != 0)
    throw ce::receive::system_error("SO_REUSEADDR on the socket handed over",
                                    errno);
  const std::string note =
      receive_buffer_note(o.rcvbuf, rcvbuf(), o.verbose, handed);
  if (!note.empty()) say(note);
  return fd;
}

}  // namespace

Sockets open_socket(const Options& o, uint16_t& bound_port) {
  Sockets s;
  const int handed = handed_over_descriptor();
  std::optional<uint64_t> any_drops;
  if (handed >= 0) {
    // The manager's socket takes everyone's datagrams (and holds those sent
    // before ce-listen started); the library's own socket is opened beside
    // it, on the same port.
    s.any = take_handed_over(handed, o, bound_port);
    any_drops = kernel_drops(s.any);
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
  if (handed < 0) any_drops = kernel_drops(s.any);
  s.drops_at_take = count_kernel_drops(any_drops, kernel_drops(s.own));
  warn_of_other_receivers(bound_port, {inode_of(s.any), inode_of(s.own)});
  // A socket handed over had its buffer said where it was taken.
  if (handed >= 0) return s;
  int got = 0;
  socklen_t len = sizeof got;
  getsockopt(s.any, SOL_SOCKET, SO_RCVBUF, &got, &len);
  const std::string note = receive_buffer_note(o.rcvbuf, got, o.verbose);
  if (!note.empty()) say(note);
  return s;
}

std::string receive_buffer_note(int asked, int reported, bool verbose,
                                int handed) {
  const int granted = reported / 2;
  std::string figures = "receive buffer " + std::to_string(granted) + " bytes";
  if (handed != 0 && handed / 2 >= asked)
    figures += ", as handed over";
  else if (handed != 0)
    figures += ", raised from the " + std::to_string(handed / 2) +
               " handed over";
  figures += " (asked for " + std::to_string(asked) + ")";
  // The kernel grants at least its minimum, which can be more than asked,
  // and a buffer handed over may be larger than asked: it is kept.
  if (granted < asked && (handed == 0 || handed / 2 < asked)) {
    // The kernel keeps twice the figure in an int: half of INT_MAX is all
    // it grants, whatever net.core.rmem_max says (or CAP_NET_ADMIN).
    if (granted >= kKernelMostReceiveBuffer)
      return "ce-listen: " + figures + "; the kernel grants at most " +
             std::to_string(kKernelMostReceiveBuffer) + " (INT_MAX / 2)";
    return "ce-listen: " + figures + "; raise net.core.rmem_max for more";
  }
  if (verbose) return "ce-listen: " + figures;
  return "";
}

}  // namespace ce::listen
