// SPDX-License-Identifier: MIT
// --mqtt: each event's JSON object, as --json prints it, with three members
// of the fleet's before the event's own, published to an MQTT broker:
//
//   {"device": "0bf810ebd8424bdc93ff020d72a74463",   this device's id
//    "run": "6d1c0b6a3b2e4f0e9a51c1f4a2b7d9e3",      this run's id
//    "seq": 1,                                       1, 2, 3, ... per output
//    "time": ..., ...}                               the event, as --json
//
// device is the device's id for ce-listen (device_id.h; the same as %m),
// or, where the device has none, the --mqtt-id given. run is made afresh
// at every start (32 hex digits, random). seq rises by one for every
// event the output is offered, from 1: one lost inside ce-listen (its
// bound) leaves a gap, one sent again after a reconnect repeats its
// number. A back end keys on (device, run, seq) to count each event once
// and to tell a gap from a quiet device. Under MQTT 5 the same three ride
// as user properties (seq in decimal), with the content type
// application/json and the payload format indicator (UTF-8). The payload's
// JSON Schema is share/ce-listen/event.schema.json.
//
// An event is delivered once the broker acknowledges it (QoS 1 and 2);
// while the broker is away or refuses the link, the output holds what it
// could not offer, in order, up to --queue bytes of its own: the other
// outputs go on meanwhile. Past that bound it loses the newest, as the
// queue and the kernel do: what it holds stays one run without a gap, and
// what the broker has already been offered is never taken back. A broker's
// refusal (credentials, a certificate) does not end it: it goes on trying
// (link.h), and failure() names the refusal for the summary and the exit
// status.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "outputs/mqtt/link.h"
#include "output.h"

namespace ce::listen {

class MqttOutput final : public Output {
 public:
  // bound: the bytes of payloads it holds at most. config.device and
  // config.run are the payload's too.
  MqttOutput(mqtt::Config config, size_t bound);

  void event(const Datagram& d, const decode::Event& e) override;
  Flushed flush() override;
  // The link's end (fatal()) or, where none, the first refusal of the run
  // ("broker HOST:PORT: refused: bad user name or password (0x86)"), even
  // once the broker took the link again; empty: neither came.
  std::string failure() const override;
  Lost lost() const override;
  uint64_t lost_total() const override;
  // Held, and offered but not yet acknowledged.
  uint64_t pending() const override {
    return pending_.size() + link_.outstanding();
  }
  bool holding() const override { return !pending_.empty(); }
  // Losing the newest, or the next event of the last one's size would be.
  bool at_bound() const override {
    return behind_ || (!pending_.empty() && pending_bytes_ + last_size_ > bound_);
  }
  bool stalled() const override { return link_.stalled(); }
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
  struct Held {
    std::string payload;
    uint64_t seq;
  };
  // Offers what is pending, in order, until the link refuses one.
  void offer();
  Flushed state();

  mqtt::Link link_;
  std::string members_;  // {"device": "...", "run": "...", "seq":
  std::deque<Held> pending_;  // not yet taken by the link
  std::string payload_;       // the newest event's, reused
  size_t bound_;
  size_t pending_bytes_ = 0;
  size_t last_size_ = 0;
  uint64_t seq_ = 0;     // the last event's number
  bool behind_ = false;  // losing the newest, said once
  Lost lost_;
  bool finished_ = false;
};

}  // namespace ce::listen
