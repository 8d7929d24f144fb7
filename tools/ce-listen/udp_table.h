// SPDX-License-Identifier: MIT
// What the kernel says of the IPv4 UDP sockets of this network namespace
// (/proc/net/udp): who else holds a port, and how many datagrams a socket
// has lost for want of room.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "receive_api/udp_table.h"

namespace ce::listen {

using UdpEntry = ce::receive_api::UdpSocket;

// The sockets of the table (another file of the same form for a test).
std::vector<UdpEntry> udp_sockets(
    const char* table = ce::receive_api::kUdpTable);

// The datagrams the kernel has dropped on the socket for want of room,
// from its own counter: exact, whether or not a datagram came after.
// SO_MEMINFO where the kernel answers it, else the table's line of the
// socket (kernels before 4.12, and qemu-user, have no SO_MEMINFO).
std::optional<uint64_t> kernel_drops(int sock);

// The table's count for the socket of that inode: read a piece at a time
// into room on the stack, up to the socket's line, with no stream and no
// allocation, since the loss report may read it while events flow.
std::optional<uint64_t> table_drops(
    unsigned long inode, const char* table = ce::receive_api::kUdpTable);

// Warns on stderr of another socket that would share the port's datagrams
// with ours: one bound to 127.0.0.1:port, or one that stays bound to
// 0.0.0.0:port (the library's senders hold that for the moment of one
// send). Sockets whose inodes are in ours are ce-listen's own.
void warn_of_other_receivers(uint16_t port,
                             const std::vector<unsigned long>& ours = {});

}  // namespace ce::listen
