// SPDX-License-Identifier: MIT
// The packets of a capture file, pcap or pcapng, parsed from bytes as they
// come: the reader hands it what it has read so far, and it takes one unit
// (the file header, a record, a block) at a time or says how many bytes it
// needs first. It reads every header itself: seconds of a pcap record as
// unsigned 32 bits (to 2106), each pcapng packet with its own interface's
// link type, and any header whose lengths make no sense refused, with the
// record it is in.
//
// It needs the C library alone (its headers too): no exceptions, no C++
// runtime, no allocation but the interfaces' table (malloc, freed by
// clear(), which its owner calls; a copy shares the table). A refusal is a value
// (kFault, then fault() and message()): ce-listen's reader throws it
// (CaptureRecords), libce_receive returns it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "ce/receive/pcap_format.h"
#include "ce/receive/udp_packet.h"

namespace ce::receive {

struct CapturedPacket {
  int link = 0;       // DLT_*
  timespec time{};
  ByteView bytes;     // as captured, into the bytes parsed
  uint32_t len = 0;   // on the wire
};

// Why a capture was refused; the numbers the message shows are in
// CaptureFault's a and b.
enum class CaptureFaultKind : uint8_t {
  kNone,
  kUnknownFormat,    // neither pcap nor pcapng
  kPcapngNoMagic,    // a first section header without its byte-order magic
  kSectionNoMagic,   // a later one without it
  kLinkType,         // a: the link type
  kPastSnapLen,      // a: captured length, b: snap length
  kPastWireLen,      // a: captured length, b: length on the wire
  kPastBlock,        // a: captured length
  kBlockLenHuge,     // a: block length
  kBlockLenBad,      // a: block length
  kLengthsDiffer,    // a, b: the block's two lengths
  kSectionShort,
  kVersion,          // a: the major version
  kBeforeSection,
  kInterfaceShort,
  kOptionPast,
  kTsresol,          // a: the option's byte
  kPacketShort,
  kNoInterface,      // a: the interface
  kTimePast,         // a: seconds, b: the offset (signed)
  kNoMemory,         // the interfaces' table could not grow
  kEmpty,            // the file ends before any byte
  kHeaderTruncated,  // a: the bytes of the header that came
  kTruncated,        // a: the bytes of the unit that came
};

struct CaptureFault {
  CaptureFaultKind kind = CaptureFaultKind::kNone;
  // Where: 0 nowhere (the file as a whole), 'r' a pcap record, 'b' a
  // pcapng block (or the pcap file header), numbered from 1, at byte.
  char where = 0;
  uint64_t unit = 0;
  uint64_t byte = 0;
  uint64_t a = 0;
  uint64_t b = 0;
};

class CaptureParser {
 public:
  enum class Step {
    kMore,    // in holds too little: need() bytes at least
    kPacket,  // a packet, in out
    kOther,   // a header or a block that holds no packet
    kFault,   // refused: fault() says why; parse takes nothing more
  };

  // Frees the interfaces' table; the parser starts afresh.
  void clear();

  // Parses the unit at the front of in, and sets used to its size (0 on
  // kMore and kFault). kFault for what is not a capture, or a header that
  // makes no sense.
  Step parse(ByteView in, CapturedPacket& out, size_t& used);
  // The bytes that the unit at the front needs, once parse said kMore.
  size_t need() const { return need_; }
  // True once the file's own header has been taken.
  bool started() const { return format_ != Format::kUnknown; }
  // What the file's header says it holds (pcapng: packets).
  pcap::Holds holds() const { return holds_; }
  // The fault of a file that ends with left bytes of a unit; fault() holds
  // it after.
  void ended_inside(size_t left);
  const CaptureFault& fault() const { return fault_; }

  // The fault in words, after "name: " (as ce-listen says it), into buf
  // of size bytes, always ended with a NUL; link_name, when not null,
  // names a link type (else its number is shown). Returns what snprintf
  // returns.
  static int message(const CaptureFault& fault, char* buf, size_t size,
                     const char* (*link_name)(int link));
  // The unit that a stream stopped inside, with left bytes of it come
  // (always true: a unit is begun, or the file header). where is 'r' or 'b' as in CaptureFault, or 0 for the
  // file header.
  bool stopped_inside(size_t left, char& where, uint64_t& unit,
                      uint64_t& byte) const;

 private:
  enum class Format { kUnknown, kPcap, kPcapng };
  struct Interface {
    int link;
    uint32_t snaplen;  // 0: no limit
    uint8_t tsresol;   // the if_tsresol option's byte
    int64_t tsoffset;  // seconds
  };

  Step pcap_header(ByteView in, size_t& used);
  Step pcap_record(ByteView in, CapturedPacket& out, size_t& used);
  Step pcapng_block(ByteView in, CapturedPacket& out, size_t& used);
  bool section_header(const uint8_t* b, size_t len);
  bool interface(const uint8_t* b, size_t len);
  Step packet(const uint8_t* b, size_t len, uint32_t type,
              CapturedPacket& out);
  Step more(size_t n) {
    need_ = n;
    return Step::kMore;
  }
  uint16_t u16(const uint8_t* p) const;
  uint32_t u32(const uint8_t* p) const;
  // Records the fault at the current unit; returns kFault.
  Step fail(CaptureFaultKind kind, uint64_t a = 0, uint64_t b = 0);

  Format format_ = Format::kUnknown;
  bool big_endian_ = false;
  size_t need_ = 0;
  uint64_t offset_ = 0;  // of the unit at the front, in the file
  uint64_t unit_ = 0;    // its number: records of pcap, blocks of pcapng
  CaptureFault fault_;
  // pcap
  int link_ = 0;
  uint32_t snaplen_ = 0;
  pcap::Holds holds_ = pcap::Holds::kPackets;
  long nanos_per_tick_ = 1000;
  // pcapng, of the current section
  Interface* interfaces_ = nullptr;
  size_t interface_count_ = 0;
  size_t interface_room_ = 0;
};

// The datagram in a captured packet, by what the file's header says it
// holds. ce-listen's capture holds what it received on its port, whatever
// that was; an earlier ce-listen's, each datagram's bytes alone: read as
// packets, one of those whose bytes look like Ethernet, IPv4 and UDP would
// yield a datagram that was never received. Any other capture's packets
// give the UDP datagrams to port (kAnyPort: to any).
Found captured_datagram(pcap::Holds holds, const CapturedPacket& p,
                        uint16_t port, UdpInPacket& d);

}  // namespace ce::receive
