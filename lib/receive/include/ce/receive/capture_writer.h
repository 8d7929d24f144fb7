// SPDX-License-Identifier: MIT
// A capture file in the classic pcap format, to the nanosecond, link type
// IPV4: each datagram is written as the IPv4 packet it was, an IPv4 and a
// UDP header made from its sender and destination in front of its bytes
// (the layout and how it is told from other captures: pcap_format.h).
// Records are gathered in memory and written out by flush().
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ce/receive/datagram.h"
#include "ce/receive/error.h"

namespace ce::receive {

class CaptureWriter {
 public:
  // Creates or truncates path and writes the file header; "-" writes to
  // standard output. Throws Error when it cannot.
  explicit CaptureWriter(const std::string& path);
  // The same on a descriptor already open for writing (-1: the open failed,
  // errno says why), which it closes at the end if it owns it; name is for
  // messages, which show its control bytes escaped.
  CaptureWriter(int fd, std::string name, bool owned = true);
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // The datagram with its time, sender and destination (all zero where
  // not known); what it holds of a datagram cut short stays cut short.
  // A time before 1970 or past 2106, which the record cannot hold, is
  // written as the nearest it can.
  void add(const Datagram& d);
  // The same record made where a caller keeps its own bytes: at most
  // record_room() bytes written at `at`; returns where the record ends.
  // file_header() is the 24 bytes that open the file.
  static size_t record_room(const Datagram& d);
  static uint8_t* write_record(uint8_t* at, const Datagram& d);
  static std::string file_header();

  // Writes what add() gathered; throws Error on failure. Gives
  // up when give_up() says so after a write was interrupted by a signal:
  // false then, with what is left still pending.
  template <class F>
  bool flush(F&& give_up);
  void flush() { flush([] { return false; }); }

  int fd() const { return fd_; }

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
