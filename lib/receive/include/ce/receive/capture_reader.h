// SPDX-License-Identifier: MIT
// Datagrams taken from a packet capture instead of a bound socket: a capture
// file read back (pcap or pcapng; ce-listen's own, or tcpdump's and
// Wireshark's of the loopback interface), or the loopback interface watched
// live, which takes nothing from the receiver that holds the port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ce/receive/datagram.h"
#include "ce/receive/error.h"
#include "ce/receive/packet.h"

namespace ce::receive {

// Packets passed over, by why.
struct Skipped {
  uint64_t not_udp_ipv4 = 0;  // another protocol, or a link without IPv4
  uint64_t other_port = 0;    // UDP to another port
  uint64_t fragment = 0;      // IPv4 datagrams in fragments, not reassembled
  uint64_t broken = 0;        // cut too short to tell, or malformed headers
  uint64_t total() const {
    return not_udp_ipv4 + other_port + fragment + broken;
  }
};

// "" when nothing was skipped; else one phrase for a summary line:
// "2000 packets skipped (UDP to other ports; --port chooses)", or with
// several reasons "3 packets skipped (2 UDP to other ports, --port
// chooses; 1 not UDP over IPv4)".
std::string describe(const Skipped& skipped);

// Counts in skipped what find_datagram found; true when it is a datagram.
bool datagram_or_skipped(Found found, Skipped& skipped);

// A capture that cannot be opened or read throws Error, whose what() says
// why (for a live capture without the privilege, it names CAP_NET_RAW).
// The datagrams handed to the sink carry the capture's time stamp, to the
// nanosecond it gives, and their bytes are valid during the call only.
class CaptureReader {
 public:
  using Sink = std::function<void(const Datagram&)>;

  // Reads a capture file, pcap or pcapng; "-" reads standard input.
  // Datagrams that are not UDP to port are skipped, except in ce-listen's
  // own captures, which hold the datagrams alone (link type Ethernet,
  // EtherType 0x886C). A regular file's header is read here; a pipe, a FIFO
  // or a terminal is read as its writer writes, never waiting for more than
  // it holds: next() returns 0 then, and fd() polls readable when more has
  // come or the writer has gone.
  static std::unique_ptr<CaptureReader> open_file(const std::string& path,
                                            uint16_t port);
  // Watches UDP datagrams to port on the loopback interface, each once
  // (loopback shows every packet going out and coming in).
  static std::unique_ptr<CaptureReader> open_monitor(uint16_t port);
  // Whether open_monitor can: it needs libpcap, which a build may leave
  // out (reading files does not).
  static bool can_monitor();

  virtual ~CaptureReader() = default;

  // A descriptor that polls readable when a live capture or a stream has
  // packets waiting; -1 for a regular file.
  virtual int fd() const = 0;
  // Hands up to max datagrams to sink, in capture order. Returns how many
  // packets it took: 0 when a live capture or a stream has none waiting,
  // -1 at the end of a file. Throws Error when reading fails or a header
  // makes no sense, naming the file and the record.
  virtual int next(int max, const Sink& sink) = 0;
  // Packets passed over, by why.
  virtual Skipped skipped() const = 0;
  // Packets the system dropped before the capture could take them (live).
  virtual uint64_t lost() const = 0;
  // Once reading has stopped before the end: "" when nothing is left half
  // read; else one line naming the stream and the record (or the file
  // header) that it stopped inside and how much of it had come.
  virtual std::string left() const { return ""; }
};

}  // namespace ce::receive
