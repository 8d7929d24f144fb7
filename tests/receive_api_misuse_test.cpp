// SPDX-License-Identifier: MIT
// libce_receive handed what it cannot use, as callers do by mistake: a NULL
// where an object belongs, a zero count, a timeout below -1, a port out of
// range, a descriptor that is none or that a receiver or a capture holds
// already. Each call is refused with the errno its manual names, nothing
// is read through the pointer, and a descriptor keeps its one owner.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "ce_receive.h"
#include "support/temp_dir.h"

namespace {

struct ReceiverCloser {
  void operator()(ce_receiver* r) const { ce_receiver_close(r); }
};
using ReceiverPtr = std::unique_ptr<ce_receiver, ReceiverCloser>;
struct CaptureCloser {
  void operator()(ce_capture* c) const { ce_capture_close(c); }
};
using CapturePtr = std::unique_ptr<ce_capture, CaptureCloser>;

// A UDP socket bound to 127.0.0.1 on a free port, as a service manager
// hands one over.
int bound_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A descriptor number that is open in no way: opened, then closed.
int closed_descriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

// A receiver call's or a capture's result as an int: -1 for NULL; what it
// opened by mistake is closed again.
int refused(ce_receiver* r) {
  if (r == nullptr) return -1;
  ce_receiver_close(r);
  return 0;
}
int refused(ce_capture* c) {
  if (c == nullptr) return -1;
  ce_capture_close(c);
  return 0;
}

TEST(ReceiveApiMisuse, EveryCallRefusesWhatItCannotUse) {
  // A receiver of its own sockets, one on a socket handed over, and a
  // capture on a pipe.
  ReceiverPtr receiver(ce_receiver_open(0, 0));
  ASSERT_TRUE(receiver) << std::strerror(errno);
  ce_receiver* r = receiver.get();
  const int handed = bound_socket();
  ASSERT_GE(handed, 0);
  ReceiverPtr adopted(ce_receiver_adopt(handed, 0));
  ASSERT_TRUE(adopted) << std::strerror(errno);
  const int dup_of_handed = dup(handed);
  ASSERT_GE(dup_of_handed, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  CapturePtr capture(ce_capture_open_fd(pipe_fds[0], 0));
  ASSERT_TRUE(capture) << std::strerror(errno);
  ce_capture* c = capture.get();

  ce::test::TempDir dir;
  const std::string path = dir / "capture.pcap";
  close(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const int closed = closed_descriptor();
  const uint8_t frame[CE_FRAME_HEADER_LEN] = {};
  ce_event_view view;
  ce_datagram out[2];
  ce_receive_stats stats;

  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  };
  const Case cases[] = {
      // decode
      {"ce_decode: event NULL",
       [&] { return ce_decode(frame, sizeof frame, nullptr); }, EINVAL},
      {"ce_decode: buf NULL with len 10",
       [&] { return ce_decode(nullptr, 10, &view); }, EINVAL},
      // open and adopt
      {"ce_receiver_open: port -1",
       [&] { return refused(ce_receiver_open(-1, 0)); }, EINVAL},
      {"ce_receiver_open: port 65536",
       [&] { return refused(ce_receiver_open(65536, 0)); }, EINVAL},
      {"ce_receiver_adopt: fd -1",
       [&] { return refused(ce_receiver_adopt(-1, 0)); }, EBADF},
      {"ce_receiver_adopt: a closed descriptor",
       [&] { return refused(ce_receiver_adopt(closed, 0)); }, EBADF},
      {"ce_receiver_adopt: the socket a receiver holds",
       [&] { return refused(ce_receiver_adopt(handed, 0)); }, EBUSY},
      {"ce_receiver_adopt: a dup of the socket a receiver holds",
       [&] { return refused(ce_receiver_adopt(dup_of_handed, 0)); }, EBUSY},
      {"ce_receiver_adopt: a receiver's descriptor for poll",
       [&] { return refused(ce_receiver_adopt(ce_receiver_fd(r), 0)); },
       ENOTSOCK},
      // the receiver's calls
      {"ce_receiver_port: NULL", [&] { return ce_receiver_port(nullptr); },
       EINVAL},
      {"ce_receiver_fd: NULL", [&] { return ce_receiver_fd(nullptr); },
       EINVAL},
      {"ce_receiver_read: receiver NULL",
       [&] { return ce_receiver_read(nullptr, out, 2, 0); }, EINVAL},
      {"ce_receiver_read: out NULL",
       [&] { return ce_receiver_read(r, nullptr, 1, 100); }, EINVAL},
      {"ce_receiver_read: max 0",
       [&] { return ce_receiver_read(r, out, 0, 0); }, EINVAL},
      {"ce_receiver_read: timeout -2",
       [&] { return ce_receiver_read(r, out, 2, -2); }, EINVAL},
      {"ce_receiver_stats: receiver NULL",
       [&] { return ce_receiver_stats(nullptr, &stats); }, EINVAL},
      {"ce_receiver_stats: stats NULL",
       [&] { return ce_receiver_stats(r, nullptr); }, EINVAL},
      // captures
      {"ce_capture_open: path NULL",
       [&] { return refused(ce_capture_open(nullptr, 0)); }, EINVAL},
      {"ce_capture_open: port -1",
       [&] { return refused(ce_capture_open(path.c_str(), -1)); }, EINVAL},
      {"ce_capture_open: port 65536",
       [&] { return refused(ce_capture_open(path.c_str(), 65536)); }, EINVAL},
      {"ce_capture_open_fd: fd -1",
       [&] { return refused(ce_capture_open_fd(-1, 0)); }, EBADF},
      {"ce_capture_open_fd: a closed descriptor",
       [&] { return refused(ce_capture_open_fd(closed, 0)); }, EBADF},
      {"ce_capture_open_fd: port 65536",
       [&] { return refused(ce_capture_open_fd(pipe_fds[1], 65536)); },
       EINVAL},
      {"ce_capture_open_fd: the descriptor another capture reads",
       [&] { return refused(ce_capture_open_fd(pipe_fds[0], 0)); }, EBUSY},
      {"ce_capture_open_fd: the socket a receiver holds",
       [&] { return refused(ce_capture_open_fd(handed, 0)); }, EBUSY},
      {"ce_capture_open_fd: a receiver's descriptor for poll",
       [&] { return refused(ce_capture_open_fd(ce_receiver_fd(r), 0)); },
       EBUSY},
      {"ce_capture_next: capture NULL",
       [&] { return ce_capture_next(nullptr, out); }, EINVAL},
      {"ce_capture_next: out NULL",
       [&] { return ce_capture_next(c, nullptr); }, EINVAL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    errno = 0;
    EXPECT_EQ(k.call(), -1);
    EXPECT_EQ(errno, k.err) << std::strerror(errno);
  }
  // The view of a refused decode is all zero, as for a fault.
  std::memset(&view, 0xA5, sizeof view);
  EXPECT_EQ(ce_decode(nullptr, 10, &view), -1);
  for (size_t i = 0; i < sizeof view; ++i)
    ASSERT_EQ(reinterpret_cast<const uint8_t*>(&view)[i], 0) << "byte " << i;
  // What asks for no object: a name, an empty reason, nothing closed.
  EXPECT_STREQ(ce_fault_name(-1), "unknown fault");
  EXPECT_STREQ(ce_capture_error(nullptr), "");
  ce_receiver_close(nullptr);
  ce_capture_close(nullptr);

  // Every owner still has what it owned, and reads it: a datagram to each
  // receiver, a record's worth of bytes to the capture.
  for (ce_receiver* each : {r, adopted.get()}) {
    ASSERT_EQ(ce_send_to_port(ce_receiver_port(each), "ok", 2), 0);
    ASSERT_EQ(ce_receiver_read(each, out, 2, 2000), 1) << std::strerror(errno);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].bytes),
                          out[0].caplen),
              "ok");
  }
  EXPECT_EQ(ce_capture_next(c, out), -1);
  EXPECT_EQ(errno, EAGAIN);  // the pipe's writer is there, nothing written
  close(pipe_fds[1]);
  EXPECT_EQ(ce_capture_next(c, out), -1);
  EXPECT_EQ(errno, EBADMSG);  // an empty file
  EXPECT_STREQ(ce_capture_error(c),
               "empty file, truncated before the capture header");
  close(dup_of_handed);
}

// A descriptor adopted is the receiver's alone from then: adopting it again
// is refused, closing the receiver closes it once, and its number, taken
// by a new socket, is adopted afresh. errno is as the caller left it on
// success, though steps on the way failed (getpeername's ENOTCONN).
TEST(ReceiveApiMisuse, ADescriptorHasOneOwner) {
  const int fd = bound_socket();
  ASSERT_GE(fd, 0);
  errno = 0;
  ReceiverPtr first(ce_receiver_adopt(fd, 0));
  ASSERT_TRUE(first) << std::strerror(errno);
  EXPECT_EQ(errno, 0) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(ce_receiver_adopt(fd, 0), nullptr);
  EXPECT_EQ(errno, EBUSY);
  first.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with its receiver

  // A new socket under the same number.
  const int next = bound_socket();
  ASSERT_GE(next, 0);
  if (next != fd) {
    ASSERT_EQ(dup2(next, fd), fd);
    close(next);
  }
  errno = 0;
  ReceiverPtr second(ce_receiver_adopt(fd, 0));
  ASSERT_TRUE(second) << std::strerror(errno);
  EXPECT_EQ(errno, 0);
  // A receive buffer beyond what the system grants leaves no errno either.
  errno = 0;
  ReceiverPtr opened(ce_receiver_open(0, 1 << 30));
  ASSERT_TRUE(opened) << std::strerror(errno);
  EXPECT_EQ(errno, 0) << std::strerror(errno);
}

// Two threads adopting one descriptor at once: one receiver owns it, the
// other call is refused, round after round.
TEST(ReceiveApiMisuse, OfTwoAdoptionsAtOnceOneWins) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const int fd = bound_socket();
    ASSERT_GE(fd, 0);
    std::atomic<int> ready{0};
    ce_receiver* got[2] = {};
    int err[2] = {};
    const auto adopt = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      got[i] = ce_receiver_adopt(fd, 0);
      err[i] = errno;
    };
    std::thread a(adopt, 0), b(adopt, 1);
    a.join();
    b.join();
    ASSERT_NE(got[0] == nullptr, got[1] == nullptr)
        << "both or neither adopted it";
    EXPECT_EQ(err[got[0] == nullptr ? 0 : 1], EBUSY);
    ce_receiver_close(got[0] != nullptr ? got[0] : got[1]);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  }
}

// A capture's descriptor likewise: a second capture of it is refused, and
// the first reads on.
TEST(ReceiveApiMisuse, ACapturesDescriptorHasOneOwner) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  CapturePtr first(ce_capture_open_fd(fds[0], 0));
  ASSERT_TRUE(first) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(ce_capture_open_fd(fds[0], 0), nullptr);
  EXPECT_EQ(errno, EBUSY);
  close(fds[1]);
  ce_datagram d;
  EXPECT_EQ(ce_capture_next(first.get(), &d), -1);
  EXPECT_EQ(errno, EBADMSG);
  first.reset();
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
