// SPDX-License-Identifier: MIT
// --mqtt: each event's JSON object, exactly as --json prints it, published
// to an MQTT broker. An event is delivered once the broker acknowledges it
// (QoS 1 and 2); while the broker is away the output holds what it could
// not offer, the writer hands it nothing more, and the events wait in the
// queue, in order, within its bound.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "mqtt/link.h"
#include "output.h"

namespace ce::listen {

class MqttOutput final : public Output {
 public:
  explicit MqttOutput(mqtt::Config config);

  void event(const Datagram& d, const decode::Event& e) override;
  bool full() const override { return holding(); }
  Flushed flush() override;
  uint64_t undelivered() const override { return undelivered_; }
  bool holding() const override { return !pending_.empty(); }
  Flushed idle(int timeout_ms) override;
  void finish() override;

 private:
  // Offers what is pending, in order, until the link refuses one.
  void offer();
  Flushed state();

  mqtt::Link link_;
  std::deque<std::string> pending_;  // not yet taken by the link
  uint64_t undelivered_ = 0;
};

}  // namespace ce::listen
