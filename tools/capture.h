// SPDX-License-Identifier: MIT
// Datagrams taken from a packet capture instead of a bound socket: a capture
// file read back (pcap or pcapng; ce-listen's own, or tcpdump's and
// Wireshark's of the loopback interface), or the loopback interface watched
// live, which takes nothing from the receiver that holds the port.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <cstdio>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace ce::listen {

// A capture that cannot be opened or read; what() is one line that says why
// (for a live capture without the privilege, it names CAP_NET_RAW).
struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One UDP datagram found in a capture.
struct Captured {
  timespec time{};     // the capture's time stamp, to the nanosecond it gives
  sockaddr_in from{};  // the sender; all zero where the capture does not say
  std::span<const uint8_t> bytes;  // the payload, valid during the call only
  size_t len = 0;  // the payload's length as sent; bytes may be cut shorter
};

class Capture {
 public:
  using Sink = std::function<void(const Captured&)>;

  // Reads a capture file; "-" reads standard input. Datagrams that are not
  // UDP to port are skipped, except in ce-listen's own captures, which hold
  // the datagrams alone (link type Ethernet, EtherType 0x886C).
  static std::unique_ptr<Capture> open_file(const std::string& path,
                                            uint16_t port);
  // The same for a capture already open as a stream, which it then owns
  // (closed also when it throws); name is for messages.
  static std::unique_ptr<Capture> open_stream(FILE* file,
                                              const std::string& name,
                                              uint16_t port);
  // Watches UDP datagrams to port on the loopback interface, each once
  // (loopback shows every packet going out and coming in).
  static std::unique_ptr<Capture> open_monitor(uint16_t port);

  virtual ~Capture() = default;

  // A descriptor that polls readable when a live capture has packets
  // waiting; -1 for a file.
  virtual int fd() const = 0;
  // Hands up to max datagrams to sink, in capture order. Returns how many
  // packets it took: 0 when a live capture has none waiting, -1 at the end
  // of a file. Throws CaptureError when reading fails.
  virtual int next(int max, const Sink& sink) = 0;
  // Packets passed over: not IPv4, not UDP, not to the port.
  virtual uint64_t skipped() const = 0;
  // Packets the system dropped before the capture could take them (live).
  virtual uint64_t lost() const = 0;
};

}  // namespace ce::listen
