// SPDX-License-Identifier: MIT
// A TCP server of the test's own on a free port of 127.0.0.1, standing in
// for a broker where the real one cannot show the case: one that takes
// the connection and never answers (a load balancer whose back ends are
// down), and one that speaks MQTT 3.1.1 only (mosquitto speaks 5 as
// well): it refuses a CONNECT of version 5 with 3.1.1's "unacceptable
// protocol version", or closes it without a word (as some brokers of
// 3.1.1 do), accepts one of 3.1.1 and acknowledges each QoS 1 PUBLISH.
// It serves one connection at a time, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ce::test {

class MqttPeer {
 public:
  enum class Kind { kSilent, kOnly311, kOnly311Closes };

  explicit MqttPeer(Kind kind);
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // The protocol level of each CONNECT received, in order (kOnly311).
  std::vector<int> connect_versions() const;
  // The payloads of the PUBLISH packets acknowledged (kOnly311).
  std::vector<std::string> payloads() const;

 private:
  void serve();
  void speak_311(int fd);

  Kind kind_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<int> versions_;
  std::vector<std::string> payloads_;
  std::thread thread_;
};

}  // namespace ce::test
