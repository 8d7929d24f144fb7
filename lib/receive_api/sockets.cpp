// SPDX-License-Identifier: MIT
#include "receive_api/sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "receive_api/udp_table.h"

// The kernel's socket memory counters: musl's headers stop short of the
// kernel's own, which name them.
#if __has_include(<linux/sock_diag.h>)
#include <linux/sock_diag.h>
#else
enum { SK_MEMINFO_DROPS = 8, SK_MEMINFO_VARS = 9 };
#endif
#ifndef SO_MEMINFO
#define SO_MEMINFO 55
#endif

namespace ce::receive_api {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int fail(int fd, Step step, Step* failed) {
  const int e = errno;
  close(fd);
  if (failed != nullptr) *failed = step;
  errno = e;
  return -1;
}

int reuse(int fd) {
  const int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

}  // namespace

void ask_receive_buffer(int fd, int rcvbuf) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

int open_bound(uint16_t port, int rcvbuf, bool connect_to_port, Step* failed) {
  if (failed != nullptr) *failed = Step::kNone;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (failed != nullptr) *failed = Step::kSocket;
    return -1;
  }
  // For port 0, address reuse is enabled after the bind: enabled before,
  // it lets the system choose a port that another reusing socket holds.
  if (port != 0 && reuse(fd) < 0) return fail(fd, Step::kReuse, failed);
  if (rcvbuf > 0) ask_receive_buffer(fd, rcvbuf);
  sockaddr_in sa = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return fail(fd, Step::kBind, failed);
  if (port == 0 && reuse(fd) < 0) return fail(fd, Step::kReuse, failed);
  if (connect_to_port &&
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return fail(fd, Step::kConnect, failed);
  return fd;
}

int bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return -1;
  return ntohs(sa.sin_port);
}

Unfit check_handed_over(int fd, Bound* bound) {
  const auto option = [fd](int name, int* value) {
    socklen_t len = sizeof *value;
    return getsockopt(fd, SOL_SOCKET, name, value, &len) == 0;
  };
  int type = 0, domain = 0, protocol = 0;
  if (!option(SO_TYPE, &type)) return Unfit::kNotSocket;
  if (type != SOCK_DGRAM) return Unfit::kNotDatagram;
  if (!option(SO_DOMAIN, &domain) || domain != AF_INET) return Unfit::kNotIpv4;
  if (!option(SO_PROTOCOL, &protocol) || protocol != IPPROTO_UDP)
    return Unfit::kNotUdp;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_port == 0)
    return Unfit::kNoPort;
  bound->addr = sa.sin_addr.s_addr;
  bound->port = ntohs(sa.sin_port);
  // A connected socket takes its one peer's datagrams alone.
  sockaddr_in peer{};
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ||
      errno != ENOTCONN) {
    bound->peer_addr = peer.sin_addr.s_addr;
    bound->peer_port = ntohs(peer.sin_port);
    return Unfit::kConnected;
  }
  return Unfit::kNone;
}

int prepare_handed_over(int fd, int rcvbuf) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Without address reuse on the receiver, every sender's bind fails.
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len);
  if (on == 0 && reuse(fd) < 0) return -1;
  if (rcvbuf > 0) {
    // SO_RCVBUF reads back twice what was granted for data.
    int got = 0;
    len = sizeof got;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    if (got / 2 < rcvbuf) ask_receive_buffer(fd, rcvbuf);
  }
  return 0;
}

// The system call itself, not libc's wrapper of it: that is a cancellation
// point, which turns cancellation on and off around each call, and 32-bit
// ARM's recvmmsg() with 64-bit time looks through every message of the
// batch for time stamps to convert, of which none is asked for here. With
// no timeout, the calls of 32- and 64-bit time are the same.
int receive_batch(int fd, mmsghdr* msgs, unsigned n, timespec* when) {
  constexpr int kFlags = MSG_DONTWAIT | MSG_TRUNC;
  int got;
  do {
#ifdef __NR_recvmmsg
    got = static_cast<int>(
        syscall(__NR_recvmmsg, fd, msgs, n, kFlags, nullptr));
#else
    got = static_cast<int>(
        syscall(__NR_recvmmsg_time64, fd, msgs, n, kFlags, nullptr));
#endif
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  // The kernel handed the batch over at one moment.
  clock_gettime(CLOCK_REALTIME, when);
  return got;
}

int kernel_drops(int fd, uint64_t* drops) {
  *drops = 0;
  return kernel_drops(&fd, 1, drops);
}

int kernel_drops(const int* fds, size_t n, uint64_t* sum) {
  // Where SO_MEMINFO is not passed on (kernels before 4.12, qemu-user):
  // each socket's line of the table, found by its inode.
  unsigned long inodes[kMaxTableSockets];
  uint16_t ports[kMaxTableSockets];
  bool ports_known = true;
  size_t in_table = 0;
  int result = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof mem;
    struct stat st;
    if (getsockopt(fds[i], SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
        len > SK_MEMINFO_DROPS * sizeof mem[0])
      *sum += mem[SK_MEMINFO_DROPS];
    else if (in_table < kMaxTableSockets && fstat(fds[i], &st) == 0) {
      sockaddr_in sa{};
      socklen_t sa_len = sizeof sa;
      if (getsockname(fds[i], reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0 ||
          sa.sin_family != AF_INET)
        ports_known = false;
      ports[in_table] = ntohs(sa.sin_port);
      inodes[in_table++] = static_cast<unsigned long>(st.st_ino);
    } else {
      result = -1;
    }
  }
  if (in_table != 0 &&
      table_drops(inodes, ports_known ? ports : nullptr, in_table, sum) != 0)
    result = -1;
  return result;
}

}  // namespace ce::receive_api
