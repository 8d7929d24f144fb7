// SPDX-License-Identifier: MIT
#include "support/rabbitmq.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/tcp_port.h"

namespace ce::test {

namespace {

// A node comes up in about 10 s on an idle machine; a loaded one, slower.
constexpr auto kStartLimit = std::chrono::seconds(90);
constexpr auto kStopLimit = std::chrono::seconds(20);

}  // namespace

std::string rabbitmq_missing() {
#if defined(CE_RABBITMQ_SERVER) && defined(CE_RABBITMQ_MQTT_PLUGIN)
  return "";
#else
  return "rabbitmq-server or its MQTT plugin was not found at configure time";
#endif
}

RabbitMq::RabbitMq() {
#if defined(CE_RABBITMQ_SERVER) && defined(CE_RABBITMQ_MQTT_PLUGIN)
  mqtt_port_ = free_tcp_port();
  const uint16_t amqp_port = free_tcp_port();
  const uint16_t dist_port = free_tcp_port();
  std::ofstream(dir_ / "rabbitmq.conf")
      << "listeners.tcp.default = 127.0.0.1:" << amqp_port << "\n"
      << "mqtt.listeners.tcp.default = 127.0.0.1:" << mqtt_port_ << "\n"
      << "mqtt.allow_anonymous = true\n"
      << "loopback_users = none\n"
      << "log.console = false\n";
  std::ofstream(dir_ / "enabled_plugins") << "[rabbitmq_mqtt].\n";
  std::filesystem::create_directory(dir_ / "mnesia");
  std::filesystem::create_directory(dir_ / "log");
  // As root, rabbitmq-server runs the node as its own user, who must own
  // the node's directory.
  if (geteuid() == 0) {
    if (const passwd* pw = getpwnam("rabbitmq"); pw != nullptr)
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
        (void)chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    if (const passwd* pw = getpwnam("rabbitmq"); pw != nullptr)
      (void)chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  SpawnOptions options;
  options.host_program = true;
  options.env = {
      "HOME=" + dir_.path(),
      "RABBITMQ_NODENAME=ce-events-" + std::to_string(getpid()) + "-" +
          std::to_string(mqtt_port_) + "@localhost",
      "RABBITMQ_CONFIG_FILE=" + (dir_ / "rabbitmq.conf"),
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + (dir_ / "enabled_plugins"),
      "RABBITMQ_MNESIA_BASE=" + (dir_ / "mnesia"),
      "RABBITMQ_LOG_BASE=" + (dir_ / "log"),
      "RABBITMQ_DIST_PORT=" + std::to_string(dist_port),
      // The Erlang node's own pid: as root, su starts it in a session of
      // its own, out of reach of the script's.
      "RABBITMQ_PID_FILE=" + (dir_ / "node.pid"),
  };
  process_.emplace(std::vector<std::string>{CE_RABBITMQ_SERVER}, options);
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!accepts(mqtt_port_) && !process_->ended() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  started_ = accepts(mqtt_port_);
  if (!started_) why_ = "the RabbitMQ node did not come up: " + process_->out() + process_->err();
#else
  why_ = rabbitmq_missing();
#endif
}

RabbitMq::~RabbitMq() {
  if (!process_) return;
  // The node ends at SIGTERM; the script above it ends with it.
  pid_t node = 0;
  std::ifstream(dir_ / "node.pid") >> node;
  if (node > 0) {
    kill(node, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kStopLimit;
    while (kill(node, 0) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(node, SIGKILL);
  }
  process_->signal(SIGTERM);
}

}  // namespace ce::test
