// SPDX-License-Identifier: MIT
// A real MQTT broker for a test (Debian's mosquitto, started on free
// loopback ports with a configuration in a directory of its own), and a
// subscriber with a persistent session that collects what arrives, in
// order. The broker can be stopped and started again on the same ports;
// its session store outlives the restart, as a broker's does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace ce::test {

// Why the broker tests cannot run here (no mosquitto, no openssl, no
// mosquitto_passwd found at configure time); empty when they can.
std::string broker_missing();

struct BrokerOptions {
  // A TLS listener besides the plain one, with the broker's files.
  std::string cafile, certfile, keyfile;
  bool require_certificate = false;  // a client certificate, signed by cafile
  // mosquitto_passwd's file: no anonymous clients then.
  std::string password_file;
  // An ACL file's lines ("topic read fleet/#"); empty: every topic open.
  std::string acl;
  // The largest payload the broker takes, in bytes; 0: no limit of its own.
  size_t message_size_limit = 0;
  // Every message kept for a subscriber that lags or is away; false keeps
  // the broker's default bound. mosquitto 2.0.11 with no bound closes an
  // MQTT 5 client's connection after each publish it refuses.
  bool unbounded_queue = true;
};

class Broker {
 public:
  // Started on free ports of 127.0.0.1, ready to accept connections.
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  uint16_t port() const { return port_; }          // plain MQTT
  uint16_t tls_port() const { return tls_port_; }  // 0 without TLS

  // Ends it as a service manager does (SIGTERM): it saves its sessions.
  void stop();
  // Starts it again on the same ports, and waits until it accepts.
  void start();
  bool running() const { return process_.has_value(); }
  // Signals the running broker: SIGSTOP makes one that holds its
  // connections and answers nothing, as behind a network partition.
  void signal(int sig) const {
    if (process_) process_->signal(sig);
  }
  // What the running broker has logged.
  std::string log() const;

 private:
  void write_config() const;

  BrokerOptions options_;
  TempDir dir_{"ce-events-broker"};
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  std::optional<Process> process_;
};

// Writes mosquitto_passwd's file for user at path; the password goes
// through a file, never on a command line.
void write_password_file(const std::string& path, const std::string& user,
                         const std::string& password);

struct SubscriberOptions {
  std::string client_id = "ce-events-test-subscriber";
  int qos = 1;
  std::string user, password;
  // MQTT 5, keeping each message's properties (properties()).
  bool mqtt5 = false;
};

// A subscriber with a persistent session (no clean session), connected
// through libmosquitto on its own thread, which connects again after the
// broker goes away. Keeps every message's payload in arrival order.
class Subscriber {
 public:
  Subscriber(uint16_t port, std::string topic, SubscriberOptions options = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until the broker has granted the subscription; false after a
  // generous bound.
  bool wait_subscribed();
  // Waits until at least n messages have arrived, or until quiet has
  // passed without one arriving; the payloads so far.
  std::vector<std::string> wait_for(size_t n, std::chrono::milliseconds quiet =
                                                   std::chrono::seconds(10));
  std::vector<std::string> messages() const;
  // With mqtt5: each message's content type, payload format indicator and
  // user properties, as "content-type=application/json format=1
  // device=... run=... seq=1", in arrival order.
  std::vector<std::string> properties() const;

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_subscribe(mosquitto*, void* self, int, int, const int*);
  static void on_message(mosquitto*, void* self, const mosquitto_message*);
  static void on_message_v5(mosquitto*, void* self, const mosquitto_message*,
                            const mqtt5__property*);

  std::string topic_;
  SubscriberOptions options_;
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<std::string> messages_;
  std::vector<std::string> properties_;
};

}  // namespace ce::test
