// SPDX-License-Identifier: MIT
#include "ce/receive/udp_packet.h"

#include <string.h>
#include <sys/socket.h>

#include "ip_udp.h"
#include "link_types.h"
#include "ce/wire/bytes.h"

namespace ce::receive {

namespace {

using ce::wire::get_be16;
using ce::wire::get_be32;

// The link-layer headers in front of an IPv4 packet.
namespace ether {
inline constexpr size_t kType = 12;
inline constexpr size_t kHeaderLen = 14;
inline constexpr uint16_t kTypeIpv4 = 0x0800;
}  // namespace ether

// Linux cooked capture, v1 (LINUX_SLL) and v2 (LINUX_SLL2); the packet
// type is 16 bits wide in v1 and 8 in v2.
namespace sll {
inline constexpr size_t kPacketType = 0;
inline constexpr size_t kProtocol = 14;
inline constexpr size_t kHeaderLen = 16;
}  // namespace sll
namespace sll2 {
inline constexpr size_t kProtocol = 0;
inline constexpr size_t kPacketType = 10;
inline constexpr size_t kHeaderLen = 20;
}  // namespace sll2
// PACKET_OUTGOING: on loopback the same packet comes back in.
inline constexpr uint8_t kPacketOutgoing = 4;

// BSD loopback: a 4-byte address family, in the writer's byte order (NULL)
// or big-endian (LOOP).
inline constexpr size_t kLoopbackHeaderLen = 4;
inline constexpr uint32_t kFamilyInet = 2;

// An IPv4 packet: a UDP datagram to the port, whole or cut by the snap
// length.
Found ip(uint16_t port, ByteView packet, UdpInPacket& c) {
  const uint8_t* p = packet.data;
  const size_t n = packet.size;
  if (n < ipv4::kMinHeaderLen || p[ipv4::kVersionIhl] >> 4 != 4)
    return Found::kBroken;
  const size_t ihl = size_t{p[ipv4::kVersionIhl] & 0x0Fu} * 4;
  const size_t total = get_be16(p + ipv4::kTotalLength);
  const uint16_t fragment = get_be16(p + ipv4::kFragment);
  if (ihl < ipv4::kMinHeaderLen || total < ihl) return Found::kBroken;
  if (p[ipv4::kProtocol] != ipv4::kUdp) return Found::kNotUdpIpv4;
  // Later fragments belong to a datagram that its first one stands for.
  if ((fragment & ipv4::kOffsetMask) != 0) return Found::kSilent;
  if (n < ihl + udp::kHeaderLen || total < ihl + udp::kHeaderLen)
    return Found::kBroken;
  const uint8_t* u = p + ihl;
  if (port != kAnyPort && get_be16(u + udp::kDstPort) != port)
    return Found::kOtherPort;
  const size_t udp_len = get_be16(u + udp::kLength);
  if (udp_len < udp::kHeaderLen) return Found::kBroken;
  // A first fragment holds only the start of its datagram; handing that on
  // would look like a datagram cut short by the capture.
  if ((fragment & ipv4::kMoreFragments) != 0) return Found::kFragment;
  // Ethernet pads short frames: the IP length says where the packet ends,
  // and the UDP length where the datagram does.
  const size_t payload = udp_len - udp::kHeaderLen;
  const size_t in_packet = total - ihl - udp::kHeaderLen;
  if (in_packet < payload) return Found::kBroken;
  size_t there = n - ihl - udp::kHeaderLen;
  if (there > payload) there = payload;
  c.bytes = {u + udp::kHeaderLen, there};
  c.len = payload;
  c.from.sin_family = AF_INET;
  memcpy(&c.from.sin_addr, p + ipv4::kSrc, 4);
  memcpy(&c.from.sin_port, u + udp::kSrcPort, 2);
  c.to.sin_family = AF_INET;
  memcpy(&c.to.sin_addr, p + ipv4::kDst, 4);
  memcpy(&c.to.sin_port, u + udp::kDstPort, 2);
  return Found::kDatagram;
}

}  // namespace

Found find_udp(int link, ByteView packet, uint16_t port, UdpInPacket& c) {
  const uint8_t* p = packet.data;
  const size_t n = packet.size;
  switch (link) {
    case DLT_EN10MB: {
      if (n < ether::kHeaderLen) return Found::kBroken;
      // A frame of the library's own EtherType on a link is no datagram
      // that a receiver could have had: not UDP over IPv4 like any other.
      if (get_be16(p + ether::kType) != ether::kTypeIpv4)
        return Found::kNotUdpIpv4;
      return ip(port, {p + ether::kHeaderLen, n - ether::kHeaderLen}, c);
    }
    case DLT_LINUX_SLL:
      if (n < sll::kHeaderLen) return Found::kBroken;
      if (get_be16(p + sll::kPacketType) == kPacketOutgoing)
        return Found::kSilent;
      if (get_be16(p + sll::kProtocol) != ether::kTypeIpv4)
        return Found::kNotUdpIpv4;
      return ip(port, {p + sll::kHeaderLen, n - sll::kHeaderLen}, c);
    case DLT_LINUX_SLL2:
      if (n < sll2::kHeaderLen) return Found::kBroken;
      if (p[sll2::kPacketType] == kPacketOutgoing) return Found::kSilent;
      if (get_be16(p + sll2::kProtocol) != ether::kTypeIpv4)
        return Found::kNotUdpIpv4;
      return ip(port, {p + sll2::kHeaderLen, n - sll2::kHeaderLen}, c);
    case DLT_NULL:
    case DLT_LOOP: {
      if (n < kLoopbackHeaderLen) return Found::kBroken;
      const uint32_t be = get_be32(p);
      const uint32_t le = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 |
                          uint32_t{p[1]} << 8 | p[0];
      const bool inet = link == DLT_LOOP ? be == kFamilyInet
                                          : be == kFamilyInet || le == kFamilyInet;
      if (!inet) return Found::kNotUdpIpv4;
      return ip(port, {p + kLoopbackHeaderLen, n - kLoopbackHeaderLen}, c);
    }
    case DLT_RAW:
    case DLT_IPV4:
      return ip(port, packet, c);
    default:
      return Found::kNotUdpIpv4;
  }
}

bool link_supported(int link) {
  switch (link) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
      return true;
    default:
      return false;
  }
}

}  // namespace ce::receive
