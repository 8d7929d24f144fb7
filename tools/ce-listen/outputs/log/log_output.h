// SPDX-License-Identifier: MIT
// --syslog and --journal: each event as one datagram to a local log daemon,
// a syslog record of its line, or a journal entry with its fields. The
// daemon is never waited for: what it cannot take now, or what finds it
// away, is lost in ce-listen and counted; its going away is said once, and
// its coming back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  LogOutput(Kind kind, std::string path, SyslogPriority priority, bool json,
            bool utc);

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override { return pending_.size() >= kFlushEntries; }
  Flushed flush() override;
  Lost lost() const override { return {.refused = lost_}; }

 private:
  static constexpr size_t kFlushEntries = 256;

  Kind kind_;
  SyslogPriority priority_;
  bool json_;
  ce::receive::Clock clock_;
  LogSocket socket_;
  std::string line_;
  std::vector<std::string> pending_;  // one datagram each
  uint64_t lost_ = 0;
};

}  // namespace ce::listen
