// SPDX-License-Identifier: MIT
#include "queue.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace ce::listen {

namespace {

// Room for the largest datagram and its record, many times over.
constexpr size_t kChunkBytes = size_t{1} << 20;

size_t record_bytes(size_t stored) {
  return (sizeof(QueueRecord) + stored + 7) & ~size_t{7};
}

QueueRecord record_of(const Datagram& d, size_t stored) {
  QueueRecord r{};
  r.sec = static_cast<int64_t>(d.time.tv_sec);
  r.nsec = static_cast<uint32_t>(d.time.tv_nsec);
  r.len = d.len;
  r.stored = static_cast<uint32_t>(stored);
  r.flags = (d.truncated ? QueueRecord::kTruncated : 0) |
            (d.from.sin_family == AF_INET ? QueueRecord::kFromKnown : 0) |
            (d.to.sin_family == AF_INET ? QueueRecord::kToKnown : 0);
  r.from_addr = d.from.sin_addr.s_addr;
  r.from_port = d.from.sin_port;
  r.to_addr = d.to.sin_addr.s_addr;
  r.to_port = d.to.sin_port;
  return r;
}

}  // namespace

void Queue::unmap(Chunk* c) {
  munmap(c->data, c->size);
  delete c;
}

Queue::Queue(size_t bound)
    : bound_(bound), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Queue::~Queue() {
  for (Chunk* c : chunks_) unmap(c);
  for (Chunk* c : spare_) unmap(c);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Queue::publish_locked() {
  if (unpublished_ == 0) return;
  chunks_.back()->end = write_at_;
  held_.fetch_add(unpublished_);
  published_held_ += unpublished_;
  unpublished_ = 0;
}

void Queue::wake() {
  if (consumer_waits_.exchange(false)) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof one);
  }
}

bool Queue::wait_begin() {
  consumer_waits_ = true;
  if (!empty() || closed()) {
    consumer_waits_ = false;
    return false;
  }
  return true;
}

void Queue::wait_end() {
  consumer_waits_ = false;
  uint64_t count;
  [[maybe_unused]] const ssize_t n = read(wake_fd_, &count, sizeof count);
}

Queue::Chunk* Queue::new_chunk(size_t at_least) {
  if (!spare_.empty() && spare_.back()->size >= at_least) {
    Chunk* c = spare_.back();
    spare_.pop_back();
    c->end = 0;
    c->sealed = false;
    return c;
  }
  auto* c = new Chunk;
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

void Queue::free_chunk(Chunk* c) {
  // Two kept back serve a steady flow without a system call per chunk.
  if (spare_.size() < 2 && c->size == kChunkBytes) {
    spare_.push_back(c);
    return;
  }
  unmap(c);
}

bool Queue::make_room(size_t need) {
  std::lock_guard lock(mu_);
  // Once the consumer has taken everything, start the chunk over: a queue
  // kept drained then touches no more memory than its bursts.
  if (held_.load() == 0 && unpublished_ == 0 && chunks_.size() == 1) {
    write_at_ = 0;
    read_at_ = 0;
    chunks_.back()->end = 0;
  }
  if (chunks_.empty() || write_at_ + need > chunks_.back()->size) {
    Chunk* fresh = new_chunk(need);
    if (fresh == nullptr) return false;
    if (!chunks_.empty()) {
      publish_locked();
      chunks_.back()->sealed = true;
    }
    chunks_.push_back(fresh);
    write_at_ = 0;
  }
  cur_ = chunks_.back();
  return true;
}

// The consumer reads a chunk only up to its published end, so the bytes
// from write_at_ on are the producer's alone until publish().
void Queue::put_record(const Datagram& d, size_t need) {
  const QueueRecord r = record_of(d, d.bytes.size());
  uint8_t* at = cur_->data + write_at_;
  std::memcpy(at, &r, sizeof r);
  // Received in place, or a little further on (a batch's slot): moved
  // down over bytes of its own.
  if (!d.bytes.empty() && d.bytes.data() != at + sizeof r)
    std::memmove(at + sizeof r, d.bytes.data(), d.bytes.size());
  write_at_ += need;
  unpublished_ += need;
}

// Taken to the last byte: begin again at the start, in memory already
// touched, so that a listener that keeps up stays in a few pages.
void Queue::rewind_if_drained() {
  if (write_at_ != 0 && unpublished_ == 0 && held_.load() == 0) {
    std::lock_guard lock(mu_);
    if (held_.load() == 0 && chunks_.size() == 1) {
      write_at_ = 0;
      read_at_ = 0;
      chunks_.back()->end = 0;
    }
  }
}

// Within the bound, or the queue empty: a datagram larger than the bound
// still goes through alone.
bool Queue::fits(size_t need) const {
  const size_t held = held_.load(std::memory_order_relaxed) + unpublished_;
  return held + need <= bound_ || held == 0;
}

uint8_t* Queue::reserve(size_t max) {
  const size_t need = record_bytes(max);
  rewind_if_drained();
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

bool Queue::push(const Datagram& d, bool wait) {
  const size_t need = record_bytes(d.bytes.size());
  if (!fits(need)) {
    if (!wait) return false;
    std::unique_lock lock(mu_);
    // What this producer holds unpublished cannot be taken: publish it
    // before waiting for the consumer to make room.
    publish_locked();
    lock.unlock();
    wake();
    lock.lock();
    room_.wait(lock, [&] {
      return closed_ || held_.load() + need <= bound_ || held_.load() == 0;
    });
    if (closed_) return false;
  }
  // Most datagrams fit where the last one ended: no lock for them.
  if ((cur_ == nullptr || write_at_ + need > cur_->size) && !make_room(need))
    return false;
  put_record(d, need);
  return true;
}

void Queue::publish() {
  {
    std::lock_guard lock(mu_);
    if (unpublished_ == 0) return;
    publish_locked();
  }
  wake();
}

void Queue::cancel_waits() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

void Queue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    publish_locked();
  }
  room_.notify_all();
  consumer_waits_ = true;  // wakes a consumer that is about to wait
  wake();
}

bool Queue::front(Span& s) {
  std::lock_guard lock(mu_);
  while (!chunks_.empty()) {
    Chunk* c = chunks_.front();
    if (read_at_ < c->end) {
      s = {c, read_at_, c->end, c->sealed};
      return true;
    }
    if (!c->sealed) return false;
    chunks_.pop_front();
    free_chunk(c);
    read_at_ = 0;
  }
  return false;
}

void Queue::release(const Span& s, size_t read_to) {
  {
    std::lock_guard lock(mu_);
    const size_t freed = read_to - s.begin;
    held_.fetch_sub(freed);
    published_held_ -= freed;
    read_at_ = read_to;
    Chunk* c = chunks_.front();
    if (c->sealed && read_at_ == c->end) {
      chunks_.pop_front();
      free_chunk(c);
      read_at_ = 0;
    }
  }
  room_.notify_one();
}

bool Queue::empty() const {
  std::lock_guard lock(mu_);
  return published_held_ == 0;
}

bool Queue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}


}  // namespace ce::listen
