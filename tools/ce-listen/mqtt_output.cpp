// SPDX-License-Identifier: MIT
#include "mqtt_output.h"

#include "ce/receive/format.h"
#include "stop.h"

namespace ce::listen {

MqttOutput::MqttOutput(mqtt::Config config) : link_(std::move(config)) {}

void MqttOutput::event(const Datagram& d, const decode::Event& e) {
  std::string payload;
  ce::receive::append_json(payload, e, d);
  payload.pop_back();  // the line's newline
  pending_.push_back(std::move(payload));
  offer();
}

void MqttOutput::offer() {
  while (!pending_.empty() && link_.offer(pending_.front()))
    pending_.pop_front();
}

Output::Flushed MqttOutput::state() {
  // The link has said why, once, when it failed.
  return link_.fatal().empty() ? Flushed::kDone : Flushed::kFailed;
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
  link_.finish(mqtt::SteadyClock::time_point::max(), [this] {
    offer();
    return !pending_.empty();
  });
  undelivered_ = pending_.size() + link_.lost();
  say("ce-listen: " + link_.summary());
  pending_.clear();
}

}  // namespace ce::listen
