// A capture file in the classic pcap format, link type Ethernet: each
// datagram is written as the Ethernet frame it begins with. Records are
// gathered in memory and written out by flush().
#pragma once

#include <time.h>

#include <cstdint>
#include <span>
#include <string>

namespace ce::listen {

class Pcap {
 public:
  // Creates or truncates path and writes the file header; throws
  // std::system_error when it cannot.
  explicit Pcap(const std::string& path);
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  void add(const timespec& when, std::span<const uint8_t> frame);
  // Writes what add() gathered; throws std::system_error on failure.
  void flush();

  static constexpr uint32_t kSnapLen = 65535;
  static constexpr uint32_t kLinkTypeEthernet = 1;

 private:
  int fd_ = -1;
  std::string path_;
  std::string pending_;
};

}  // namespace ce::listen
