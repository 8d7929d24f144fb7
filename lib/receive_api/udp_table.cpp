// SPDX-License-Identifier: MIT
// /proc/net/udp, line by line, without stdio: each line's local address and
// port, uid, inode and drop count.
#include "receive_api/udp_table.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace ce::receive_api {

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
bool parse_line(const char* p, const char* end, UdpSocket& e) {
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

// The local port of a line, read where the kernel prints it
// ("%5d: %08X:%04X "): false for the heading or a line not of that form,
// which the caller then reads whole.
bool local_port(const char* p, const char* end, uint16_t& port) {
  const size_t look = end - p < 16 ? static_cast<size_t>(end - p) : 16;
  const char* colon = static_cast<const char*>(memchr(p, ':', look));
  if (colon == nullptr || end - colon < 16 || colon[1] != ' ' ||
      colon[10] != ':' || colon[15] != ' ')
    return false;
  const char* digits = colon + 11;
  uint64_t v;
  if (!number(digits, colon + 15, 16, v) || digits != colon + 15) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Hands each line of the table, without its newline, to line(start, end)
// until it returns false. A line longer than the room is passed
// over.
template <class Line>
int each_line(const char* table, Line&& line) {
  const int fd = open(table, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  size_t have = 0;
  bool skipping = false;  // the rest of a line longer than buf
  for (;;) {
    const ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // each line ends with a newline, the last too
    have += static_cast<size_t>(n);
    size_t start = 0;
    while (const void* found = memchr(buf + start, '\n', have - start)) {
      const char* const nl = static_cast<const char*>(found);
      if (!skipping && !line(buf + start, nl)) {
        close(fd);
        return 0;
      }
      skipping = false;
      start = static_cast<size_t>(nl - buf) + 1;
    }
    // The unfinished line to the front, byte by byte: the fortified
    // memmove() is __memmove_chk, which valgrind takes for memcpy and
    // reports as an overlap.
    for (size_t i = start; i < have; ++i) buf[i - start] = buf[i];
    have -= start;
    if (have == sizeof buf) {
      have = 0;
      skipping = true;
    }
  }
  close(fd);
  return 0;
}

}  // namespace

int each_udp_socket(const char* table,
                    bool (*take)(const UdpSocket& socket, void* context),
                    void* context) {
  return each_line(table, [&](const char* start, const char* end) {
    UdpSocket e;
    return !parse_line(start, end, e) || take(e, context);
  });
}

int table_drops(unsigned long inode, uint64_t* drops, const char* table) {
  *drops = 0;
  return table_drops(&inode, nullptr, 1, drops, table);
}

int table_drops(const unsigned long* inodes, const uint16_t* ports, size_t n,
                uint64_t* sum, const char* table) {
  if (n > kMaxTableSockets) {
    errno = EINVAL;
    return -1;
  }
  bool found[kMaxTableSockets] = {};
  size_t left = n;
  const int result = each_line(table, [&](const char* start, const char* end) {
    // Where the ports are known, a line of another port is passed over
    // once its port is read: most of a device's sockets are others'.
    uint16_t port;
    if (ports != nullptr && local_port(start, end, port)) {
      bool wanted = false;
      for (size_t i = 0; i < n; ++i) wanted |= !found[i] && ports[i] == port;
      if (!wanted) return true;
    }
    UdpSocket s;
    if (!parse_line(start, end, s)) return true;
    for (size_t i = 0; i < n; ++i)
      if (!found[i] && s.inode == inodes[i]) {
        found[i] = true;
        *sum += s.drops;
        --left;
      }
    return left != 0;
  });
  if (result != 0) return -1;
  if (left != 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

}  // namespace ce::receive_api
