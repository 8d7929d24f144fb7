// SPDX-License-Identifier: MIT
// The search for a datagram in one captured packet, on any bytes. The input
// is drawn like a record:
//
//   0      1
//   +------+--------------------------------------------+
//   | link | the packet, as captured (an exact-size copy) |
//   +------+--------------------------------------------+
//
// link picks one of the link types read (modulo their number). Besides what
// the sanitizers catch, a datagram found must lie inside the packet and be
// no longer than its length as sent.
#include <pcap/dlt.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ce/receive/packet.h"

namespace {

constexpr int kLinks[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL,
                          DLT_LOOP,   DLT_RAW,       DLT_IPV4};
constexpr uint16_t kPort = 4000;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_capture: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int link = kLinks[data[0] % std::size(kLinks)];
  const std::vector<uint8_t> packet(data + 1, data + size);
  ce::receive::Datagram out;
  const auto found =
      ce::receive::find_datagram(link, packet, kPort, out);
  require(ce::receive::link_supported(link), "a link type read is supported");
  if (found != ce::receive::Found::kDatagram) {
    require(out.bytes.empty() && out.len == 0, "nothing found, nothing set");
    return 0;
  }
  const uint8_t* begin = packet.data();
  const uint8_t* end = begin + packet.size();
  require(out.bytes.empty() ||
              (out.bytes.data() >= begin && out.bytes.data() + out.bytes.size() <= end),
          "the datagram lies inside the packet");
  require(out.bytes.size() <= out.len, "no more bytes than were sent");
  require(out.from.sin_family == AF_INET || out.from.sin_family == 0,
          "a sender is IPv4 or none");
  return 0;
}
