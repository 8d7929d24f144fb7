// SPDX-License-Identifier: MIT
// One syslog record a message, in the form a local syslog daemon reads on
// /dev/log: RFC 3164 as the C library's syslog() sends it locally, with no
// host name (the daemon adds its own) and the time in local time:
//
//   <PRI>Mmm dd hh:mm:ss ce-listen[PID]: MESSAGE
//   <14>Nov  4 09:05:07 ce-listen[812]: cevent type 7 ...
//
// PRI is facility * 8 + severity; the day is padded with a space, the month
// is named in English whatever the locale. No newline is added: the
// datagram is the record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "ce/receive/format.h"

namespace ce::listen {

// The name the records and the journal's entries carry.
inline constexpr std::string_view kLogIdentifier = "ce-listen";

// The codes of RFC 5424: facility 0 (kern) to 23 (local7), severity 0
// (emerg) to 7 (debug).
struct SyslogPriority {
  uint8_t facility = 1;  // user
  uint8_t severity = 6;  // info
  constexpr int code() const { return facility * 8 + severity; }
  friend constexpr bool operator==(SyslogPriority, SyslogPriority) = default;
};

// The priority of "facility.severity" ("user.info", "local0.warning",
// "daemon.err"), or of a severity alone with the facility user ("notice"),
// the names logger(1) takes, case and aliases (warn, error, panic,
// security) included. Anything else throws cli::UsageError with one line
// that names option, what was wrong and the names there are.
SyslogPriority syslog_priority(std::string_view option, std::string_view text);

// Appends the record of message to out: local_time is the time to show,
// pid the process's id.
void append_syslog_record(std::string& out, SyslogPriority priority,
                          const std::tm& local_time, pid_t pid,
                          std::string_view message);

// The same, now: the real-time clock in local time as TZ gives it, and
// this process's id.
void append_syslog_record(std::string& out, SyslogPriority priority,
                          std::string_view message);

// The same with event's line as the message, written straight into the
// record: its JSON object with json, else its text line (d's time as
// clock shows it), without the newline.
void append_syslog_record(std::string& out, SyslogPriority priority,
                          const ce::receive::Datagram& d,
                          const decode::Event& e, bool json,
                          ce::receive::Clock& clock);

}  // namespace ce::listen
