// SPDX-License-Identifier: MIT
// A log daemon's socket for a test: a unix datagram socket that takes what
// ce-listen's --syslog and --journal send, each datagram (or memfd) as it
// came, and the journal's native protocol read back field by field.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ce::test {

inline std::string hex_of(std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out.push_back(digits[static_cast<uint8_t>(c) >> 4]);
    out.push_back(digits[static_cast<uint8_t>(c) & 15]);
  }
  return out;
}

// ---- the sink ---------------------------------------------------------------

struct Arrival {
  std::string bytes;  // the datagram, or the memfd's contents
  bool memfd = false;
};

// A unix datagram socket bound in a directory of its own, as a log daemon
// binds its socket. An entry passed as a memfd is read from the descriptor,
// which must carry the seals the journal asks for.
class Sink {
 public:
  Sink() : path_(dir_ / "socket") { bind_now(); }
  ~Sink() { close_now(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  const std::string& path() const { return path_; }

  void bind_now() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path_.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    unlink(path_.c_str());
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
        << path_ << ": " << std::strerror(errno);
  }
  // Closes the socket; its file stays, as a daemon that died leaves it.
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The next datagram, or nothing after wait.
  std::optional<Arrival> receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::string buf(1 << 18, '\0');
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      ADD_FAILURE() << "recvmsg: " << std::strerror(errno);
      return std::nullopt;
    }
    EXPECT_FALSE(mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    buf.resize(static_cast<size_t>(n));
    Arrival a{std::move(buf)};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      int fd;
      std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
      EXPECT_TRUE(a.bytes.empty()) << "a memfd comes in an empty datagram";
      a.bytes = read_memfd(fd);
      a.memfd = true;
      close(fd);
    }
    return a;
  }

  // Nothing more waiting: each entry is exactly one datagram.
  bool drained() {
    char b;
    return recv(fd_, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  static std::string read_memfd(int fd) {
    constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    EXPECT_EQ(fcntl(fd, F_GET_SEALS) & seals, seals);
    struct stat st{};
    EXPECT_EQ(fstat(fd, &st), 0);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), st.st_size);
    return bytes;
  }

  TempDir dir_{"ce-log-sink"};
  std::string path_;
  int fd_ = -1;
};

// ---- the journal's native protocol, read back ------------------------------

struct Field {
  std::string name;
  std::string value;
  bool binary = false;  // NAME\n<length><value>\n, not NAME=value\n
};

// Each field of an entry, in order; a failure of the test where the bytes
// break the protocol.
inline std::vector<Field> parse_entry(std::string_view b) {
  std::vector<Field> fields;
  while (!b.empty()) {
    const size_t end = b.find_first_of("=\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "a field name runs to the end: " << hex_of(b);
      break;
    }
    Field f;
    f.name = std::string(b.substr(0, end));
    EXPECT_FALSE(f.name.empty());
    EXPECT_LE(f.name.size(), 64u);
    EXPECT_TRUE(f.name.empty() || f.name[0] < '0' || f.name[0] > '9') << f.name;
    EXPECT_NE(f.name[0], '_') << f.name;
    for (const char c : f.name)
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
          << "field name " << f.name;
    const bool text = b[end] == '=';
    b.remove_prefix(end + 1);
    if (text) {
      const size_t nl = b.find('\n');
      if (nl == std::string_view::npos) {
        ADD_FAILURE() << f.name << ": no newline after the value";
        break;
      }
      f.value = std::string(b.substr(0, nl));
      b.remove_prefix(nl + 1);
    } else {
      f.binary = true;
      if (b.size() < 8) {
        ADD_FAILURE() << f.name << ": no length";
        break;
      }
      uint64_t len = 0;
      for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
      b.remove_prefix(8);
      if (b.size() < len + 1 || b[len] != '\n') {
        ADD_FAILURE() << f.name << ": length " << len << " runs past the entry";
        break;
      }
      f.value = std::string(b.substr(0, len));
      b.remove_prefix(len + 1);
    }
    fields.push_back(std::move(f));
  }
  return fields;
}

// One line a field: "NAME=value" for the text form, "NAME:hex" for the
// binary one.
// Appended piece by piece: ":" + a string makes GCC 12's Release build see
// a string insert() that overlaps itself, a false -Wrestrict.
inline std::string render(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) {
    out += f.name;
    out += f.binary ? ':' : '=';
    out += f.binary ? hex_of(f.value) : f.value;
    out += '\n';
  }
  return out;
}

}  // namespace ce::test
