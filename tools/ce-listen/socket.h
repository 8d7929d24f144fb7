// SPDX-License-Identifier: MIT
// The sockets ce-listen receives on: 127.0.0.1:PORT with address reuse,
// never the wildcard address, which the library's senders bind themselves.
//
// Two of them. Every datagram of the library comes from 127.0.0.1:PORT (its
// sending socket is bound to the port it sends to), so a second socket
// bound the same way and connected to 127.0.0.1:PORT is the kernel's first
// choice for exactly those datagrams, and their sender is known without
// asking the kernel for it. Datagrams from anyone else arrive on the first.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "ce/receive/error.h"
#include "options.h"

namespace ce::listen {

struct Sockets {
  int any = -1;  // bound to 127.0.0.1:PORT: datagrams from any other sender
  int own = -1;  // the same, connected to 127.0.0.1:PORT: the library's
  bool handed_over = false;  // any came from the service manager
  // The kernel's drop counts of both, summed, when this run took them. A
  // socket's count is kept for its life, and a socket handed over lives
  // across runs of ce-listen: what it lost before is no loss of this run.
  uint64_t drops_at_take = 0;
};

// What the service manager handed over cannot take events, or its
// variables are malformed: the run does not start (exit 2).
struct Refusal : ce::receive::Error {
  using ce::receive::Error::Error;
};

// Opens, binds and sizes both; bound_port is the port they took (for
// --port 0, the one the system chose). A socket handed over by the service
// manager (LISTEN_FDS, LISTEN_PID, as systemd passes them, decimal digits
// alone) is taken as the first: checked to be a UDP socket over IPv4,
// bound to 127.0.0.1 and a port, connected to no peer; given address
// reuse if it has none, and its receive buffer raised to --rcvbuf's (or
// the default) when it has less; the library's own is opened beside it.
// Throws Refusal for what was handed over, ce::receive::Error otherwise.
Sockets open_socket(const Options& o, uint16_t& bound_port);

// What to say of the receive buffer (empty: nothing). reported is what
// SO_RCVBUF reads back, which the kernel doubles for its bookkeeping: half
// of it is what was granted for data, compared with what was asked.
// handed: what it read back on a socket handed over before ce-listen
// raised it (0: a socket of its own); one with as much as asked is kept.
std::string receive_buffer_note(int asked, int reported, bool verbose,
                                int handed = 0);

// The most receive buffer the kernel grants for data: it keeps twice the
// figure in an int.
inline constexpr int kKernelMostReceiveBuffer = INT_MAX / 2;

}  // namespace ce::listen
