// SPDX-License-Identifier: MIT
// A capture file in the classic pcap format, link type Ethernet: each
// datagram is written as the Ethernet frame it begins with. Records are
// gathered in memory and written out by flush().
#pragma once

#include <time.h>

#include <cstdint>
#include <span>
#include <string>

namespace ce::listen {

class Pcap {
 public:
  // Creates or truncates path and writes the file header; "-" writes to
  // standard output. Throws std::system_error when it cannot.
  explicit Pcap(const std::string& path);
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  void add(const timespec& when, std::span<const uint8_t> frame);
  // Writes what add() gathered; throws std::system_error on failure. Gives
  // up when give_up() says so after a write was interrupted by a signal:
  // false then, with what is left still pending.
  template <class F>
  bool flush(F&& give_up);
  void flush() { flush([] { return false; }); }

  int fd() const { return fd_; }

  static constexpr uint32_t kSnapLen = 65535;
  static constexpr uint32_t kLinkTypeEthernet = 1;

 private:
  int fd_ = -1;
  bool owned_ = true;
  std::string path_;
  std::string pending_;
};

}  // namespace ce::listen

#include <unistd.h>

#include <cerrno>
#include <system_error>

template <class F>
bool ce::listen::Pcap::flush(F&& give_up) {
  size_t done = 0;
  bool complete = true;
  while (done < pending_.size()) {
    const ssize_t n =
        write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) {
      if (give_up()) {
        complete = false;
        break;
      }
      continue;
    }
    if (n < 0) throw std::system_error(errno, std::generic_category(), path_);
    done += static_cast<size_t>(n);
  }
  pending_.erase(0, done);
  return complete;
}
