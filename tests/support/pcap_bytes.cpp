// SPDX-License-Identifier: MIT
#include "support/pcap_bytes.h"

#include "ce/receive/pcap_format.h"

namespace ce::test {

namespace pcap = ce::receive::pcap;

// Shifts make the order independent of the host's: 0xA1B2C3D4 gives d4 c3 b2 a1. The braces build
// the string from a list of characters, so zero bytes are kept.
std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8),
          static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string le16(uint16_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

std::string pcap_header(uint32_t snaplen, uint32_t link, uint32_t magic) {
  // The fields add up to 4 + 2 + 2 + 4 + 4 + 4 + 4 = 24 bytes.
  std::string h = le32(magic) + le16(pcap::kVersionMajor) +
                  le16(pcap::kVersionMinor) + le32(0) + le32(0) +
                  le32(snaplen) + le32(link);
  return h;
}

std::string pcap_record(uint32_t sec, uint32_t frac, uint32_t caplen,
                        uint32_t len, const std::string& bytes) {
  // Neither length is compared with bytes.size(), which lets a test write a record whose header
  // contradicts its contents.
  return le32(sec) + le32(frac) + le32(caplen) + le32(len) + bytes;
}

std::string pcap_record(uint32_t sec, uint32_t frac,
                        const std::vector<uint8_t>& packet) {
  const auto n = static_cast<uint32_t>(packet.size());
  return pcap_record(sec, frac, n, n, {packet.begin(), packet.end()});
}

}  // namespace ce::test
