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

// The one's complement of the one's complement sum of the header's big-endian 16-bit words. The
// checksum field is summed too, so it must still be zero when this is called.
uint16_t ipv4_checksum(const uint8_t* h) {
  uint32_t sum = 0;
  for (size_t i = 0; i < pcap::kIpv4HeaderLen; i += 2)
    sum += ce::wire::get_be16(h + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A time outside the record's unsigned 32-bit seconds field is clamped, not wrapped: before 1970
// it becomes 0, past the field's end UINT32_MAX.
uint32_t seconds_held(time_t sec) {
  if (sec < 0) return 0;
  if (static_cast<uint64_t>(sec) > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(sec);
}

}  // namespace

// "-" is standard output, which is borrowed and so never closed here; any other path is created or
// emptied. A failed open() passes -1 on, and the constructor below throws for it.
CaptureWriter::CaptureWriter(const std::string& path)
    : CaptureWriter(path == "-" ? STDOUT_FILENO
                                : open(path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                       0666),
                    path == "-" ? "standard output" : path, path != "-") {}

CaptureWriter::CaptureWriter(int fd, std::string name, bool owned)
    : fd_(fd), owned_(owned), path_(printable(name)) {
  if (fd_ < 0) throw system_error(path_, errno);
  put32(pending_, pcap::kMagicNano);
  put16(pending_, pcap::kVersionMajor);
  put16(pending_, pcap::kVersionMinor);
  put32(pending_, 0);  // time zone offset
  put32(pending_, 0);  // time stamp accuracy
  put32(pending_, pcap::kOwnSnapLen);
  put32(pending_, pcap::kLinkIpv4);
  static_assert(pcap::holds(pcap::kMagicNano, pcap::kVersionMajor,
                            pcap::kVersionMinor, 0, 0, pcap::kOwnSnapLen,
                            pcap::kLinkIpv4) == pcap::Holds::kReceived);
  // The file header goes out at once, so an output that cannot be written fails here and not at
  // the first datagram. The destructor does not run for a constructor that throws, hence the
  // close.
  try {
    flush();
  } catch (...) {
    if (owned_) close(fd_);
    fd_ = -1;
    throw;
  }
}

CaptureWriter::~CaptureWriter() {
  // Only closes: records still in pending_ are not written here, so flush() has to come first.
  if (fd_ >= 0 && owned_) close(fd_);
}

// Queues one record in pending_: the record header, made-up IPv4 and UDP headers, then the bytes
// held.
void CaptureWriter::add(const Datagram& d) {
  constexpr size_t kRoom = pcap::kOwnSnapLen - pcap::kOwnPacketHeaderLen;
  // len is the length as sent, capped so that the packet with its headers stays within the snap
  // length; kept is what is there to write. Of 1000 bytes sent and 600 held, kCapLen counts the
  // headers plus 600, kLen the headers plus 1000.
  const uint32_t len = d.len < kRoom ? d.len : static_cast<uint32_t>(kRoom);
  const size_t kept = d.bytes.size() < len ? d.bytes.size() : len;
  const auto packet_len = static_cast<uint32_t>(pcap::kOwnPacketHeaderLen + len);
  // Fields not set below stay zero, among them the UDP checksum, where zero means that none was
  // computed.
  uint8_t h[pcap::kRecordLen + pcap::kOwnPacketHeaderLen] = {};
  ce::wire::put_host<uint32_t>(h + pcap::kSeconds, seconds_held(d.time.tv_sec));
  ce::wire::put_host<uint32_t>(h + pcap::kFraction,
                               static_cast<uint32_t>(d.time.tv_nsec));
  ce::wire::put_host<uint32_t>(
      h + pcap::kCapLen,
      static_cast<uint32_t>(pcap::kOwnPacketHeaderLen + kept));
  ce::wire::put_host<uint32_t>(h + pcap::kLen, packet_len);

  uint8_t* ip = h + pcap::kRecordLen;
  ce::wire::put_u8(ip + ipv4::kVersionIhl, kVersion4Ihl5);
  ce::wire::put_be16(ip + ipv4::kTotalLength, static_cast<uint16_t>(packet_len));
  ce::wire::put_u8(ip + ipv4::kTtl, kTtlValue);
  ce::wire::put_u8(ip + ipv4::kProtocol, ipv4::kUdp);
  // Addresses and ports are in network order already in a sockaddr_in, so their bytes are copied
  // unswapped.
  ce::wire::put_bytes(ip + ipv4::kSrc, &d.from.sin_addr, 4);
  ce::wire::put_bytes(ip + ipv4::kDst, &d.to.sin_addr, 4);
  // Last of the IPv4 fields, since the sum covers all the others.
  ce::wire::put_be16(ip + ipv4::kChecksum, ipv4_checksum(ip));

  uint8_t* u = ip + pcap::kIpv4HeaderLen;
  ce::wire::put_bytes(u + udp::kSrcPort, &d.from.sin_port, 2);
  ce::wire::put_bytes(u + udp::kDstPort, &d.to.sin_port, 2);
  ce::wire::put_be16(u + udp::kLength,
                     static_cast<uint16_t>(pcap::kUdpHeaderLen + len));

  pending_.append(reinterpret_cast<const char*>(h), sizeof h);
  pending_.append(reinterpret_cast<const char*>(d.bytes.data()), kept);
}

}  // namespace ce::receive
