// SPDX-License-Identifier: MIT
#include "capture_records.h"

#if CE_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif

#include <algorithm>
#include <limits>

#include "ce/receive/error.h"
#include "ce/receive/packet.h"
#include "ce/receive/pcap_format.h"
#include "link_types.h"
#include "ce/wire/bytes.h"

namespace ce::receive {

namespace {

using ce::wire::get_be16;
using ce::wire::get_be32;
using ce::wire::get_le16;

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 |
         uint32_t{p[0]};
}

// The largest packet a capture of any link type read here keeps
// (libpcap's own bound), and the largest pcapng block: a header that asks
// for more is nonsense, not a reason to allocate it.
constexpr uint32_t kMaxSnapLen = 262144;
constexpr uint32_t kMaxBlockLen = 16 << 20;

// pcap: its layout is in ce/receive/pcap_format.h.

// pcapng: blocks of type, total length, body, total length again; the
// Section Header Block's byte-order magic tells the byte order of its
// section.
namespace pcapng {
inline constexpr size_t kBlockHeaderLen = 8;
inline constexpr size_t kMinBlockLen = 12;
inline constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
inline constexpr uint32_t kInterface = 1;
inline constexpr uint32_t kObsoletePacket = 2;
inline constexpr uint32_t kSimplePacket = 3;
inline constexpr uint32_t kEnhancedPacket = 6;
inline constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
// Section Header: 8 byte-order magic, 12 major version, 14 minor, 16
// section length.
inline constexpr size_t kShbMagic = 8;
inline constexpr size_t kShbMajor = 12;
inline constexpr size_t kShbMinLen = 28;
// Interface Description: 8 link type:16, 10 reserved, 12 snaplen, 16 options.
inline constexpr size_t kIdbLinkType = 8;
inline constexpr size_t kIdbSnapLen = 12;
inline constexpr size_t kIdbOptions = 16;
inline constexpr size_t kIdbMinLen = 20;
inline constexpr uint16_t kOptEnd = 0;
inline constexpr uint16_t kOptTsresol = 9;
inline constexpr uint16_t kOptTsoffset = 14;
inline constexpr uint8_t kDefaultTsresol = 6;  // microseconds
// Enhanced (and obsolete) Packet: 8 interface, 12 time high, 16 time low,
// 20 bytes kept, 24 length, 28 data. The obsolete one's interface is 16
// bits wide, followed by a 16-bit drop count.
inline constexpr size_t kEpbInterface = 8;
inline constexpr size_t kEpbTimeHigh = 12;
inline constexpr size_t kEpbTimeLow = 16;
inline constexpr size_t kEpbCapLen = 20;
inline constexpr size_t kEpbLen = 24;
inline constexpr size_t kEpbData = 28;
// Simple Packet: 8 length, 12 data; interface 0, no time.
inline constexpr size_t kSpbLen = 8;
inline constexpr size_t kSpbData = 12;
}  // namespace pcapng

// libpcap reads LINKTYPE_RAW (101) as DLT_RAW, whose number differs
// between systems; the other link types read here have one number.
constexpr uint32_t kLinkTypeRaw = 101;
int link_from_file(uint32_t linktype) {
  return linktype == kLinkTypeRaw ? DLT_RAW : static_cast<int>(linktype);
}

std::string link_name(int link) {
#if CE_HAVE_LIBPCAP
  if (const char* name = pcap_datalink_val_to_name(link)) return name;
#endif
  return std::to_string(link);
}

size_t padded4(size_t n) { return (n + 3) & ~size_t{3}; }

// sec + offset, exactly, when a time_t holds it; in unsigned arithmetic,
// where no step can overflow (sec may be up to 2^64 - 1, offset either
// sign).
bool seconds_with_offset(uint64_t sec, int64_t offset, time_t& out) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  constexpr auto kMinMagnitude =
      uint64_t{0} - static_cast<uint64_t>(std::numeric_limits<time_t>::min());
  if (offset >= 0) {
    if (sec > kMax || static_cast<uint64_t>(offset) > kMax - sec) return false;
    out = static_cast<time_t>(sec + static_cast<uint64_t>(offset));
    return true;
  }
  const uint64_t back = uint64_t{0} - static_cast<uint64_t>(offset);
  if (sec >= back) {
    if (sec - back > kMax) return false;
    out = static_cast<time_t>(sec - back);
    return true;
  }
  const uint64_t before = back - sec;  // seconds before 1970
  if (before > kMinMagnitude) return false;
  out = before == kMinMagnitude ? std::numeric_limits<time_t>::min()
                                : -static_cast<time_t>(before);
  return true;
}

}  // namespace

uint16_t CaptureRecords::u16(const uint8_t* p) const {
  return big_endian_ ? get_be16(p) : get_le16(p);
}

uint32_t CaptureRecords::u32(const uint8_t* p) const {
  return big_endian_ ? get_be32(p) : get_le32(p);
}

void CaptureRecords::fail(const std::string& why) const {
  std::string where;
  if (format_ == Format::kPcap && unit_ != 0)
    where = "record " + std::to_string(unit_);
  else if (format_ == Format::kPcapng || unit_ != 0)
    where = "block " + std::to_string(unit_ + 1);
  if (!where.empty())
    where += " (byte " + std::to_string(offset_) + "): ";
  throw Error(name_ + ": " + where + why);
}

std::string CaptureRecords::stopped_inside(size_t left) const {
  if (!started())
    return name_ + ": stopped inside the capture header, " +
           std::to_string(left) + " of its bytes come";
  const std::string where =
      format_ == Format::kPcap ? "record " + std::to_string(unit_ + 1)
                               : "block " + std::to_string(unit_ + 1);
  return name_ + ": stopped inside " + where + " (byte " +
         std::to_string(offset_) + "), " + std::to_string(left) +
         " of its bytes come and the rest not read";
}

void CaptureRecords::ended_inside(size_t left) {
  if (!started()) {
    if (offset_ == 0 && left == 0)
      throw Error(name_ + ": empty file, truncated before the capture header");
    throw Error(name_ + ": truncated in the capture header (" +
                std::to_string(left) + " bytes)");
  }
  if (format_ == Format::kPcap) ++unit_;  // the record it ends inside
  fail("truncated: the file ends " + std::to_string(left) +
       " bytes into it");
}

CaptureRecords::Step CaptureRecords::parse(std::span<const uint8_t> in,
                                           CapturedPacket& out, size_t& used) {
  used = 0;
  Step step = Step::kMore;
  switch (format_) {
    case Format::kUnknown:
      if (in.size() < 4) return more(4);
      if (get_be32(in.data()) == pcapng::kSectionHeader)
        step = pcapng_block(in, out, used);
      else
        step = pcap_header(in, used);
      break;
    case Format::kPcap:
      step = pcap_record(in, out, used);
      break;
    case Format::kPcapng:
      step = pcapng_block(in, out, used);
      break;
  }
  offset_ += used;
  return step;
}

CaptureRecords::Step CaptureRecords::pcap_header(std::span<const uint8_t> in,
                                                 size_t& used) {
  const uint8_t* b = in.data();
  const uint32_t le = get_le32(b), be = get_be32(b);
  const bool nano = le == pcap::kMagicNano || be == pcap::kMagicNano;
  if (!nano && le != pcap::kMagicMicro && be != pcap::kMagicMicro)
    fail("unknown file format: neither pcap nor pcapng");
  if (in.size() < pcap::kHeaderLen) return more(pcap::kHeaderLen);
  big_endian_ = be == pcap::kMagicMicro || be == pcap::kMagicNano;
  nanos_per_tick_ = nano ? 1 : 1000;
  snaplen_ = u32(b + pcap::kSnapLen);
  if (snaplen_ == 0 || snaplen_ > kMaxSnapLen) snaplen_ = kMaxSnapLen;
  const uint32_t linktype = u32(b + pcap::kLinkType) & pcap::kLinkTypeMask;
  holds_ = pcap::holds(nano ? pcap::kMagicNano : pcap::kMagicMicro,
                       u16(b + pcap::kMajor), u16(b + pcap::kMinor),
                       u32(b + pcap::kZone), u32(b + pcap::kSigfigs),
                       u32(b + pcap::kSnapLen), linktype);
  link_ = link_from_file(linktype);
  if (!link_supported(link_))
    fail("link type " + link_name(link_) +
         " holds no IPv4 packets that this reads");
  format_ = Format::kPcap;
  used = pcap::kHeaderLen;
  return Step::kOther;
}

CaptureRecords::Step CaptureRecords::pcap_record(std::span<const uint8_t> in,
                                                 CapturedPacket& out,
                                                 size_t& used) {
  if (in.size() < pcap::kRecordLen) return more(pcap::kRecordLen);
  const uint8_t* b = in.data();
  const uint32_t caplen = u32(b + pcap::kCapLen);
  const uint32_t len = u32(b + pcap::kLen);
  if (caplen > snaplen_ || caplen > len) {
    ++unit_;
    if (caplen > snaplen_)
      fail("captured length " + std::to_string(caplen) +
           " past the snap length " + std::to_string(snaplen_));
    fail("captured length " + std::to_string(caplen) +
         " greater than the length on the wire " + std::to_string(len));
  }
  if (in.size() < pcap::kRecordLen + caplen)
    return more(pcap::kRecordLen + caplen);
  ++unit_;
  // A fraction of a second or more in the fraction is carried into the
  // seconds: the time is still plain, and the packet worth reading.
  const long per_second = 1'000'000'000 / nanos_per_tick_;
  const uint32_t frac = u32(b + pcap::kFraction);
  out.link = link_;
  out.time.tv_sec = static_cast<time_t>(int64_t{u32(b + pcap::kSeconds)} +
                                        frac / per_second);
  out.time.tv_nsec = static_cast<long>(frac % per_second) * nanos_per_tick_;
  out.bytes = in.subspan(pcap::kRecordLen, caplen);
  out.len = len;
  used = pcap::kRecordLen + caplen;
  return Step::kPacket;
}

CaptureRecords::Step CaptureRecords::pcapng_block(std::span<const uint8_t> in,
                                                  CapturedPacket& out,
                                                  size_t& used) {
  const uint8_t* b = in.data();
  if (in.size() < pcapng::kBlockHeaderLen) return more(pcapng::kBlockHeaderLen);
  const bool section = get_be32(b) == pcapng::kSectionHeader;
  if (section) {
    // The byte order is the new section's, known from its magic.
    if (in.size() < pcapng::kShbMagic + 4) return more(pcapng::kShbMagic + 4);
    const uint8_t* magic = b + pcapng::kShbMagic;
    if (get_le32(magic) == pcapng::kByteOrderMagic)
      big_endian_ = false;
    else if (get_be32(magic) == pcapng::kByteOrderMagic)
      big_endian_ = true;
    else if (format_ == Format::kUnknown)
      fail("unknown file format: a pcapng header without its byte-order magic");
    else
      fail("a section header without its byte-order magic");
  }
  const uint32_t type = u32(b);
  const uint32_t len = u32(b + 4);
  if (len < pcapng::kMinBlockLen || len % 4 != 0 || len > kMaxBlockLen)
    fail("block length " + std::to_string(len) +
         (len > kMaxBlockLen ? " past the largest a capture holds"
                             : " that no block has"));
  if (in.size() < len) return more(len);
  if (u32(b + len - 4) != len)
    fail("its two lengths differ (" + std::to_string(len) + " and " +
         std::to_string(u32(b + len - 4)) + ")");
  Step step = Step::kOther;
  switch (type) {
    case pcapng::kSectionHeader: section_header(b, len); break;
    case pcapng::kInterface: interface(b, len); break;
    case pcapng::kEnhancedPacket:
    case pcapng::kObsoletePacket:
    case pcapng::kSimplePacket: step = packet(b, len, type, out); break;
    default: break;  // statistics, names, comments: nothing to read here
  }
  ++unit_;
  used = len;
  return step;
}

void CaptureRecords::section_header(const uint8_t* b, size_t len) {
  if (len < pcapng::kShbMinLen) fail("a section header cut short");
  if (u16(b + pcapng::kShbMajor) != 1)
    fail("pcapng version " + std::to_string(u16(b + pcapng::kShbMajor)) +
         ", not 1");
  format_ = Format::kPcapng;
  interfaces_.clear();
}

void CaptureRecords::interface(const uint8_t* b, size_t len) {
  if (format_ != Format::kPcapng) fail("a block before the section header");
  if (len < pcapng::kIdbMinLen) fail("an interface description cut short");
  Interface i{link_from_file(u16(b + pcapng::kIdbLinkType)),
              u32(b + pcapng::kIdbSnapLen), pcapng::kDefaultTsresol, 0};
  const size_t end = len - 4;
  for (size_t at = pcapng::kIdbOptions; at + 4 <= end;) {
    const uint16_t code = u16(b + at);
    const uint16_t olen = u16(b + at + 2);
    if (code == pcapng::kOptEnd) break;
    if (at + 4 + olen > end) fail("an option runs past its block");
    const uint8_t* v = b + at + 4;
    if (code == pcapng::kOptTsresol && olen >= 1) i.tsresol = v[0];
    if (code == pcapng::kOptTsoffset && olen >= 8)
      i.tsoffset = static_cast<int64_t>(
          big_endian_ ? uint64_t{u32(v)} << 32 | u32(v + 4)
                      : uint64_t{u32(v + 4)} << 32 | u32(v));
    at += 4 + padded4(olen);
  }
  const unsigned exponent = i.tsresol & 0x7Fu;
  if ((i.tsresol & 0x80) ? exponent > 63 : exponent > 19)
    fail("a time resolution (" + std::to_string(i.tsresol) +
         ") that 64 bits cannot count");
  interfaces_.push_back(i);
}

CaptureRecords::Step CaptureRecords::packet(const uint8_t* b, size_t len,
                                            uint32_t type,
                                            CapturedPacket& out) {
  if (format_ != Format::kPcapng) fail("a block before the section header");
  const bool simple = type == pcapng::kSimplePacket;
  const size_t data = simple ? pcapng::kSpbData : pcapng::kEpbData;
  if (len < data + 4) fail("a packet block cut short");
  const uint32_t id =
      simple ? 0
             : type == pcapng::kObsoletePacket ? u16(b + pcapng::kEpbInterface)
                                                : u32(b + pcapng::kEpbInterface);
  if (id >= interfaces_.size())
    fail("a packet of interface " + std::to_string(id) +
         ", which no block described");
  const Interface& i = interfaces_[id];
  const size_t room = len - data - 4;
  uint32_t wire_len, caplen;
  if (simple) {
    wire_len = u32(b + pcapng::kSpbLen);
    caplen = i.snaplen != 0 ? std::min(wire_len, i.snaplen) : wire_len;
  } else {
    wire_len = u32(b + pcapng::kEpbLen);
    caplen = u32(b + pcapng::kEpbCapLen);
  }
  if (caplen > room)
    fail("captured length " + std::to_string(caplen) + " past its block");
  if (caplen > wire_len)
    fail("captured length " + std::to_string(caplen) +
         " greater than the length on the wire " + std::to_string(wire_len));
  if (i.snaplen != 0 && caplen > i.snaplen)
    fail("captured length " + std::to_string(caplen) +
         " past the snap length " + std::to_string(i.snaplen));
  out.link = i.link;
  out.time = {};
  if (!simple) {
    const uint64_t ts = uint64_t{u32(b + pcapng::kEpbTimeHigh)} << 32 |
                        u32(b + pcapng::kEpbTimeLow);
    const unsigned k = i.tsresol & 0x7Fu;
    uint64_t sec, nsec;
    if (i.tsresol & 0x80) {  // 2^-k seconds
      sec = k == 0 ? ts : ts >> k;
      const uint64_t rem = k == 0 ? 0 : ts & ((uint64_t{1} << k) - 1);
      nsec = k <= 34 ? (rem * 1'000'000'000u) >> k
                     : ((rem >> (k - 34)) * 1'000'000'000u) >> 34;
    } else {  // 10^-k seconds
      uint64_t units = 1;
      for (unsigned n = 0; n < k; ++n) units *= 10;
      sec = ts / units;
      uint64_t rem = ts % units;
      for (unsigned n = k; n < 9; ++n) rem *= 10;
      for (unsigned n = 9; n < k; ++n) rem /= 10;
      nsec = rem;
    }
    // The interface's offset may carry the seconds past what a time_t
    // holds, either way: such a time is no time, and the record is refused
    // as a header that makes no sense is.
    time_t at;
    if (!seconds_with_offset(sec, i.tsoffset, at))
      fail("a time stamp of " + std::to_string(sec) + " s and an offset of " +
           std::to_string(i.tsoffset) + " s, past what a time holds");
    out.time.tv_sec = at;
    out.time.tv_nsec = static_cast<long>(nsec);
  }
  out.bytes = {b + data, caplen};
  out.len = wire_len;
  return Step::kPacket;
}

}  // namespace ce::receive
