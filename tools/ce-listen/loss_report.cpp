// SPDX-License-Identifier: MIT
#include "loss_report.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

#include "event_fd.h"
#include "receive_api/sockets.h"
#include "stderr_lines.h"
#include "stop.h"

namespace ce::listen {

namespace {

// While datagrams come, or a line waits for stderr: a look a tick.
constexpr int kTickMs = 1000;

}  // namespace

LossReport::LossReport(const Reader& reader, std::vector<int> socks, uint64_t drops_at_take)
    : reader_(reader),
      socks_(std::move(socks)),
      drops_at_take_(drops_at_take),
      stop_fd_(open_event_fd()) {
  std::erase(socks_, -1);  // a socket not opened
}

LossReport::~LossReport() {
  // Joined before the close, since the thread polls this descriptor until it ends.
  stop();
  close(stop_fd_);
}

void LossReport::start() {
  thread_ = start_thread([this] {
    try {
      watch();
    } catch (const std::bad_alloc&) {
      stop_out_of_memory();
    }
  });
}

void LossReport::watch() {
  uint64_t seen = reader_.progress();
  check(false);
  for (;;) {
    pollfd p = {stop_fd_, POLLIN, 0};
    if (poll(&p, 1, kTickMs) != 0) return;
    const bool told =
        kernel_told_ == kernel_seen_ && listener_told_ == reader_.lost();
    // Nothing came for a tick: asleep until something does.
    if (told && reader_.progress() == seen &&
        !reader_.wait_progress(seen, stop_fd_))
      return;
    seen = reader_.progress();
    check(false);
  }
}

void LossReport::ask_stop() {
  if (!thread_.joinable() || stop_asked_) return;
  stop_asked_ = true;
  const uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable: a stop asked between two waits still
  // ends the next one.
  [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
}

void LossReport::stop() {
  ask_stop();
  if (thread_.joinable()) thread_.join();
}

void LossReport::check(bool final, uint64_t capture_lost) {
  uint64_t kernel = std::max<uint64_t>(kernel_seen_, capture_lost);
  const uint64_t taken = reader_.taken();
  if (!socks_.empty() && (final || taken != taken_seen_)) {
    taken_seen_ = taken;
    // Those it can count: the table, where it is needed, read once.
    uint64_t sum = 0;
    ce::receive_api::kernel_drops(socks_.data(), socks_.size(), &sum);
    if (sum > drops_at_take_) kernel = std::max(kernel, sum - drops_at_take_);
  }
  const uint64_t listener = reader_.lost();
  kernel_seen_ = kernel;
  // The last lines are not held back as a flood's: the summary follows.
  const auto line = [final](const std::string& text) {
    final ? tell({text}) : say(text);
  };
  if (kernel > kernel_told_)
    line("ce-listen: " + std::to_string(kernel - kernel_told_) +
         " datagrams lost in the kernel (receive buffer full), " +
         std::to_string(kernel) + " in all");
  if (listener > listener_told_)
    line("ce-listen: " + std::to_string(listener - listener_told_) +
         " datagrams lost in ce-listen (queue full), " +
         std::to_string(listener) + " in all");
  kernel_told_ = kernel;
  listener_told_ = listener;
}

}  // namespace ce::listen
