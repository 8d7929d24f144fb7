// SPDX-License-Identifier: MIT
// The datagrams between ce-listen's reader, which takes them from the
// socket, and its writer, which formats and writes them: a bounded queue in
// memory, so that a stalled output never stops the reading.
//
// One producer, one consumer, and no lock between them: the datagrams lie
// end to end in chunks that are mapped as the queue fills and unmapped as
// it empties (but for two kept for the next ones), so a queue that is never
// full never holds its bound in memory. Each side writes counters of its
// own that the other reads (the bytes published, the bytes taken, each
// chunk's published end), and the consumer is woken through a descriptor
// only when it said it sleeps.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>

#include "ce/receive/datagram.h"

namespace ce::listen {

using ce::receive::Datagram;

class Queue {
 public:
  // bound: the bytes of datagrams (and their 40-byte records) held at most.
  explicit Queue(size_t bound);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Producer. Copies d into the queue; false when it does not fit (the
  // datagram is the caller's to count as lost). With wait, waits for room
  // instead, until close(); false then too.
  bool push(const Datagram& d, bool wait = false);
  // Producer, receiving in place: room for up to max bytes of a datagram
  // (nullptr when no memory is left), then commit() with d.bytes in that
  // room; false when the datagram does not fit the bound. Several
  // datagrams may be received into the room at once and committed in
  // order, each lying at or after where the last one's record ended.
  uint8_t* reserve(size_t max);
  bool commit(const Datagram& d);
  // The same past the bound: for a producer that asked room() first and
  // received more than it said (a datagram longer than it counted on).
  void commit_over(const Datagram& d);
  bool push_over(const Datagram& d);
  // Producer: the bytes that fit within the bound now (all of them, when
  // nothing is held). wait_room() publishes what it has, then waits until
  // need bytes fit, or until close() or cancel_waits(): false then.
  size_t room() const;
  bool wait_room(size_t need);
  size_t bound() const { return bound_; }
  // Makes what push() and commit() added visible to the consumer.
  void publish();
  // Producer: no more datagrams will come; a waiting push() gives up.
  void close();
  // From any thread: a waiting push() gives up, and every later one. What
  // the producer has not published stays its own (close() publishes it).
  void cancel_waits();

  // Consumer. Hands the published datagrams, at most max of them, to f in
  // order, and frees their room; f returns false to stop after the one at
  // hand. Returns how many.
  template <class F>
  size_t take(size_t max, F&& f);
  // Published datagrams not yet taken (the consumer's to ask).
  bool empty() const;
  // A descriptor that polls readable when datagrams were published while
  // the consumer waited: call wait_begin() first, and poll only when it
  // returns true (nothing is waiting to be taken); wait_end() after.
  int wake_fd() const { return wake_fd_; }
  bool wait_begin();
  void wait_end();
  // close() or cancel_waits() was called; what close() published is then
  // seen by empty() and take().
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  // A chunk's bytes are written at positions that grow without end: each
  // time the consumer has taken all that was published, the producer begins
  // again at the chunk's start (a queue kept drained stays in a few pages),
  // and base says which position the start now is. Positions are compared
  // only for equality and subtracted, so that they may wrap.
  struct Chunk {
    uint8_t* data = nullptr;
    size_t size = 0;
    std::atomic<size_t> end{0};  // published, as a position
    size_t base = 0;  // the start's position; changed only while drained
    std::atomic<Chunk*> next{nullptr};  // set once the producer moved on
  };
  struct Span {
    Chunk* chunk;
    size_t begin, end;  // offsets in chunk->data
  };

  Chunk* new_chunk(size_t at_least);
  // Producer: makes cur_ a chunk with need bytes free; false without memory.
  bool make_room(size_t need);
  bool fits(size_t need) const;
  void rewind_if_drained();
  void put_record(const Datagram& d, size_t need);
  // Producer: makes what it wrote visible, without waking anyone.
  void publish_bytes();
  void wake();
  // Consumer: the published bytes of the oldest chunk not yet read.
  bool front(Span& s);
  void release(const Span& s, size_t read_to);
  void retire(Chunk* c);
  static void unmap(Chunk* c);

  const size_t bound_;
  int wake_fd_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<Chunk*> first_{nullptr};  // the first chunk, once there is one
  // Emptied chunks kept for the next ones: the consumer fills an empty slot,
  // the producer empties a full one.
  std::atomic<Chunk*> spare_[2] = {nullptr, nullptr};
  // A producer waiting for room (push with wait) sleeps on room_; the
  // consumer takes the lock to wake it only when it says so.
  std::mutex mu_;
  std::condition_variable room_;
  std::atomic<bool> producer_waits_{false};

  // Written by the producer, each on a line apart from the consumer's.
  alignas(64) std::atomic<size_t> published_{0};  // bytes, ever
  std::atomic<bool> consumer_waits_{false};       // written by both
  // Producer's own: its chunk, where it writes, what it has not published.
  Chunk* cur_ = nullptr;
  size_t write_at_ = 0;   // offset in cur_->data
  size_t unpublished_ = 0;
  size_t published_own_ = 0;  // published_, as the producer last wrote it
  bool unwoken_ = false;      // published since the consumer was last woken

  // Written by the consumer.
  alignas(64) std::atomic<size_t> taken_{0};  // bytes, ever
  Chunk* head_ = nullptr;  // the chunk it reads
  size_t read_pos_ = 0;    // its position in head_
  size_t taken_own_ = 0;
  // The datagram take() hands over, each of its members written for each
  // record: made once, not zeroed again for each batch (a call of libc's
  // memset an event, where events come one at a time).
  Datagram taken_datagram_;
};

// The record in front of each datagram's bytes. The two addresses are
// kept without sockaddr_in's padding, in network byte order as there.
struct QueueRecord {
  static constexpr uint32_t kTruncated = 1, kFromKnown = 2, kToKnown = 4;
  int64_t sec;
  uint32_t nsec;
  uint32_t len;
  uint32_t stored;
  uint32_t flags;
  uint32_t from_addr, to_addr;
  uint16_t from_port, to_port;
};
static_assert(sizeof(QueueRecord) == 40);

inline sockaddr_in queue_address(bool known, uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  if (known) a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = port;
  return a;
}

template <class F>
size_t Queue::take(size_t max, F&& f) {
  size_t n = 0;
  Datagram& d = taken_datagram_;
  while (n < max) {
    Span s;
    if (!front(s)) break;
    size_t at = s.begin;
    while (at != s.end && n < max) {
      QueueRecord r;
      std::memcpy(&r, s.chunk->data + at, sizeof r);
      d.time = {static_cast<time_t>(r.sec), static_cast<long>(r.nsec)};
      // The addresses made again only when they differ from the last
      // datagram's (a socket's datagrams mostly share them); the first
      // compares with all zero, which is what an unknown one makes.
      const bool from_known = (r.flags & QueueRecord::kFromKnown) != 0;
      const bool to_known = (r.flags & QueueRecord::kToKnown) != 0;
      if (r.from_addr != d.from.sin_addr.s_addr ||
          r.to_addr != d.to.sin_addr.s_addr ||
          r.from_port != d.from.sin_port || r.to_port != d.to.sin_port ||
          from_known != (d.from.sin_family == AF_INET) ||
          to_known != (d.to.sin_family == AF_INET)) {
        d.from = queue_address(from_known, r.from_addr, r.from_port);
        d.to = queue_address(to_known, r.to_addr, r.to_port);
      }
      d.len = r.len;
      d.truncated = (r.flags & QueueRecord::kTruncated) != 0;
      d.bytes = {s.chunk->data + at + sizeof r, r.stored};
      const bool more = f(d);
      at += (sizeof r + r.stored + 7) & ~size_t{7};
      ++n;
      if (!more) max = n;
    }
    release(s, at);
  }
  return n;
}

}  // namespace ce::listen
