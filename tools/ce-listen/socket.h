// SPDX-License-Identifier: MIT
// The socket ce-listen receives on: 127.0.0.1:PORT with address reuse,
// never the wildcard address, which the library's senders bind themselves.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace ce::listen {

// Opens, binds and sizes the socket; bound_port is the port it took (for
// --port 0, the one the system chose). A socket handed over by the service
// manager (LISTEN_FDS, LISTEN_PID, as systemd passes them) is taken
// instead: checked to be UDP on 127.0.0.1 (a warning on 0.0.0.0, which
// receives no event), given address reuse if it has none, and sized only
// when --rcvbuf asks for more than it has. Throws ce::receive::Error.
int open_socket(const Options& o, uint16_t& bound_port);

// What to say of the receive buffer (empty: nothing). reported is what
// SO_RCVBUF reads back, which the kernel doubles for its bookkeeping: half
// of it is what was granted for data, compared with what was asked.
std::string receive_buffer_note(int asked, int reported, bool verbose);

}  // namespace ce::listen
