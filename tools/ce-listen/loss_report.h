// SPDX-License-Identifier: MIT
// The losses as they grow, the reader's and the kernel's, told on stderr
// from a thread of its own: the writer may be stuck on a stalled output,
// and the news must not wait for it. Both grow only as datagrams come, so
// the thread looks as soon as the reader takes some after a quiet spell,
// then once a second while they keep coming, and sleeps while none do. Its
// lines wait for stderr in stderr_lines.h's buffer, not here.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "reader.h"

namespace ce::listen {

class LossReport {
 public:
  // socks: the sockets whose kernel drops are counted; none for a capture.
  // drops_at_take: their counts, summed, when the run took them, which the
  // losses are counted from.
  LossReport(const Reader& reader, std::vector<int> socks, uint64_t drops_at_take = 0);
  ~LossReport();
  LossReport(const LossReport&) = delete;
  LossReport& operator=(const LossReport&) = delete;

  void start();
  // Tells the thread to end, without waiting for it: the end of a run asks
  // this first and stop() last, so that the thread's wake-up is not one
  // more in a row of them.
  void ask_stop();
  void stop();

  // Tells what grew since the last time; final: the last time, its lines
  // not held back by a flood. capture_lost: a live capture's own count of drops.
  void check(bool final, uint64_t capture_lost = 0);
  uint64_t kernel_total() const { return kernel_seen_; }

 private:
  // The thread's: until stop() or the reader's end.
  void watch();

  const Reader& reader_;
  std::vector<int> socks_;
  uint64_t drops_at_take_;
  int stop_fd_;
  bool stop_asked_ = false;  // the main thread's
  std::thread thread_;
  std::atomic<uint64_t> kernel_seen_{0};  // read by the main thread too
  // What the reader had taken when the kernel's counts were last read:
  // they are read again only once it has taken more, and at the end.
  uint64_t taken_seen_ = 0;
  uint64_t kernel_told_ = 0;
  uint64_t listener_told_ = 0;
};

}  // namespace ce::listen
