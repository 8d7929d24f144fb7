// SPDX-License-Identifier: MIT
#include "udp_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "receive_api/sockets.h"
#include "stop.h"

namespace ce::listen {

std::vector<UdpEntry> udp_sockets() {
  std::vector<UdpEntry> all;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout
    // inode ref pointer drops
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, ptr;
    UdpEntry e;
    int ref;
    unsigned timeout;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >>
          e.uid >> timeout >> e.inode >> ref >> ptr >> e.drops))
      continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    e.addr = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    e.port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    all.push_back(e);
  }
  return all;
}

std::optional<uint64_t> kernel_drops(int sock) {
  // libce_receive's count, as ce_receiver_stats reads it.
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
