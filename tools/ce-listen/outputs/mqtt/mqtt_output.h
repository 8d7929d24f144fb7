// SPDX-License-Identifier: MIT
// --mqtt: each event's JSON object, exactly as --json prints it, published
// to an MQTT broker. An event is delivered once the broker acknowledges it
// (QoS 1 and 2); while the broker is away the output holds what it could
// not offer, in order, up to --queue bytes of its own: the other outputs go
// on meanwhile. Past that bound it loses the newest, as the queue and the
// kernel do: what it holds stays one run without a gap, and what the
// broker has already been offered is never taken back.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "outputs/mqtt/link.h"
#include "output.h"

namespace ce::listen {

class MqttOutput final : public Output {
 public:
  // bound: the bytes of payloads it holds at most.
  MqttOutput(mqtt::Config config, size_t bound);

  void event(const Datagram& d, const decode::Event& e) override;
  Flushed flush() override;
  Lost lost() const override;
  uint64_t lost_total() const override;
  uint64_t pending() const override {
    return pending_.size() + link_.outstanding();
  }
  bool holding() const override { return !pending_.empty(); }
  // Connected with nothing in flight, the network needs a look once a
  // second (the keep-alive is 30 s); otherwise often.
  int wait_ms() const override {
    return link_.connected() && pending_.empty() && link_.outstanding() == 0
               ? 1000
               : 50;
  }
  Flushed idle(int timeout_ms) override;
  void finish() override;

 private:
  // Offers what is pending, in order, until the link refuses one.
  void offer();
  Flushed state();

  mqtt::Link link_;
  std::deque<std::string> pending_;  // not yet taken by the link
  std::string payload_;              // the newest event's, reused
  size_t bound_;
  size_t pending_bytes_ = 0;
  bool behind_ = false;  // losing the newest, said once
  Lost lost_;
  bool finished_ = false;
};

}  // namespace ce::listen
