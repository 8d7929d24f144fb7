// SPDX-License-Identifier: MIT
// The classic pcap file: its layout, and how a capture that ce-listen wrote
// is told from any other by its file header alone.
//
// File header, 24 bytes, in the writer's byte order (the magic tells it):
//
//   0      4      6      8         12        16        20
//   +------+------+------+---------+---------+---------+-----------+
//   |magic |major |minor |  zone   | sigfigs | snaplen | link type |
//   +------+------+------+---------+---------+---------+-----------+
//
// Record header, 16 bytes, then the packet's bytes kept:
//
//   0         4          8            12
//   +---------+----------+------------+--------+
//   | seconds | fraction | bytes kept | length |
//   +---------+----------+------------+--------+
//
// The fraction is micro- or nanoseconds, as the magic says.
//
// ce-listen writes nanosecond pcap of link type IPV4: each datagram as the
// IPv4 packet it was, a 20-byte IPv4 header and an 8-byte UDP header made
// from its real sender and destination in front of its bytes. Earlier
// versions wrote microsecond pcap of link type Ethernet, each datagram's
// bytes alone as if they were an Ethernet frame, so that each frame carries
// the event frame's EtherType 0x886C at offset 12. tcpdump, scapy and
// others write the same file header for an Ethernet link, and their frames
// carry IPv4 there: the first record tells the two apart. A file whose
// first frame carries 0x886C is read as an earlier ce-listen's, each record
// a datagram, whatever its bytes look like; any other as packets.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ce::receive::pcap {

inline constexpr size_t kHeaderLen = 24;
inline constexpr size_t kMagic = 0;
inline constexpr size_t kMajor = 4;
inline constexpr size_t kMinor = 6;
inline constexpr size_t kZone = 8;
inline constexpr size_t kSigfigs = 12;
inline constexpr size_t kSnapLen = 16;
inline constexpr size_t kLinkType = 20;
static_assert(kLinkType + 4 == kHeaderLen);
inline constexpr uint32_t kLinkTypeMask = 0x03FFFFFF;  // the rest: FCS bits
inline constexpr uint32_t kMagicMicro = 0xA1B2C3D4;
inline constexpr uint32_t kMagicNano = 0xA1B23C4D;
inline constexpr uint16_t kVersionMajor = 2;
inline constexpr uint16_t kVersionMinor = 4;

inline constexpr size_t kRecordLen = 16;
inline constexpr size_t kSeconds = 0;
inline constexpr size_t kFraction = 4;
inline constexpr size_t kCapLen = 8;
inline constexpr size_t kLen = 12;
static_assert(kLen + 4 == kRecordLen);

// The file's link types (LINKTYPE_*, which for these equal DLT_*).
inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkIpv4 = 228;

// The most bytes of a packet that a record of ce-listen's keeps: an IPv4
// packet's largest total length, so any UDP datagram fits whole.
inline constexpr uint32_t kOwnSnapLen = 65535;

// The headers ce-listen writes in front of each datagram.
inline constexpr size_t kIpv4HeaderLen = 20;
inline constexpr size_t kUdpHeaderLen = 8;
inline constexpr size_t kOwnPacketHeaderLen = kIpv4HeaderLen + kUdpHeaderLen;

// What a file's header says it holds.
enum class Holds {
  kPackets,    // packets of some link, as any capture program writes them
  kReceived,   // ce-listen's: the IPv4 packets of datagrams it received
  kDatagrams,  // an earlier ce-listen's: the datagrams' bytes alone
};

// By the header's fields (magic already read in its byte order):
// ce-listen's own header is nanosecond pcap 2.4, link type IPV4, snap
// length 65535, zone and sigfigs 0; an earlier ce-listen's, microsecond
// pcap 2.4, link type Ethernet, snap length 65535, zone and sigfigs 0.
// tcpdump -s 65535 of an Ethernet interface writes the second too: the
// reader takes kDatagrams for kPackets unless the file's first frame
// carries the EtherType 0x886C.
constexpr Holds holds(uint32_t magic, uint16_t major, uint16_t minor,
                      uint32_t zone, uint32_t sigfigs, uint32_t snaplen,
                      uint32_t linktype) {
  if (major != kVersionMajor || minor != kVersionMinor || zone != 0 ||
      sigfigs != 0 || snaplen != kOwnSnapLen)
    return Holds::kPackets;
  if (magic == kMagicNano && linktype == kLinkIpv4) return Holds::kReceived;
  if (magic == kMagicMicro && linktype == kLinkEthernet)
    return Holds::kDatagrams;
  return Holds::kPackets;
}

}  // namespace ce::receive::pcap
