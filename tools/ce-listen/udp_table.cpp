// SPDX-License-Identifier: MIT
#include "udp_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "write_out.h"

namespace ce::listen {

namespace {

// The number at p in the base, up to the first character that is not one
// of its digits; p is left there. False when there is none.
bool number(const char*& p, const char* end, unsigned base, uint64_t& out) {
  const char* const start = p;
  uint64_t v = 0;
  for (; p < end; ++p) {
    const char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else
      break;
    v = v * base + d;
  }
  out = v;
  return p != start;
}

void skip_blanks(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
}

void skip_field(const char*& p, const char* end) {
  skip_blanks(p, end);
  while (p < end && *p != ' ' && *p != '\t') ++p;
}

// One line of the table, without its newline:
//   sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout
//   inode ref pointer drops
// False for the heading or a line that is not of that form.
bool parse_line(const char* p, const char* end, UdpEntry& e) {
  uint64_t addr, port, uid, inode, drops;
  skip_field(p, end);  // sl
  skip_blanks(p, end);
  if (!number(p, end, 16, addr) || p == end || *p++ != ':' ||
      !number(p, end, 16, port))
    return false;
  for (int i = 0; i < 5; ++i) skip_field(p, end);  // to retrnsmt
  skip_blanks(p, end);
  if (!number(p, end, 10, uid)) return false;
  skip_field(p, end);  // timeout
  skip_blanks(p, end);
  if (!number(p, end, 10, inode)) return false;
  skip_field(p, end);  // ref
  skip_field(p, end);  // pointer
  skip_blanks(p, end);
  if (!number(p, end, 10, drops)) return false;
  e.addr = static_cast<uint32_t>(addr);
  e.port = static_cast<uint16_t>(port);
  e.uid = static_cast<unsigned>(uid);
  e.inode = static_cast<unsigned long>(inode);
  e.drops = drops;
  return true;
}

// Hands each socket of the table to take, which returns false to stop
// there. False when the table cannot be read.
template <class Take>
bool each_socket(const char* table, Take take) {
  const int fd = open(table, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t have = 0;
  bool skipping = false;  // the rest of a line longer than buf
  for (;;) {
    const ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // each line ends with a newline, the last too
    have += static_cast<size_t>(n);
    size_t start = 0;
    while (const void* found = std::memchr(buf + start, '\n', have - start)) {
      const char* const nl = static_cast<const char*>(found);
      UdpEntry e;
      if (!skipping && parse_line(buf + start, nl, e) && !take(e)) {
        close(fd);
        return true;
      }
      skipping = false;
      start = static_cast<size_t>(nl - buf) + 1;
    }
    std::memmove(buf, buf + start, have - start);
    have -= start;
    if (have == sizeof buf) {
      have = 0;
      skipping = true;
    }
  }
  close(fd);
  return true;
}

}  // namespace

std::vector<UdpEntry> udp_sockets(const char* table) {
  std::vector<UdpEntry> all;
  each_socket(table, [&](const UdpEntry& e) {
    all.push_back(e);
    return true;
  });
  return all;
}

std::optional<uint64_t> table_drops(unsigned long inode, const char* table) {
  std::optional<uint64_t> drops;
  each_socket(table, [&](const UdpEntry& e) {
    if (e.inode != inode) return true;
    drops = e.drops;
    return false;
  });
  return drops;
}

std::optional<uint64_t> kernel_drops(int sock) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof mem[0])
    return mem[SK_MEMINFO_DROPS];
  struct stat st;
  if (fstat(sock, &st) != 0) return std::nullopt;
  return table_drops(static_cast<unsigned long>(st.st_ino));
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
