// SPDX-License-Identifier: MIT
// ce-listen's link to an MQTT broker: each event's JSON published on one
// topic, driven by the writer thread alone (the link starts no thread).
//
// The writer offers each event in turn; offer() refuses one it cannot take
// now (no connection, or the window of unacknowledged publishes full), and
// the event then stays in ce-listen's bounded queue to be offered again, so
// that nothing piles up unbounded inside the MQTT library and the order
// holds. service() runs the network between offers: it reads the
// acknowledgements, keeps the connection alive and, once it is lost,
// connects again with a backoff (0.1 s doubling to 5 s), reporting the
// outage once, with its length, when it ends. A refusal that no retry can
// mend (a certificate that does not verify, a host name that does not
// match it, credentials the broker refuses) ends the link: fatal() then
// gives the reason and ce-listen exits 1.
//
// The session is persistent (a stable client id, no clean session): the
// broker keeps what it has not acknowledged across a reconnect, and the
// link sends again what the broker has not acknowledged, so at QoS 1 an
// event may arrive twice after a reconnect, never not at all while the
// link runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

struct mosquitto;

namespace ce::listen::mqtt {

using SteadyClock = std::chrono::steady_clock;

struct Config {
  std::string host;
  uint16_t port = 1883;
  bool tls = false;
  std::string user;      // empty: none
  std::string password;  // never printed; read_password() reads it
  std::string topic;
  int qos = 1;            // 0, 1 or 2
  std::string client_id;  // empty: the host name
  std::string cafile;     // empty: the system's store (with tls)
  std::string certfile;   // a client certificate, with keyfile
  std::string keyfile;
  std::chrono::milliseconds linger{5000};  // finish()'s bound
  int keepalive_s = 30;
  int window = 100;  // publishes not yet acknowledged, at most (20 at QoS 2)
  // A line for the user, without "ce-listen: " and the newline; none
  // given: written to stderr with both.
  std::function<void(std::string_view)> report;
};

// The password: the first line of path without its newline, or, when path
// is empty, the environment's CE_MQTT_PASSWORD (none: empty). False with
// "--mqtt-password-file PATH: REASON" in error (a file missing, unreadable,
// a directory, or empty in its first line), which never holds the
// password.
bool read_password(const std::string& path, std::string& password,
                   std::string& error);

// False with "WHAT PATH: REASON" in error unless path names a file that
// can be opened and read (not a directory): the TLS files, checked before
// the link is made, since the MQTT library's own error names none.
bool check_readable(std::string_view what, const std::string& path,
                    std::string& error);

class Link {
 public:
  // Sets the connection up and starts connecting; a configuration that
  // cannot work (a certificate file that cannot be read, a QoS out of
  // range) makes the link fatal at once.
  explicit Link(Config config);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Publishes payload, or returns false when the link cannot take it now:
  // not connected, the window full, or fatal.
  bool offer(std::string_view payload);

  // Runs the network for up to timeout_ms: reads, writes, keeps alive,
  // connects again when it is time.
  void service(int timeout_ms);

  // Waits for the outstanding acknowledgements until deadline or the
  // linger has passed, whichever comes first, then disconnects; returns how
  // many were not acknowledged (lost).
  uint64_t finish(SteadyClock::time_point deadline);

  // Acknowledged by the broker (QoS 1 and 2), or sent (QoS 0).
  uint64_t delivered() const { return delivered_; }
  // Taken by offer() and not yet delivered.
  uint64_t outstanding() const { return unacked_.size(); }
  // Taken and lost for good: QoS 0 publishes not yet sent when the
  // connection went away, a payload too large for MQTT, and what finish()
  // found unacknowledged.
  uint64_t lost() const { return lost_; }
  bool connected() const { return state_ == State::connected; }
  // The reason the link ended, one line; empty while it runs.
  const std::string& fatal() const { return fatal_; }
  // host:port, as the link's lines name the broker.
  const std::string& broker() const { return broker_; }

 private:
  enum class State { idle, connecting, connected, failed };

  std::string set_up();
  void connect_now(SteadyClock::time_point now);
  void lost_connection(SteadyClock::time_point now);
  void fail(std::string reason);
  void say(std::string_view line) const;

  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  Config config_;
  std::string broker_;
  mosquitto* mosq_ = nullptr;
  State state_ = State::idle;
  bool started_ = false;  // the library knows the broker's address
  SteadyClock::time_point next_attempt_{};
  SteadyClock::time_point down_since_{};
  bool in_outage_ = false;
  std::chrono::milliseconds backoff_;
  std::string last_error_;  // the MQTT library's last error line
  std::string fatal_;
  std::unordered_set<int> unacked_;  // message ids taken, not delivered
  uint64_t delivered_ = 0;
  bool in_offer_ = false;   // inside mosquitto_publish
  int sent_in_offer_ = -1;  // the message id it sent before returning
  uint64_t lost_ = 0;
};

}  // namespace ce::listen::mqtt
