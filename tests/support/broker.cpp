// SPDX-License-Identifier: MIT
#include "support/broker.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/tcp_port.h"


namespace ce::test {

namespace {

// Runs a real mosquitto process for tests and collects what it delivers through a libmosquitto
// client. Broker picks loopback ports, then start() writes the configuration, spawns the process
// and polls until its listeners accept; stop() ends the process but leaves ports and directory for
// the next start(). Subscriber's callbacks run on the library's own thread and fill its vectors
// under mutex_, and changed_ wakes the test thread blocked in wait_subscribed() or wait_for().
constexpr auto kLimit = std::chrono::seconds(20);  // bounds a hung broker


void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// Must stand above the fallback defines below: after them CE_MOSQUITTO and CE_MOSQUITTO_PASSWD
// would count as defined, found or not.
std::string broker_missing() {
#if !defined(CE_MOSQUITTO) || !defined(CE_MOSQUITTO_PASSWD) || !defined(CE_OPENSSL)
  return "mosquitto, mosquitto_passwd or openssl was not found at configure time";
#else
  return "";
#endif
}

#ifndef CE_MOSQUITTO
// Lets the file compile without the configured path; the bare name is then what start() would run.
#define CE_MOSQUITTO "mosquitto"
#endif
#ifndef CE_MOSQUITTO_PASSWD
#define CE_MOSQUITTO_PASSWD "mosquitto_passwd"
#endif

Broker::Broker(BrokerOptions options) : options_(std::move(options)) {
  // A TCP port free a moment ago can be taken before the broker binds it
  // (by a client's own end, from the same range): another, then.
  for (int attempt = 1;; ++attempt) {
    port_ = free_tcp_port();
    // 0 stands for no TLS listener, in write_config() and in start()'s wait.
    tls_port_ = options_.certfile.empty() ? 0 : free_tcp_port();
    try {
      start();
      return;
    } catch (const std::runtime_error& e) {
      // start() puts the broker's stderr in its exception, so a lost port shows up in this text.
      // Any other failure is rethrown at once, and a lost port on the fifth attempt.
      if (attempt == 5 ||
          std::string(e.what()).find("Address already in use") == std::string::npos)
        throw;
    }
  }
}

Broker::~Broker() {
  if (process_) stop();
}

void Broker::write_config() const {
  std::ofstream conf(dir_ / "mosquitto.conf");
  // As root, mosquitto would change to its own user, who cannot read this
  // directory.
  if (geteuid() == 0) conf << "user root\n";
  // With an autosave interval of 0 the broker saves its store when it exits, not periodically, so
  // sessions survive a restart only through an orderly stop(). Logging to stderr is what lets
  // log() and start()'s exception quote it.
  conf << "persistence true\n"
       << "persistence_location " << dir_.path() << "/\n"
       << "autosave_interval 0\n"
       << "log_dest stderr\n"
       << "log_type error\nlog_type warning\nlog_type notice\n";
  if (options_.password_file.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\n"
         << "password_file " << options_.password_file << "\n";
  }
  if (!options_.acl.empty()) {
    // The temporary stream closes at the end of this statement, so the rules are on disk before
    // the broker is spawned.
    std::ofstream(dir_ / "acl") << options_.acl << "\n";
    conf << "acl_file " << (dir_ / "acl") << "\n";
  }
  if (options_.unbounded_queue) conf << "max_queued_messages 0\n";
  if (options_.message_size_limit != 0)
    conf << "message_size_limit " << options_.message_size_limit << "\n";
  conf << "listener " << port_ << " 127.0.0.1\n";
  // mosquitto applies certificate settings to the listener named last, so these lines must follow
  // the TLS listener's; placed earlier they would turn the plain port into a TLS one.
  if (tls_port_ != 0) {
    conf << "listener " << tls_port_ << " 127.0.0.1\n"
         << "cafile " << options_.cafile << "\n"
         << "certfile " << options_.certfile << "\n"
         << "keyfile " << options_.keyfile << "\n";
    if (options_.require_certificate) conf << "require_certificate true\n";
  }
  if (!conf) throw std::runtime_error("writing the broker's configuration");
}

void Broker::start() {
  if (process_) return;
  write_config();
  SpawnOptions spawn;
  spawn.host_program = true;
  process_.emplace(std::vector<std::string>{CE_MOSQUITTO, "-c", dir_ / "mosquitto.conf"},
                   std::move(spawn));
  const auto until = std::chrono::steady_clock::now() + kLimit;
  // Both ports must accept before the constructor returns. A broker that exits ends the wait early
  // instead of using up kLimit.
  while (!accepts(port_) || (tls_port_ != 0 && !accepts(tls_port_))) {
    if (has_ended(process_->pid()) || std::chrono::steady_clock::now() > until) {
      const std::string err = process_->err();
      // The log is copied first, as it goes with the process. An empty process_ lets the
      // constructor's next attempt get past the check at the top of start().
      process_.reset();
      throw std::runtime_error("the broker did not start: " + err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Broker::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  // Waits for the exit, during which the broker writes its store; a start() before that could read
  // an old one.
  process_->wait();
  process_.reset();
}

std::string Broker::log() const { return process_ ? process_->err() : ""; }

void write_password_file(const std::string& path, const std::string& user,
                         const std::string& password) {
  {
    // The inner block closes the file, flushing it, before mosquitto_passwd reads it.
    std::ofstream out(path);
    out << user << ":" << password << "\n";
    if (!out) throw std::runtime_error("writing " + path);
  }
  // -U hashes the plain passwords of the file in place.
  SpawnOptions spawn;
  spawn.host_program = true;
  const Exit e = run({CE_MOSQUITTO_PASSWD, "-U", path}, std::move(spawn));
  if (e.code != 0) throw std::runtime_error("mosquitto_passwd -U: " + e.err);
}

Subscriber::Subscriber(uint16_t port, std::string topic, SubscriberOptions options)
    : topic_(std::move(topic)), options_(std::move(options)) {
  init_library();
  // this comes back to each static callback as self. Without a clean session the broker keeps the
  // subscription and queued messages for client_id while the client is away.
  mosq_ = mosquitto_new(options_.client_id.c_str(), /*clean_session=*/false, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new");
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_subscribe_callback_set(mosq_, on_subscribe);
  if (options_.mqtt5) {
    // The protocol version has to be set before connecting, as it goes into the CONNECT packet.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(mosq_, on_message_v5);
  } else {
    mosquitto_message_callback_set(mosq_, on_message);
  }
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (!options_.user.empty())
    mosquitto_username_pw_set(mosq_, options_.user.c_str(), options_.password.c_str());
  int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 30);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    // A throwing constructor runs no destructor, so the handle is freed here.
    mosquitto_destroy(mosq_);
    throw std::runtime_error(std::string("the subscriber: ") + mosquitto_strerror(rc));
  }
}

Subscriber::~Subscriber() {
  // The order matters: the disconnect lets the network loop finish, loop_stop joins its thread,
  // and only then can no callback touch the handle or the members.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(mosquitto* mosq, void* self, int rc) {
  auto& s = *static_cast<Subscriber*>(self);
  // Runs after each accepted connection, so a reconnect subscribes again even if the broker lost
  // the session.
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, s.topic_.c_str(), s.options_.qos);
}

void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
  auto& s = *static_cast<Subscriber*>(self);
  std::lock_guard lock(s.mutex_);
  s.subscribed_ = true;
  s.changed_.notify_all();
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto& s = *static_cast<Subscriber*>(self);
  std::lock_guard lock(s.mutex_);
  // Copied by length, as the library frees the message after the callback and a payload may hold
  // zero bytes.
  s.messages_.emplace_back(static_cast<const char*>(m->payload),
                           static_cast<size_t>(m->payloadlen));
  s.changed_.notify_all();
}

void Subscriber::on_message_v5(mosquitto* mosq, void* self, const mosquitto_message* m,
                               const mosquitto_property* props) {
  std::string text;
  char* content_type = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_CONTENT_TYPE, &content_type, false)) {
    text += std::string("content-type=") + content_type;
    free(content_type);
  }
  uint8_t format = 0;
  if (mosquitto_property_read_byte(props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, &format, false))
    text += " format=" + std::to_string(format);
  char* name = nullptr;
  char* value = nullptr;
  // The last argument skips the pair p already points at: false for the first search, true
  // afterwards, or the same pair would be found forever. The caller owns both strings.
  for (const mosquitto_property* p =
           mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value, false);
       p != nullptr;
       p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, true)) {
    text += std::string(" ") + name + "=" + value;
    free(name);
    free(value);
  }
  {
    // The properties go in before the payload, so whoever sees n messages finds at least n
    // properties. The block releases mutex_ before on_message() locks it again; it is not
    // recursive.
    auto& s = *static_cast<Subscriber*>(self);
    std::lock_guard lock(s.mutex_);
    s.properties_.push_back(text);
  }
  on_message(mosq, self, m);
}

std::vector<std::string> Subscriber::properties() const {
  std::lock_guard lock(mutex_);
  return properties_;
}

bool Subscriber::wait_subscribed() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kLimit, [this] { return subscribed_; });
}

std::vector<std::string> Subscriber::wait_for(size_t n, std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  size_t seen = messages_.size();
  while (messages_.size() < n) {
    // Each arrival restarts the quiet period. With n = 3 and 10 s, messages at 9 s and 18 s and no
    // third return two payloads at 28 s. Comparing sizes ignores wakeups that brought no message,
    // such as on_subscribe()'s.
    changed_.wait_for(lock, quiet, [&] { return messages_.size() != seen; });
    if (messages_.size() == seen) break;  // quiet for that long
    seen = messages_.size();
  }
  return messages_;
}

std::vector<std::string> Subscriber::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

}  // namespace ce::test
