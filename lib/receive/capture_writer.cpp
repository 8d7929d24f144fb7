// SPDX-License-Identifier: MIT
#include "ce/receive/capture_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ce/receive/pcap_format.h"
#include "ce/wire/bytes.h"
#include "ip_udp.h"

namespace ce::receive {

namespace {

// The file is in the host's byte order; the magic number tells readers
// which that is.
void put32(std::string& out, uint32_t v) {
  char b[4];
  ce::wire::put_host<uint32_t>(reinterpret_cast<uint8_t*>(b), v);
  out.append(b, sizeof b);
}

void put16(std::string& out, uint16_t v) {
  char b[2];
  ce::wire::put_host<uint16_t>(reinterpret_cast<uint8_t*>(b), v);
  out.append(b, sizeof b);
}

// The IPv4 header this writer puts in front of each datagram: no options,
// its length as sent, its sender and destination.
static_assert(ipv4::kMinHeaderLen == pcap::kIpv4HeaderLen);
static_assert(udp::kHeaderLen == pcap::kUdpHeaderLen);
inline constexpr uint8_t kVersion4Ihl5 = 0x45;
inline constexpr uint8_t kTtlValue = 64;

// Sums the header as 16-bit big-endian words, folds the carries back in and inverts the result: a
// sum of 0x1A2B4 folds to 0xA2B5 and gives 0x5D4A. The checksum field must still be zero when this
// is called.
uint16_t ipv4_checksum(const uint8_t* h) {
  uint32_t sum = 0;
  for (size_t i = 0; i < pcap::kIpv4HeaderLen; i += 2)
    sum += ce::wire::get_be16(h + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Clamps instead of wrapping, as the record has 32 unsigned bits for the seconds: a time before
// 1970 becomes 0, a later one than fits becomes UINT32_MAX.
uint32_t seconds_held(time_t sec) {
  if (sec < 0) return 0;
  if (static_cast<uint64_t>(sec) > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(sec);
}

}  // namespace

// Standard output is passed on as not owned, so it is never closed here. A failed open() passes
// its negative descriptor on, and the other constructor throws for it.
CaptureWriter::CaptureWriter(const std::string& path)
    : CaptureWriter(path == "-" ? STDOUT_FILENO
                                : open(path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                       0666),
                    path == "-" ? "standard output" : path, path != "-") {}

std::string CaptureWriter::file_header() {
  std::string h;
  put32(h, pcap::kMagicNano);
  put16(h, pcap::kVersionMajor);
  put16(h, pcap::kVersionMinor);
  put32(h, 0);  // time zone offset
  put32(h, 0);  // time stamp accuracy
  put32(h, pcap::kOwnSnapLen);
  put32(h, pcap::kLinkIpv4);
  // Ties the header written here to the check in pcap::holds: a change to either that made them
  // disagree would not compile.
  static_assert(pcap::holds(pcap::kMagicNano, pcap::kVersionMajor,
                            pcap::kVersionMinor, 0, 0, pcap::kOwnSnapLen,
                            pcap::kLinkIpv4) == pcap::Holds::kReceived);
  return h;
}

CaptureWriter::CaptureWriter(int fd, std::string name, bool owned)
    : fd_(fd), owned_(owned), path_(printable(name)) {
  if (fd_ < 0) throw system_error(path_, errno);
  pending_ = file_header();
  try {
    flush();
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the descriptor is
    // closed here.
    if (owned_) close(fd_);
    fd_ = -1;
    throw;
  }
}

CaptureWriter::~CaptureWriter() {
  if (fd_ >= 0 && owned_) close(fd_);
}

namespace {

constexpr size_t kRoom = pcap::kOwnSnapLen - pcap::kOwnPacketHeaderLen;
constexpr size_t kHeaders = pcap::kRecordLen + pcap::kOwnPacketHeaderLen;

// The payload bytes stored: the least of the length as sent, the room under the snap length and
// the bytes at hand.
size_t kept_of(const Datagram& d) {
  const size_t len = d.len < kRoom ? d.len : kRoom;
  return d.bytes.size() < len ? d.bytes.size() : len;
}

}  // namespace

size_t CaptureWriter::record_room(const Datagram& d) {
  return kHeaders + kept_of(d);
}

// Needs record_room(d) bytes at h, fills exactly that many and returns the end.
uint8_t* CaptureWriter::write_record(uint8_t* h, const Datagram& d) {
  const uint32_t len = d.len < kRoom ? d.len : static_cast<uint32_t>(kRoom);
  const size_t kept = kept_of(d);
  const auto packet_len = static_cast<uint32_t>(pcap::kOwnPacketHeaderLen + len);
  // The fields not set below rely on these zeros. A UDP checksum of zero means over IPv4 that none
  // was computed.
  std::memset(h, 0, kHeaders);
  ce::wire::put_host<uint32_t>(h + pcap::kSeconds, seconds_held(d.time.tv_sec));
  ce::wire::put_host<uint32_t>(h + pcap::kFraction,
                               static_cast<uint32_t>(d.time.tv_nsec));
  // The captured length counts what is stored, kLen what was sent: with 60 bytes at hand of a
  // datagram of 100, the 28 header bytes make them 88 and 128.
  ce::wire::put_host<uint32_t>(
      h + pcap::kCapLen,
      static_cast<uint32_t>(pcap::kOwnPacketHeaderLen + kept));
  ce::wire::put_host<uint32_t>(h + pcap::kLen, packet_len);

  uint8_t* ip = h + pcap::kRecordLen;
  ce::wire::put_u8(ip + ipv4::kVersionIhl, kVersion4Ihl5);
  ce::wire::put_be16(ip + ipv4::kTotalLength, static_cast<uint16_t>(packet_len));
  ce::wire::put_u8(ip + ipv4::kTtl, kTtlValue);
  ce::wire::put_u8(ip + ipv4::kProtocol, ipv4::kUdp);
  // Socket addresses and ports are already in network order, so their bytes are copied unswapped.
  ce::wire::put_bytes(ip + ipv4::kSrc, &d.from.sin_addr, 4);
  ce::wire::put_bytes(ip + ipv4::kDst, &d.to.sin_addr, 4);
  // Comes after the other IP fields because it sums them all.
  ce::wire::put_be16(ip + ipv4::kChecksum, ipv4_checksum(ip));

  uint8_t* u = ip + pcap::kIpv4HeaderLen;
  ce::wire::put_bytes(u + udp::kSrcPort, &d.from.sin_port, 2);
  ce::wire::put_bytes(u + udp::kDstPort, &d.to.sin_port, 2);
  ce::wire::put_be16(u + udp::kLength,
                     static_cast<uint16_t>(pcap::kUdpHeaderLen + len));
  // An empty span may have a null pointer, which memcpy must not be given even for no bytes.
  if (kept != 0) std::memcpy(h + kHeaders, d.bytes.data(), kept);
  return h + kHeaders + kept;
}

void CaptureWriter::add(const Datagram& d) {
  const size_t at = pending_.size();
  pending_.resize(at + record_room(d));
  // Taken after the resize, which may move the buffer.
  uint8_t* start = reinterpret_cast<uint8_t*>(pending_.data()) + at;
  pending_.resize(at + static_cast<size_t>(write_record(start, d) - start));
}

}  // namespace ce::receive
