// SPDX-License-Identifier: MIT
// The UDP datagram inside one captured packet, for every link type that a
// capture of the loopback interface may have. Every read is checked against
// the captured length first: any bytes at all may be handed to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ce/receive/datagram.h"

namespace ce::receive {

enum class Found {
  kDatagram,    // out holds it
  kNotUdpIpv4,  // another protocol, or a link that carries no IPv4
  kOtherPort,   // UDP to another port
  kFragment,    // the first part of an IPv4 datagram in fragments, which
                // is not reassembled; the later parts are kSilent
  kBroken,      // cut too short to tell, or headers that contradict
  kSilent,      // a copy or a later part of what is counted once elsewhere
};

// A port that no receiver is bound to: find_datagram then takes UDP to
// any port (the packets of ce-listen's own capture, each one it received).
inline constexpr uint16_t kAnyPort = 0;

// link is the capture's link type (DLT_*). On kDatagram, out.bytes points
// into packet, out.len is the datagram's length as sent, and out.from and
// out.to are its sender and destination; out.time is left alone.
Found find_datagram(int link, std::span<const uint8_t> packet, uint16_t port,
                    Datagram& out);

// The link types find_datagram reads.
bool link_supported(int link);

}  // namespace ce::receive
