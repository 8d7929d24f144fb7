// SPDX-License-Identifier: MIT
// --monitor: the loopback interface watched live through libpcap, which
// takes nothing from the receiver that holds the port.
#include <linux/filter.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "ce/receive/capture_reader.h"
#include "ce/receive/packet.h"
#include "ce/receive/pcap_record.h"

namespace ce::receive {

namespace {

// Room for the largest IPv4 packet behind an Ethernet header.
constexpr int kLiveSnapLen = 14 + 65535;
// Live, libpcap's immediate mode takes a ring of one slot a packet, each
// slot big enough for the largest (128 KiB: 8 MiB would hold a burst of 64
// events). Without it the ring packs packets one after another, and a block
// is handed over when it fills or when the timeout passes, so an event
// waits that long at the most.
constexpr int kLiveBufferBytes = 8 << 20;
constexpr int kLiveTimeoutMs = 5;
// The loopback interface, live, through libpcap.
class LiveCapture final : public CaptureReader {
 public:
  LiveCapture(pcap_t* pcap, std::string name, uint16_t port)
      : pcap_(pcap),
        name_(std::move(name)),
        port_(port),
        link_(pcap_datalink(pcap)),
        nanos_per_tick_(pcap_get_tstamp_precision(pcap) ==
                                PCAP_TSTAMP_PRECISION_NANO
                            ? 1
                            : 1000) {}
  ~LiveCapture() override { pcap_close(pcap_); }
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  int fd() const override { return pcap_get_selectable_fd(pcap_); }

  int next(int max, const Sink& sink) override {
    if (ended_) return -1;
    int taken = 0;
    while (taken < max) {
      pcap_pkthdr* packet = nullptr;
      const u_char* data = nullptr;
      const int rc = pcap_next_ex(pcap_, &packet, &data);
      if (rc == 0) break;  // nothing waiting
      if (rc == PCAP_ERROR_BREAK) {
        ended_ = true;
        return taken > 0 ? taken : -1;
      }
      if (rc < 0) throw Error(name_ + ": " + pcap_geterr(pcap_));
      ++taken;
      const auto* header =
          reinterpret_cast<const ce::receive::PcapRecord*>(packet);
      Datagram c;
      c.time.tv_sec = header->sec;
      c.time.tv_nsec = static_cast<long>(header->frac) * nanos_per_tick_;
      if (datagram_or_skipped(find_datagram(link_, {data, header->caplen},
                                            port_, c),
                              skipped_))
        sink(c);
    }
    return taken;
  }

  Skipped skipped() const override { return skipped_; }

  // The kernel's count of packets dropped for want of ring room: inbound
  // ones alone, the kernel's filter taking no copy going out.
  uint64_t lost() const override {
    pcap_stat stat{};
    if (pcap_stats(pcap_, &stat) != 0) return 0;
    return stat.ps_drop;
  }

 private:
  pcap_t* pcap_;
  std::string name_;  // for messages
  uint16_t port_;
  int link_;
  long nanos_per_tick_;  // a live capture may not give nanoseconds
  bool ended_ = false;
  Skipped skipped_;
};

}  // namespace

bool CaptureReader::can_monitor() { return true; }

std::unique_ptr<CaptureReader> CaptureReader::open_monitor(uint16_t port) {
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* pcap = pcap_create("lo", err);
  if (!pcap) throw Error(std::string("loopback: ") + err);
  auto fail = [&](const std::string& what) {
    std::string reason = what + ": " + pcap_geterr(pcap);
    pcap_close(pcap);
    throw Error("loopback: " + reason);
  };
  pcap_set_snaplen(pcap, kLiveSnapLen);
  pcap_set_timeout(pcap, kLiveTimeoutMs);
  pcap_set_buffer_size(pcap, kLiveBufferBytes);
  pcap_set_tstamp_precision(pcap, PCAP_TSTAMP_PRECISION_NANO);
  const int rc = pcap_activate(pcap);
  if (rc == PCAP_ERROR_PERM_DENIED) {
    pcap_close(pcap);
    throw Error(
        "--monitor needs CAP_NET_RAW (run as root, or setcap cap_net_raw+ep "
        "on ce-listen)");
  }
  if (rc < 0) fail("cannot capture");
  if (pcap_setdirection(pcap, PCAP_D_IN) != 0) fail("cannot take inbound only");
  // Loopback shows each datagram twice, going out and coming in. The
  // inbound direction throws the copies going out away, but only once they
  // have taken room in the ring, where the kernel counts a drop of either:
  // the kernel's own filter takes inbound packets alone. libpcap is given
  // the same filter without "inbound", which it may also run itself on
  // what the ring held before, and cannot there; the kernel is given the
  // whole one directly.
  const std::string wanted = "udp dst port " + std::to_string(port) +
                             " and dst host 127.0.0.1";
  const auto compile = [&](const std::string& expression, bpf_program& p) {
    if (pcap_compile(pcap, &p, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
      fail("cannot compile the filter");
  };
  bpf_program filter{};
  compile(wanted, filter);
  const int set = pcap_setfilter(pcap, &filter);
  pcap_freecode(&filter);
  if (set != 0) fail("cannot set the filter");
  bpf_program inbound{};
  compile("inbound and " + wanted, inbound);
  static_assert(sizeof(sock_filter) == sizeof(bpf_insn));
  const sock_fprog program = {static_cast<unsigned short>(inbound.bf_len),
                              reinterpret_cast<sock_filter*>(inbound.bf_insns)};
  const int attached = setsockopt(pcap_fileno(pcap), SOL_SOCKET,
                                  SO_ATTACH_FILTER, &program, sizeof program);
  pcap_freecode(&inbound);
  if (attached != 0) fail("cannot set the kernel's filter");
  if (pcap_setnonblock(pcap, 1, err) != 0) {
    pcap_close(pcap);
    throw Error(std::string("loopback: ") + err);
  }
  if (pcap_datalink(pcap) != DLT_EN10MB) {
    pcap_close(pcap);
    throw Error("loopback: not an Ethernet link");
  }
  return std::make_unique<LiveCapture>(pcap, "loopback", port);
}

}  // namespace ce::receive
