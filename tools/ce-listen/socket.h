// SPDX-License-Identifier: MIT
// The socket ce-listen receives on: 127.0.0.1:PORT with address reuse,
// never the wildcard address, which the library's senders bind themselves.
#pragma once

#include <cstdint>

#include "options.h"

namespace ce::listen {

// Opens, binds and sizes the socket; bound_port is the port it took (for
// --port 0, the one the system chose). Throws ce::receive::Error.
int open_socket(const Options& o, uint16_t& bound_port);

}  // namespace ce::listen
