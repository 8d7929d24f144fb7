// SPDX-License-Identifier: MIT
// Datagrams taken from a packet capture instead of a bound socket: a capture
// file read back (pcap or pcapng; ce-listen's own, or tcpdump's and
// Wireshark's of the loopback interface), or the loopback interface watched
// live, which takes nothing from the receiver that holds the port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "ce/receive/datagram.h"
#include "ce/receive/error.h"

namespace ce::receive {

// A capture that cannot be opened or read throws Error, whose what() says
// why (for a live capture without the privilege, it names CAP_NET_RAW).
// The datagrams handed to the sink carry the capture's time stamp, to the
// nanosecond it gives, and their bytes are valid during the call only.
class CaptureReader {
 public:
  using Sink = std::function<void(const Datagram&)>;

  // Reads a capture file; "-" reads standard input. Datagrams that are not
  // UDP to port are skipped, except in ce-listen's own captures, which hold
  // the datagrams alone (link type Ethernet, EtherType 0x886C).
  static std::unique_ptr<CaptureReader> open_file(const std::string& path,
                                            uint16_t port);
  // The same for a capture already open as a stream, which it then owns
  // (closed also when it throws); name is for messages.
  static std::unique_ptr<CaptureReader> open_stream(FILE* file,
                                              const std::string& name,
                                              uint16_t port);
  // Watches UDP datagrams to port on the loopback interface, each once
  // (loopback shows every packet going out and coming in).
  static std::unique_ptr<CaptureReader> open_monitor(uint16_t port);

  virtual ~CaptureReader() = default;

  // A descriptor that polls readable when a live capture has packets
  // waiting; -1 for a file.
  virtual int fd() const = 0;
  // Hands up to max datagrams to sink, in capture order. Returns how many
  // packets it took: 0 when a live capture has none waiting, -1 at the end
  // of a file. Throws Error when reading fails.
  virtual int next(int max, const Sink& sink) = 0;
  // Packets passed over: not IPv4, not UDP, not to the port.
  virtual uint64_t skipped() const = 0;
  // Packets the system dropped before the capture could take them (live).
  virtual uint64_t lost() const = 0;
};

}  // namespace ce::receive
