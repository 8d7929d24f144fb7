// SPDX-License-Identifier: MIT
// Classic pcap files spelt out byte by byte, little-endian, so that a test
// can write what no capture program would: times past 2038, fractions over
// a second, lengths that make no sense. The layout is the one in
// ce/receive/pcap_format.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ce::test {

std::string le32(uint32_t v);
std::string le16(uint16_t v);

// The 24-byte file header, version 2.4; magic 0xA1B2C3D4 for microseconds,
// 0xA1B23C4D for nanoseconds; link type 1 is Ethernet. The defaults are the
// header of an earlier ce-listen's capture, whose records are datagrams;
// a capture program's of Ethernet has another snap length (tcpdump's
// kTcpdumpSnapLen).
inline constexpr uint32_t kTcpdumpSnapLen = 262144;
std::string pcap_header(uint32_t snaplen = 65535, uint32_t link = 1,
                        uint32_t magic = 0xA1B2C3D4);

// A record: its 16-byte header, then bytes.
std::string pcap_record(uint32_t sec, uint32_t frac, uint32_t caplen,
                        uint32_t len, const std::string& bytes);
// A record that holds the whole packet.
std::string pcap_record(uint32_t sec, uint32_t frac,
                        const std::vector<uint8_t>& packet);

}  // namespace ce::test
