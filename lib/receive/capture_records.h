// SPDX-License-Identifier: MIT
// The packets of a capture file, pcap or pcapng, parsed from bytes as they
// come: the reader hands it what it has read so far, and it takes one unit
// (the file header, a record, a block) at a time or says how many bytes it
// needs first. It reads every header itself: seconds of a pcap record as
// unsigned 32 bits (to 2106), each pcapng packet with its own interface's
// link type, and any header whose lengths make no sense refused, naming the
// file and the record.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ce/receive/pcap_format.h"

namespace ce::receive {

struct CapturedPacket {
  int link = 0;       // DLT_*
  timespec time{};
  std::span<const uint8_t> bytes;  // as captured, into the bytes parsed
  uint32_t len = 0;   // on the wire
};

class CaptureRecords {
 public:
  enum class Step {
    kMore,    // in holds too little: need() bytes at least
    kPacket,  // a packet, in out
    kOther,   // a header or a block that holds no packet
  };

  explicit CaptureRecords(std::string name) : name_(std::move(name)) {}

  // Parses the unit at the front of in, and sets used to its size (0 on
  // kMore). Throws Error for what is not a capture, or a header that makes
  // no sense.
  Step parse(std::span<const uint8_t> in, CapturedPacket& out, size_t& used);
  // The bytes that the unit at the front needs, once parse said kMore.
  size_t need() const { return need_; }
  // True once the file's own header has been taken.
  bool started() const { return format_ != Format::kUnknown; }
  // What the file's header says it holds (pcapng: packets).
  pcap::Holds holds() const { return holds_; }
  // Throws the error for a file that ends with left bytes of a unit.
  [[noreturn]] void ended_inside(size_t left);
  // One line for a stream that was stopped (its writer still there) with
  // left bytes of a unit come: which unit, and how much of it.
  std::string stopped_inside(size_t left) const;

 private:
  enum class Format { kUnknown, kPcap, kPcapng };
  struct Interface {
    int link;
    uint32_t snaplen;  // 0: no limit
    uint8_t tsresol;   // the if_tsresol option's byte
    int64_t tsoffset;  // seconds
  };

  Step pcap_header(std::span<const uint8_t> in, size_t& used);
  Step pcap_record(std::span<const uint8_t> in, CapturedPacket& out,
                   size_t& used);
  Step pcapng_block(std::span<const uint8_t> in, CapturedPacket& out,
                    size_t& used);
  void section_header(const uint8_t* b, size_t len);
  void interface(const uint8_t* b, size_t len);
  Step packet(const uint8_t* b, size_t len, uint32_t type,
              CapturedPacket& out);
  Step more(size_t n) {
    need_ = n;
    return Step::kMore;
  }
  uint16_t u16(const uint8_t* p) const;
  uint32_t u32(const uint8_t* p) const;
  [[noreturn]] void fail(const std::string& why) const;

  std::string name_;
  Format format_ = Format::kUnknown;
  bool big_endian_ = false;
  size_t need_ = 0;
  uint64_t offset_ = 0;  // of the unit at the front, in the file
  uint64_t unit_ = 0;    // its number: records of pcap, blocks of pcapng
  // pcap
  int link_ = 0;
  uint32_t snaplen_ = 0;
  pcap::Holds holds_ = pcap::Holds::kPackets;
  long nanos_per_tick_ = 1000;
  // pcapng, of the current section
  std::vector<Interface> interfaces_;
};

}  // namespace ce::receive
