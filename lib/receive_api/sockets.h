// SPDX-License-Identifier: MIT
// The receiver's sockets, for ce_receiver_open, _adopt and _read and for
// ce-listen, which opens and reads its own through the same code: bound to
// 127.0.0.1:port with address reuse, the second connected to
// 127.0.0.1:port; a handed-over socket checked. Each returns -1 and leaves
// errno as the failing step set it, and says which step that was.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

namespace ce::receive_api {

enum class Step { kNone, kSocket, kReuse, kBind, kConnect, kName };

// A UDP socket bound to 127.0.0.1:port (0: the system chooses), with
// SO_REUSEADDR and, when rcvbuf is above 0, that receive buffer asked for;
// connected to 127.0.0.1:port as well when connect_to_port is set.
int open_bound(uint16_t port, int rcvbuf, bool connect_to_port, Step* failed);

// The port a bound socket holds, in host order; -1 when it cannot say.
int bound_port(int fd);

// What a socket handed over is bound to, and the peer it is connected to.
struct Bound {
  uint32_t addr = 0;  // as in sin_addr.s_addr
  uint16_t port = 0;  // host order
  uint32_t peer_addr = 0;
  uint16_t peer_port = 0;
};
// Why a socket handed over can take no event, in the order checked.
enum class Unfit {
  kNone,
  kNotSocket,    // SO_TYPE unanswered
  kNotDatagram,  // SO_TYPE
  kNotIpv4,      // SO_DOMAIN
  kNotUdp,       // SO_PROTOCOL
  kNoPort,       // getsockname: unbound, port 0
  kConnected,    // getpeername other than ENOTCONN: peer in bound
};
// Returns kNone with *bound filled in, or what is wrong (the address bound
// to is for the caller to judge). errno is as the failing step left it.
Unfit check_handed_over(int fd, Bound* bound);

// Gives a handed-over socket address reuse if it has none, close-on-exec,
// and the receive buffer rcvbuf when that is more than it has.
int prepare_handed_over(int fd, int rcvbuf);

// Asks for rcvbuf bytes of receive buffer, beyond net.core.rmem_max when
// the process may (CAP_NET_ADMIN).
void ask_receive_buffer(int fd, int rcvbuf);

// Takes up to n datagrams waiting on fd into msgs, without waiting, with
// MSG_TRUNC (each msg_len is the length as sent), and sets when to the
// moment the kernel handed them over. Returns how many, 0 when none
// waited, or -1 when the socket failed.
int receive_batch(int fd, mmsghdr* msgs, unsigned n, timespec* when);

// The kernel's count of datagrams it dropped on fd for want of room:
// SO_MEMINFO's, or where that is not passed on, /proc/net/udp's.
int kernel_drops(int fd, uint64_t* drops);
// The same for n sockets at once, summed into sum: the table, where it is
// needed, read once for all of them. Returns 0, or -1 when one of them
// could not be counted (sum then has the others).
int kernel_drops(const int* fds, size_t n, uint64_t* sum);

}  // namespace ce::receive_api
