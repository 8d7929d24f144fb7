// SPDX-License-Identifier: MIT
// One datagram as a receiver has it: its bytes, when it came and from
// whom. The socket reader, the queue, a capture file read back, the
// capture written and the formatters all pass this one type along.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <cstdint>
#include <span>

namespace ce::receive {

struct Datagram {
  timespec time{};     // when it arrived, or the capture's time stamp
  sockaddr_in from{};  // the sender; all zero where a capture does not say
  sockaddr_in to{};    // where it was sent: the receiver's address and port;
                       // all zero where a capture does not say
  uint32_t len = 0;    // its length as sent; bytes may hold fewer
  bool truncated = false;  // longer than the room it was received into
  // The bytes, in memory that the one handing the datagram over owns: valid
  // for as long as it says (a call, or until the queue frees them).
  std::span<const uint8_t> bytes;

  // Fewer bytes than were sent: a capture cut it short, or it did not fit.
  bool cut() const { return bytes.size() < len; }
};

}  // namespace ce::receive
