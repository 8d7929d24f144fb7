// SPDX-License-Identifier: MIT
// The event lines on a descriptor (standard output): text, or JSON Lines.
#pragma once

#include <cstdint>
#include <string>

#include "ce/receive/format.h"
#include "output.h"

namespace ce::listen {

class LineOutput final : public Output {
 public:
  LineOutput(int fd, bool json, bool utc);

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override;
  Flushed flush() override;
  uint64_t undelivered() const override { return unwritten_; }

 private:
  void drop_partial_line(size_t written);

  int fd_;
  bool json_;
  ce::receive::Clock clock_;
  std::string out_;
  uint64_t unwritten_ = 0;  // lines the descriptor did not take whole
};

}  // namespace ce::listen
