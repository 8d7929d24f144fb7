// SPDX-License-Identifier: MIT
// TCP ports of 127.0.0.1 for the brokers a test starts: one free now, and
// whether one accepts connections yet.
#pragma once

#include <cstdint>

namespace ce::test {

// True once a connection to 127.0.0.1:port is accepted.
bool accepts(uint16_t port);

// A TCP port on 127.0.0.1 that no socket holds now.
uint16_t free_tcp_port();

}  // namespace ce::test
