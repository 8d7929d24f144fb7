// SPDX-License-Identifier: MIT
// The IPv4 and UDP headers in front of a datagram, by their fields'
// offsets, in network byte order: one layout for the packets read from a
// capture and the ones written into it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ce::receive {

namespace ipv4 {
inline constexpr size_t kVersionIhl = 0;
inline constexpr size_t kTotalLength = 2;
inline constexpr size_t kFragment = 6;
inline constexpr size_t kTtl = 8;
inline constexpr size_t kProtocol = 9;
inline constexpr size_t kChecksum = 10;
inline constexpr size_t kSrc = 12;
inline constexpr size_t kDst = 16;
inline constexpr size_t kMinHeaderLen = 20;
static_assert(kDst + 4 == kMinHeaderLen);
inline constexpr uint16_t kMoreFragments = 0x2000;
inline constexpr uint16_t kOffsetMask = 0x1FFF;
inline constexpr uint8_t kUdp = 17;
}  // namespace ipv4

namespace udp {
inline constexpr size_t kSrcPort = 0;
inline constexpr size_t kDstPort = 2;
inline constexpr size_t kLength = 4;
inline constexpr size_t kChecksum = 6;  // 0: none, which IPv4 allows
inline constexpr size_t kHeaderLen = 8;
static_assert(kChecksum + 2 == kHeaderLen);
}  // namespace udp

}  // namespace ce::receive
