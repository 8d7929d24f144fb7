// SPDX-License-Identifier: MIT
// One entry of the journal's native protocol for a decoded event, sent as
// one datagram to /run/systemd/journal/socket. Each field is one of:
//
//   NAME=value\n                          value text without a newline
//   NAME\n <length: 8 bytes, LE> value\n  any other value, any bytes
//
// A value goes in the first form when it is well-formed UTF-8 without
// control characters (tab allowed), in the second otherwise; both store
// the same bytes. The fields, in this order, numbers in decimal:
//
//   MESSAGE             the message given
//   PRIORITY            the severity, 0 to 7
//   SYSLOG_IDENTIFIER   ce-listen
//   CE_EVENT_TYPE, CE_VALUE1, CE_VALUE2, CE_VALUE3
//   CE_NAME             the name's bytes before the first NUL
//   CE_ADDR             the frame's source address, aa:bb:cc:dd:ee:ff
//   CE_EVENT_ADDR       the event address, the same way
//   for a cevent (event type 180):
//     CE_CEVENT_TYPE, CE_PARAM1, CE_PARAM2, CE_PARAM3, CE_TIMESTAMP_MS
//   CE_DATA             the event's data, or the cevent's own data
//
// CE_NAME and CE_DATA are left out when they are empty, so that an entry
// holds no field with nothing in it.
#pragma once

#include <string>
#include <string_view>

#include "ce/receive/decoder.h"
#include "ce/receive/format.h"
#include "syslog.h"

namespace ce::listen {

// The journal's socket for entries of this protocol.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// Appends the entry of event to out, with the priority's severity as
// PRIORITY and its facility as SYSLOG_FACILITY; written in one pass, into
// room made once.
void append_journal_entry(std::string& out, const decode::Event& event,
                          std::string_view message, SyslogPriority priority);

// The same with event's text line (d's time as clock shows it) as MESSAGE,
// the line written straight into the entry.
void append_journal_entry(std::string& out, const ce::receive::Datagram& d,
                          const decode::Event& event,
                          ce::receive::Clock& clock, SyslogPriority priority);

}  // namespace ce::listen
