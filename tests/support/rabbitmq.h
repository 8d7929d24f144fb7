// SPDX-License-Identifier: MIT
// A real RabbitMQ node for a test (Debian's rabbitmq-server, with its MQTT
// plugin, which speaks MQTT 3.1.1 only), started on free loopback ports
// with a configuration, a database and an Erlang cookie in a directory of
// its own; it ends with the test, by the Erlang node's own pid.
// Anonymous MQTT clients log in as its guest user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ce::test {

// Why a RabbitMQ node cannot run here (no rabbitmq-server or no MQTT
// plugin found at configure time); empty when it can.
std::string rabbitmq_missing();

class RabbitMq {
 public:
  // Started, and waited for until its MQTT listener accepts; started()
  // false with why() where it did not come up within its bound.
  RabbitMq();
  ~RabbitMq();
  RabbitMq(const RabbitMq&) = delete;
  RabbitMq& operator=(const RabbitMq&) = delete;

  bool started() const { return started_; }
  const std::string& why() const { return why_; }
  uint16_t mqtt_port() const { return mqtt_port_; }

 private:
  TempDir dir_{"ce-events-rabbitmq"};
  uint16_t mqtt_port_ = 0;
  bool started_ = false;
  std::string why_;
  std::optional<Process> process_;
};

}  // namespace ce::test
