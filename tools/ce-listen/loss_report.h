// SPDX-License-Identifier: MIT
// The losses as they grow, the reader's and the kernel's, told on stderr
// from a thread of its own a few times a second: the writer may be stuck
// on a stalled output, and the news must not wait for it. A line goes out
// only when stderr can take it at once; until then it waits for the next
// tick, so this thread never blocks for long either.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "reader.h"

namespace ce::listen {

class LossReport {
 public:
  // socks: the sockets whose kernel drops are counted; none for a capture.
  LossReport(const Reader& reader, std::vector<int> socks)
      : reader_(reader), socks_(std::move(socks)) {}
  ~LossReport() { stop(); }
  LossReport(const LossReport&) = delete;
  LossReport& operator=(const LossReport&) = delete;

  void start();
  void stop();

  // Tells what grew since the last time; final: the last time, writing
  // whatever it takes. capture_lost: a live capture's own count of drops.
  void check(bool final, uint64_t capture_lost = 0);
  uint64_t kernel_total() const { return kernel_seen_; }

 private:
  const Reader& reader_;
  std::vector<int> socks_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<uint64_t> kernel_seen_{0};  // read by the main thread too
  // What the reader had taken when the kernel's counts were last read:
  // they are read again only once it has taken more, and at the end.
  uint64_t taken_seen_ = 0;
  uint64_t kernel_told_ = 0;
  uint64_t listener_told_ = 0;
};

}  // namespace ce::listen
