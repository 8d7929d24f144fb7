// SPDX-License-Identifier: MIT
// Whole units (event lines, capture records) to a descriptor, without ever
// blocking the dispatcher: what the lines and the capture outputs share.
//
// A regular file (or /dev/null) takes what it is given at once. Anything
// else (a pipe, a
// FIFO, a socket, a terminal) is written as its reader takes it: polled,
// then written without blocking, and meanwhile the units wait, in order,
// in memory of the stream's own. A reader that is merely behind is waited
// for: at its bound the stream says at_bound() and the dispatcher hands it
// nothing more until it has room. One that takes nothing for kStalledNs is
// stalled: past the bound its newest units are lost, counted, until it has
// caught up, and the other outputs go on.
//
// A write that fails leaves only whole units in a file: the start of a unit
// written before the failure is cut off again. A full disk (or a quota, or
// a file grown past its limit) is said once; what it cannot take is lost
// by that reason, and the stream tries again at most once a second until a
// write goes through, which is said too. Any other failure (the reader of
// a pipe gone, an I/O error) is said once and ends this output alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace ce::listen {

class UnitStream {
 public:
  // How long a reader that takes nothing, while units wait for it, is
  // waited for before it counts as stalled.
  static constexpr int64_t kStalledNs = 250'000'000;

  // owned: fd is closed with it. name: how messages name it (its control
  // bytes escaped there); units: what its units are called ("lines").
  // bound: the bytes of units held at most for a reader that is behind.
  UnitStream(int fd, bool owned, std::string name, std::string units,
             size_t bound);
  ~UnitStream();
  UnitStream(const UnitStream&) = delete;
  UnitStream& operator=(const UnitStream&) = delete;

  // Room for one unit of at most n bytes at the end, written straight into
  // it; then end_unit() with where the unit ended. Null without memory for
  // it: the unit is lost, and the output fails (said, counted).
  char* room(size_t n);
  // The unit written into room() ends at end. False: it is lost (counted),
  // its reader stalled and behind by more than the bound, or the disk full.
  bool end_unit(const char* end);
  // Units written and kept, without room(): the file's own (a header).
  void add(std::string_view unit);

  // Gathered enough to be written before more is taken.
  bool full() const { return size_ - head_ >= kFlushBytes; }
  Output::Flushed flush();
  Output::Flushed idle(int timeout_ms);
  // The run has ended and the grace has passed: what is left is lost.
  void finish();

  bool holding() const { return held_; }
  int writable_fd() const { return held_ ? fd_ : -1; }
  int wait_ms() const { return held_ || refusing_ ? 50 : -1; }
  bool at_bound() const { return held_ && size_ - head_ >= bound_; }
  bool stalled() const;

  // Units given to it and not yet written whole, nor lost.
  uint64_t pending() const { return ends_.size() - done_; }
  // Units written whole.
  uint64_t written() const { return written_; }
  const Lost& lost() const { return lost_; }
  uint64_t lost_total() const {
    return lost_.refused + lost_.bound + lost_.ended + lost_.failed;
  }
  int fd() const { return fd_; }
  // Why a write last failed (a full disk, a reader gone); empty if never.
  const std::string& failure() const { return failure_; }

 private:
  static constexpr size_t kFlushBytes = 1 << 20;

  std::string_view out() const { return {buf_.get() + head_, size_ - head_}; }
  // head_ moved on by n bytes: the units it passed are written.
  void wrote(size_t n);
  // Everything written or lost: the buffer starts again.
  void reset();
  // Cuts the start of a unit that a failed write left in a file.
  void cut_partial_unit();
  // What is left is lost by why; said once for this spell.
  void lose_left(uint64_t& counter, const std::string* reason);
  void no_memory();
  Output::Flushed failed_write(int error);
  Output::Flushed flush_at_once();
  Output::Flushed flush_as_taken();

  int fd_;
  bool owned_;
  std::string name_;
  std::string units_;
  bool regular_;  // a regular file (or a block device): written at once
  bool socket_;   // sent with MSG_DONTWAIT
  size_t bound_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t size_ = 0;  // bytes of units in buf_
  size_t head_ = 0;  // of them, already written
  // The ends of the units in buf_ (offsets), in order; those before done_
  // are written whole.
  std::vector<size_t> ends_;
  size_t done_ = 0;
  bool held_ = false;     // the reader has not taken all yet
  bool behind_ = false;   // losing the newest past the bound, said once
  int64_t progress_ns_ = 0;  // when the reader last took bytes, or held_ began
  bool refusing_ = false;    // the disk is full: units lost meanwhile
  bool out_of_memory_ = false;
  std::string refused_why_;
  std::string failure_;
  int64_t retry_ns_ = 0;     // when to try a full disk again
  uint64_t written_ = 0;
  Lost lost_;
};

}  // namespace ce::listen
