// SPDX-License-Identifier: MIT
#include "capture.h"

#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "layout.h"
#include "wire.h"

namespace ce::listen {

namespace {

using ce::wire::get_be16;
using ce::wire::get_be32;

// The link-layer headers in front of an IPv4 packet.
namespace ether {
inline constexpr size_t kType = 12;
inline constexpr size_t kHeaderLen = 14;
inline constexpr uint16_t kTypeIpv4 = 0x0800;
}  // namespace ether

// Linux cooked capture, v1 (LINUX_SLL) and v2 (LINUX_SLL2); the packet
// type is 16 bits wide in v1 and 8 in v2.
namespace sll {
inline constexpr size_t kPacketType = 0;
inline constexpr size_t kProtocol = 14;
inline constexpr size_t kHeaderLen = 16;
}  // namespace sll
namespace sll2 {
inline constexpr size_t kProtocol = 0;
inline constexpr size_t kPacketType = 10;
inline constexpr size_t kHeaderLen = 20;
}  // namespace sll2
// PACKET_OUTGOING: on loopback the same packet comes back in.
inline constexpr uint8_t kPacketOutgoing = 4;

// BSD loopback: a 4-byte address family, in the writer's byte order (NULL)
// or big-endian (LOOP).
inline constexpr size_t kLoopbackHeaderLen = 4;
inline constexpr uint32_t kFamilyInet = 2;

namespace ipv4 {
inline constexpr size_t kVersionIhl = 0;
inline constexpr size_t kTotalLength = 2;
inline constexpr size_t kFragment = 6;
inline constexpr size_t kProtocol = 9;
inline constexpr size_t kSrc = 12;
inline constexpr size_t kMinHeaderLen = 20;
inline constexpr uint16_t kMoreFragments = 0x2000;
inline constexpr uint16_t kOffsetMask = 0x1FFF;
inline constexpr uint8_t kUdp = 17;
}  // namespace ipv4

namespace udp {
inline constexpr size_t kSrcPort = 0;
inline constexpr size_t kDstPort = 2;
inline constexpr size_t kLength = 4;
inline constexpr size_t kHeaderLen = 8;
}  // namespace udp

// Room for the largest IPv4 packet behind the longest link header we read.
constexpr int kSnapLen = 65535 + sll2::kHeaderLen;
// Live, libpcap's immediate mode takes a ring of one slot a packet, each
// slot big enough for the largest (128 KiB: 8 MiB would hold a burst of 64
// events). Without it the ring packs packets one after another, and a block
// is handed over when it fills or when the timeout passes, so an event
// waits that long at the most.
constexpr int kLiveBufferBytes = 8 << 20;
constexpr int kLiveTimeoutMs = 5;

enum class Found { kDatagram, kSkipped, kSilent };

struct Packet {
  const uint8_t* p;
  size_t caplen;
};

class PcapCapture final : public Capture {
 public:
  PcapCapture(pcap_t* pcap, std::string name, uint16_t port, bool live)
      : pcap_(pcap),
        name_(std::move(name)),
        port_(port),
        live_(live),
        link_(pcap_datalink(pcap)),
        nanos_per_tick_(pcap_get_tstamp_precision(pcap) ==
                                PCAP_TSTAMP_PRECISION_NANO
                            ? 1
                            : 1000) {}
  ~PcapCapture() override { pcap_close(pcap_); }

  int fd() const override { return live_ ? pcap_get_selectable_fd(pcap_) : -1; }

  int next(int max, const Sink& sink) override {
    if (ended_) return -1;
    int taken = 0;
    while (taken < max) {
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      const int rc = pcap_next_ex(pcap_, &header, &data);
      if (rc == 0) break;  // live, nothing waiting
      if (rc == PCAP_ERROR_BREAK) {
        ended_ = true;
        return taken > 0 ? taken : -1;
      }
      if (rc < 0) throw CaptureError(name_ + ": " + pcap_geterr(pcap_));
      ++taken;
      Captured c;
      c.time.tv_sec = header->ts.tv_sec;
      c.time.tv_nsec = header->ts.tv_usec * nanos_per_tick_;
      const Packet packet{data, header->caplen};
      switch (find(packet, header->len, c)) {
        case Found::kDatagram: sink(c); break;
        case Found::kSkipped: ++skipped_; break;
        case Found::kSilent: break;
      }
    }
    return taken;
  }

  uint64_t skipped() const override { return skipped_; }

  uint64_t lost() const override {
    pcap_stat stat{};
    if (!live_ || pcap_stats(pcap_, &stat) != 0) return 0;
    return stat.ps_drop;
  }

 private:
  Found find(Packet packet, size_t len, Captured& c) const {
    const uint8_t* p = packet.p;
    const size_t n = packet.caplen;
    switch (link_) {
      case DLT_EN10MB: {
        if (n < ether::kHeaderLen) return Found::kSkipped;
        const uint16_t type = get_be16(p + ether::kType);
        if (type == ce::frame::kEtherTypeValue) {
          // ce-listen's own capture: the frame is the datagram.
          c.bytes = {p, n};
          c.len = len;
          return Found::kDatagram;
        }
        if (type != ether::kTypeIpv4) return Found::kSkipped;
        return ip({p + ether::kHeaderLen, n - ether::kHeaderLen}, c);
      }
      case DLT_LINUX_SLL:
        if (n < sll::kHeaderLen) return Found::kSkipped;
        if (get_be16(p + sll::kPacketType) == kPacketOutgoing)
          return Found::kSilent;
        if (get_be16(p + sll::kProtocol) != ether::kTypeIpv4)
          return Found::kSkipped;
        return ip({p + sll::kHeaderLen, n - sll::kHeaderLen}, c);
      case DLT_LINUX_SLL2:
        if (n < sll2::kHeaderLen) return Found::kSkipped;
        if (p[sll2::kPacketType] == kPacketOutgoing) return Found::kSilent;
        if (get_be16(p + sll2::kProtocol) != ether::kTypeIpv4)
          return Found::kSkipped;
        return ip({p + sll2::kHeaderLen, n - sll2::kHeaderLen}, c);
      case DLT_NULL:
      case DLT_LOOP: {
        if (n < kLoopbackHeaderLen) return Found::kSkipped;
        const uint32_t be = get_be32(p);
        const uint32_t le = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 |
                            uint32_t{p[1]} << 8 | p[0];
        const bool inet = link_ == DLT_LOOP ? be == kFamilyInet
                                            : be == kFamilyInet || le == kFamilyInet;
        if (!inet) return Found::kSkipped;
        return ip({p + kLoopbackHeaderLen, n - kLoopbackHeaderLen}, c);
      }
      case DLT_RAW:
      case DLT_IPV4:
        return ip(packet, c);
      default:
        return Found::kSkipped;
    }
  }

  // An IPv4 packet: a UDP datagram to the port, or its first fragment.
  Found ip(Packet packet, Captured& c) const {
    const uint8_t* p = packet.p;
    const size_t n = packet.caplen;
    if (n < ipv4::kMinHeaderLen || p[ipv4::kVersionIhl] >> 4 != 4)
      return Found::kSkipped;
    const size_t ihl = size_t{p[ipv4::kVersionIhl] & 0x0Fu} * 4;
    const size_t total = get_be16(p + ipv4::kTotalLength);
    const uint16_t fragment = get_be16(p + ipv4::kFragment);
    if (ihl < ipv4::kMinHeaderLen || total < ihl) return Found::kSkipped;
    if (p[ipv4::kProtocol] != ipv4::kUdp) return Found::kSkipped;
    // Later fragments belong to a datagram that its first one stood for.
    if ((fragment & ipv4::kOffsetMask) != 0) return Found::kSilent;
    if (n < ihl + udp::kHeaderLen || total < ihl + udp::kHeaderLen)
      return Found::kSkipped;
    const uint8_t* u = p + ihl;
    if (get_be16(u + udp::kDstPort) != port_) return Found::kSkipped;
    const size_t udp_len = get_be16(u + udp::kLength);
    if (udp_len < udp::kHeaderLen) return Found::kSkipped;
    // Ethernet pads short frames: the IP length says where the packet ends,
    // and the UDP length where the datagram does. A first fragment carries
    // less than its UDP length, which is the whole datagram's.
    const size_t payload = udp_len - udp::kHeaderLen;
    const size_t in_packet = total - ihl - udp::kHeaderLen;
    const bool first_of_many = (fragment & ipv4::kMoreFragments) != 0;
    if (in_packet < payload && !first_of_many) return Found::kSkipped;
    size_t there = n - ihl - udp::kHeaderLen;
    if (there > in_packet) there = in_packet;
    if (there > payload) there = payload;
    c.bytes = {u + udp::kHeaderLen, there};
    c.len = payload;
    c.from.sin_family = AF_INET;
    std::memcpy(&c.from.sin_addr, p + ipv4::kSrc, 4);
    std::memcpy(&c.from.sin_port, u + udp::kSrcPort, 2);
    return Found::kDatagram;
  }

  pcap_t* pcap_;
  std::string name_;  // for messages
  uint16_t port_;
  bool live_;
  int link_;
  long nanos_per_tick_;  // a live capture may not give nanoseconds
  bool ended_ = false;
  uint64_t skipped_ = 0;
};

bool link_supported(int link) {
  switch (link) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<Capture> offline(pcap_t* pcap, const std::string& name,
                                 uint16_t port) {
  const int link = pcap_datalink(pcap);
  if (!link_supported(link)) {
    const char* link_name = pcap_datalink_val_to_name(link);
    pcap_close(pcap);
    throw CaptureError(name + ": link type " +
                       (link_name ? link_name : std::to_string(link)) +
                       " holds no IPv4 packets that this reads");
  }
  return std::make_unique<PcapCapture>(pcap, name, port, false);
}

}  // namespace

std::unique_ptr<Capture> Capture::open_file(const std::string& path,
                                            uint16_t port) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* pcap = pcap_open_offline_with_tstamp_precision(
      path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err);
  if (!pcap) throw CaptureError(path + ": " + err);
  return offline(pcap, path, port);
}

std::unique_ptr<Capture> Capture::open_stream(FILE* file,
                                              const std::string& name,
                                              uint16_t port) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* pcap = pcap_fopen_offline_with_tstamp_precision(
      file, PCAP_TSTAMP_PRECISION_NANO, err);
  if (!pcap) {
    std::fclose(file);
    throw CaptureError(name + ": " + err);
  }
  return offline(pcap, name, port);
}

std::unique_ptr<Capture> Capture::open_monitor(uint16_t port) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* pcap = pcap_create("lo", err);
  if (!pcap) throw CaptureError(std::string("loopback: ") + err);
  auto fail = [&](const std::string& what) {
    std::string reason = what + ": " + pcap_geterr(pcap);
    pcap_close(pcap);
    throw CaptureError("loopback: " + reason);
  };
  pcap_set_snaplen(pcap, kSnapLen);
  pcap_set_timeout(pcap, kLiveTimeoutMs);
  pcap_set_buffer_size(pcap, kLiveBufferBytes);
  pcap_set_tstamp_precision(pcap, PCAP_TSTAMP_PRECISION_NANO);
  const int rc = pcap_activate(pcap);
  if (rc == PCAP_ERROR_PERM_DENIED) {
    pcap_close(pcap);
    throw CaptureError(
        "--monitor needs CAP_NET_RAW (run as root, or setcap cap_net_raw+ep "
        "on ce-listen)");
  }
  if (rc < 0) fail("cannot capture");
  if (pcap_setdirection(pcap, PCAP_D_IN) != 0) fail("cannot take inbound only");
  bpf_program filter{};
  const std::string expression = "udp dst port " + std::to_string(port) +
                                 " and dst host 127.0.0.1";
  if (pcap_compile(pcap, &filter, expression.c_str(), 1,
                   PCAP_NETMASK_UNKNOWN) != 0)
    fail("cannot compile the filter");
  const int set = pcap_setfilter(pcap, &filter);
  pcap_freecode(&filter);
  if (set != 0) fail("cannot set the filter");
  if (pcap_setnonblock(pcap, 1, err) != 0) {
    pcap_close(pcap);
    throw CaptureError(std::string("loopback: ") + err);
  }
  if (pcap_datalink(pcap) != DLT_EN10MB) {
    pcap_close(pcap);
    throw CaptureError("loopback: not an Ethernet link");
  }
  return std::make_unique<PcapCapture>(pcap, "loopback", port, true);
}

}  // namespace ce::listen
