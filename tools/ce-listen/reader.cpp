// SPDX-License-Identifier: MIT
#include "reader.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "event_fd.h"
#include "receive_api/sockets.h"
#include "stop.h"
#include "write_out.h"

namespace ce::listen {

namespace {

// Datagrams taken from a capture with one call.
constexpr int kCaptureBatch = 64;
// The room a datagram is received into: more than the largest UDP payload,
// so that MSG_TRUNC tells of anything longer.
constexpr size_t kReceiveRoom = 65536;
// The library's socket: datagrams a recvmmsg() call, the bytes of each
// that its slot in the queue holds, and a slot with its record in front.
constexpr unsigned kBatch = 64;
constexpr size_t kSlot = 2048;
constexpr size_t kSlotStride = sizeof(QueueRecord) + kSlot;
static_assert(kSlotStride % 8 == 0, "records stay 8-byte aligned");
// The other socket: datagrams taken before the library's has its turn
// again; and how many full batches of the library's go by between looks.
constexpr unsigned kAnyTurn = 64;
constexpr unsigned kAnyEvery = 8;
// Batches taken from the library's socket once the run ends, at the most.
constexpr unsigned kLastBatches = 256;
// How long the end counts what the sockets still hold past those, at the
// most: a sender that never stops cannot hold the end back.
constexpr int64_t kCountLeftNs = 200'000'000;

// The wait as the system call itself, not libc's wrapper of it: that is a
// cancellation point, which turns cancellation on and off around each
// call (nothing cancels the reader). The datagrams are taken by
// libce_receive's receive_batch, a system call of its own for the same
// reason. With no timeout and no signal mask, the calls of 32- and 64-bit
// time are the same.
int wait_readable(pollfd* fds, nfds_t n) {
  constexpr size_t kSigsetSize = 8;  // the kernel's; unused with no mask
#ifdef __NR_ppoll
  return static_cast<int>(
      syscall(__NR_ppoll, fds, n, nullptr, nullptr, kSigsetSize));
#else
  return static_cast<int>(
      syscall(__NR_ppoll_time64, fds, n, nullptr, nullptr, kSigsetSize));
#endif
}

}  // namespace

Reader::Reader(Queue& queue, Sockets socks,
               ce::receive::CaptureReader* capture)
    : queue_(queue),
      socks_(socks),
      capture_(capture),
      stop_fd_(open_event_fd()) {
  try {
    progress_fd_ = open_event_fd();
  } catch (const ce::receive::Error&) {
    close(stop_fd_);
    throw;
  }
}

Reader::~Reader() {
  stop();
  close(stop_fd_);
  close(progress_fd_);
}

// The report says it waits before it looks at the count, the reader
// counts before it looks whether the report waits: one of them sees the
// other.
bool Reader::wait_progress(uint64_t mark, int stop_fd) const {
  report_waits_.store(true);
  bool more = progress() != mark;
  if (!more) {
    pollfd p[2] = {{progress_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    poll(p, 2, -1);
    more = p[1].revents == 0;
  }
  report_waits_.store(false);
  uint64_t count;
  [[maybe_unused]] const ssize_t n = read(progress_fd_, &count, sizeof count);
  return more;
}

void Reader::moved() {
  if (report_waits_.load() && report_waits_.exchange(false)) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(progress_fd_, &one, sizeof one);
  }
}

void Reader::start() {
  thread_ = start_thread([this] { run(); });
}

void Reader::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
  queue_.cancel_waits();  // a file's reader may wait for room
  thread_.join();
}

std::string Reader::error() const {
  std::lock_guard lock(error_mu_);
  return error_;
}

// A reader that cannot go on ends the run at once, saying why: nothing
// would read the socket any more.
void Reader::fail(const std::string& why) {
  {
    std::lock_guard lock(error_mu_);
    error_ = why;
  }
  say("ce-listen: " + why);
  stop_failed();
}

void Reader::run() {
  try {
    if (capture_ != nullptr)
      read_capture();
    else
      read_socket();
  } catch (const std::bad_alloc&) {
    stop_out_of_memory();
  }
  queue_.close();
}

// The library's socket: one recvmmsg() call takes up to kBatch datagrams,
// each into a slot of the queue's own memory, the slots end to end with
// room for a datagram's record in front of each, so a batch of small
// datagrams stays within a few dozen cache lines. The rest of a datagram
// longer than a slot goes to a spill area. The receive time is read once
// a batch: the kernel handed all of the batch's datagrams over at that
// moment. The sender is known: the socket is connected to it.
//
// Both through libce_receive's receive_batch, as ce_receiver_read reads.
//
// The other socket: one datagram a call, straight into the queue,
// with the sender's address; up to kAnyTurn of them, then the library's
// socket has its turn again. The order between the two is by arrival
// within each.
void Reader::read_socket() {
  {
    // The library's socket is connected to its one sender, 127.0.0.1 on
    // the port it is bound to.
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(socks_.own, reinterpret_cast<sockaddr*>(&sa), &len);
    own_datagram_.to = sa;
    own_datagram_.from.sin_family = AF_INET;
    own_datagram_.from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    own_datagram_.from.sin_port = sa.sin_port;
    // Each socket is bound to the one address its datagrams are sent to.
    len = sizeof any_to_;
    if (socks_.any >= 0)
      getsockname(socks_.any, reinterpret_cast<sockaddr*>(&any_to_), &len);
  }
  spill_.reset(new (std::nothrow) uint8_t[kBatch * kReceiveRoom]);
  msgs_.reset(new (std::nothrow) mmsghdr[kBatch]());
  iov_.reset(new (std::nothrow) iovec[2 * kBatch]);
  if (spill_ == nullptr || msgs_ == nullptr || iov_ == nullptr) {
    fail("out of memory for the receive batches");
    return;
  }
  // No name and no control: recvmmsg() writes only msg_len and msg_flags,
  // which nothing reads back before the next call sets them again.
  for (unsigned i = 0; i < kBatch; ++i) {
    iov_[2 * i] = {nullptr, kSlot};
    iov_[2 * i + 1] = {spill_.get() + i * kReceiveRoom + kSlot,
                       kReceiveRoom - kSlot};
    msgs_[i].msg_hdr.msg_iov = &iov_[2 * i];
    msgs_[i].msg_hdr.msg_iovlen = 2;
  }
  pollfd fds[3] = {{socks_.own, POLLIN, 0},
                   {socks_.any, POLLIN, 0},
                   {stop_fd_, POLLIN, 0}};
  // Each socket is read while it may hold more: the library's until a
  // batch comes back short, the other until a call finds nothing.
  // Then one poll() waits for either, and only those it says are readable
  // are read.
  bool own_ready = true, any_ready = true;
  unsigned full_batches = 0;
  while (!stop_) {
    int own = 0, any = 0;
    if (own_ready) {
      own = read_own();
      if (own < 0) return;
      own_ready = own == static_cast<int>(kBatch);
    }
    // While the library's datagrams come in full batches, the other socket
    // is looked at every few batches too (it is mostly empty, and asking
    // costs a system call), so that a flood of one starves neither.
    if (any_ready || (own_ready && ++full_batches == kAnyEvery)) {
      full_batches = 0;
      any = read_any();
      if (any < 0) return;
      any_ready = any == static_cast<int>(kAnyTurn);
    }
    if (own + any != 0) {
      taken_.store(taken_.load(std::memory_order_relaxed) + own + any,
                   std::memory_order_seq_cst);
      moved();
    }
    if (!own_ready && !any_ready && wait_readable(fds, 3) > 0) {
      own_ready = fds[0].revents != 0;
      any_ready = fds[1].revents != 0;
    }
  }
  // The end: what the sockets already hold came before it, and is taken
  // too, so that it is counted; at most kLastBatches, so that a flood
  // cannot hold the end back.
  for (unsigned i = 0; i < kLastBatches; ++i) {
    // A queue still full at the end: what waits is counted unread.
    if (queue_.room() < kSlotStride) break;
    const int own = read_own();
    if (own < 0) return;
    const int any = read_any();
    if (any < 0) return;
    if (own == 0 && any == 0) return;
  }
  count_left();
}

// What the sockets hold past the last batches is counted, each datagram
// received without its bytes (MSG_TRUNC into a byte of room): it came, and
// no output will have it. The socket handed over is left as it is: the
// service manager keeps it, and the next run takes what it holds.
void Reader::count_left() {
  uint8_t byte;
  std::unique_ptr<iovec[]> iov(new (std::nothrow) iovec[kBatch]);
  if (iov == nullptr) return;
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {&byte, 1};
    msgs_[i].msg_hdr.msg_iov = &iov[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = nullptr;
    msgs_[i].msg_hdr.msg_namelen = 0;
  }
  const int64_t until = monotonic_ns() + kCountLeftNs;
  for (const int fd : {socks_.own, socks_.any}) {
    if (fd < 0) continue;
    if (fd == socks_.any && socks_.handed_over) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1)
        left_unknown_ =
            "the socket handed over still holds datagrams, not counted here: "
            "the next run takes them";
      continue;
    }
    for (;;) {
      timespec when;
      const int n = ce::receive_api::receive_batch(fd, msgs_.get(), kBatch,
                                                   &when);
      if (n <= 0) break;
      left_ += static_cast<uint64_t>(n);
      if (monotonic_ns() >= until) {
        left_unknown_ =
            "datagrams kept coming as the run ended: those after the last "
            "counted are in no count";
        break;
      }
    }
  }
}

void Reader::publish() {
  queue_.publish();
  if (unreported_lost_ != 0)
    lost_.fetch_add(std::exchange(unreported_lost_, 0));
}

// Room in the queue for up to want datagrams of a slot each, waited for
// while there is none (the datagrams wait in the socket meanwhile, where
// the kernel counts what overflows): how many, 0 once the run ends. A full
// queue is waited for until a quarter of it is free, so that the reader
// then takes whole batches, not a datagram a wake-up.
unsigned Reader::room_for(unsigned want) {
  size_t fit = queue_.room() / kSlotStride;
  if (fit == 0) {
    if (!queue_.wait_room(std::max(kSlotStride, queue_.bound() / 4)))
      return 0;
    fit = std::max<size_t>(1, queue_.room() / kSlotStride);
  }
  return static_cast<unsigned>(std::min<size_t>(want, fit));
}

int Reader::read_own() {
  const unsigned batch = room_for(kBatch);
  if (batch == 0) return 0;
  uint8_t* room = queue_.reserve(kBatch * kSlotStride - sizeof(QueueRecord));
  if (room == nullptr) {
    fail("out of memory for the queue");
    return -1;
  }
  // A drained queue hands out the same room again: then nothing is set.
  if (room != slots_at_) {
    for (unsigned i = 0; i < kBatch; ++i)
      iov_[2 * i].iov_base = room + i * kSlotStride;
    slots_at_ = room;
  }
  mmsghdr* const msgs = msgs_.get();
  Datagram& d = own_datagram_;
  const int n = ce::receive_api::receive_batch(socks_.own, msgs, batch,
                                               &d.time);
  if (n <= 0) {
    if (n < 0) {
      fail(std::string("recvmmsg: ") + std::strerror(errno));
      return -1;
    }
    publish();
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const size_t len = msgs[i].msg_len;  // as sent, with MSG_TRUNC
    if (len > kSlot) {
      take_spilled(msgs, i, n, d, room);
      break;
    }
    d.len = static_cast<uint32_t>(len);
    d.bytes = {room + i * kSlotStride, len};
    // Moved down to where the last one ended: within its own slot's room,
    // and within the room asked for.
    queue_.commit_over(d);
  }
  publish();
  return n;
}

// A datagram longer than its slot, put where the last one ended, would run
// over the slots after it: the rest of the batch goes through the spill
// area, each datagram whole there, and is copied into the queue.
void Reader::take_spilled(const mmsghdr* msgs, int from, int n, Datagram d,
                          uint8_t* room) {
  for (int i = from; i < n; ++i)
    std::memcpy(spill_.get() + i * kReceiveRoom, room + i * kSlotStride,
                std::min<size_t>(msgs[i].msg_len, kSlot));
  for (int i = from; i < n; ++i) {
    const size_t len = msgs[i].msg_len;
    d.len = static_cast<uint32_t>(len);
    d.truncated = len > kReceiveRoom;
    d.bytes = {spill_.get() + i * kReceiveRoom, std::min(len, kReceiveRoom)};
    // Longer than the slot the room was asked for: the bound may be passed
    // by this batch's long datagrams, never by more.
    if (!queue_.push_over(d)) ++unreported_lost_;
  }
}

int Reader::read_any() {
  int taken = 0;
  while (taken < static_cast<int>(kAnyTurn)) {
    if (room_for(1) == 0) break;
    uint8_t* room = queue_.reserve(kReceiveRoom);
    if (room == nullptr) {
      fail("out of memory for the queue");
      return -1;
    }
    Datagram d;
    iovec iov = {room, kReceiveRoom};
    mmsghdr msg{};
    msg.msg_hdr.msg_name = &d.from;
    msg.msg_hdr.msg_namelen = sizeof d.from;
    msg.msg_hdr.msg_iov = &iov;
    msg.msg_hdr.msg_iovlen = 1;
    const int got = ce::receive_api::receive_batch(socks_.any, &msg, 1, &d.time);
    if (got < 0) {
      fail(std::string("recvmmsg: ") + std::strerror(errno));
      return -1;
    }
    if (got == 0) break;
    d.to = any_to_;
    const size_t n = msg.msg_len;  // as sent, with MSG_TRUNC
    d.len = static_cast<uint32_t>(n);
    d.truncated = n > kReceiveRoom;
    d.bytes = {room, std::min(n, kReceiveRoom)};
    queue_.commit_over(d);
    ++taken;
  }
  publish();
  return taken;
}

void Reader::read_capture() {
  uint64_t lost = 0;
  const auto sink = [&](const Datagram& d) {
    // A file waits for the writer: nothing of it need be lost. A live
    // capture waits too: what overflows meanwhile is counted where it is
    // captured.
    if (!queue_.push(d, true)) ++lost;
  };
  pollfd fds[2] = {{capture_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  try {
    while (!stop_) {
      const int n = capture_->next(kCaptureBatch, sink);
      queue_.publish();
      if (lost != 0) {
        lost_.fetch_add(std::exchange(lost, 0));
        moved();
      }
      if (n < 0) return;  // the end of the file
      // Nothing waiting in a live capture or a stream: until more comes,
      // its writer goes, or the run ends.
      if (n == 0) poll(fds, 2, 250);
    }
  } catch (const ce::receive::Error& e) {
    fail(e.what());
  }
}

}  // namespace ce::listen
