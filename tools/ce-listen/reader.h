// SPDX-License-Identifier: MIT
// ce-listen's reader thread: takes datagrams from the socket, or from a
// capture, into the queue, and never waits for anything else, so that a
// stalled output costs queue room and not datagrams lost in the kernel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ce/receive/capture_reader.h"
#include "queue.h"

namespace ce::listen {

class Reader {
 public:
  // Reads sock, or capture when it is not null; a capture from a file
  // waits for room in the queue instead of losing datagrams.
  Reader(Queue& queue, int sock, ce::receive::CaptureReader* capture,
         bool from_file);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void start();
  void stop();

  // Datagrams that found the queue full.
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  // Why the source ended early; empty while it has not.
  std::string error() const;

 private:
  void run();
  void read_socket();
  void read_capture();
  void fail(const std::string& why);

  Queue& queue_;
  int sock_;
  ce::receive::CaptureReader* capture_;
  bool from_file_;
  int stop_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lost_{0};
  mutable std::mutex error_mu_;
  std::string error_;
  std::thread thread_;
};

}  // namespace ce::listen
