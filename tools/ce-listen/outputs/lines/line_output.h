// SPDX-License-Identifier: MIT
// The event lines on a descriptor (standard output, or a file): text, or
// JSON Lines.
#pragma once

#include <cstdint>
#include <string>

#include "ce/receive/format.h"
#include "output.h"

namespace ce::listen {

class LineOutput final : public Output {
 public:
  // owned: fd is closed with it.
  LineOutput(int fd, bool owned, bool json, bool utc);
  ~LineOutput() override;
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override;
  Flushed flush() override;
  Lost lost() const override { return {.refused = unwritten_}; }

 private:
  void drop_partial_line(size_t written);

  int fd_;
  bool owned_;
  bool json_;
  ce::receive::Clock clock_;
  std::string out_;
  uint64_t unwritten_ = 0;  // lines the descriptor did not take whole
};

}  // namespace ce::listen
