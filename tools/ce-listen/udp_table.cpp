// SPDX-License-Identifier: MIT
#include "udp_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "receive_api/sockets.h"
#include "write_out.h"

namespace ce::listen {

// The table is read by libce_receive's reader, the one its drop count
// falls back to; here it also names who else holds the port.
std::vector<UdpEntry> udp_sockets(const char* table) {
  std::vector<UdpEntry> all;
  ce::receive_api::each_udp_socket(
      table,
      [](const UdpEntry& e, void* context) {
        static_cast<std::vector<UdpEntry>*>(context)->push_back(e);
        return true;
      },
      &all);
  return all;
}

std::optional<uint64_t> table_drops(unsigned long inode, const char* table) {
  uint64_t drops = 0;
  if (ce::receive_api::table_drops(inode, &drops, table) != 0)
    return std::nullopt;
  return drops;
}

std::optional<uint64_t> kernel_drops(int sock) {
  // libce_receive's count, as ce_receiver_stats reads it: SO_MEMINFO
  // first, the table where the kernel does not answer it.
  uint64_t drops = 0;
  if (ce::receive_api::kernel_drops(sock, &drops) != 0) return std::nullopt;
  return drops;
}

void warn_of_other_receivers(uint16_t port,
                             const std::vector<unsigned long>& ours) {
  const auto holders = [&] {
    std::vector<UdpEntry> found;
    for (const UdpEntry& e : udp_sockets())
      if (e.port == port &&
          (e.addr == htonl(INADDR_LOOPBACK) || e.addr == htonl(INADDR_ANY)) &&
          std::find(ours.begin(), ours.end(), e.inode) == ours.end())
        found.push_back(e);
    return found;
  };
  std::vector<UdpEntry> first = holders();
  if (first.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const UdpEntry& e : holders()) {
    const bool stayed =
        std::any_of(first.begin(), first.end(),
                    [&](const UdpEntry& f) { return f.inode == e.inode; });
    if (!stayed) continue;
    say("ce-listen: warning: a socket of uid " + std::to_string(e.uid) +
        " already holds " + (e.addr == htonl(INADDR_ANY) ? "0.0.0.0" : "127.0.0.1") +
        ":" + std::to_string(port) +
        " and takes some or all of its events; --monitor watches the port "
        "without taking them");
    return;
  }
}

}  // namespace ce::listen
