// SPDX-License-Identifier: MIT
// The event lines on a descriptor (standard output, or a file): text, or
// JSON Lines. A pipe or a socket whose reader falls behind is held for:
// the lines are written as it takes them, and meanwhile kept, in order, up
// to --queue bytes, the newest lost beyond that, so that the other outputs
// go on. A file or a terminal is written as before, at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ce/receive/format.h"
#include "output.h"

namespace ce::listen {

class LineOutput final : public Output {
 public:
  // owned: fd is closed with it. bound: the bytes of lines it keeps at
  // most while a pipe's reader is behind.
  LineOutput(int fd, bool owned, bool json, bool utc,
             size_t bound = size_t{32} << 20);
  ~LineOutput() override;
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override;
  Flushed flush() override;
  Lost lost() const override {
    return {.refused = 0, .bound = behind_lost_, .ended = ended_,
            .failed = failed_, .refused_by = {}};
  }
  uint64_t lost_total() const override {
    return behind_lost_ + ended_ + failed_;
  }
  uint64_t pending() const override { return lines_left(); }
  bool holding() const override { return held_; }
  int writable_fd() const override { return held_ ? fd_ : -1; }
  int wait_ms() const override { return held_ ? 50 : -1; }
  Flushed idle(int timeout_ms) override;
  void finish() override;

 private:
  void drop_partial_line(size_t written);
  Flushed flush_at_once();
  Flushed flush_as_taken();
  uint64_t lines_left() const;

  int fd_;
  bool owned_;
  bool json_;
  ce::receive::Clock clock_;
  bool pipe_;  // a pipe or a socket: written as its reader takes it
  size_t bound_;
  // The lines not written yet, in memory of its own: each line is written
  // straight into it, where a std::string's room would be zero-filled
  // first or the line copied in (some 100-180 ARM instructions a line).
  char* room(size_t n);
  std::string_view out() const { return {buf_.get(), size_}; }
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;      // the bytes of lines in buf_
  size_t cap_ = 0;
  size_t head_ = 0;      // the bytes of them already written
  bool held_ = false;    // the pipe is full
  bool behind_ = false;  // losing the newest past the bound, said once
  uint64_t failed_ = 0;  // lines not written whole when a write failed
  uint64_t behind_lost_ = 0;
  uint64_t ended_ = 0;
};

}  // namespace ce::listen
