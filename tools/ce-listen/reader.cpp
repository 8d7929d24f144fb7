// SPDX-License-Identifier: MIT
#include "reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "stop.h"

namespace ce::listen {

namespace {

// Datagrams taken from a capture with one call.
constexpr int kCaptureBatch = 64;
// The room a datagram is received into: more than the largest UDP payload,
// so that MSG_TRUNC tells of anything longer.
constexpr size_t kReceiveRoom = 65536;

}  // namespace

Reader::Reader(Queue& queue, int sock, ce::receive::CaptureReader* capture,
               bool from_file)
    : queue_(queue),
      sock_(sock),
      capture_(capture),
      from_file_(from_file),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Reader::~Reader() {
  stop();
  close(stop_fd_);
}

void Reader::start() {
  thread_ = start_thread([this] { run(); });
}

void Reader::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
  queue_.close();
  thread_.join();
}

std::string Reader::error() const {
  std::lock_guard lock(error_mu_);
  return error_;
}

// A reader that cannot go on ends the run at once, saying why: nothing
// would read the socket any more.
void Reader::fail(const std::string& why) {
  {
    std::lock_guard lock(error_mu_);
    error_ = why;
  }
  say("ce-listen: " + why);
  stop_failed();
}

void Reader::run() {
  if (capture_ != nullptr)
    read_capture();
  else
    read_socket();
  queue_.close();
}

// One recvfrom() a datagram, straight into the queue: a batch call
// (recvmmsg) needs a slot for the largest datagram for each of its
// datagrams, and spreading small ones that far apart costs more in the
// cache than the calls it saves. The receive time is read here, a few
// microseconds after the kernel's: the reader never waits for anything
// but the socket.
void Reader::read_socket() {
  constexpr unsigned kPublishEvery = 64;
  pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  unsigned unpublished = 0;
  uint64_t lost = 0;
  const auto publish = [&] {
    queue_.publish();
    unpublished = 0;
    if (lost != 0) lost_.fetch_add(std::exchange(lost, 0));
  };
  while (!stop_) {
    uint8_t* room = queue_.reserve(kReceiveRoom);
    if (room == nullptr) {
      fail("out of memory for the queue");
      return;
    }
    Datagram d;
    socklen_t from_len = sizeof d.from;
    const ssize_t n =
        recvfrom(sock_, room, kReceiveRoom, MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&d.from), &from_len);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(std::string("recvfrom: ") + std::strerror(errno));
        return;
      }
      publish();
      poll(fds, 2, -1);
      continue;
    }
    clock_gettime(CLOCK_REALTIME, &d.time);
    d.len = static_cast<uint32_t>(n);
    d.truncated = static_cast<size_t>(n) > kReceiveRoom;
    d.bytes = {room, std::min(static_cast<size_t>(n), kReceiveRoom)};
    if (!queue_.commit(d)) ++lost;
    if (++unpublished == kPublishEvery) publish();
  }
}

void Reader::read_capture() {
  uint64_t lost = 0;
  const auto sink = [&](const Datagram& d) {
    // A file waits for the writer: nothing of it need be lost.
    if (!queue_.push(d, from_file_)) ++lost;
  };
  pollfd fds[2] = {{capture_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  try {
    while (!stop_) {
      const int n = capture_->next(kCaptureBatch, sink);
      queue_.publish();
      if (lost != 0) lost_.fetch_add(std::exchange(lost, 0));
      if (n < 0) return;  // the end of the file
      // Nothing waiting in a live capture or a stream: until more comes,
      // its writer goes, or the run ends.
      if (n == 0) poll(fds, 2, 250);
    }
  } catch (const ce::receive::Error& e) {
    fail(e.what());
  }
}

}  // namespace ce::listen
