// SPDX-License-Identifier: MIT
// The UDP datagram inside one captured packet, for every link type that a
// capture of the loopback interface may have. Every read is checked against
// the captured length first: any bytes at all may be handed to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ce/receive/capture_reader.h"

namespace ce::receive {

enum class Found {
  kDatagram,  // out holds it
  kSkipped,   // not UDP to the port, or too broken to tell
  kSilent,    // a copy or a later part of what is found once elsewhere
};

// link is the capture's link type (DLT_*); len the packet's length on the
// wire. On kDatagram, out.bytes points into packet and out.len is the
// datagram's length as sent; out.time is left alone.
Found find_datagram(int link, std::span<const uint8_t> packet, size_t len,
                    uint16_t port, Datagram& out);

// The link types find_datagram reads.
bool link_supported(int link);

}  // namespace ce::receive
