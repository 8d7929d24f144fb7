// SPDX-License-Identifier: MIT
#include "mqtt_output.h"

#include "ce/receive/format.h"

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
  // What was never offered cannot be acknowledged in the linger either.
  offer();
  undelivered_ = pending_.size();
  pending_.clear();
  link_.finish(mqtt::SteadyClock::time_point::max());  // the linger bounds it
  undelivered_ += link_.lost();
}

}  // namespace ce::listen
