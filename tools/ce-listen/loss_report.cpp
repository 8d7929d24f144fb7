// SPDX-License-Identifier: MIT
#include "loss_report.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "stop.h"
#include "write_out.h"
#include "udp_table.h"

namespace ce::listen {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

}  // namespace

void LossReport::start() {
  thread_ = start_thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      check(false);
      lock.lock();
      wake_.wait_for(lock, kTick, [&] { return stop_; });
    }
  });
}

void LossReport::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LossReport::check(bool final, uint64_t capture_lost) {
  uint64_t kernel = std::max<uint64_t>(kernel_seen_, capture_lost);
  const uint64_t taken = reader_.taken();
  if (!socks_.empty() && (final || taken != taken_seen_)) {
    taken_seen_ = taken;
    uint64_t sum = 0;
    for (const int sock : socks_)
      if (const auto k = kernel_drops(sock)) sum += *k;
    kernel = std::max(kernel, sum);
  }
  const uint64_t listener = reader_.lost();
  std::string lines;
  if (kernel > kernel_told_)
    lines += "ce-listen: " + std::to_string(kernel - kernel_told_) +
             " datagrams lost in the kernel (receive buffer full), " +
             std::to_string(kernel) + " in all\n";
  if (listener > listener_told_)
    lines += "ce-listen: " + std::to_string(listener - listener_told_) +
             " datagrams lost in ce-listen (queue full), " +
             std::to_string(listener) + " in all\n";
  kernel_seen_ = kernel;
  if (lines.empty()) return;
  pollfd p = {STDERR_FILENO, POLLOUT, 0};
  if (!final && poll(&p, 1, 0) != 1) return;
  size_t written;
  write_out(STDERR_FILENO, lines, written);
  kernel_told_ = kernel;
  listener_told_ = listener;
}

}  // namespace ce::listen
