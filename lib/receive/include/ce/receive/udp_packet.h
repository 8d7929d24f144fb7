// SPDX-License-Identifier: MIT
// The UDP datagram inside one captured packet, for every link type that a
// capture of the loopback interface may have. Every read is checked against
// the captured length first: any bytes at all may be handed to it. Plain
// C library headers alone: libce_receive's capture reader uses it too.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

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

// A port that no receiver is bound to: find_udp then takes UDP to any port
// (the packets of ce-listen's own capture, each one it received).
inline constexpr uint16_t kAnyPort = 0;

// Bytes somebody else holds.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

struct UdpInPacket {
  ByteView bytes;      // the datagram's bytes held, into the packet
  uint32_t len = 0;    // its length as sent
  sockaddr_in from{};  // its sender; all zero where the capture does not say
  sockaddr_in to{};    // its destination; likewise
};

// link is the capture's link type (DLT_*). On kDatagram, out holds it.
Found find_udp(int link, ByteView packet, uint16_t port, UdpInPacket& out);

// The link types find_udp reads.
bool link_supported(int link);

}  // namespace ce::receive
