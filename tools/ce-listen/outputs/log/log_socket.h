// SPDX-License-Identifier: MIT
// A unix datagram socket connected to a log daemon's socket (/dev/log, the
// journal's), through which each record or entry goes as one datagram.
//
// It never blocks: the socket is non-blocking, and a daemon that cannot
// take a datagram now gives kWouldBlock; the caller holds it and sends it
// again once the socket has room (fd() polls writable). A daemon that is not there (its socket missing, or nobody bound
// to it) or one that went away gives kFailed: the socket is closed, and a
// later send connects afresh, at most once a retry interval; sends in
// between fail at once with the same error. Result::new_failure is true
// for the first failure after a delivery (or the first send), so that the
// caller words it once, and Result::recovered for the first delivery after
// failures.
//
// With memfd_when_too_big, a datagram larger than the socket takes
// (EMSGSIZE) goes as the journal's protocol has it: its bytes in a sealed
// memfd, whose descriptor is passed (SCM_RIGHTS) in an empty datagram.
// Syslog daemons take no descriptors: for /dev/log such a datagram fails.
//
// With stream_fallback, a socket that is a stream one (connect() says
// EPROTOTYPE), as some syslog daemons bind /dev/log, is spoken to as
// syslog(3) does: each record followed by a NUL byte. A record the
// socket took part of counts as delivered; its rest goes first at the next
// send, and until it has gone, sends give kWouldBlock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ce::listen {

// The local syslog daemon's socket.
inline constexpr std::string_view kSyslogSocket = "/dev/log";

// False with the reason in error when path cannot name a unix socket: too
// long for one, or naming something that is not a socket. A path that does
// not exist yet can: the daemon may bind it later.
bool check_socket_path(const std::string& path, std::string& error);

class LogSocket {
 public:
  struct Options {
    bool memfd_when_too_big = false;
    // SO_SNDBUF to ask for, 0 for the system's default: the largest
    // datagram that goes without a memfd is somewhat less than twice it.
    int send_buffer = 0;
    std::chrono::milliseconds retry_interval{1000};
    bool stream_fallback = false;
  };

  enum class Status { kDelivered, kWouldBlock, kFailed };

  struct Result {
    Status status = Status::kDelivered;
    const char* step = "";  // the call that failed: "connect", "sendmsg", ...
    int error = 0;          // its errno, for kWouldBlock and kFailed
    bool new_failure = false;
    bool recovered = false;
    bool memfd = false;  // the datagram went as a memfd
    // "connect /dev/log: No such file or directory"; empty when delivered.
    std::string reason(std::string_view path) const;
  };

  // Connects at once; a failure then is kept for the first send to report.
  explicit LogSocket(std::string path, Options options);
  explicit LogSocket(std::string path) : LogSocket(std::move(path), Options{}) {}
  ~LogSocket();
  LogSocket(const LogSocket&) = delete;
  LogSocket& operator=(const LogSocket&) = delete;

  Result send(std::string_view datagram);

  const std::string& path() const { return path_; }
  bool connected() const { return fd_ >= 0; }
  bool stream() const { return stream_; }
  // The descriptor to poll for room (POLLOUT), -1 when not connected.
  int fd() const { return fd_; }

 private:
  bool connect_now();
  Result send_memfd(std::string_view datagram);
  Result send_stream(std::string_view record);
  Result fail(const char* step, int error);
  Result not_sent(const char* step, int error);

  std::string path_;
  Options options_;
  int fd_ = -1;
  bool failing_ = false;
  bool stream_ = false;
  std::string tail_;  // on a stream, what the socket has not yet taken
  Result last_failure_;
  std::chrono::steady_clock::time_point next_connect_{};
};

}  // namespace ce::listen
