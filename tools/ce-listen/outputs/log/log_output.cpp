// SPDX-License-Identifier: MIT
#include "outputs/log/log_output.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "ce/receive/error.h"
#include "outputs/log/journal.h"
#include "write_out.h"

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
                     bool json, bool utc, size_t bound)
    : kind_(kind),
      priority_(priority),
      json_(json),
      clock_(utc),
      socket_(std::move(path), socket_options(kind)),
      bound_(bound) {}

void LogOutput::event(const Datagram& d, const decode::Event& e) {
  std::string datagram;
  if (kind_ == Kind::kSyslog)
    append_syslog_record(datagram, priority_, d, e, json_, clock_);
  else
    append_journal_entry(datagram, d, e, clock_, priority_);
  // Once past the bound, a daemon that merely lags is waited for
  // (at_bound()); for one that has stalled every newer one is lost until it
  // has caught up: what it holds stays one run, with one gap after it.
  if (behind_ ||
      (held_ && pending_bytes_ + datagram.size() > bound_ && stalled())) {
    ++lost_.bound;
    if (!behind_)
      say("ce-listen: " + ce::receive::printable(socket_.path()) +
          " is behind by more than --queue: its newest events are lost "
          "until it catches up");
    behind_ = true;
    return;
  }
  pending_bytes_ += datagram.size();
  pending_.push_back(std::move(datagram));
}

bool LogOutput::stalled() const {
  return held_ && (waiting_ || gone_ ||
                   std::chrono::steady_clock::now() - progress_ >= kStalledFor);
}

Output::Flushed LogOutput::flush() {
  const bool was_held = held_;
  would_block_ = false;
  while (!pending_.empty()) {
    const LogSocket::Result r = socket_.send(pending_.front());
    if (r.recovered) {
      say("ce-listen: " + ce::receive::printable(socket_.path()) + " takes events again");
      waiting_ = gone_ = told_lost_ = false;
    }
    if (r.status == LogSocket::Status::kDelivered) {
      pending_bytes_ -= pending_.front().size();
      pending_.pop_front();
      progress_ = std::chrono::steady_clock::now();
      continue;
    }
    if (r.status == LogSocket::Status::kWouldBlock) {
      // Its queue is full: the entries wait for room, in order.
      would_block_ = true;
      break;
    }
    if (r.error == EMSGSIZE) {
      // This one the daemon can never take; the next may go.
      ++lost_.refused;
      pending_bytes_ -= pending_.front().size();
      pending_.pop_front();
      if (r.new_failure)
        say("ce-listen: cannot log an event: " + r.reason(socket_.path()));
      continue;
    }
    if (r.error == EMFILE || r.error == ENFILE || r.error == ENOMEM ||
        r.error == ENOBUFS) {
      // No daemon's absence: this process or the system is out of what a
      // socket needs. The output fails alone, as a full pipe's would.
      failure_ = r.reason(socket_.path());
      say("ce-listen: cannot log events: " + failure_ +
          ": it takes no more events");
      lost_.failed += pending_.size();
      pending_.clear();
      pending_bytes_ = 0;
      held_ = false;
      return Flushed::kFailed;
    }
    // The daemon is not there: waited for, then its events are lost.
    const auto now = std::chrono::steady_clock::now();
    if (!waiting_ && !gone_) {
      waiting_ = true;
      away_since_ = now;
      say("ce-listen: cannot log events: " + r.reason(socket_.path()) +
          "; they wait for up to " + std::to_string(kAwayFor.count()) + " s");
    }
    if (gone_ || now - away_since_ >= kAwayFor) {
      gone_ = true;
      waiting_ = false;
      lose_pending(r.reason(socket_.path()));
    }
    break;
  }
  held_ = !pending_.empty();
  if (held_ && !was_held) progress_ = std::chrono::steady_clock::now();
  if (!held_) behind_ = false;
  return Flushed::kDone;
}

void LogOutput::lose_pending(const std::string& why) {
  if (pending_.empty()) return;
  if (!told_lost_) {
    told_lost_ = true;
    say("ce-listen: " + ce::receive::printable(socket_.path()) + " away for " +
        std::to_string(kAwayFor.count()) + " s (" + why +
        "): events are lost until it is back");
  }
  lost_.refused += pending_.size();
  pending_.clear();
  pending_bytes_ = 0;
}

Output::Flushed LogOutput::idle(int timeout_ms) {
  if (!held_) return Flushed::kDone;
  if (would_block_ && socket_.fd() >= 0) {
    pollfd p = {socket_.fd(), POLLOUT, 0};
    poll(&p, 1, timeout_ms);
  } else if (waiting_) {
    // The socket connects again at most once its retry interval.
    poll(nullptr, 0, std::min(timeout_ms, 100));
  }
  return flush();
}

void LogOutput::finish() {
  flush();
  lost_.ended += pending_.size();
  pending_.clear();
  pending_bytes_ = 0;
  held_ = false;
}

}  // namespace ce::listen
