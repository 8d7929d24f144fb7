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

#include <cstdint>
#include <string>

#include "options.h"

namespace ce::listen {

struct Sockets {
  int any = -1;  // bound to 127.0.0.1:PORT: datagrams from any other sender
  int own = -1;  // the same, connected to 127.0.0.1:PORT: the library's
  bool handed_over = false;  // any came from the service manager
};

// Opens, binds and sizes both; bound_port is the port they took (for
// --port 0, the one the system chose). A socket handed over by the service
// manager (LISTEN_FDS, LISTEN_PID, as systemd passes them) is taken as the
// first: checked to be UDP on 127.0.0.1 (a warning on 0.0.0.0, which
// receives no event), given address reuse if it has none, and sized only
// when --rcvbuf asks for more than it has; the library's own is opened
// beside it. Throws ce::receive::Error.
Sockets open_socket(const Options& o, uint16_t& bound_port);

// What to say of the receive buffer (empty: nothing). reported is what
// SO_RCVBUF reads back, which the kernel doubles for its bookkeeping: half
// of it is what was granted for data, compared with what was asked.
std::string receive_buffer_note(int asked, int reported, bool verbose);

}  // namespace ce::listen
