// SPDX-License-Identifier: MIT
#include "outputs/mqtt/link.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <mutex>
#include <thread>
#include <utility>

#include "ce/receive/error.h"
#include "outputs/mqtt/certificate.h"
#include "outputs/mqtt/machine_id.h"
#include "outputs/mqtt/url.h"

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
// A broker's refusal is mended there, by a person: tried again after 1 s,
// doubling to 5 minutes.
constexpr std::chrono::milliseconds kFirstRefusedBackoff{1000};
constexpr std::chrono::milliseconds kLastRefusedBackoff{300000};

// Connected, with publishes outstanding: no word from the broker for this
// long and the link is stalled.
constexpr std::chrono::milliseconds kStalledAfter{1000};

// MQTT 5's session expiry interval that never ends: the session outlives
// any reconnect and the broker's restart, as 3.1.1's persistent one.
constexpr uint32_t kSessionNeverExpires = 0xFFFFFFFF;

constexpr char kContentType[] = "application/json";

// The end's wait for the acknowledgement of "offline", at least.
constexpr std::chrono::milliseconds kStatusWait{500};

// A connection the broker closes sooner than this after its CONNACK was
// not good: the backoff goes on growing. Three such in a row, and another
// client with the same id is the likely cause: each takes the session
// from the other as it connects again, after a backoff of at most 5 s.
constexpr std::chrono::milliseconds kShortLived{6000};
constexpr int kShortLivedInARow = 3;

// One line of the user's: "2.1 s", "5 min".
std::string seconds_text(SteadyClock::duration d) {
  if (d >= std::chrono::minutes(1) && d % std::chrono::minutes(1) == SteadyClock::duration::zero())
    return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + " min";
  const auto tenths =
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Refusals that connecting again at once cannot mend, only a change at the
// broker: MQTT 3.1.1's CONNACK codes, then MQTT 5's.
bool refusal_needs_the_broker(int connack) {
  switch (connack) {
    case 1:  // 3.1.1: protocol version
    case 2:  // 3.1.1: client id
    case 4:  // 3.1.1: user name or password
    case 5:  // 3.1.1: not authorised
    case MQTT_RC_MALFORMED_PACKET:
    case MQTT_RC_PROTOCOL_ERROR:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
    case MQTT_RC_CLIENTID_NOT_VALID:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
    case MQTT_RC_BAD_AUTHENTICATION_METHOD:
    case MQTT_RC_TOPIC_NAME_INVALID:
      return true;
    default:
      return false;
  }
}

// MQTT 5's reason code rc in a line's words: "not authorized (0x87)".
std::string reason_text(int rc) {
  std::string text = mosquitto_reason_string(rc);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() == '.') text.pop_back();
  char code[8];
  std::snprintf(code, sizeof code, "0x%02x", rc);
  return text + " (" + code + ")";
}

// The words of a refusal: MQTT 5's reason, or 3.1.1's CONNACK code.
std::string refusal_text(int protocol, int rc) {
  return protocol == 5 ? reason_text(rc) : mosquitto_connack_string(rc);
}

// The MQTT library's words for rc, without their full stop: they go
// inside a line.
std::string error_text(int rc) {
  std::string text = mosquitto_strerror(rc);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The bytes of MQTT's variable byte integer n.
uint64_t varint_size(uint64_t n) {
  uint64_t bytes = 1;
  for (; n >= 128; n /= 128) ++bytes;
  return bytes;
}

// The bytes of a PUBLISH packet of payload on topic: its fixed header, the
// topic, a packet id above QoS 0, MQTT 5's properties (properties bytes).
uint64_t publish_size(size_t topic, size_t payload, int qos, int protocol,
                      uint64_t properties) {
  const uint64_t rest = 2 + topic + (qos > 0 ? 2 : 0) +
                        (protocol == 5 ? varint_size(properties) + properties : 0) + payload;
  return 1 + varint_size(rest) + rest;
}

// An MQTT 5 publish's properties: the content type, the payload format
// indicator and the user properties device, run and seq.
struct PublishProperties {
  mosquitto_property* list = nullptr;
  uint64_t bytes = 0;
  PublishProperties(const std::string& device, const std::string& run, uint64_t seq) {
    const std::string number = std::to_string(seq);
    mosquitto_property_add_byte(&list, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
    mosquitto_property_add_string(&list, MQTT_PROP_CONTENT_TYPE, kContentType);
    bytes = 2 + 3 + (sizeof kContentType - 1);
    const std::pair<const char*, const std::string*> users[] = {
        {"device", &device}, {"run", &run}, {"seq", &number}};
    for (const auto& [name, value] : users) {
      mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY, name, value->c_str());
      bytes += 1 + 2 + std::strlen(name) + 2 + value->size();
    }
  }
  ~PublishProperties() { mosquitto_property_free_all(&list); }
  PublishProperties(const PublishProperties&) = delete;
  PublishProperties& operator=(const PublishProperties&) = delete;
};

}  // namespace

namespace {

// A regular file's descriptor for reading, or -1 with errno set, or with
// errno 0 for a file that is not regular (not_regular then says so): a
// directory is refused at once, not an empty read later, and a FIFO is
// opened without waiting for its writer, and refused.
int open_for_reading(const std::string& path, std::string& why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    const bool stated = !S_ISREG(st.st_mode);
    close(fd);
    if (stated) why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    errno = stated ? 0 : error;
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
  const std::string what =
      "--mqtt-password-file " + ce::receive::printable(path) + ": ";
  std::string why;
  const int fd = open_for_reading(path, why);
  if (fd < 0) {
    error = what + (errno != 0 ? std::strerror(errno) : why);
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
  std::string why;
  const int fd = open_for_reading(path, why);
  char byte;
  if (fd >= 0 && read(fd, &byte, 1) >= 0) {
    close(fd);
    return true;
  }
  const int reason = errno;
  if (fd >= 0) close(fd);
  error = std::string(what) + " " + ce::receive::printable(path) + ": " +
          (reason != 0 || why.empty() ? std::strerror(reason) : why);
  return false;
}

Link::Link(Config config) : config_(std::move(config)), backoff_(kFirstBackoff) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });

  brokers_.push_back({config_.host, config_.port});
  brokers_.insert(brokers_.end(), config_.failover.begin(), config_.failover.end());
  set_broker_name();
  const std::string reason = set_up();
  if (reason.empty()) {
    connect_now(SteadyClock::now());
  } else {
    fail(reason);
  }
}

// How the lines name broker i of the list: "HOST:PORT", "[ADDRESS]:PORT".
std::string Link::broker_name(size_t i) const {
  const Endpoint& b = brokers_[i];
  const std::string host = ce::receive::printable(b.host);
  return b.host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(b.port)
                                               : host + ":" + std::to_string(b.port);
}

void Link::set_broker_name() { broker_ = broker_name(current_); }

// The connection's settings; the reason they cannot work, or empty.
std::string Link::set_up() {
  if (config_.qos < 0 || config_.qos > 2)
    return "the QoS must be 0, 1 or 2";
  if (config_.window < 1) return "the window must hold at least one publish";
  if (config_.qos == 2) config_.window = std::min(config_.window, kQos2Window);
  window_ = config_.window;
  if (config_.topic.empty()) return "no topic";
  if (config_.client_id.empty()) return "no client id";

  mosq_ = mosquitto_new(config_.client_id.c_str(), /*clean_session=*/false, this);
  if (mosq_ == nullptr)
    return std::string("cannot set the connection up: ") + std::strerror(errno);
  mosquitto_connect_v5_callback_set(mosq_, on_connect);
  mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
  mosquitto_publish_v5_callback_set(mosq_, on_publish);
  mosquitto_log_callback_set(mosq_, on_log);
  // The window is the library's own too: it sends at once whatever the
  // link takes, and keeps no queue of its own.
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, config_.window);
  protocol_ = config_.version == Version::k311 ? 4 : 5;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       protocol_ == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  if (!config_.status_topic.empty()) {
    // The Last Will, which the broker publishes when the link dies; kept
    // by the library for every CONNECT, of either version.
    static constexpr char kOffline[] = "offline";
    const int will = mosquitto_will_set(mosq_, config_.status_topic.c_str(),
                                        static_cast<int>(sizeof kOffline - 1), kOffline,
                                        kStatusQos, /*retain=*/true);
    if (will != MOSQ_ERR_SUCCESS) return std::string("the status topic: ") + mosquitto_strerror(will);
  }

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
      // The system's store, as a directory of certificates: the library's
      // blocking connect takes no other way to name it.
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
  if (connector_.joinable()) {
    if (!attempt_->done.load(std::memory_order_acquire)) {
      // The resolver still holds the attempt: the run ends without waiting
      // for it, and the connection is left to the process's end.
      connector_.detach();
      return;
    }
    connector_.join();
  }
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

// One publish lost for reason: counted, and the reason said when it first
// comes.
void Link::lose(std::string reason) {
  ++lost_;
  if (++lost_by_reason_[reason] == 1)
    say("broker " + broker_ + " refuses events: " + reason + "; they are lost");
}

// The reason of a library call that failed with rc, errno's words for an
// error of the system's.
std::string Link::errno_reason(int rc) const {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_EAI)
    return "the name " + ce::receive::printable(brokers_[current_].host) + " does not resolve";
  if (rc == MOSQ_ERR_KEEPALIVE)
    return "no answer within the keep-alive of " + std::to_string(config_.keepalive_s) +
           " s (the network between is down, or the broker hangs)";
  if (rc == MOSQ_ERR_TLS && !last_error_.empty()) return tls_reason();
  return error_text(rc);
}

// A TLS failure in the MQTT library's words (OpenSSL's error queue), the
// verify result's reason first where the broker's certificate failed:
// "certificate has expired", which the queue says only as "certificate
// verify failed".
std::string Link::tls_reason() const {
  // The broker's alert, which comes once it has read the client's
  // certificate: "sslv3 alert certificate expired", "tlsv13 alert
  // certificate required".
  if (verify_failure_.empty() && last_error_.find(" alert ") != std::string::npos)
    return std::string(config_.certfile.empty()
                           ? "TLS: the broker refused the connection without a client certificate ("
                           : "TLS: the broker refused the client certificate (") +
           last_error_ + ")";
  if (verify_failure_.empty()) return "TLS: " + last_error_;
  return "TLS: the broker's certificate: " + verify_failure_ + " (" + last_error_ + ")";
}

// An attempt begins on a thread of its own: the library resolves the name
// before it returns, and a resolver that does not answer would hold the
// writer (and the end of the run) for as long as it takes. The writer
// touches the connection again only once the attempt is done.
void Link::connect_now(SteadyClock::time_point now) {
  last_error_.clear();
  verify_failure_.clear();
  if (first_attempt_ == SteadyClock::time_point{}) first_attempt_ = now;
  attempt_started_ = now;
  state_ = State::resolving;
  attempt_ = std::make_shared<Attempt>();
  // Each attempt names the broker (the list's current one) and, under
  // MQTT 5, the session expiry interval, which the library keeps for no
  // later CONNECT; the session itself (what is unacknowledged) is the
  // library's and goes on.
  const Endpoint& broker = brokers_[current_];
  connector_ = std::thread([attempt = attempt_, mosq = mosq_, host = broker.host,
                            port = broker.port, keepalive = config_.keepalive_s,
                            v5 = protocol_ == 5] {
    mosquitto_property* properties = nullptr;
    if (v5)
      mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                   kSessionNeverExpires);
    const int rc = mosquitto_connect_bind_v5(mosq, host.c_str(), port, keepalive, nullptr,
                                             properties);
    attempt->error = errno;
    mosquitto_property_free_all(&properties);
    attempt->rc = rc;
    attempt->done.store(true, std::memory_order_release);
  });
}

// The attempt's outcome, once its thread is done.
void Link::attempt_done(SteadyClock::time_point now) {
  connector_.join();
  const int rc = attempt_->rc;
  errno = attempt_->error;
  attempt_.reset();
  state_ = State::idle;
  if (rc == MOSQ_ERR_SUCCESS) {
    state_ = State::connecting;
    return;
  }
  // A TLS file that cannot be read now, or a handshake refused at once.
  if (rc == MOSQ_ERR_TLS) return refuse(now, tls_reason());
  if (rc == MOSQ_ERR_INVAL) return fail(mosquitto_strerror(rc));
  next_attempt_ = {};  // this failure is the attempt's, not one told twice
  lost_connection(now, errno_reason(rc));
}

// The broker refuses the link (its reason said once, as it starts): tried
// again after a backoff that grows to minutes, the next broker at once.
void Link::refuse(SteadyClock::time_point now, std::string reason) {
  if (state_ == State::failed) return;
  state_ = State::idle;
  if (refusal_.empty()) {
    refusal_ = reason;
    refused_since_ = now;
    if (refused_once_.empty()) refused_once_ = "broker " + broker_ + ": " + reason;
    say("broker " + broker_ + ": " + reason + "; retrying, every " +
        seconds_text(kLastRefusedBackoff) + " at the longest");
    in_outage_ = true;
    backoff_ = kFirstRefusedBackoff;
  }
  backoff_ = std::max(backoff_, kFirstRefusedBackoff);
  move_on(now);
}

// The next attempt: the next broker of the list at once while some of this
// round are untried, else the first again after the backoff.
void Link::move_on(SteadyClock::time_point now) {
  if (brokers_.size() > 1 && ++tried_in_round_ < brokers_.size()) {
    current_ = (current_ + 1) % brokers_.size();
    set_broker_name();
    next_attempt_ = now;
    return;
  }
  tried_in_round_ = 0;
  if (brokers_.size() > 1) {
    current_ = (current_ + 1) % brokers_.size();
    set_broker_name();
  }
  next_attempt_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, refusal_.empty() ? std::max(kLastBackoff, backoff_)
                                                     : kLastRefusedBackoff);
}

// A broker that closed a version 5 CONNECT without a CONNACK, or refused
// the version: MQTT 3.1.1 from now on, at once, said once. Not where the
// version was asked for, nor once a broker of the run has spoken 5.
bool Link::fall_back(SteadyClock::time_point now) {
  if (protocol_ != 5 || config_.version != Version::kAuto || spoke_5_) return false;
  protocol_ = 4;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  state_ = State::idle;
  falling_back_ = true;
  next_attempt_ = now;
  if (!told_311_) {
    told_311_ = true;
    say("broker " + broker_ +
        " does not speak MQTT 5: speaking 3.1.1 to it (--mqtt-version 3.1.1 says so at once); "
        "an event it acknowledges and then drops (a topic it forbids, one too large) "
        "cannot be seen");
  }
  return true;
}

void Link::lost_connection(SteadyClock::time_point now, std::string reason,
                           bool closed_by_broker) {
  if (state_ == State::failed) return;
  // Told twice (the library's callback, then its return code): once.
  if (state_ == State::idle && next_attempt_ > now) return;
  const bool was_connected = state_ == State::connected;
  state_ = State::idle;
  if (was_connected && closed_by_broker && now - connected_since_ < kShortLived) {
    if (++short_lived_ >= kShortLivedInARow && !told_takeover_) {
      told_takeover_ = true;
      say("broker " + broker_ + " closes the connection soon after accepting it, "
          "again and again: another client probably uses the id '" + config_.client_id +
          "': give --mqtt-id");
    }
  } else if (was_connected) {
    short_lived_ = 0;
    backoff_ = kFirstBackoff;
  }
  if (!in_outage_) say_unreachable(reason);
  // What QoS 0 had not sent yet went with the connection.
  if (config_.qos == 0 && !unacked_.empty()) {
    lost_ += unacked_.size();
    lost_by_reason_["not sent before the connection was lost"] += unacked_.size();
    unacked_.clear();
  }
  move_on(now);
}

// The outage, said once as it starts.
void Link::say_unreachable(const std::string& reason) {
  in_outage_ = true;
  const std::string retrying = "; retrying, every " + seconds_text(kLastBackoff) +
                               " at the longest";
  if (ever_connected_)
    say("lost broker " + broker_ + ": " + reason + retrying);
  else
    say("cannot reach broker " + broker_ + ": " + reason + retrying);
}

bool Link::offer(std::string_view payload, uint64_t seq) {
  resend();
  return resend_.empty() && publish(payload, seq);
}

// What a broker of QoS 1 only was sent at QoS 2, again at QoS 1, first.
void Link::resend() {
  while (!resend_.empty() && publish(resend_.front().payload, resend_.front().seq))
    resend_.pop_front();
}

// A broker that answers a QoS 2 publish as QoS 1 (a PUBACK, which the
// library takes for a protocol error) never takes QoS 2: the link
// publishes at QoS 1 to it from now on, said once, on a connection made
// afresh (the library would send its QoS 2 publishes again as they were),
// and what the broker had not acknowledged is sent again first, in order.
void Link::downgrade_qos2() {
  say("broker " + broker_ +
      " answers a QoS 2 publish as QoS 1: publishing at QoS 1 to it, so an event may "
      "arrive twice after a reconnect");
  config_.qos = 1;
  for (auto& [mid, k] : kept_) resend_.push_back(std::move(k));
  kept_.clear();
  unacked_.clear();
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  if (const std::string reason = set_up(); !reason.empty()) return fail(reason);
  protocol_ = 4;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
}

bool Link::publish(std::string_view payload, uint64_t seq) {
  if (state_ != State::connected || unacked_.size() >= static_cast<size_t>(window_))
    return false;
  const PublishProperties properties(config_.device, config_.run, seq);
  if (max_packet_ != 0 && publish_size(config_.topic.size(), payload.size(), config_.qos,
                                       protocol_, properties.bytes) > max_packet_) {
    // The broker has said it takes nothing this large: lost, not sent.
    lose("larger than the broker's maximum packet size of " + std::to_string(max_packet_) +
         " bytes");
    return true;
  }
  int mid = 0;
  in_offer_ = true;
  sent_in_offer_ = -1;
  const int rc = mosquitto_publish_v5(mosq_, &mid, config_.topic.c_str(),
                                      static_cast<int>(payload.size()), payload.data(),
                                      config_.qos, false,
                                      protocol_ == 5 ? properties.list : nullptr);
  in_offer_ = false;
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      if (sent_in_offer_ == mid) {
        ++delivered_;
      } else {
        if (unacked_.empty()) waiting_since_ = SteadyClock::now();
        unacked_.insert(mid);
        if (config_.qos == 2 && protocol_ == 4) kept_[mid] = {std::string(payload), seq};
      }
      return true;
    case MOSQ_ERR_NO_CONN:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
    case MOSQ_ERR_TLS:
      // At QoS 1 and 2 the library has stored the publish and sends it
      // again once connected; at QoS 0 it is gone, and is offered again.
      if (config_.qos > 0) {
        if (unacked_.empty()) waiting_since_ = SteadyClock::now();
        unacked_.insert(mid);
      }
      lost_connection(SteadyClock::now(), errno_reason(rc));
      return config_.qos > 0;
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
      // The broker will never take it: lost, not offered again.
      lose("larger than MQTT or the broker takes");
      return true;
    default:
      fail(std::string("publishing: ") + mosquitto_strerror(rc));
      return false;
  }
}

bool Link::stalled() const {
  if (state_ != State::connected) return true;
  return !unacked_.empty() &&
         SteadyClock::now() - std::max(last_good_, waiting_since_) >= kStalledAfter;
}

// The retained status, QoS 1; its acknowledgement is none of the events'.
void Link::publish_status(const char* status) {
  if (config_.status_topic.empty()) return;
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, config_.status_topic.c_str(),
                        static_cast<int>(std::strlen(status)), status, kStatusQos,
                        /*retain=*/true) == MOSQ_ERR_SUCCESS)
    status_mids_.insert(mid);
}

// A TLS connection the broker ends during the handshake or before its
// CONNACK, with an error of OpenSSL's said: a refusal (a client
// certificate it refuses, one it requires), not a connection lost.
bool Link::tls_refused(SteadyClock::time_point now) {
  if (!config_.tls || state_ != State::connecting || last_error_.empty()) return false;
  refuse(now, tls_reason());
  return true;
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
  }
  if (state_ == State::resolving) {
    // Waited for in short steps, within timeout_ms.
    const auto until = now + std::chrono::milliseconds(timeout_ms);
    while (!attempt_->done.load(std::memory_order_acquire) && SteadyClock::now() < until)
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(
          std::chrono::milliseconds(5), until - SteadyClock::now()));
    now = SteadyClock::now();
    if (!attempt_->done.load(std::memory_order_acquire)) {
      // A name that takes longer than the handshake's bound is said as a
      // failure; the attempt goes on, and the next begins once it is done.
      if (!in_outage_ && now - attempt_started_ >= config_.handshake_timeout)
        say_unreachable("no answer within " + seconds_text(config_.handshake_timeout) +
                        " (resolving " +
                        ce::receive::printable(brokers_[current_].host) + ")");
      return;
    }
    attempt_done(now);
    if (state_ != State::connecting) return;
  }
  if (state_ == State::connecting && now - attempt_started_ >= config_.handshake_timeout) {
    // An address that drops packets, or a peer that takes the connection
    // and never answers it: the next attempt closes this one.
    return lost_connection(now, "no answer within " +
                                    seconds_text(config_.handshake_timeout));
  }
  if (state_ == State::connecting) {
    const auto left = config_.handshake_timeout - (now - attempt_started_);
    timeout_ms = static_cast<int>(std::min<int64_t>(
        timeout_ms, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
  }
  errno = 0;
  const int rc = mosquitto_loop(mosq_, timeout_ms, 1);
  if (std::exchange(online_due_, false) && state_ == State::connected)
    publish_status("online");
  if (std::exchange(qos2_refused_, false)) downgrade_qos2();
  if (rc == MOSQ_ERR_SUCCESS && state_ == State::connected) resend();
  if (state_ == State::failed || rc == MOSQ_ERR_SUCCESS) return;
  // The library's own error for the 3.1.1 CONNACK that refused version 5:
  // no failure, the next attempt is due at once.
  if (std::exchange(falling_back_, false)) return;
  now = SteadyClock::now();
  if (tls_refused(now)) return;
  if (rc == MOSQ_ERR_TLS) return refuse(now, tls_reason());
  std::string reason = errno_reason(rc);
  if (state_ == State::connecting && (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL)) {
    if (fall_back(now)) {
      falling_back_ = false;  // said here, not by a callback
      return;
    }
    reason = "the connection closed before the broker answered";
    if (!config_.tls) reason += " (a TLS port? then mqtts://)";
  }
  lost_connection(SteadyClock::now(), reason);
}

uint64_t Link::finish(SteadyClock::time_point deadline, const std::function<bool()>& more) {
  deadline = std::min(deadline, SteadyClock::now() + config_.linger);
  for (;;) {
    // An attempt the resolver holds: no acknowledgement can come.
    if (state_ == State::resolving && !attempt_->done.load(std::memory_order_acquire) &&
        !ever_connected_)
      break;
    const bool waiting = more && more();
    if (state_ == State::failed || (unacked_.empty() && !waiting)) break;
    if (config_.cut_short && config_.cut_short()) break;
    const auto now = SteadyClock::now();
    if (now >= deadline) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    service(static_cast<int>(std::clamp<int64_t>(left, 1, 100)));
  }
  const uint64_t unacknowledged = unacked_.size() + resend_.size();
  kept_.clear();
  resend_.clear();
  lost_ += unacknowledged;
  if (unacknowledged != 0)
    lost_by_reason_[kNotAcknowledged] += unacknowledged;
  unacked_.clear();
  if (state_ == State::connected) {
    // "offline", retained, before the disconnect (which discards the Last
    // Will); not acknowledged within its bound, the connection is left to
    // close without a DISCONNECT, and the broker publishes the Last Will,
    // which says the same.
    publish_status("offline");
    const auto until = std::max(deadline, SteadyClock::now() + kStatusWait);
    while (!status_mids_.empty() && state_ == State::connected && SteadyClock::now() < until &&
           !(config_.cut_short && config_.cut_short()))
      service(10);
    if (state_ == State::connected && status_mids_.empty()) {
      state_ = State::idle;  // the disconnect's callback then says nothing
      mosquitto_disconnect(mosq_);
    }
    state_ = State::idle;
  }
  return unacknowledged;
}

std::string Link::summary() const {
  std::string line = "broker " + broker_ + ": " + std::to_string(delivered_) + " delivered, " +
                     std::to_string(lost_) + " lost";
  const char* separator = " (";
  for (const auto& [reason, n] : lost_by_reason_) {
    line += separator + std::to_string(n) + " " + reason;
    separator = ", ";
  }
  if (!lost_by_reason_.empty()) line += ")";
  return line;
}

void Link::on_connect(mosquitto*, void* self, int rc, int, const mosquitto_property* props) {
  auto& link = *static_cast<Link*>(self);
  const auto now = SteadyClock::now();
  // A broker of 3.1.1 only: at once again, in its version.
  if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && link.fall_back(now)) return;
  if (rc != 0) {
    if (refusal_needs_the_broker(rc))
      return link.refuse(now, "refused: " + refusal_text(link.protocol_, rc));
    // The loop loses the connection and it is tried again.
    return link.lost_connection(now, "refused: " + refusal_text(link.protocol_, rc));
  }
  link.state_ = State::connected;
  link.tried_in_round_ = 0;
  if (link.protocol_ == 5) link.spoke_5_ = true;
  if (!link.refusal_.empty()) {
    link.say("broker " + link.broker_ + " takes the connection again after " +
             seconds_text(now - link.refused_since_) + " of refusals");
    link.refusal_.clear();
    link.in_outage_ = false;
    link.backoff_ = kFirstBackoff;
  }
  if (link.ever_connected_ && link.last_connected_ != link.current_)
    link.say("switched to broker " + link.broker_ + " from " +
             link.broker_name(link.last_connected_));
  link.last_connected_ = link.current_;
  link.status_mids_.clear();
  // Published once the loop has returned: a publish from inside the
  // library's callback takes its locks in another order than one from
  // outside it does.
  link.online_due_ = true;
  link.connected_since_ = now;
  link.window_ = link.config_.window;
  link.max_packet_ = 0;
  if (link.protocol_ == 5) {
    uint16_t receive_max = 0;
    if (mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receive_max, false))
      link.window_ = std::min<int>(link.window_, std::max<int>(receive_max, 1));
    uint32_t max_packet = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &max_packet, false))
      link.max_packet_ = max_packet;
  }
  if (link.config_.verbose && !link.ever_connected_)
    link.say("broker " + link.broker_ + ": MQTT " + (link.protocol_ == 5 ? "5" : "3.1.1") +
             ", a window of " + std::to_string(link.window_) + " publishes" +
             (link.max_packet_ != 0
                  ? ", packets of at most " + std::to_string(link.max_packet_) + " bytes"
                  : std::string()));
  if (link.in_outage_) {
    link.in_outage_ = false;
    if (link.ever_connected_)
      link.say("broker " + link.broker_ + " back after " + seconds_text(now - link.last_good_));
    else
      link.say("broker " + link.broker_ + " reached after " +
               seconds_text(now - link.first_attempt_));
  }
  link.ever_connected_ = true;
  link.last_good_ = now;
}

void Link::on_disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto& link = *static_cast<Link*>(self);
  if (link.state_ != State::connected && link.state_ != State::connecting) return;
  const auto now = SteadyClock::now();
  if (link.tls_refused(now)) return;
  // Closed before any CONNACK: a broker that does not speak version 5.
  if (link.state_ == State::connecting && rc == MOSQ_ERR_CONN_LOST && link.fall_back(now))
    return;
  // A PUBACK for a QoS 2 publish: a broker of QoS 1 only (service()
  // makes the connection afresh once the library has returned).
  if (rc == MOSQ_ERR_PROTOCOL && link.state_ == State::connected && link.config_.qos == 2 &&
      link.protocol_ == 4 && !link.unacked_.empty())
    link.qos2_refused_ = true;
  if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
    if (!link.told_takeover_) {
      link.told_takeover_ = true;
      link.say("broker " + link.broker_ + ": session taken over: another client uses the id '" +
               link.config_.client_id + "': give --mqtt-id");
    }
    return link.lost_connection(SteadyClock::now(), "session taken over", true);
  }
  // MQTT 5's reasons are 0x80 and above; the library's own errors below.
  link.lost_connection(SteadyClock::now(),
                       rc >= 0x80 ? reason_text(rc)
                       : rc == 0  ? std::string("closed")
                                  : link.errno_reason(rc),
                       rc == MOSQ_ERR_CONN_LOST);
}

void Link::on_publish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
  auto& link = *static_cast<Link*>(self);
  if (link.status_mids_.erase(mid) != 0) {
    link.last_good_ = SteadyClock::now();
    if (reason >= 0x80) {
      // A status the broker refuses (an ACL): said once, and no more
      // status, nor a Last Will from the next CONNECT on.
      link.say("broker " + link.broker_ + " refuses the status topic: " + reason_text(reason) +
               "; the link publishes no status");
      link.config_.status_topic.clear();
      mosquitto_will_clear(link.mosq_);
    }
  } else if (link.unacked_.erase(mid) != 0) {
    link.kept_.erase(mid);
    link.last_good_ = SteadyClock::now();
    if (reason >= 0x80) {
      // The broker answered, and refused it.
      link.lose(reason_text(reason));
    } else {
      ++link.delivered_;
    }
  } else if (link.in_offer_) {
    link.sent_in_offer_ = mid;  // QoS 0, written out before publish returned
  }
}

void Link::on_log(mosquitto* mosq, void* self, int level, const char* text) {
  if (text == nullptr) return;
  auto& link = *static_cast<Link*>(self);
  if (level == MOSQ_LOG_ERR) {
    // The TLS session is freed once the library has reported its error:
    // its verify result is read now or never.
    if (link.config_.tls && link.verify_failure_.empty())
      link.verify_failure_ = verify_failure(mosq);
    if (!link.last_error_.empty()) link.last_error_ += "; ";
    link.last_error_ += text;
  } else if (level == MOSQ_LOG_DEBUG && std::strstr(text, "received PINGRESP") != nullptr) {
    link.last_good_ = SteadyClock::now();
  }
}

}  // namespace ce::listen::mqtt
