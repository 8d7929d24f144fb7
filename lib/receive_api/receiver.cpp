// SPDX-License-Identifier: MIT
// ce_receiver_open, _adopt, _port, _fd, _stats and _close.
#include "receive_api/receiver.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "ce_receive.h"
#include "receive_api/sockets.h"

namespace {

using namespace ce::receive_api;

void release(ce_receiver* r) {
  const int e = errno;
  for (Owned& o : r->owned) disclaim(&o);
  if (r->epoll >= 0) close(r->epoll);
  if (r->own >= 0) close(r->own);
  if (r->any >= 0) close(r->any);
  free(r->room);
  free(r);
  errno = e;
}

// Both sockets' drops, read at once.
int drops_of(const ce_receiver* r, uint64_t* sum) {
  const int fds[2] = {r->any, r->own};
  *sum = 0;
  return kernel_drops(fds, 2, sum);
}

// A failed count gives 0, not a partial sum, and does not stop the open.
uint64_t drops_now(const ce_receiver* r) {
  uint64_t sum;
  return drops_of(r, &sum) == 0 ? sum : 0;
}

// Opens the connected socket beside r->any and the epoll descriptor; frees
// r when either fails, closing r->any only when the receiver opened it.
ce_receiver* complete(ce_receiver* r, int rcvbuf, bool any_is_ours) {
  const auto undo = [&] {
    if (!any_is_ours) r->any = -1;
    release(r);
    return nullptr;
  };
  r->own = open_bound(r->port, rcvbuf, true, nullptr);
  if (r->own < 0 || claim(&r->owned[1], r->own) < 0) return undo();
  r->own_from.sin_family = AF_INET;
  r->own_from.sin_port = htons(r->port);
  r->own_from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  r->epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  if (r->epoll < 0 || epoll_ctl(r->epoll, EPOLL_CTL_ADD, r->own, &ev) < 0 ||
      epoll_ctl(r->epoll, EPOLL_CTL_ADD, r->any, &ev) < 0 ||
      claim(&r->owned[2], r->epoll) < 0)
    return undo();
  r->drops_at_open = drops_now(r);
  return r;
}

ce_receiver* allocate() {
  auto* r = static_cast<ce_receiver*>(calloc(1, sizeof(ce_receiver)));
  // calloc leaves 0, which is a valid descriptor that release() would close.
  if (r != nullptr) r->any = r->own = r->epoll = -1;
  return r;
}

// r once complete, with errno as the caller had it: the steps that fail
// on the way (a receive buffer beyond the maximum, getpeername's
// ENOTCONN) leave nothing behind.
ce_receiver* opened(ce_receiver* r, int saved_errno) {
  if (r != nullptr) errno = saved_errno;
  return r;
}

}  // namespace

extern "C" CE_RECEIVE_API ce_receiver* ce_receiver_open(int port, int rcvbuf) {
  const int saved_errno = errno;
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  ce_receiver* r = allocate();
  if (r == nullptr) return nullptr;
  r->any = open_bound(static_cast<uint16_t>(port), rcvbuf, false, nullptr);
  const int bound = r->any < 0 ? -1 : bound_port(r->any);
  if (bound < 0 || claim(&r->owned[0], r->any) < 0) {
    release(r);
    return nullptr;
  }
  r->port = static_cast<uint16_t>(bound);
  return opened(complete(r, rcvbuf, true), saved_errno);
}

extern "C" CE_RECEIVE_API ce_receiver* ce_receiver_adopt(int fd, int rcvbuf) {
  const int saved_errno = errno;
  if (fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  Bound bound;
  switch (check_handed_over(fd, &bound)) {
    case Unfit::kNone:
      break;
    case Unfit::kNotSocket:
      if (errno != EBADF) errno = ENOTSOCK;
      return nullptr;
    case Unfit::kNotDatagram:
    case Unfit::kNotIpv4:
    case Unfit::kNotUdp:
      errno = EPROTOTYPE;
      return nullptr;
    case Unfit::kNoPort:
      errno = EADDRNOTAVAIL;
      return nullptr;
    case Unfit::kConnected:
      errno = EISCONN;
      return nullptr;
  }
  // On 0.0.0.0 no event arrives: the senders bind that themselves.
  if (bound.addr != htonl(INADDR_LOOPBACK)) {
    errno = EADDRNOTAVAIL;
    return nullptr;
  }
  ce_receiver* r = allocate();
  if (r == nullptr) return nullptr;
  // Held by a receiver already (the same socket, under this number or
  // another): refused before anything of it changes.
  if (claim(&r->owned[0], fd) < 0) {
    release(r);
    return nullptr;
  }
  r->port = bound.port;
  r->any = fd;
  // On failure the caller keeps fd.
  if (prepare_handed_over(fd, rcvbuf) < 0) {
    r->any = -1;
    release(r);
    return nullptr;
  }
  return opened(complete(r, rcvbuf, false), saved_errno);
}

extern "C" CE_RECEIVE_API int ce_receiver_port(const ce_receiver* receiver) {
  if (receiver == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return receiver->port;
}

extern "C" CE_RECEIVE_API int ce_receiver_fd(const ce_receiver* receiver) {
  if (receiver == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return receiver->epoll;
}

extern "C" CE_RECEIVE_API int ce_receiver_stats(const ce_receiver* receiver,
                                                ce_receive_stats* stats) {
  if (receiver == nullptr || stats == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *stats = ce_receive_stats{};
  stats->received = receiver->received;
  uint64_t sum;
  if (drops_of(receiver, &sum) != 0) return -1;
  stats->kernel_lost = sum - receiver->drops_at_open;
  return 0;
}

extern "C" CE_RECEIVE_API void ce_receiver_close(ce_receiver* receiver) {
  // Closes an adopted fd too, since a successful adoption hands it to the receiver.
  if (receiver != nullptr) release(receiver);
}
