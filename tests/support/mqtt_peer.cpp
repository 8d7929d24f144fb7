// SPDX-License-Identifier: MIT
#include "mqtt_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ce::test {

namespace {

// MQTT's fixed header: the packet type in the high nibble of byte 0.
constexpr uint8_t kConnect = 0x10;
constexpr uint8_t kPublish = 0x30;
constexpr uint8_t kDisconnect = 0xe0;
constexpr uint8_t kPingreq = 0xc0;

// Reads exactly n bytes unless the peer closes or stop is written to.
bool read_exactly(int fd, int stop, uint8_t* out, size_t n) {
  // Loops because a stream read may return fewer bytes than asked for: a packet can arrive in
  // several pieces.
  for (size_t at = 0; at < n;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Checked before fd, so that a wake-up ends the read even while the peer keeps sending.
    // Nothing takes the byte out of the pipe, so each later poll sees it too.
    if (p[1].revents != 0) return false;
    const ssize_t r = read(fd, out + at, n - at);
    if (r <= 0) return false;
    at += static_cast<size_t>(r);
  }
  return true;
}

// One send call: a short count is treated as failure. MSG_NOSIGNAL makes a send to a closed
// connection return an error, where SIGPIPE would end the test process.
bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace

// The port in sa is left 0, so bind picks a free one and getsockname reads it back. The thread
// starts last, once the descriptors and the port it depends on are set.
MqttPeer::MqttPeer(Kind kind) : kind_(kind) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("MqttPeer: ") + std::strerror(errno));
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The byte wakes whichever poll the thread is in, in serve() or read_exactly(). The descriptors
// are closed only after the join, as the thread uses them until then.
MqttPeer::~MqttPeer() {
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::vector<int> MqttPeer::connect_versions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return versions_;
}

std::vector<std::string> MqttPeer::payloads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return payloads_;
}

void MqttPeer::serve() {
  std::vector<int> silent;  // held open, never answered
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    // Reached after EINTR as well: revents still holds its initial 0 then, and the loop polls
    // again.
    if (p[0].revents == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    if (kind_ == Kind::kSilent) {
      silent.push_back(fd);
      continue;
    }
    // Blocks until this connection ends; further clients wait in the listen backlog meanwhile.
    speak_311(fd);
    close(fd);
  }
  for (const int fd : silent) close(fd);
}

// One connection of a 3.1.1 broker, until the client closes it.
void MqttPeer::speak_311(int fd) {
  for (;;) {
    uint8_t type = 0;
    if (!read_exactly(fd, wake_[0], &type, 1)) return;
    size_t length = 0;
    // The remaining length comes in groups of 7 bits, lowest first, with the top bit set while
    // more follow: C1 02 is 0x41 + (2 << 7) = 321. A fifth byte (shift 28) ends the connection.
    for (int shift = 0;; shift += 7) {
      uint8_t b = 0;
      if (shift > 21 || !read_exactly(fd, wake_[0], &b, 1)) return;
      length |= size_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    std::vector<uint8_t> body(length);
    if (length != 0 && !read_exactly(fd, wake_[0], body.data(), length)) return;
    switch (type & 0xf0) {
      case kConnect: {
        // 00 04 'M' 'Q' 'T' 'T', then the protocol level.
        const int version = body.size() > 6 ? body[6] : -1;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          versions_.push_back(version);
        }
        // Level 4 is MQTT 3.1.1. A CONNECT too short to hold a level has version -1 and is turned
        // away here too.
        if (version != 4) {
          if (kind_ == Kind::kOnly311)
            write_all(fd, {0x20, 0x02, 0x00, 0x01});  // unacceptable protocol version
          return;
        }
        if (!write_all(fd, {0x20, 0x02, 0x00, 0x00})) return;
        break;
      }
      case kPublish: {
        const int qos = (type >> 1) & 3;
        if (body.size() < 2) return;
        const size_t topic = size_t{body[0]} << 8 | body[1];
        const size_t id_at = 2 + topic;
        // A packet id stands before the payload only above QoS 0. For the topic "a/b" at QoS 1,
        // id_at is 5 and payload_at 7.
        const size_t payload_at = id_at + (qos > 0 ? 2 : 0);
        // Also covers the two id bytes read for the acknowledgement below. Equality is allowed:
        // the payload is then empty.
        if (payload_at > body.size()) return;
        {
          // Recorded before the acknowledgement goes out, so a client that has its PUBACK finds
          // the payload in payloads().
          std::lock_guard<std::mutex> lock(mutex_);
          payloads_.emplace_back(body.begin() + static_cast<long>(payload_at), body.end());
        }
        if (qos == 1 && !write_all(fd, {0x40, 0x02, body[id_at], body[id_at + 1]})) return;
        break;
      }
      case kPingreq:
        if (!write_all(fd, {0xd0, 0x00})) return;
        break;
      case kDisconnect:
        return;
      default:
        return;
    }
  }
}

}  // namespace ce::test
