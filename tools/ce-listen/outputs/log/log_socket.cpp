// SPDX-License-Identifier: MIT
#include "outputs/log/log_socket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ce/receive/error.h"

namespace ce::listen {

namespace {

// The seals the journal asks of a memfd before it reads one: nothing can
// change its bytes after it was sent.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

}  // namespace

bool check_socket_path(const std::string& path, std::string& error) {
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > kMax) {
    error = "the socket's path is " + std::to_string(path.size()) +
            " bytes; a unix socket's is at most " + std::to_string(kMax);
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    error = ce::receive::printable(path) + " is not a socket";
    return false;
  }
  return true;
}

std::string LogSocket::Result::reason(std::string_view path) const {
  if (status == Status::kDelivered) return {};
  return std::string(step) + " " + ce::receive::printable(path) + ": " +
         std::strerror(error);
}

LogSocket::LogSocket(std::string path, Options options)
    : path_(std::move(path)), options_(options) {
  connect_now();
}

LogSocket::~LogSocket() {
  if (fd_ >= 0) close(fd_);
}

LogSocket::Result LogSocket::fail(const char* step, int error) {
  Result r;
  r.status = Status::kFailed;
  r.step = step;
  r.error = error;
  return r;
}

// A failure to connect holds until the retry interval has passed, so that a
// daemon that is not there costs one connect() an interval, not one an
// event.
bool LogSocket::connect_now() {
  const auto refused = [&](const char* step, int error) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    last_failure_ = fail(step, error);
    next_connect_ = std::chrono::steady_clock::now() + options_.retry_interval;
    return false;
  };
  // A socket of the type with the send buffer asked for; false: refused.
  const auto open_socket = [&](int type) {
    fd_ = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return refused("socket", errno);
    if (options_.send_buffer > 0 &&
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &options_.send_buffer,
                   sizeof options_.send_buffer) != 0)
      return refused("setsockopt SO_SNDBUF", errno);
    return true;
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof sa.sun_path)
    return refused("connect", ENAMETOOLONG);
  std::memcpy(sa.sun_path, path_.data(), path_.size());
  if (!open_socket(SOCK_DGRAM)) return false;
  stream_ = false;
  tail_.clear();
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)
    return true;
  if (errno != EPROTOTYPE || !options_.stream_fallback)
    return refused("connect", errno);
  close(fd_);
  if (!open_socket(SOCK_STREAM)) return false;
  // A non-blocking connect to a unix stream socket completes at once, or
  // fails (EAGAIN: its backlog is full).
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return refused("connect", errno);
  stream_ = true;
  return true;
}

LogSocket::Result LogSocket::send(std::string_view datagram) {
  Result r;
  if (fd_ < 0 && (std::chrono::steady_clock::now() < next_connect_ || !connect_now())) {
    r = last_failure_;
  } else if (stream_) {
    r = send_stream(datagram);
  } else if (::send(fd_, datagram.data(), datagram.size(),
                    MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
    r.status = Status::kDelivered;
  } else if (errno == EMSGSIZE && options_.memfd_when_too_big) {
    r = send_memfd(datagram);
  } else {
    r = not_sent("send", errno);
  }
  if (r.status == Status::kFailed) {
    r.new_failure = !failing_;
    failing_ = true;
  } else if (r.status == Status::kDelivered) {
    r.recovered = failing_;
    failing_ = false;
  }
  return r;
}

LogSocket::Result LogSocket::send_stream(std::string_view record) {
  // What an earlier record left goes first, whole, before any other.
  while (!tail_.empty()) {
    const ssize_t n = ::send(fd_, tail_.data(), tail_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return not_sent("send", errno);
    }
    tail_.erase(0, static_cast<size_t>(n));
  }
  static const char kEnd = '\0';
  iovec iov[2] = {{const_cast<char*>(record.data()), record.size()},
                  {const_cast<char*>(&kEnd), 1}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = 2;
  ssize_t n;
  do n = sendmsg(fd_, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return not_sent("send", errno);
  const size_t sent = static_cast<size_t>(n);
  if (sent < record.size() + 1) {
    if (sent < record.size()) tail_.assign(record.substr(sent));
    tail_.push_back(kEnd);
  }
  return {};
}

LogSocket::Result LogSocket::send_memfd(std::string_view datagram) {
  const int mfd = memfd_create("ce-listen-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mfd < 0) return fail("memfd_create", errno);
  const auto failed = [&](const char* step) {
    const int error = errno;
    close(mfd);
    return fail(step, error);
  };
  for (size_t at = 0; at < datagram.size();) {
    const ssize_t n = write(mfd, datagram.data() + at, datagram.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write memfd");
    }
    at += static_cast<size_t>(n);
  }
  if (fcntl(mfd, F_ADD_SEALS, kSeals) != 0) return failed("fcntl F_ADD_SEALS");

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &mfd, sizeof mfd);
  const bool sent = sendmsg(fd_, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
  const int error = errno;
  close(mfd);
  Result r = sent ? Result{} : not_sent("sendmsg", error);
  r.memfd = true;
  return r;
}

// A daemon that cannot take the datagram now, or one too big for a daemon
// that takes no memfd, leaves the socket as it is. Anything else (the
// daemon went away) is mended by connecting afresh, at the next send.
LogSocket::Result LogSocket::not_sent(const char* step, int error) {
  Result r = fail(step, error);
  if (error == EAGAIN || error == EWOULDBLOCK) {
    r.status = Status::kWouldBlock;
  } else if (error != EMSGSIZE) {
    close(fd_);
    fd_ = -1;
    tail_.clear();
    next_connect_ = {};
  }
  return r;
}

}  // namespace ce::listen
