// SPDX-License-Identifier: MIT
// The datagrams between ce-listen's reader, which takes them from the
// socket, and its writer, which formats and writes them: a bounded queue in
// memory, so that a stalled output never stops the reading.
//
// One producer, one consumer. The datagrams lie end to end in chunks that
// are mapped as the queue fills and unmapped as it empties (but for two
// kept for the next ones), so a queue that is never full never holds its
// bound in memory.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <cstring>
#include <span>
#include <vector>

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
  // Published datagrams not yet taken.
  bool empty() const;
  // A descriptor that polls readable when datagrams were published while
  // the consumer waited: call wait_begin() first, and poll only when it
  // returns true (nothing is waiting to be taken); wait_end() after.
  int wake_fd() const { return wake_fd_; }
  bool wait_begin();
  void wait_end();
  bool closed() const;

 private:
  struct Chunk {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t end = 0;       // published bytes
    bool sealed = false;  // the producer has moved to a later chunk
  };
  struct Span {
    Chunk* chunk;
    size_t begin, end;
    bool sealed;
  };

  Chunk* new_chunk(size_t at_least);
  // Producer: makes cur_ a chunk with need bytes free; false without memory.
  bool make_room(size_t need);
  bool fits(size_t need) const;
  void rewind_if_drained();
  void put_record(const Datagram& d, size_t need);
  void free_chunk(Chunk* c);  // under mu_
  static void unmap(Chunk* c);
  // Consumer: the published bytes of the oldest chunk not yet read.
  bool front(Span& s);
  void release(const Span& s, size_t read_to);
  // Under mu_: makes the producer's bytes visible.
  void publish_locked();
  void wake();

  const size_t bound_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Chunk*> chunks_;  // oldest first; the last is the producer's
  std::vector<Chunk*> spare_;  // emptied, kept for the next ones
  size_t published_held_ = 0;  // record bytes published, not yet taken
  // The same, for the producer to read without the lock: on a line apart
  // from the lock's, so that the consumer's locking does not take it from
  // the producer with every datagram.
  alignas(64) std::atomic<size_t> held_{0};
  bool closed_ = false;
  int wake_fd_ = -1;
  std::atomic<bool> consumer_waits_{false};

  // Producer's own: its chunk, and the bytes written since publish().
  alignas(64) Chunk* cur_ = nullptr;
  size_t write_at_ = 0;
  size_t unpublished_ = 0;
  // Consumer's own.
  alignas(64) size_t read_at_ = 0;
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
  while (n < max) {
    Span s;
    if (!front(s)) break;
    size_t at = s.begin;
    while (at < s.end && n < max) {
      QueueRecord r;
      std::memcpy(&r, s.chunk->data + at, sizeof r);
      Datagram d;
      d.time = {static_cast<time_t>(r.sec), static_cast<long>(r.nsec)};
      d.from = queue_address((r.flags & QueueRecord::kFromKnown) != 0,
                             r.from_addr, r.from_port);
      d.to = queue_address((r.flags & QueueRecord::kToKnown) != 0, r.to_addr,
                           r.to_port);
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
