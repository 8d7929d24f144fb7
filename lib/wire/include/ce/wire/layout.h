// SPDX-License-Identifier: MIT
// Offsets and fixed values of the event frame and the cevent record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ce_events.h"

namespace ce::frame {

// Ethernet II header
inline constexpr size_t kDstAddr = 0;
// Six bytes each for destination and source, so the EtherType follows at 12 with no gap.
inline constexpr size_t kSrcAddr = 6;
inline constexpr size_t kEtherType = 12;
// OUI header
inline constexpr size_t kSubtype = 14;
inline constexpr size_t kLength = 16;
inline constexpr size_t kOuiVersion = 18;
inline constexpr size_t kOui = 19;
inline constexpr size_t kUserSubtype = 22;
// event message
inline constexpr size_t kMsgVersion = 24;
inline constexpr size_t kFlags = 26;
// The type and the three values after it are four bytes wide each: 28, 32, 36 and 40, with the
// data length next at 44.
inline constexpr size_t kEventType = 28;
inline constexpr size_t kValue1 = 32;
inline constexpr size_t kValue2 = 36;
inline constexpr size_t kValue3 = 40;
inline constexpr size_t kDataLen = 44;
inline constexpr size_t kEventAddr = 48;
inline constexpr size_t kName = 54;
inline constexpr size_t kReserved1 = 70;
inline constexpr size_t kReserved2 = 71;
inline constexpr size_t kHeaderLen = CE_FRAME_HEADER_LEN;

inline constexpr size_t kAddrLen = 6;
inline constexpr size_t kNameLen = CE_NAME_LEN;

inline constexpr uint16_t kEtherTypeValue = CE_ETHER_TYPE;
inline constexpr uint16_t kSubtypeValue = 0x8001;
// Counted from the length field itself to the end of the header: 72 - 16 = 56. The event's data is
// not in it; kDataLen carries that.
inline constexpr uint16_t kLengthValue = kHeaderLen - kLength;  // 56
inline constexpr uint8_t kOuiVersionValue = 0;
inline constexpr uint8_t kOuiValue[3] = {0x00, 0x10, 0x18};
inline constexpr uint16_t kUserSubtypeValue = 0;
inline constexpr uint16_t kMsgVersionValue = 2;
inline constexpr uint16_t kFlagsValue = 0x0018;  // stored little-endian

// The offsets are plain numbers, so these checks tie them to the widths stored there: a field that
// grows into its neighbour stops the build instead of overwriting it.
static_assert(kSrcAddr + kAddrLen <= kEtherType);
static_assert(kEtherType + 2 <= kSubtype);
static_assert(kUserSubtype + 2 <= kMsgVersion);
static_assert(kDataLen + 4 <= kEventAddr);
static_assert(kEventAddr + kAddrLen <= kName);
static_assert(kName + kNameLen <= kReserved1);
// Pins the header's end at 71 + 1 = 72, so CE_FRAME_HEADER_LEN cannot change without the offsets.
static_assert(kReserved2 + 1 == kHeaderLen);
static_assert(kLengthValue == 56);

}  // namespace ce::frame

namespace ce::cevent {

inline constexpr size_t kVersion = 0;
inline constexpr size_t kLength = 2;
inline constexpr size_t kType = 4;
inline constexpr size_t kDataOffset = 6;
inline constexpr size_t kParam1 = 8;
inline constexpr size_t kParam2 = 12;
inline constexpr size_t kParam3 = 16;
inline constexpr size_t kReserved = 20;
inline constexpr size_t kTimestampMs = 24;
inline constexpr size_t kHeaderLen = CE_CEVENT_HEADER_LEN;

inline constexpr uint16_t kVersionValue = 1;
// The data starts right behind the header, so the offset stored in a record is the header's own
// length, 32.
inline constexpr uint16_t kDataOffsetValue = kHeaderLen;

static_assert(kParam3 + 4 <= kReserved);
static_assert(kReserved + 4 <= kTimestampMs);
// The time takes eight bytes, 24 to 31, and nothing follows it in the header.
static_assert(kTimestampMs + 8 == kHeaderLen);

}  // namespace ce::cevent
