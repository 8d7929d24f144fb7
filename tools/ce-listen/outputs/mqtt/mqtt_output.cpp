// SPDX-License-Identifier: MIT
#include "outputs/mqtt/mqtt_output.h"

#include "ce/receive/format.h"
#include "write_out.h"

namespace ce::listen {

namespace {

// text as a JSON string's content: the ids are hex, a --mqtt-id is an
// MQTT string (UTF-8 without control characters), so only " and \ need
// their escapes.
std::string json_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MqttOutput::MqttOutput(mqtt::Config config, size_t bound)
    : link_(config), bound_(bound) {
  members_ = "{\"device\": \"" + json_text(config.device) + "\", \"run\": \"" +
             json_text(config.run) + "\", \"seq\": ";
}

void MqttOutput::event(const Datagram& d, const decode::Event& e) {
  const uint64_t seq = ++seq_;
  // Written into one buffer kept for it, and offered from there when
  // nothing waits before it: an event the link takes at once costs no
  // allocation of its own.
  payload_ = members_;
  payload_ += std::to_string(seq);
  payload_ += ", ";
  const size_t event_at = payload_.size();
  ce::receive::append_json(payload_, e, d);
  payload_.erase(event_at, 1);  // the event's own {
  payload_.pop_back();          // the line's newline
  last_size_ = payload_.size();
  if (!behind_ && pending_.empty() && link_.offer(payload_, seq)) return;
  std::string payload = payload_;
  // Once past the bound, it loses every newer one until it has caught up:
  // what it holds stays one run, with one gap after it.
  if (behind_ ||
      (!pending_.empty() && pending_bytes_ + payload.size() > bound_)) {
    ++lost_.bound;
    if (!behind_)
      say("ce-listen: the broker is behind by more than --queue: its newest "
          "events are lost until it catches up");
    behind_ = true;
    return;
  }
  pending_bytes_ += payload.size();
  pending_.push_back({std::move(payload), seq});
  offer();
}

void MqttOutput::offer() {
  while (!pending_.empty() && link_.offer(pending_.front().payload, pending_.front().seq)) {
    pending_bytes_ -= pending_.front().payload.size();
    pending_.pop_front();
  }
  if (pending_.empty()) behind_ = false;
}

Lost MqttOutput::lost() const {
  if (finished_) return lost_;
  // While it runs: what the link lost so far, counted as refused.
  Lost l = lost_;
  l.refused = link_.lost();
  l.refused_by = link_.lost_by_reason();
  return l;
}

uint64_t MqttOutput::lost_total() const {
  if (finished_) return lost_.total();
  return lost_.total() - lost_.refused + link_.lost();
}

Output::Flushed MqttOutput::state() {
  // The link has said why, once, when it failed; a refusal is no end.
  return link_.fatal().empty() ? Flushed::kDone : Flushed::kFailed;
}

std::string MqttOutput::failure() const {
  return link_.fatal().empty() ? link_.refused_once() : link_.fatal();
}

Output::Flushed MqttOutput::flush() {
  link_.service(0);
  offer();
  return state();
}

Output::Flushed MqttOutput::idle(int timeout_ms) {
  link_.service(timeout_ms);
  offer();
  return state();
}

void MqttOutput::finish() {
  // The linger bounds it; what is still pending is offered as the window
  // frees, and what was never offered is lost.
  const uint64_t unacknowledged =
      link_.finish(mqtt::SteadyClock::time_point::max(), [this] {
        offer();
        return !pending_.empty();
      });
  lost_.ended = pending_.size() + unacknowledged;
  lost_.refused = link_.lost() - unacknowledged;
  lost_.refused_by = link_.lost_by_reason();
  if (const auto it = lost_.refused_by.find(mqtt::Link::kNotAcknowledged);
      it != lost_.refused_by.end() && (it->second -= unacknowledged) == 0)
    lost_.refused_by.erase(it);
  pending_.clear();
  pending_bytes_ = 0;
  finished_ = true;
  say("ce-listen: " + link_.summary());
}

}  // namespace ce::listen
