// SPDX-License-Identifier: MIT
// ce-listen's reader thread: takes datagrams from the socket, or from a
// capture, into the queue, and never waits for anything else, so that a
// stalled output costs queue room and not datagrams lost in the kernel.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ce/receive/capture_reader.h"
#include "queue.h"
#include "socket.h"

namespace ce::listen {

class Reader {
 public:
  // Reads both sockets, or capture when it is not null. A queue without
  // room is waited for, never a datagram lost to it: meanwhile they wait
  // in the socket, or in the capture.
  Reader(Queue& queue, Sockets socks, ce::receive::CaptureReader* capture);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void start();
  void stop();

  // Datagrams that found the queue full.
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  // Datagrams taken from the sockets so far, queued or lost: the kernel
  // drops a datagram only while others wait in the socket, which the
  // reader then takes, so while this stays the same no more were dropped.
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }
  // Datagrams taken or lost so far, for the loss report to tell whether
  // anything came; and its wait, once nothing has since mark: until more
  // comes (true) or stop_fd polls readable (false). Nothing wakes it while
  // nothing comes.
  uint64_t progress() const {
    return taken_.load(std::memory_order_seq_cst) +
           lost_.load(std::memory_order_seq_cst);
  }
  bool wait_progress(uint64_t mark, int stop_fd) const;
  // Once stopped: datagrams still in the sockets past what the end takes
  // into the queue, counted without being read into it.
  uint64_t left_unread() const { return left_; }
  // Once stopped: what the sockets still held could not all be counted
  // (empty when it was): the datagrams kept coming, or the socket handed
  // over keeps them for the next run.
  const std::string& left_unknown() const { return left_unknown_; }
  // Why the source ended early; empty while it has not.
  std::string error() const;

 private:
  void run();
  void read_socket();
  // One recvmmsg() batch of the library's socket into the queue; the
  // datagrams that wait on the other socket, a turn's worth.
  // Each returns the datagrams taken, 0 when none waited, -1 on failure.
  int read_own();
  unsigned room_for(unsigned want);
  int read_any();
  void take_spilled(const mmsghdr* msgs, int from, int n, Datagram d,
                    uint8_t* room);
  void publish();
  void count_left();
  void read_capture();
  void fail(const std::string& why);
  // After taken_ or lost_ grew: wakes the loss report if it waits.
  void moved();

  Queue& queue_;
  Sockets socks_;
  // The library's socket's receive headers, set up once: each call sets
  // again only the slots' addresses, and only when the queue's room moved.
  std::unique_ptr<mmsghdr[]> msgs_;
  std::unique_ptr<iovec[]> iov_;  // two a message: its slot, its spill
  uint8_t* slots_at_ = nullptr;
  sockaddr_in any_to_{};  // the other socket's own address
  // The library's datagram at hand: its sender and receiver set once, the
  // rest for each datagram (not zeroed for each batch).
  Datagram own_datagram_;
  // For each message of a batch, room for a whole datagram: the rest of
  // one longer than its slot, behind room for its slot's bytes.
  std::unique_ptr<uint8_t[]> spill_;
  ce::receive::CaptureReader* capture_;
  int stop_fd_;
  int progress_fd_ = -1;  // readable once datagrams came while the report waits
  mutable std::atomic<bool> report_waits_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> taken_{0};  // written by the reader alone
  uint64_t unreported_lost_ = 0;  // the reader's own, not yet in lost_
  uint64_t left_ = 0;             // read by others once stopped
  std::string left_unknown_;
  mutable std::mutex error_mu_;
  std::string error_;
  std::thread thread_;
};

}  // namespace ce::listen
