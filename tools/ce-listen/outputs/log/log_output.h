// SPDX-License-Identifier: MIT
// --syslog and --journal: each event as one datagram to a local log daemon,
// a syslog record of its line, or a journal entry with its fields. A
// daemon that cannot take more at once (its socket's queue is full) is
// held for: the entries wait, in order, up to --queue bytes, and are sent
// again once the socket has room; the other outputs go on meanwhile. A
// daemon that is not there is waited for too, for kAwayFor, within the
// same bound; past that, what is held and what comes is lost in ce-listen
// and counted until it is back. Its going away is said once, when it
// starts, its losses when they start, and its coming back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "ce/receive/format.h"
#include "outputs/log/log_socket.h"
#include "outputs/log/syslog.h"
#include "output.h"

namespace ce::listen {

class LogOutput final : public Output {
 public:
  enum class Kind { kSyslog, kJournal };
  // json: a syslog record's message is the JSON object, not the text line
  // (a journal entry has the event's fields, and the text line as MESSAGE).
  // bound: the bytes of entries it holds at most while the daemon is slow
  // or away.
  LogOutput(Kind kind, std::string path, SyslogPriority priority, bool json,
            bool utc, size_t bound);

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override { return pending_.size() >= kFlushEntries; }
  Flushed flush() override;
  Lost lost() const override { return lost_; }
  uint64_t lost_total() const override { return lost_.total(); }
  uint64_t pending() const override { return pending_.size(); }
  std::string failure() const override { return failure_; }
  bool holding() const override { return held_; }
  bool at_bound() const override { return held_ && pending_bytes_ >= bound_; }
  // Away, or its socket full with nothing taken for a while.
  bool stalled() const override;
  int wait_ms() const override { return held_ ? 50 : -1; }
  int writable_fd() const override {
    return held_ && would_block_ ? socket_.fd() : -1;
  }
  Flushed idle(int timeout_ms) override;
  void finish() override;

  // How long a daemon that is not there is waited for.
  static constexpr std::chrono::seconds kAwayFor{10};
  // How long a daemon that takes nothing is waited for before it counts
  // as stalled, and loses the newest past the bound.
  static constexpr std::chrono::milliseconds kStalledFor{250};

 private:
  static constexpr size_t kFlushEntries = 256;

  void lose_pending(const std::string& why);

  Kind kind_;
  SyslogPriority priority_;
  bool json_;
  ce::receive::Clock clock_;
  LogSocket socket_;
  std::deque<std::string> pending_;  // one datagram each, in order
  size_t bound_;
  size_t pending_bytes_ = 0;
  bool held_ = false;         // the daemon could not take the first of pending_
  bool behind_ = false;       // losing the newest past the bound, said once
  bool would_block_ = false;  // the socket was full at the last send
  bool waiting_ = false;      // the daemon is away, and waited for
  bool gone_ = false;         // away past kAwayFor: events are lost
  bool told_lost_ = false;    // in this absence
  std::chrono::steady_clock::time_point away_since_{};
  // When the daemon last took an entry, or began to be held for.
  std::chrono::steady_clock::time_point progress_{};
  Lost lost_;
  std::string failure_;  // out of descriptors or memory for the socket
};

}  // namespace ce::listen
