// SPDX-License-Identifier: MIT
// The UDP datagram inside one captured packet (udp_packet.h), as a
// Datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ce/receive/datagram.h"
#include "ce/receive/udp_packet.h"

namespace ce::receive {

// link is the capture's link type (DLT_*). On kDatagram, out.bytes points
// into packet, out.len is the datagram's length as sent, and out.from and
// out.to are its sender and destination; out.time is left alone.
inline Found find_datagram(int link, std::span<const uint8_t> packet,
                           uint16_t port, Datagram& out) {
  UdpInPacket u;
  const Found found = find_udp(link, {packet.data(), packet.size()}, port, u);
  if (found == Found::kDatagram) {
    out.bytes = {u.bytes.data, u.bytes.size};
    out.len = u.len;
    out.from = u.from;
    out.to = u.to;
  }
  return found;
}

}  // namespace ce::receive
