// SPDX-License-Identifier: MIT
#include "link.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <mutex>
#include <thread>

#include "url.h"

namespace ce::listen::mqtt {

namespace {

// mosquitto_tls_opts_set's cert_reqs: OpenSSL's SSL_VERIFY_PEER.
constexpr int kVerifyPeer = 1;

// Debian's directory of the system's certificates, as OpenSSL reads it.
constexpr char kSystemStore[] = "/etc/ssl/certs";

// MQTT 3.1.1 gives a broker no way to say how many QoS 2 publishes it
// holds open at once; brokers commonly take 20 and drop a client that sends
// more.
constexpr int kQos2Window = 20;

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLastBackoff{5000};

// One line of the user's: "2.1 s".
std::string seconds_text(SteadyClock::duration d) {
  const auto tenths =
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Refusals that connecting again cannot mend.
bool refusal_is_final(int connack) {
  return connack == 1 /* protocol version */ ||
         connack == 2 /* client id */ ||
         connack == 4 /* user name or password */ ||
         connack == 5 /* not authorised */;
}

}  // namespace

namespace {

// A file's descriptor for reading, or -1 with errno set: a directory is
// EISDIR at once, not an empty read later.
int open_for_reading(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

bool read_password(const std::string& path, std::string& password,
                   std::string& error) {
  password.clear();
  if (path.empty()) {
    if (const char* env = std::getenv("CE_MQTT_PASSWORD")) password = env;
    return true;
  }
  const std::string what = "--mqtt-password-file " + path + ": ";
  const int fd = open_for_reading(path);
  if (fd < 0) {
    error = what + std::strerror(errno);
    return false;
  }
  // The first line is all that is read; a longer one is no password.
  char buffer[4096];
  ssize_t n;
  do n = read(fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  const int read_error = errno;
  close(fd);
  if (n < 0) {
    error = what + std::strerror(read_error);
    return false;
  }
  const std::string_view text(buffer, static_cast<size_t>(n));
  const size_t end = text.find('\n');
  if (end == std::string_view::npos && text.size() == sizeof buffer) {
    error = what + "its first line is longer than " +
            std::to_string(sizeof buffer - 1) + " bytes";
    return false;
  }
  password = text.substr(0, end);
  explicit_bzero(buffer, sizeof buffer);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = what + (text.empty() ? "empty" : "its first line is empty");
    return false;
  }
  return true;
}

bool check_readable(std::string_view what, const std::string& path,
                    std::string& error) {
  const int fd = open_for_reading(path);
  char byte;
  if (fd >= 0 && read(fd, &byte, 1) >= 0) {
    close(fd);
    return true;
  }
  const int reason = errno;
  if (fd >= 0) close(fd);
  error = std::string(what) + " " + path + ": " + std::strerror(reason);
  return false;
}

Link::Link(Config config) : config_(std::move(config)), backoff_(kFirstBackoff) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });

  broker_ = config_.host.find(':') != std::string::npos
                ? "[" + config_.host + "]:" + std::to_string(config_.port)
                : config_.host + ":" + std::to_string(config_.port);
  if (config_.client_id.empty()) config_.client_id = host_name();
  const std::string reason = set_up();
  if (reason.empty()) {
    connect_now(SteadyClock::now());
  } else {
    fail(reason);
  }
}

// The connection's settings; the reason they cannot work, or empty.
std::string Link::set_up() {
  if (config_.qos < 0 || config_.qos > 2)
    return "the QoS must be 0, 1 or 2";
  if (config_.window < 1) return "the window must hold at least one publish";
  if (config_.qos == 2) config_.window = std::min(config_.window, kQos2Window);
  if (config_.topic.empty()) return "no topic";

  mosq_ = mosquitto_new(config_.client_id.c_str(), /*clean_session=*/false, this);
  if (mosq_ == nullptr)
    return std::string("cannot set the connection up: ") + std::strerror(errno);
  mosquitto_connect_callback_set(mosq_, on_connect);
  mosquitto_disconnect_callback_set(mosq_, on_disconnect);
  mosquitto_publish_callback_set(mosq_, on_publish);
  mosquitto_log_callback_set(mosq_, on_log);
  // The window is the library's own too: it sends at once whatever the
  // link takes, and keeps no queue of its own.
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, config_.window);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);

  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.user.empty()) {
    rc = mosquitto_username_pw_set(
        mosq_, config_.user.c_str(),
        config_.password.empty() ? nullptr : config_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS)
      return std::string("the user name: ") + mosquitto_strerror(rc);
  }
  if (config_.tls) {
    const char* cert = config_.certfile.empty() ? nullptr : config_.certfile.c_str();
    const char* key = config_.keyfile.empty() ? nullptr : config_.keyfile.c_str();
    if (config_.cafile.empty()) {
      // The system's store; the library asks for a place of certificates
      // only when a client certificate is given as well.
      rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      if (rc == MOSQ_ERR_SUCCESS && cert != nullptr)
        rc = mosquitto_tls_set(mosq_, nullptr, kSystemStore, cert, key, nullptr);
    } else {
      rc = mosquitto_tls_set(mosq_, config_.cafile.c_str(), nullptr, cert, key, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS)
      return "TLS: cannot use the certificate files (" +
                  std::string(mosquitto_strerror(rc)) + ")";
    rc = mosquitto_tls_opts_set(mosq_, kVerifyPeer, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
    if (rc != MOSQ_ERR_SUCCESS)
      return std::string("TLS: ") + mosquitto_strerror(rc);
  }
  return "";
}

Link::~Link() {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

void Link::say(std::string_view line) const {
  if (config_.report) {
    config_.report(line);
    return;
  }
  std::string text = "ce-listen: ";
  text += line;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void Link::fail(std::string reason) {
  if (state_ == State::failed) return;
  state_ = State::failed;
  fatal_ = "broker " + broker_ + ": " + reason;
  say(fatal_);
}

void Link::connect_now(SteadyClock::time_point now) {
  last_error_.clear();
  // The first call gives the library the broker's address; later ones
  // connect to it again, with the session kept.
  const int rc = started_ ? mosquitto_reconnect_async(mosq_)
                          : mosquitto_connect_async(mosq_, config_.host.c_str(),
                                                    config_.port, config_.keepalive_s);
  started_ = true;
  if (rc == MOSQ_ERR_SUCCESS) {
    state_ = State::connecting;
    return;
  }
  if (rc == MOSQ_ERR_TLS) return fail("TLS: " + last_error_);
  if (rc == MOSQ_ERR_INVAL) return fail(mosquitto_strerror(rc));
  lost_connection(now);
}

void Link::lost_connection(SteadyClock::time_point now) {
  if (state_ == State::failed) return;
  // Told twice (the library's callback, then its return code): once.
  if (state_ == State::idle && next_attempt_ > now) return;
  if (state_ == State::connected) {
    in_outage_ = true;
    down_since_ = now;
  }
  state_ = State::idle;
  // What QoS 0 had not sent yet went with the connection.
  if (config_.qos == 0) {
    lost_ += unacked_.size();
    unacked_.clear();
  }
  next_attempt_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, kLastBackoff);
}

bool Link::offer(std::string_view payload) {
  if (state_ != State::connected || unacked_.size() >= static_cast<size_t>(config_.window))
    return false;
  int mid = 0;
  in_offer_ = true;
  sent_in_offer_ = -1;
  const int rc = mosquitto_publish(mosq_, &mid, config_.topic.c_str(),
                                   static_cast<int>(payload.size()), payload.data(),
                                   config_.qos, false);
  in_offer_ = false;
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      if (sent_in_offer_ == mid) {
        ++delivered_;
      } else {
        unacked_.insert(mid);
      }
      return true;
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_TLS:
      // At QoS 1 and 2 the library has stored the publish and sends it
      // again once connected; at QoS 0 it is gone, and is offered again.
      if (config_.qos > 0) unacked_.insert(mid);
      lost_connection(SteadyClock::now());
      return config_.qos > 0;
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
      // The broker will never take it: counted lost, not offered again.
      ++lost_;
      return true;
    default:
      fail(std::string("publishing: ") + mosquitto_strerror(rc));
      return false;
  }
}

void Link::service(int timeout_ms) {
  if (state_ == State::failed) return;
  auto now = SteadyClock::now();
  if (state_ == State::idle) {
    if (now < next_attempt_) {
      const auto wait = std::min<SteadyClock::duration>(next_attempt_ - now,
                                                  std::chrono::milliseconds(timeout_ms));
      std::this_thread::sleep_for(wait);
      now = SteadyClock::now();
      if (now < next_attempt_) return;
    }
    connect_now(now);
    if (state_ != State::connecting) return;
  }
  const int rc = mosquitto_loop(mosq_, timeout_ms, 1);
  if (state_ == State::failed || rc == MOSQ_ERR_SUCCESS) return;
  if (rc == MOSQ_ERR_TLS) return fail("TLS: " + last_error_);
  lost_connection(SteadyClock::now());
}

uint64_t Link::finish(SteadyClock::time_point deadline) {
  deadline = std::min(deadline, SteadyClock::now() + config_.linger);
  while (state_ != State::failed && !unacked_.empty()) {
    const auto now = SteadyClock::now();
    if (now >= deadline) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    service(static_cast<int>(std::clamp<int64_t>(left, 1, 100)));
  }
  const uint64_t unacknowledged = unacked_.size();
  lost_ += unacknowledged;
  unacked_.clear();
  if (state_ == State::connected) {
    mosquitto_disconnect(mosq_);
    state_ = State::idle;
  }
  return unacknowledged;
}

void Link::on_connect(mosquitto*, void* self, int rc) {
  auto& link = *static_cast<Link*>(self);
  if (rc != 0) {
    if (refusal_is_final(rc))
      return link.fail(std::string("refused: ") + mosquitto_connack_string(rc));
    return;  // the loop loses the connection and it is tried again
  }
  const auto now = SteadyClock::now();
  link.state_ = State::connected;
  link.backoff_ = kFirstBackoff;
  if (link.in_outage_) {
    link.in_outage_ = false;
    link.say("broker " + link.broker_ + " back after " +
             seconds_text(now - link.down_since_));
  }
}

void Link::on_disconnect(mosquitto*, void* self, int) {
  auto& link = *static_cast<Link*>(self);
  if (link.state_ == State::connected || link.state_ == State::connecting)
    link.lost_connection(SteadyClock::now());
}

void Link::on_publish(mosquitto*, void* self, int mid) {
  auto& link = *static_cast<Link*>(self);
  if (link.unacked_.erase(mid) != 0) {
    ++link.delivered_;
  } else if (link.in_offer_) {
    link.sent_in_offer_ = mid;  // QoS 0, written out before publish returned
  }
}

void Link::on_log(mosquitto*, void* self, int level, const char* text) {
  if (level == MOSQ_LOG_ERR && text != nullptr) {
    auto& link = *static_cast<Link*>(self);
    if (!link.last_error_.empty()) link.last_error_ += "; ";
    link.last_error_ += text;
  }
}

}  // namespace ce::listen::mqtt
