// SPDX-License-Identifier: MIT
// --syslog and --journal: each event as one datagram to a local log daemon,
// a syslog record of its line, or a journal entry with its fields. What
// the daemon cannot take now (its socket full) is held and sent again once
// the socket has room, and the events wait in the queue meanwhile, within
// its bound, as they do for a broker. A daemon that is not there is waited
// for too, for kAwayFor; past that, what is held and what comes is lost in
// ce-listen and counted until it is back. Its going away is said once,
// when it starts, its losses when they start, and its coming back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "ce/receive/format.h"
#include "log/log_socket.h"
#include "log/syslog.h"
#include "output.h"

namespace ce::listen {

class LogOutput final : public Output {
 public:
  enum class Kind { kSyslog, kJournal };
  // json: a syslog record's message is the JSON object, not the text line
  // (a journal entry has the event's fields, and the text line as MESSAGE).
  LogOutput(Kind kind, std::string path, SyslogPriority priority, bool json,
            bool utc);

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override { return pending_.size() >= kFlushEntries; }
  Flushed flush() override;
  uint64_t undelivered() const override { return lost_; }
  bool holding() const override { return !pending_.empty() && (would_block_ || waiting_); }
  Flushed idle(int timeout_ms) override;
  void finish() override;

  // How long a daemon that is not there is waited for.
  static constexpr std::chrono::seconds kAwayFor{10};

 private:
  static constexpr size_t kFlushEntries = 256;

  void lose_pending(const std::string& why);

  Kind kind_;
  SyslogPriority priority_;
  bool json_;
  ce::receive::Clock clock_;
  LogSocket socket_;
  std::string line_;
  std::deque<std::string> pending_;  // one datagram each, in order
  uint64_t lost_ = 0;
  bool would_block_ = false;  // the socket was full at the last send
  bool waiting_ = false;      // the daemon is away, and waited for
  bool gone_ = false;         // away past kAwayFor: events are lost
  bool told_lost_ = false;    // in this absence
  std::chrono::steady_clock::time_point away_since_{};
};

}  // namespace ce::listen
