// SPDX-License-Identifier: MIT
#include "capture_parser.h"

#include <stdio.h>
#include <stdlib.h>

#include "ce/receive/pcap_format.h"
#include "link_types.h"
#include "ce/wire/bytes.h"
#include "ce/wire/layout.h"

namespace ce::receive {

namespace {

using ce::wire::get_be16;
using ce::wire::get_be32;
using ce::wire::get_le16;

// Each byte is widened to 32 bits before its shift: a plain uint8_t promotes to int, and a byte of
// 0x80 or more shifted by 24 would not fit in one.
uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 |
         uint32_t{p[0]};
}

// The largest packet a capture of any link type read here keeps
// (libpcap's own bound), and the largest pcapng block: a header that asks
// for more is nonsense, not a reason to allocate it.
constexpr uint32_t kMaxSnapLen = 262144;
// 16 MiB, 16777216 bytes, itself a multiple of 4 and so still accepted as a length. It also bounds
// what need() can ask of the reader for one block.
constexpr uint32_t kMaxBlockLen = 16 << 20;

// pcap: its layout is in ce/receive/pcap_format.h.

// pcapng: blocks of type, total length, body, total length again; the
// Section Header Block's byte-order magic tells the byte order of its
// section.
namespace pcapng {
inline constexpr size_t kBlockHeaderLen = 8;
// A block with an empty body: the 8 bytes of type and length, then the 4 of the length repeated.
inline constexpr size_t kMinBlockLen = 12;
// These bytes read the same in either order, so a section header is recognized before its byte
// order is known.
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
// 8 of block header, 4 of magic, 2 and 2 of version, 8 of section length and 4 of closing length.
inline constexpr size_t kShbMinLen = 28;
// Interface Description: 8 link type:16, 10 reserved, 12 snaplen, 16 options.
inline constexpr size_t kIdbLinkType = 8;
inline constexpr size_t kIdbSnapLen = 12;
inline constexpr size_t kIdbOptions = 16;
// A description with no options: 16 bytes up to kIdbOptions and the closing length.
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

// Rounds up to a multiple of 4: 0 stays 0, 5 gives 8, 8 stays 8.
size_t padded4(size_t n) { return (n + 3) & ~size_t{3}; }

// sec + offset, exactly, when a time_t holds it; in unsigned arithmetic,
// where no step can overflow (sec may be up to 2^64 - 1, offset either
// sign).
bool seconds_with_offset(uint64_t sec, int64_t offset, time_t& out) {
  // time_t is a signed integer of 32 or 64 bits.
  constexpr time_t kTimeMax =
      sizeof(time_t) == 8 ? static_cast<time_t>(INT64_MAX)
                          : static_cast<time_t>(INT32_MAX);
  constexpr time_t kTimeMin = -kTimeMax - 1;
  constexpr auto kMax = static_cast<uint64_t>(kTimeMax);
  // 2^63 for a 64-bit time_t, one more than kMax. Negating kTimeMin as a signed value would
  // overflow, so the subtraction is done unsigned.
  constexpr auto kMinMagnitude =
      uint64_t{0} - static_cast<uint64_t>(kTimeMin);
  if (offset >= 0) {
    // The room left is compared rather than the sum, which could wrap. Testing sec first keeps
    // kMax - sec from wrapping in its turn.
    if (sec > kMax || static_cast<uint64_t>(offset) > kMax - sec) return false;
    out = static_cast<time_t>(sec + static_cast<uint64_t>(offset));
    return true;
  }
  // The offset's magnitude, right even for INT64_MIN, whose negation no int64_t holds. With sec 3
  // and offset -5, back is 5 and before below is 2, so out becomes -2.
  const uint64_t back = uint64_t{0} - static_cast<uint64_t>(offset);
  if (sec >= back) {
    if (sec - back > kMax) return false;
    out = static_cast<time_t>(sec - back);
    return true;
  }
  const uint64_t before = back - sec;  // seconds before 1970
  if (before > kMinMagnitude) return false;
  // A magnitude of exactly kMinMagnitude does not fit a positive time_t, so it cannot be cast and
  // then negated like the others.
  out = before == kMinMagnitude ? kTimeMin
                                : -static_cast<time_t>(before);
  return true;
}

}  // namespace

// Reads in the byte order last set in big_endian_. Whoever parses a file or section header must
// set that before the first call here, or the fields come out swapped.
uint16_t CaptureParser::u16(const uint8_t* p) const {
  return big_endian_ ? get_be16(p) : get_le16(p);
}

uint32_t CaptureParser::u32(const uint8_t* p) const {
  return big_endian_ ? get_be32(p) : get_le32(p);
}

// The table is freed before the assignment, which sets interfaces_ to null, so a second clear() is
// harmless. Copies share the table, so only one of them may be cleared, and the others must not
// use it afterwards.
void CaptureParser::clear() {
  free(interfaces_);
  *this = CaptureParser();
}

// Keeps the fault in fault_, which makes parse() refuse from then on. The byte given is where the
// unit starts, not where the bad field is, because offset_ moves only after a unit is taken.
CaptureParser::Step CaptureParser::fail(CaptureFaultKind kind, uint64_t a,
                                        uint64_t b) {
  fault_ = {};
  fault_.kind = kind;
  fault_.a = a;
  fault_.b = b;
  // A file header that is refused leaves format_ unknown and unit_ 0, so where stays 0 and the
  // message has no prefix.
  if (format_ == Format::kPcap && unit_ != 0)
    fault_.where = 'r';
  else if (format_ == Format::kPcapng || unit_ != 0)
    fault_.where = 'b';
  // pcap_record() counts a record before it refuses it, so unit_ is already its number.
  // pcapng_block() counts a block only once it is accepted, so the one at fault is the next: after
  // 2 good blocks, block 3.
  fault_.unit = fault_.where == 'r' ? unit_ : unit_ + 1;
  fault_.byte = offset_;
  return Step::kFault;
}

// Only reports the place and records no fault, so parsing can go on when more bytes come. A unit
// that gave kMore has not been counted in either format, hence unit_ + 1 for both.
bool CaptureParser::stopped_inside(size_t left, char& where, uint64_t& unit,
                                   uint64_t& byte) const {
  if (!started()) {
    where = 0;
    unit = 0;
    byte = 0;
    return true;
  }
  (void)left;
  where = format_ == Format::kPcap ? 'r' : 'b';
  unit = unit_ + 1;
  byte = offset_;
  return true;
}

// Meant for an end with a unit unfinished: once the file header has been taken, it records
// kTruncated even when left is 0. A clean end between two units is the caller's to recognize.
void CaptureParser::ended_inside(size_t left) {
  if (!started()) {
    fault_ = {};
    if (offset_ == 0 && left == 0) {
      fault_.kind = CaptureFaultKind::kEmpty;
    } else {
      fault_.kind = CaptureFaultKind::kHeaderTruncated;
      fault_.a = left;
    }
    return;
  }
  if (format_ == Format::kPcap) ++unit_;  // the record it ends inside
  // For pcap, fail() takes unit_ as it stands, which is why it was raised just above. With 2 whole
  // records before the end, both formats name unit 3.
  fail(CaptureFaultKind::kTruncated, left);
}

// The return value is the length the whole text would have, so size or more means that buf holds
// it cut short.
int CaptureParser::message(const CaptureFault& f, char* buf, size_t size,
                           const char* (*link_name)(int link)) {
  // The longest prefix is a record with two 20-digit numbers, 57 characters and the NUL, so it
  // fits.
  char where[64] = "";
  if (f.where != 0)
    snprintf(where, sizeof where, "%s %llu (byte %llu): ",
             f.where == 'r' ? "record" : "block",
             static_cast<unsigned long long>(f.unit),
             static_cast<unsigned long long>(f.byte));
  const auto a = static_cast<unsigned long long>(f.a);
  const auto b = static_cast<unsigned long long>(f.b);
  using K = CaptureFaultKind;
  switch (f.kind) {
    case K::kNone: return snprintf(buf, size, "no fault");
    case K::kUnknownFormat:
      return snprintf(buf, size, "%sunknown file format: neither pcap nor pcapng", where);
    case K::kPcapngNoMagic:
      return snprintf(buf, size,
                      "%sunknown file format: a pcapng header without its "
                      "byte-order magic", where);
    case K::kSectionNoMagic:
      return snprintf(buf, size, "%sa section header without its byte-order magic", where);
    case K::kLinkType: {
      // fail() was given the link as a uint64_t, so the cast brings back the int that link_name
      // expects.
      const int link = static_cast<int>(f.a);
      const char* name = link_name ? link_name(link) : nullptr;
      if (name)
        return snprintf(buf, size,
                        "%slink type %s holds no IPv4 packets that this reads",
                        where, name);
      return snprintf(buf, size,
                      "%slink type %d holds no IPv4 packets that this reads",
                      where, link);
    }
    case K::kPastSnapLen:
      return snprintf(buf, size, "%scaptured length %llu past the snap length %llu", where, a, b);
    case K::kPastWireLen:
      return snprintf(buf, size,
                      "%scaptured length %llu greater than the length on the "
                      "wire %llu", where, a, b);
    case K::kPastBlock:
      return snprintf(buf, size, "%scaptured length %llu past its block", where, a);
    case K::kBlockLenHuge:
      return snprintf(buf, size, "%sblock length %llu past the largest a capture holds", where, a);
    case K::kBlockLenBad:
      return snprintf(buf, size, "%sblock length %llu that no block has", where, a);
    case K::kLengthsDiffer:
      return snprintf(buf, size, "%sits two lengths differ (%llu and %llu)", where, a, b);
    case K::kSectionShort:
      return snprintf(buf, size, "%sa section header cut short", where);
    case K::kVersion:
      return snprintf(buf, size, "%spcapng version %llu, not 1", where, a);
    case K::kBeforeSection:
      return snprintf(buf, size, "%sa block before the section header", where);
    case K::kInterfaceShort:
      return snprintf(buf, size, "%san interface description cut short", where);
    case K::kOptionPast:
      return snprintf(buf, size, "%san option runs past its block", where);
    case K::kTsresol:
      return snprintf(buf, size,
                      "%sa time resolution (%llu) that 64 bits cannot count", where, a);
    case K::kPacketShort:
      return snprintf(buf, size, "%sa packet block cut short", where);
    case K::kNoInterface:
      return snprintf(buf, size,
                      "%sa packet of interface %llu, which no block described", where, a);
    case K::kTimePast:
      // The offset is kept in the unsigned b, and the cast back to signed shows a negative one
      // with its sign.
      return snprintf(buf, size,
                      "%sa time stamp of %llu s and an offset of %lld s, past "
                      "what a time holds", where, a, static_cast<long long>(f.b));
    case K::kNoMemory:
      return snprintf(buf, size, "%sout of memory for its interfaces", where);
    case K::kEmpty:
      return snprintf(buf, size, "empty file, truncated before the capture header");
    case K::kHeaderTruncated:
      return snprintf(buf, size, "truncated in the capture header (%llu bytes)", a);
    case K::kTruncated:
      return snprintf(buf, size, "%struncated: the file ends %llu bytes into it", where, a);
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind is left out.
  return snprintf(buf, size, "unknown fault");
}

// Takes one unit and leaves the caller to drop used bytes from the front of in before the next
// call. On kMore no state but need_ is meant to carry over: the same unit is parsed again from its
// start with more bytes behind it.
CaptureParser::Step CaptureParser::parse(ByteView in,
                                           CapturedPacket& out, size_t& used) {
  used = 0;
  // A fault is final: what follows a bad length has no known start, so nothing more is read until
  // clear().
  if (fault_.kind != CaptureFaultKind::kNone) return Step::kFault;
  Step step = Step::kMore;
  switch (format_) {
    case Format::kUnknown:
      // Four bytes are enough to tell the two formats apart, and pcap_header() relies on them to
      // read the magic before it checks for the rest of the header.
      if (in.size < 4) return more(4);
      if (get_be32(in.data) == pcapng::kSectionHeader)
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
  if (step == Step::kFault) used = 0;
  // Moves on only after the unit has been handled, so that a fault inside it is placed at its
  // first byte.
  offset_ += used;
  return step;
}

CaptureParser::Step CaptureParser::pcap_header(ByteView in,
                                                 size_t& used) {
  const uint8_t* b = in.data;
  // The magic is read in both orders: the one that matches gives the file's byte order, and which
  // magic it is gives the unit of the fractions. A file that matches neither is refused here,
  // without waiting for a whole header.
  const uint32_t le = get_le32(b), be = get_be32(b);
  const bool nano = le == pcap::kMagicNano || be == pcap::kMagicNano;
  if (!nano && le != pcap::kMagicMicro && be != pcap::kMagicMicro)
    return fail(CaptureFaultKind::kUnknownFormat);
  if (in.size < pcap::kHeaderLen) return more(pcap::kHeaderLen);
  // Must come before the u32() and u16() calls below, which depend on it.
  big_endian_ = be == pcap::kMagicMicro || be == pcap::kMagicNano;
  nanos_per_tick_ = nano ? 1 : 1000;
  snaplen_ = u32(b + pcap::kSnapLen);
  // A snap length of 0 or past the bound is replaced by the bound, not refused, so pcap_record()
  // has a real limit to test against. holds() below is given the header's own value.
  if (snaplen_ == 0 || snaplen_ > kMaxSnapLen) snaplen_ = kMaxSnapLen;
  const uint32_t linktype = u32(b + pcap::kLinkType) & pcap::kLinkTypeMask;
  holds_ = pcap::holds(nano ? pcap::kMagicNano : pcap::kMagicMicro,
                       u16(b + pcap::kMajor), u16(b + pcap::kMinor),
                       u32(b + pcap::kZone), u32(b + pcap::kSigfigs),
                       u32(b + pcap::kSnapLen), linktype);
  link_ = link_from_file(linktype);
  if (!link_supported(link_))
    return fail(CaptureFaultKind::kLinkType, static_cast<uint64_t>(link_));
  // Set last, once nothing can refuse the header: started() turns true here, and the next parse()
  // goes to pcap_record().
  format_ = Format::kPcap;
  used = pcap::kHeaderLen;
  return Step::kOther;
}

CaptureParser::Step CaptureParser::pcap_record(ByteView in,
                                                 CapturedPacket& out,
                                                 size_t& used) {
  if (in.size < pcap::kRecordLen) return more(pcap::kRecordLen);
  const uint8_t* b = in.data;
  const uint32_t caplen = u32(b + pcap::kCapLen);
  const uint32_t len = u32(b + pcap::kLen);
  // Checked before more() is asked for the packet's bytes, so a nonsense length is refused at once
  // instead of making the reader gather up to 4 GiB. It also keeps the sum of lengths below from
  // overflowing.
  if (caplen > snaplen_ || caplen > len) {
    ++unit_;
    if (caplen > snaplen_)
      return fail(CaptureFaultKind::kPastSnapLen, caplen, snaplen_);
    return fail(CaptureFaultKind::kPastWireLen, caplen, len);
  }
  if (in.size < pcap::kRecordLen + caplen)
    return more(pcap::kRecordLen + caplen);
  ++unit_;
  // A fraction of a second or more in the fraction is carried into the
  // seconds: the time is still plain, and the packet worth reading.
  const long per_second = 1'000'000'000 / nanos_per_tick_;
  // With microseconds, a fraction of 2500000 adds 2 to the seconds and leaves 500000 ticks,
  // 500000000 ns. tv_nsec thus stays below a full second.
  const uint32_t frac = u32(b + pcap::kFraction);
  out.link = link_;
  out.time.tv_sec = static_cast<time_t>(int64_t{u32(b + pcap::kSeconds)} +
                                        frac / per_second);
  out.time.tv_nsec = static_cast<long>(frac % per_second) * nanos_per_tick_;
  // A view into the caller's buffer, not a copy: it holds only as long as those bytes stay where
  // they are.
  out.bytes = {in.data + pcap::kRecordLen, caplen};
  out.len = len;
  used = pcap::kRecordLen + caplen;
  // The first frame tells an earlier ce-listen's capture, whose every
  // frame is an event frame's bytes, from any Ethernet capture of the same
  // header (tcpdump -s 65535, scapy), whose frames carry IPv4.
  if (holds_ == pcap::Holds::kDatagrams && unit_ == 1 &&
      !(caplen >= frame::kEtherType + 2 &&
        get_be16(out.bytes.data + frame::kEtherType) == frame::kEtherTypeValue))
    holds_ = pcap::Holds::kPackets;
  return Step::kPacket;
}

CaptureParser::Step CaptureParser::pcapng_block(ByteView in,
                                                  CapturedPacket& out,
                                                  size_t& used) {
  const uint8_t* b = in.data;
  if (in.size < pcapng::kBlockHeaderLen) return more(pcapng::kBlockHeaderLen);
  // Tested for every block, since a file may hold several sections and a later one may be in the
  // other byte order.
  const bool section = get_be32(b) == pcapng::kSectionHeader;
  if (section) {
    // The byte order is the new section's, known from its magic.
    if (in.size < pcapng::kShbMagic + 4) return more(pcapng::kShbMagic + 4);
    const uint8_t* magic = b + pcapng::kShbMagic;
    if (get_le32(magic) == pcapng::kByteOrderMagic)
      big_endian_ = false;
    else if (get_be32(magic) == pcapng::kByteOrderMagic)
      big_endian_ = true;
    else if (format_ == Format::kUnknown)
      return fail(CaptureFaultKind::kPcapngNoMagic);
    else
      return fail(CaptureFaultKind::kSectionNoMagic);
  }
  const uint32_t type = u32(b);
  const uint32_t len = u32(b + 4);
  // These tests come before the length is used: at least 12 keeps the read of the closing length
  // inside the block, and the upper bound limits what more() asks for.
  if (len < pcapng::kMinBlockLen || len % 4 != 0 || len > kMaxBlockLen)
    return fail(len > kMaxBlockLen ? CaptureFaultKind::kBlockLenHuge
                                   : CaptureFaultKind::kBlockLenBad,
                len);
  if (in.size < len) return more(len);
  // The closing length must repeat the first. A mismatch means that the block's bounds cannot be
  // relied on, nor the place where the next one starts.
  if (u32(b + len - 4) != len)
    return fail(CaptureFaultKind::kLengthsDiffer, len, u32(b + len - 4));
  Step step = Step::kOther;
  switch (type) {
    case pcapng::kSectionHeader:
      if (!section_header(b, len)) return Step::kFault;
      break;
    case pcapng::kInterface:
      if (!interface(b, len)) return Step::kFault;
      break;
    case pcapng::kEnhancedPacket:
    case pcapng::kObsoletePacket:
    case pcapng::kSimplePacket:
      step = packet(b, len, type, out);
      if (step == Step::kFault) return step;
      break;
    default: break;  // statistics, names, comments: nothing to read here
  }
  // Every accepted block counts, those skipped too, so the numbers in messages are the block's
  // position in the file.
  ++unit_;
  used = len;
  return step;
}

bool CaptureParser::section_header(const uint8_t* b, size_t len) {
  if (len < pcapng::kShbMinLen) {
    fail(CaptureFaultKind::kSectionShort);
    return false;
  }
  if (u16(b + pcapng::kShbMajor) != 1) {
    fail(CaptureFaultKind::kVersion, u16(b + pcapng::kShbMajor));
    return false;
  }
  format_ = Format::kPcapng;
  // Interface numbers start again at 0 in each section. The table's memory is kept for reuse, only
  // its count is reset.
  interface_count_ = 0;
  return true;
}

bool CaptureParser::interface(const uint8_t* b, size_t len) {
  if (format_ != Format::kPcapng) {
    fail(CaptureFaultKind::kBeforeSection);
    return false;
  }
  if (len < pcapng::kIdbMinLen) {
    fail(CaptureFaultKind::kInterfaceShort);
    return false;
  }
  // Resolution and offset start at what holds when the options are absent: microseconds and no
  // offset.
  Interface i{link_from_file(u16(b + pcapng::kIdbLinkType)),
              u32(b + pcapng::kIdbSnapLen), pcapng::kDefaultTsresol, 0};
  // The options stop before the closing length, which must not be read as one.
  const size_t end = len - 4;
  for (size_t at = pcapng::kIdbOptions; at + 4 <= end;) {
    const uint16_t code = u16(b + at);
    const uint16_t olen = u16(b + at + 2);
    if (code == pcapng::kOptEnd) break;
    // Checked before the value is touched. The length here is without padding, which is added only
    // when stepping to the next option.
    if (at + 4 + olen > end) {
      fail(CaptureFaultKind::kOptionPast);
      return false;
    }
    const uint8_t* v = b + at + 4;
    // A value shorter than its option needs is passed over and the default stays. If an option is
    // repeated, the last one counts.
    if (code == pcapng::kOptTsresol && olen >= 1) i.tsresol = v[0];
    if (code == pcapng::kOptTsoffset && olen >= 8)
      i.tsoffset = static_cast<int64_t>(
          big_endian_ ? uint64_t{u32(v)} << 32 | u32(v + 4)
                      : uint64_t{u32(v + 4)} << 32 | u32(v));
    // The 4 bytes of code and length, then the padded value: a one-byte if_tsresol takes 8 bytes
    // in all.
    at += 4 + padded4(olen);
  }
  const unsigned exponent = i.tsresol & 0x7Fu;
  // The top bit chooses powers of 2 over powers of 10. Exponents stop at 63, the largest shift of
  // 64 bits, and at 19, as 10^19 fits in 64 bits and 10^20 does not. packet() divides by these
  // without checking again.
  if ((i.tsresol & 0x80) ? exponent > 63 : exponent > 19) {
    fail(CaptureFaultKind::kTsresol, i.tsresol);
    return false;
  }
  if (interface_count_ == interface_room_) {
    const size_t room = interface_room_ == 0 ? 4 : interface_room_ * 2;
    // Room goes 4, 8, 16 and so on. The result is kept apart until it is known not to be null: a
    // failed realloc leaves the old table allocated, and interfaces_ must still point to it for
    // clear() to free.
    void* grown = realloc(interfaces_, room * sizeof(Interface));
    if (grown == nullptr) {
      fail(CaptureFaultKind::kNoMemory);
      return false;
    }
    interfaces_ = static_cast<Interface*>(grown);
    interface_room_ = room;
  }
  interfaces_[interface_count_++] = i;
  return true;
}

CaptureParser::Step CaptureParser::packet(const uint8_t* b, size_t len,
                                            uint32_t type,
                                            CapturedPacket& out) {
  if (format_ != Format::kPcapng) return fail(CaptureFaultKind::kBeforeSection);
  const bool simple = type == pcapng::kSimplePacket;
  const size_t data = simple ? pcapng::kSpbData : pcapng::kEpbData;
  // Fixed fields and closing length must fit, 32 bytes or 16 for a simple packet. Without this,
  // room below would wrap to a huge number.
  if (len < data + 4) return fail(CaptureFaultKind::kPacketShort);
  const uint32_t id =
      simple ? 0
             : type == pcapng::kObsoletePacket ? u16(b + pcapng::kEpbInterface)
                                                : u32(b + pcapng::kEpbInterface);
  // The number is the place of the description within its section, so it indexes the table
  // directly. A simple packet also needs at least one interface described.
  if (id >= interface_count_)
    return fail(CaptureFaultKind::kNoInterface, id);
  const Interface& i = interfaces_[id];
  const size_t room = len - data - 4;
  uint32_t wire_len, caplen;
  if (simple) {
    wire_len = u32(b + pcapng::kSpbLen);
    // A simple packet does not state how much was kept, so it is worked out: the wire length, cut
    // to the interface's snap length if there is one. 1500 on the wire with a limit of 96 gives
    // 96.
    caplen = i.snaplen != 0 && i.snaplen < wire_len ? i.snaplen : wire_len;
  } else {
    wire_len = u32(b + pcapng::kEpbLen);
    caplen = u32(b + pcapng::kEpbCapLen);
  }
  // Compared with the room, not required to equal it, because the data is padded to a multiple of
  // 4. This is what keeps out.bytes inside the block.
  if (caplen > room)
    return fail(CaptureFaultKind::kPastBlock, caplen);
  if (caplen > wire_len)
    return fail(CaptureFaultKind::kPastWireLen, caplen, wire_len);
  if (i.snaplen != 0 && caplen > i.snaplen)
    return fail(CaptureFaultKind::kPastSnapLen, caplen, i.snaplen);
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
      // Up to 34 bits of remainder times 10^9, which is under 2^30, fits in 64 bits. Finer
      // remainders lose their lowest bits first. With k 10 and ts 1536, sec is 1, rem 512 and nsec
      // 500000000.
      nsec = k <= 34 ? (rem * 1'000'000'000u) >> k
                     : ((rem >> (k - 34)) * 1'000'000'000u) >> 34;
    } else {  // 10^-k seconds
      uint64_t units = 1;
      for (unsigned n = 0; n < k; ++n) units *= 10;
      sec = ts / units;
      uint64_t rem = ts % units;
      // Brings the remainder to nanoseconds, where one of these two loops does the work and
      // neither runs for k 9. With k 6 and ts 1500000, sec is 1 and rem 500000, times 1000. Finer
      // units are cut off, not rounded.
      for (unsigned n = k; n < 9; ++n) rem *= 10;
      for (unsigned n = 9; n < k; ++n) rem /= 10;
      nsec = rem;
    }
    // The interface's offset may carry the seconds past what a time_t
    // holds, either way: such a time is no time, and the record is refused
    // as a header that makes no sense is.
    time_t at;
    if (!seconds_with_offset(sec, i.tsoffset, at))
      return fail(CaptureFaultKind::kTimePast, sec,
                  static_cast<uint64_t>(i.tsoffset));
    out.time.tv_sec = at;
    out.time.tv_nsec = static_cast<long>(nsec);
  }
  out.bytes = {b + data, caplen};
  out.len = wire_len;
  return Step::kPacket;
}

Found captured_datagram(pcap::Holds holds, const CapturedPacket& p,
                        uint16_t port, UdpInPacket& d) {
  // Datagrams are handed on whole without looking for headers, so the other fields of d keep their
  // defaults. Received packets are searched with kAnyPort, so the port argument matters only for
  // kPackets, which leaves the switch for the call below.
  switch (holds) {
    case pcap::Holds::kDatagrams:
      d = {};
      d.bytes = p.bytes;
      d.len = p.len;
      return Found::kDatagram;
    case pcap::Holds::kReceived:
      return find_udp(p.link, p.bytes, kAnyPort, d);
    case pcap::Holds::kPackets: break;
  }
  return find_udp(p.link, p.bytes, port, d);
}

}  // namespace ce::receive
