#include "receiver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ce::test {

namespace {
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("receiver: ") + what + ": " +
                           std::strerror(errno));
}
}  // namespace

Receiver::Receiver(uint16_t port) {
  // Port 0 needs no lock, since the system picks the number.
  if (port != 0) lock_.emplace(port);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  const int one = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
    fail("SO_REUSEADDR");
  const int rcvbuf = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) fail("bind");
  socklen_t len = sizeof sa;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    fail("getsockname");
  port_ = ntohs(sa.sin_port);
}

Receiver::~Receiver() {
  if (fd_ >= 0) close(fd_);
}

std::optional<Datagram> Receiver::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) fail("poll");
  if (ready == 0) return std::nullopt;

  Datagram d;
  d.bytes.resize(65536);
  socklen_t from_len = sizeof d.from;
  // MSG_TRUNC reports the full length of a datagram that did not fit, so it is rejected below and
  // not returned cut short.
  const ssize_t n =
      recvfrom(fd_, d.bytes.data(), d.bytes.size(), MSG_TRUNC,
               reinterpret_cast<sockaddr*>(&d.from), &from_len);
  if (n < 0) fail("recvfrom");
  if (static_cast<size_t>(n) > d.bytes.size())
    throw std::runtime_error("receiver: datagram larger than 65536 bytes");
  d.bytes.resize(static_cast<size_t>(n));
  return d;
}

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  // The first digit of a pair waits here, and -1 means that none does. For "4f 0A" the 4 waits, f
  // completes 0x4f, then 0x0a follows; blanks are skipped even inside a pair.
  int high = -1;
  for (const char* p = text; *p != '\0'; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(*p)))
      throw std::invalid_argument(std::string("hex: bad digit in ") + text);
    const int v = std::isdigit(static_cast<unsigned char>(*p))
                      ? *p - '0'
                      : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("hex: odd number of digits");
  return out;
}

int open_fd_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) fail("opendir /proc/self/fd");
  // Names starting with a dot are the entries "." and "..", not descriptors.
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace ce::test
