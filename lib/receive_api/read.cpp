// SPDX-License-Identifier: MIT
// ce_receiver_read: the library's socket in one recvmmsg() batch, then what
// waits on the other socket, each datagram with its time and sender.
//
// While the library's datagrams fill whole batches, the other socket is
// looked at every few batches only (it is mostly empty, and asking costs a
// system call); it then has the first half of the batch.
//
// A receiver is used by one thread at a time: no two calls on it may
// overlap, ce_receiver_close included, and each read reuses the room whose
// bytes the last one handed out. Nothing here takes a lock: the room, the
// turn between the sockets and the count are the one reader's.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include "ce_receive.h"
#include "receive_api/receiver.h"
#include "receive_api/sockets.h"

namespace {

constexpr unsigned kAnyEvery = 8;
// Each datagram of a batch is read into a 2 KiB slot, the slots end to
// end, so that a batch of small datagrams stays within a few dozen cache
// lines; the rest of a longer one goes to its own place in a spill area
// behind them, where the slot's part is copied in front of it.
constexpr size_t kSlot = 2048;
constexpr size_t kSlots = size_t{CE_RECEIVE_BATCH} * kSlot;

// Up to max datagrams of fd into out and the room behind them; their
// sender is from when set (a connected socket), else the kernel's.
// Returns how many, or -1 when the socket failed.
int take(ce_receiver* r, int fd, const sockaddr_in* from, ce_datagram* out,
         unsigned first, unsigned max) {
  if (max == 0) return 0;
  mmsghdr msgs[CE_RECEIVE_BATCH];
  iovec iov[CE_RECEIVE_BATCH][2];
  for (unsigned i = 0; i < max; ++i) {
    uint8_t* spill = r->room + kSlots + size_t{first + i} * CE_RECEIVE_MAX_LEN;
    iov[i][0] = {r->room + size_t{first + i} * kSlot, kSlot};
    iov[i][1] = {spill + kSlot, CE_RECEIVE_MAX_LEN - kSlot};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = iov[i];
    msgs[i].msg_hdr.msg_iovlen = 2;
    if (from == nullptr) {
      msgs[i].msg_hdr.msg_name = &out[i].from;
      msgs[i].msg_hdr.msg_namelen = sizeof out[i].from;
    }
  }
  timespec now;
  const int n = ce::receive_api::receive_batch(fd, msgs, max, &now);
  for (int i = 0; i < n; ++i) {
    ce_datagram& d = out[i];
    const sockaddr_in sender = from != nullptr ? *from : d.from;
    memset(&d, 0, sizeof d);
    d.from = sender;
    d.len = msgs[i].msg_len;  // as sent, with MSG_TRUNC
    d.caplen = d.len < CE_RECEIVE_MAX_LEN ? d.len : CE_RECEIVE_MAX_LEN;
    auto* slot = static_cast<uint8_t*>(iov[i][0].iov_base);
    d.bytes = slot;
    if (d.caplen > kSlot) {
      uint8_t* spill = static_cast<uint8_t*>(iov[i][1].iov_base) - kSlot;
      memcpy(spill, slot, kSlot);
      d.bytes = spill;
    }
    d.time_sec = now.tv_sec;
    d.time_nsec = static_cast<uint32_t>(now.tv_nsec);
  }
  return n;
}

// Whatever waits now, the library's own first.
int take_waiting(ce_receiver* r, ce_datagram* out, unsigned max) {
  unsigned got = 0;
  if (r->full_batches >= kAnyEvery) {
    r->full_batches = 0;
    const int any = take(r, r->any, nullptr, out, 0, (max + 1) / 2);
    if (any < 0) return -1;
    got = static_cast<unsigned>(any);
  }
  const int own = take(r, r->own, &r->own_from, out + got, got, max - got);
  if (own < 0) return got > 0 ? static_cast<int>(got) : -1;
  got += static_cast<unsigned>(own);
  if (got < max) {
    r->full_batches = 0;
    const int any = take(r, r->any, nullptr, out + got, got, max - got);
    if (any < 0) return got > 0 ? static_cast<int>(got) : -1;
    got += static_cast<unsigned>(any);
  } else {
    ++r->full_batches;
  }
  return static_cast<int>(got);
}

}  // namespace

extern "C" CE_RECEIVE_API int ce_receiver_read(ce_receiver* receiver,
                                               ce_datagram* out, unsigned max,
                                               int timeout_ms) {
  if (receiver == nullptr || out == nullptr || max == 0 || timeout_ms < -1) {
    errno = EINVAL;
    return -1;
  }
  if (max > CE_RECEIVE_BATCH) max = CE_RECEIVE_BATCH;
  if (receiver->room == nullptr) {
    receiver->room = static_cast<uint8_t*>(
        malloc(kSlots + size_t{CE_RECEIVE_BATCH} * CE_RECEIVE_MAX_LEN));
    if (receiver->room == nullptr) return -1;
  }
  int got = take_waiting(receiver, out, max);
  // Without a timeout, a wake-up that finds nothing (another process
  // holding the same socket took the datagram) waits again; with one, it
  // ends the wait.
  while (got == 0 && timeout_ms != 0) {
    epoll_event ev;
    if (epoll_wait(receiver->epoll, &ev, 1, timeout_ms) < 0) return -1;
    got = take_waiting(receiver, out, max);
    if (timeout_ms > 0) break;
  }
  if (got > 0) receiver->received += static_cast<unsigned>(got);
  return got;
}
