// SPDX-License-Identifier: MIT
// What a ce_receiver holds: its two sockets, the epoll descriptor that
// stands for both, and the room its datagrams are read into.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "receive_api/owners.h"

// Plain data, calloc'd: the library uses no C++ runtime.
struct ce_receiver {
  int any;    // bound to 127.0.0.1:port: datagrams from anyone else
  int own;    // the same, connected to 127.0.0.1:port: the library's
  int epoll;  // polls readable while either holds a datagram
  uint16_t port;
  sockaddr_in own_from;  // the one sender of own
  uint8_t* room;  // a batch's slots and spill area (read.cpp), allocated
                  // by the first read
  unsigned full_batches;  // of own in a row, since any had its turn
  uint64_t received;
  uint64_t drops_at_open;  // both sockets' kernel counts at open
  // any, own and epoll, each held by this receiver alone (owners.h)
  ce::receive_api::Owned owned[3];
};
