// SPDX-License-Identifier: MIT
// What the kernel says of the IPv4 UDP sockets of this network namespace
// (/proc/net/udp): who else holds a port, and how many datagrams a socket
// has lost for want of room.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ce::listen {

struct UdpEntry {
  uint32_t addr = 0;  // as in sin_addr.s_addr
  uint16_t port = 0;
  unsigned uid = 0;
  unsigned long inode = 0;
  uint64_t drops = 0;
};

std::vector<UdpEntry> udp_sockets();

// The datagrams the kernel has dropped on the socket for want of room,
// from its own counter: exact, whether or not a datagram came after.
std::optional<uint64_t> kernel_drops(int sock);

// Warns on stderr of another socket that would share the port's datagrams
// with ours: one bound to 127.0.0.1:port, or one that stays bound to
// 0.0.0.0:port (the library's senders hold that for the moment of one
// send). Sockets whose inodes are in ours are ce-listen's own.
void warn_of_other_receivers(uint16_t port,
                             const std::vector<unsigned long>& ours = {});

}  // namespace ce::listen
