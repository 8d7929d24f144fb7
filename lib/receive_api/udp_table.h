// SPDX-License-Identifier: MIT
// The kernel's table of the IPv4 UDP sockets of this network namespace
// (/proc/net/udp), read a piece at a time into room on the stack, with no
// stream and no allocation: for the kernel's drop count of a socket where
// SO_MEMINFO is not answered, and for ce-listen's look at who else holds
// its port.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ce::receive_api {

inline constexpr const char* kUdpTable = "/proc/net/udp";

// One line of the table.
struct UdpSocket {
  uint32_t addr = 0;  // as in sin_addr.s_addr
  uint16_t port = 0;  // host order
  unsigned uid = 0;
  unsigned long inode = 0;
  uint64_t drops = 0;
};

// Hands each socket of the table to take, with context, until take returns
// false. A line longer than the room is passed over, and the heading too.
// Returns 0, or -1 with errno as open() set it when the table cannot be
// read.
int each_udp_socket(const char* table,
                    bool (*take)(const UdpSocket& socket, void* context),
                    void* context);

// The table's drop count for the socket of that inode, read up to its
// line. Returns 0, or -1 with ENOENT when no line has that inode.
int table_drops(unsigned long inode, uint64_t* drops,
                const char* table = kUdpTable);
// The drop counts of n sockets of those inodes (n at most
// kMaxTableSockets), added to sum, the table read once up to the last of
// their lines; with ports (their local ports, host order; may be null),
// the lines of other ports are passed over unparsed. Returns 0, or -1
// with ENOENT when a line was missing (sum then has the others').
inline constexpr size_t kMaxTableSockets = 8;
int table_drops(const unsigned long* inodes, const uint16_t* ports, size_t n,
                uint64_t* sum, const char* table = kUdpTable);

}  // namespace ce::receive_api
