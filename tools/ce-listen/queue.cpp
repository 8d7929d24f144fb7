// SPDX-License-Identifier: MIT
#include "queue.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "event_fd.h"

namespace ce::listen {

namespace {

// Room for the largest datagram and its record, many times over.
constexpr size_t kChunkBytes = size_t{1} << 20;

size_t record_bytes(size_t stored) {
  return (sizeof(QueueRecord) + stored + 7) & ~size_t{7};
}

QueueRecord record_of(const Datagram& d, size_t stored) {
  QueueRecord r;
  r.sec = static_cast<int64_t>(d.time.tv_sec);
  r.nsec = static_cast<uint32_t>(d.time.tv_nsec);
  r.len = d.len;
  r.stored = static_cast<uint32_t>(stored);
  r.flags = (d.truncated ? QueueRecord::kTruncated : 0) |
            (d.from.sin_family == AF_INET ? QueueRecord::kFromKnown : 0) |
            (d.to.sin_family == AF_INET ? QueueRecord::kToKnown : 0);
  r.from_addr = d.from.sin_addr.s_addr;
  r.to_addr = d.to.sin_addr.s_addr;
  r.from_port = d.from.sin_port;
  r.to_port = d.to.sin_port;
  return r;
}

// The eventfd written and read through the system calls themselves:
// libc's read() and write() are cancellation points, which turn
// cancellation on and off around each call (nothing cancels these
// threads), once an event at a live rate.
void wake_through(int fd) {
  const uint64_t one = 1;
  syscall(SYS_write, fd, &one, sizeof one);
}

}  // namespace

void Queue::unmap(Chunk* c) {
  munmap(c->data, c->size);
  delete c;
}

Queue::Queue(size_t bound)
    : bound_(bound), wake_fd_(open_event_fd()) {}

Queue::~Queue() {
  // The chunks from the consumer's on, each linked to the next.
  for (Chunk* c = head_ != nullptr ? head_ : first_.load(); c != nullptr;) {
    Chunk* next = c->next.load();
    unmap(c);
    c = next;
  }
  for (auto& s : spare_)
    if (Chunk* c = s.load()) unmap(c);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// ---- producer

Queue::Chunk* Queue::new_chunk(size_t at_least) {
  if (at_least <= kChunkBytes)
    for (auto& s : spare_)
      if (s.load(std::memory_order_relaxed) != nullptr)
        if (Chunk* c = s.exchange(nullptr, std::memory_order_acquire)) {
          c->end.store(0, std::memory_order_relaxed);
          c->base = 0;
          c->next.store(nullptr, std::memory_order_relaxed);
          return c;
        }
  auto* c = new (std::nothrow) Chunk;
  if (c == nullptr) return nullptr;
  c->size = std::max(kChunkBytes, at_least);
  // Mapped, not allocated: each chunk goes back to the system when it is
  // emptied, so memory follows the queue down again after a burst.
  void* p = mmap(nullptr, c->size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    delete c;
    return nullptr;
  }
  c->data = static_cast<uint8_t*>(p);
  return c;
}

bool Queue::make_room(size_t need) {
  Chunk* fresh = new_chunk(need);
  if (fresh == nullptr) return false;
  if (cur_ == nullptr) {
    first_.store(fresh, std::memory_order_release);
  } else {
    // What was written in the old chunk is published before the consumer
    // may move on from it.
    publish_bytes();
    cur_->next.store(fresh, std::memory_order_release);
  }
  cur_ = fresh;
  write_at_ = 0;
  return true;
}

// The consumer reads a chunk only up to its published end, so the bytes
// from write_at_ on are the producer's alone until they are published.
void Queue::put_record(const Datagram& d, size_t need) {
  uint8_t* at = cur_->data + write_at_;
  // Made where it lies (records are 8-byte aligned in the chunk), not
  // made aside and copied.
  new (at) QueueRecord(record_of(d, d.bytes.size()));
  // Received in place, or a little further on (a batch's slot): moved
  // down over bytes of its own.
  if (!d.bytes.empty() && d.bytes.data() != at + sizeof(QueueRecord))
    std::memmove(at + sizeof(QueueRecord), d.bytes.data(), d.bytes.size());
  write_at_ += need;
  unpublished_ += need;
}

// Taken to the last byte: begin again at the start, in memory already
// touched, so that a listener that keeps up stays in a few pages. All that
// was published has been taken, so the consumer reads this chunk (it moved
// to it before taking its bytes) and reads nothing of it now.
void Queue::rewind_if_drained() {
  if (write_at_ == 0 || unpublished_ != 0 ||
      taken_.load(std::memory_order_acquire) != published_own_)
    return;
  cur_->base += write_at_;
  write_at_ = 0;
}

// Within the bound, or the queue empty: a datagram larger than the bound
// still goes through alone.
// (The load ordered after a store of producer_waits_, for push's wait.)
bool Queue::fits(size_t need) const {
  const size_t held =
      published_own_ - taken_.load(std::memory_order_seq_cst) + unpublished_;
  return held + need <= bound_ || held == 0;
}

uint8_t* Queue::reserve(size_t max) {
  const size_t need = record_bytes(max);
  if (cur_ != nullptr) rewind_if_drained();
  if ((cur_ == nullptr || write_at_ + need > cur_->size) && !make_room(need))
    return nullptr;
  return cur_->data + write_at_ + sizeof(QueueRecord);
}

bool Queue::commit(const Datagram& d) {
  const size_t need = record_bytes(d.bytes.size());
  if (!fits(need)) return false;
  put_record(d, need);
  return true;
}

size_t Queue::room() const {
  const size_t held =
      published_own_ - taken_.load(std::memory_order_seq_cst) + unpublished_;
  if (held == 0) return SIZE_MAX;
  return held >= bound_ ? 0 : bound_ - held;
}

bool Queue::wait_room(size_t need) {
  if (room() >= need) return true;
  publish();
  std::unique_lock lock(mu_);
  producer_waits_.store(true);
  room_.wait(lock, [&] { return closed() || room() >= need; });
  producer_waits_.store(false);
  return !closed();
}

void Queue::commit_over(const Datagram& d) {
  put_record(d, record_bytes(d.bytes.size()));
}

bool Queue::push_over(const Datagram& d) {
  const size_t need = record_bytes(d.bytes.size());
  if (cur_ != nullptr) rewind_if_drained();
  if ((cur_ == nullptr || write_at_ + need > cur_->size) && !make_room(need))
    return false;
  put_record(d, need);
  return true;
}

bool Queue::push(const Datagram& d, bool wait) {
  const size_t need = record_bytes(d.bytes.size());
  if (!fits(need)) {
    if (!wait) return false;
    // What this producer holds unpublished cannot be taken: published
    // before waiting for the consumer to make room.
    publish();
    std::unique_lock lock(mu_);
    producer_waits_.store(true);
    room_.wait(lock, [&] { return closed() || fits(need); });
    producer_waits_.store(false);
    if (closed()) return false;
  }
  return push_over(d);
}

void Queue::publish_bytes() {
  if (unpublished_ == 0) return;
  cur_->end.store(cur_->base + write_at_, std::memory_order_release);
  published_own_ += unpublished_;
  unpublished_ = 0;
  // Ordered before the look at consumer_waits_ in wake(), as the
  // consumer's store of it is before its look at published_.
  published_.store(published_own_, std::memory_order_seq_cst);
  unwoken_ = true;
}

void Queue::wake() {
  if (!std::exchange(unwoken_, false)) return;
  if (consumer_waits_.load(std::memory_order_seq_cst) &&
      consumer_waits_.exchange(false))
    wake_through(wake_fd_);
}

void Queue::publish() {
  publish_bytes();
  wake();
}

void Queue::close() {
  publish_bytes();
  closed_.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lock(mu_);
  }
  room_.notify_all();
  // Wakes a consumer that is about to wait, or waits.
  consumer_waits_.store(false);
  wake_through(wake_fd_);
}

void Queue::cancel_waits() {
  {
    std::lock_guard lock(mu_);
    closed_.store(true, std::memory_order_seq_cst);
  }
  room_.notify_all();
}

// ---- consumer

bool Queue::wait_begin() {
  consumer_waits_.store(true, std::memory_order_seq_cst);
  if (!empty() || closed()) {
    consumer_waits_.store(false, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Queue::wait_end() {
  consumer_waits_.store(false, std::memory_order_relaxed);
  uint64_t count;
  syscall(SYS_read, wake_fd_, &count, sizeof count);
}

bool Queue::empty() const {
  return published_.load(std::memory_order_seq_cst) == taken_own_;
}

void Queue::retire(Chunk* c) {
  // Two kept back serve a steady flow without a system call per chunk.
  if (c->size == kChunkBytes)
    for (auto& s : spare_) {
      Chunk* none = nullptr;
      if (s.compare_exchange_strong(none, c, std::memory_order_release,
                                    std::memory_order_relaxed))
        return;
    }
  unmap(c);
}

bool Queue::front(Span& s) {
  if (head_ == nullptr) {
    head_ = first_.load(std::memory_order_acquire);
    if (head_ == nullptr) return false;
  }
  for (;;) {
    size_t end = head_->end.load(std::memory_order_acquire);
    if (end == read_pos_) {
      Chunk* next = head_->next.load(std::memory_order_acquire);
      if (next == nullptr) return false;
      // The producer published the last of this chunk before moving on.
      end = head_->end.load(std::memory_order_acquire);
      if (end == read_pos_) {
        retire(head_);
        head_ = next;
        read_pos_ = 0;
        continue;
      }
    }
    const size_t begin = read_pos_ - head_->base;
    s = {head_, begin, begin + (end - read_pos_)};
    return true;
  }
}

void Queue::release(const Span& s, size_t read_to) {
  const size_t freed = read_to - s.begin;
  read_pos_ += freed;
  taken_own_ += freed;
  // Ordered before the look at producer_waits_, as the producer's store of
  // it is before its look at taken_.
  taken_.store(taken_own_, std::memory_order_seq_cst);
  if (producer_waits_.load(std::memory_order_seq_cst)) {
    { std::lock_guard lock(mu_); }
    room_.notify_one();
  }
}

}  // namespace ce::listen
