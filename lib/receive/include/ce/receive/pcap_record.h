// SPDX-License-Identifier: MIT
// The header libpcap keeps before each packet, in libpcap's own layout.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>

namespace ce::receive {

// Its struct timeval has the time_t that libpcap was built with, which on a
// 32-bit target can be narrower than this program's (built with a 64-bit
// one): headers are read and written in libpcap's layout, not in the one
// pcap.h gives this program. Cast to pcap_pkthdr only at libpcap's calls.
#if CE_PCAP_TIME_BITS == 32
struct PcapRecord {
  int32_t sec;
  int32_t frac;  // microseconds or nanoseconds, as the capture was opened
  uint32_t caplen;
  uint32_t len;
};
#else
struct PcapRecord {
  int64_t sec;
  int64_t frac;
  uint32_t caplen;
  uint32_t len;
};
static_assert(sizeof(PcapRecord) == sizeof(pcap_pkthdr) &&
              offsetof(PcapRecord, caplen) == offsetof(pcap_pkthdr, caplen));
#endif

}  // namespace ce::receive
