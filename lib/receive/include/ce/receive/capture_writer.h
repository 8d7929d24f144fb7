// SPDX-License-Identifier: MIT
// A capture file in the classic pcap format, link type Ethernet: each
// datagram is written as the Ethernet frame it begins with. Records are
// gathered in memory and written out by flush().
#pragma once

#include <time.h>

#include <cstdint>
#include <span>
#include <string>

#include "ce/receive/error.h"

namespace ce::receive {

class CaptureWriter {
 public:
  // Creates or truncates path and writes the file header; "-" writes to
  // standard output. Throws Error when it cannot.
  explicit CaptureWriter(const std::string& path);
  // The same on a descriptor already open for writing (-1: the open failed,
  // errno says why), which it closes at the end if it owns it; name is for
  // messages.
  CaptureWriter(int fd, std::string name, bool owned = true);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  void add(const timespec& when, std::span<const uint8_t> frame);
  // Writes what add() gathered; throws Error on failure. Gives
  // up when give_up() says so after a write was interrupted by a signal:
  // false then, with what is left still pending.
  template <class F>
  bool flush(F&& give_up);
  void flush() { flush([] { return false; }); }

  int fd() const { return fd_; }

  // The most bytes of a frame that one record keeps, as the file's header
  // says: any UDP payload over IPv4 fits.
  static constexpr uint32_t kFileSnapLen = 65535;
  static constexpr uint32_t kLinkTypeEthernet = 1;

 private:
  int fd_ = -1;
  bool owned_ = true;
  std::string path_;
  std::string pending_;
};

}  // namespace ce::receive

#include <unistd.h>

#include <cerrno>
#include <cstring>

template <class F>
bool ce::receive::CaptureWriter::flush(F&& give_up) {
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
    if (n < 0) throw system_error(path_, errno);
    done += static_cast<size_t>(n);
  }
  pending_.erase(0, done);
  return complete;
}
