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

#include "options.h"

namespace ce::listen {

struct Sockets {
  int any = -1;  // bound to 127.0.0.1:PORT: datagrams from any other sender
  int own = -1;  // the same, connected to 127.0.0.1:PORT: the library's
};

// Opens, binds and sizes both; bound_port is the port they took (for
// --port 0, the one the system chose). Throws ce::receive::Error.
Sockets open_socket(const Options& o, uint16_t& bound_port);

}  // namespace ce::listen
