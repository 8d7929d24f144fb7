// SPDX-License-Identifier: MIT
#include "log_output.h"

#include "log/journal.h"
#include "stop.h"

namespace ce::listen {

namespace {

LogSocket::Options socket_options(LogOutput::Kind kind) {
  LogSocket::Options o;
  // The largest event's line is some 130 kB of JSON: room for it in one
  // datagram, and the journal's memfd beyond that.
  o.send_buffer = 1 << 20;
  o.memfd_when_too_big = kind == LogOutput::Kind::kJournal;
  // syslog(3)'s own fallback, for a daemon that binds a stream socket.
  o.stream_fallback = kind == LogOutput::Kind::kSyslog;
  return o;
}

}  // namespace

LogOutput::LogOutput(Kind kind, std::string path, SyslogPriority priority,
                     bool json, bool utc)
    : kind_(kind),
      priority_(priority),
      json_(json),
      clock_(utc),
      socket_(std::move(path), socket_options(kind)) {}

void LogOutput::event(const Datagram& d, const decode::Event& e) {
  line_.clear();
  if (json_ && kind_ == Kind::kSyslog)
    ce::receive::append_json(line_, e, d);
  else
    ce::receive::append_text(line_, e, d, clock_);
  if (!line_.empty() && line_.back() == '\n') line_.pop_back();
  std::string datagram;
  if (kind_ == Kind::kSyslog)
    append_syslog_record(datagram, priority_, line_);
  else
    append_journal_entry(datagram, e, line_, priority_);
  pending_.push_back(std::move(datagram));
}

Output::Flushed LogOutput::flush() {
  for (const std::string& datagram : pending_) {
    const LogSocket::Result r = socket_.send(datagram);
    if (r.recovered)
      say("ce-listen: " + socket_.path() + " takes events again");
    if (r.status == LogSocket::Status::kDelivered) continue;
    ++lost_;
    if (r.new_failure)
      say("ce-listen: cannot log events: " + r.reason(socket_.path()) +
          "; they are lost until it is back");
  }
  pending_.clear();
  return Flushed::kDone;
}

}  // namespace ce::listen
