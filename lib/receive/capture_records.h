// SPDX-License-Identifier: MIT
// ce-listen's face of the capture parser (capture_parser.h): the same
// parser, whose refusals it throws as Error, naming the file and the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "capture_parser.h"
#include "ce/receive/pcap_format.h"

namespace ce::receive {

class CaptureRecords {
 public:
  enum class Step {
    kMore,    // in holds too little: need() bytes at least
    kPacket,  // a packet, in out
    kOther,   // a header or a block that holds no packet
  };

  explicit CaptureRecords(std::string name) : name_(std::move(name)) {}
  ~CaptureRecords() { parser_.clear(); }
  CaptureRecords(const CaptureRecords&) = delete;
  CaptureRecords& operator=(const CaptureRecords&) = delete;

  // Parses the unit at the front of in, and sets used to its size (0 on
  // kMore). Throws Error for what is not a capture, or a header that makes
  // no sense.
  Step parse(std::span<const uint8_t> in, CapturedPacket& out, size_t& used);
  // The bytes that the unit at the front needs, once parse said kMore.
  size_t need() const { return parser_.need(); }
  // True once the file's own header has been taken.
  bool started() const { return parser_.started(); }
  // What the file's header says it holds (pcapng: packets).
  pcap::Holds holds() const { return parser_.holds(); }
  // Throws the error for a file that ends with left bytes of a unit.
  [[noreturn]] void ended_inside(size_t left);
  // One line for a stream that was stopped (its writer still there) with
  // left bytes of a unit come: which unit, and how much of it.
  std::string stopped_inside(size_t left) const;

 private:
  [[noreturn]] void fail() const;

  std::string name_;
  CaptureParser parser_;
};

}  // namespace ce::receive
