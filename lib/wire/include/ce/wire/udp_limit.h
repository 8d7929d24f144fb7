// SPDX-License-Identifier: MIT
// The largest payload of one UDP datagram over IPv4: the 65,535 bytes of
// an IP datagram less its 20-byte header and UDP's 8. The system refuses a
// larger send with EMSGSIZE.
#pragma once

#include <cstddef>

namespace ce {

inline constexpr size_t kMaxUdpPayload = 65507;
static_assert(kMaxUdpPayload == 65535 - 20 - 8);

}  // namespace ce
