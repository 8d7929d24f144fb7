// SPDX-License-Identifier: MIT
// ce-listen's link to an MQTT broker: each event's JSON published on one
// topic, driven by the writer thread alone; each attempt to connect begins
// on a thread of its own, since the MQTT library resolves the broker's
// name and connects before it returns, and the writer goes on meanwhile.
//
// The writer offers each event in turn; offer() refuses one it cannot take
// now (no connection, or the window of unacknowledged publishes full), and
// the event then stays in ce-listen's bounded queue to be offered again, so
// that nothing piles up unbounded inside the MQTT library and the order
// holds. service() runs the network between offers: it reads the
// acknowledgements, keeps the connection alive and, once it is lost,
// connects again with a backoff (0.1 s doubling to 5 s).
//
// Several brokers (the URL's, then each --mqtt-broker) are one list, tried
// in order: an attempt that fails, or a connection that is lost, moves on
// to the next, and a round that reached none waits the backoff. Events go
// to the one connected, never to two; each switch is said once, and the
// session (what is unacknowledged is sent again) and the numbering go on.
//
// It speaks MQTT 5 unless told 3.1.1 (--mqtt-version), and falls back to
// 3.1.1, said once, where a broker refuses 5 or closes a version 5 CONNECT
// without a CONNACK. Under MQTT 5 the CONNECT asks the broker to keep the
// session (a session expiry interval that does not end), so that QoS 1
// and 2 lose nothing across a reconnect or a broker's restart, as under
// 3.1.1's persistent session. With MQTT 5 the broker's acknowledgement
// carries a reason: a publish it refuses (not authorized, over its quota,
// too large...) is lost, counted by its reason, never sent again, and each
// reason is said once, when it first comes. The broker's Maximum Packet
// Size and Receive Maximum are kept: an event larger than the broker takes
// is lost before it is sent, and the window of unacknowledged publishes is
// at most what the broker receives. A 3.1.1 broker acknowledges a publish
// it drops: that cannot be seen, and the link says so when it falls back.
// A broker that answers a QoS 2 publish as QoS 1 (a PUBACK) is published
// to at QoS 1 from then on, said once, the unacknowledged sent again.
// Each publish carries, under MQTT 5, the content type application/json,
// the payload format indicator (UTF-8) and the user properties device, run
// and seq (mqtt_output.h).
//
// Each state of the link is said once, when it starts: the first attempt
// that fails ("cannot reach broker HOST:PORT: REASON; retrying"), a live
// connection lost, the broker reached or back (timed from when the link
// was last good: a CONNACK, an acknowledgement, a PINGRESP). An attempt
// that has no CONNACK within the handshake timeout fails and is retried.
// Connections that the broker closes again and again right after its
// CONNACK (or, with MQTT 5, with "session taken over") mean another client
// uses the same id: said once, with the fix.
//
// A refusal (credentials or an id the broker refuses, a client certificate
// it refuses, a broker's certificate that does not verify, a TLS file that
// cannot be read now) is no end: it is said once in the broker's or the
// system's words ("refused: bad user name or password (0x86)", "TLS: the
// broker refused the client certificate: ..."), retried with a backoff
// that grows to 5 minutes (credentials are mended at the broker), and said
// once more when the broker takes the connection again. refusal() gives
// it while it lasts, and refused_once() whether any came in the run. Only
// a fault of the link's own (a setting the MQTT library refuses, memory)
// ends it: fatal() then gives the reason, said once.
//
// With a status topic, the broker keeps (retained, QoS 1) "online" there
// once connected, "offline" as the connection's Last Will when the link
// dies, and "offline" published at a clean stop, before the disconnect.
//
// The session is persistent (a stable client id, no clean session): the
// link sends again what the broker has not acknowledged, so at QoS 1 an
// event may arrive twice after a reconnect, never not at all while the
// link runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

struct mosquitto;
struct mqtt5__property;

namespace ce::listen::mqtt {

using SteadyClock = std::chrono::steady_clock;

// A broker's address: a host name or an address (IPv6 without brackets).
struct Endpoint {
  std::string host;
  uint16_t port = 1883;
};

// MQTT's versions as the link speaks them: 5, or 3.1.1 (the protocol level
// 4 that CONNECT carries).
enum class Version { kAuto, k5, k311 };

struct Config {
  std::string host;
  uint16_t port = 1883;
  // Brokers to fail over to, after host:port, in order.
  std::vector<Endpoint> failover;
  Version version = Version::kAuto;  // kAuto: 5, falling back to 3.1.1
  bool tls = false;
  std::string user;      // empty: none
  std::string password;  // never printed; read_password() reads it
  std::string topic;
  int qos = 1;            // 0, 1 or 2
  std::string client_id;  // never empty: --mqtt-id or default_client_id()
  // What each publish carries under MQTT 5 as its user properties device
  // and run (mqtt_output.h); seq is offer()'s.
  std::string device, run;
  // The retained status topic; empty: none.
  std::string status_topic;
  std::string cafile;     // empty: the system's store (with tls)
  std::string certfile;   // a client certificate, with keyfile
  std::string keyfile;
  std::chrono::milliseconds linger{5000};  // finish()'s bound
  // An attempt's bound, from its start to the broker's CONNACK.
  std::chrono::milliseconds handshake_timeout{10000};
  int keepalive_s = 30;
  bool verbose = false;  // also say which MQTT the broker speaks
  int window = 100;  // publishes not yet acknowledged, at most (20 at QoS 2)
  // A line for the user, without "ce-listen: " and the newline; none
  // given: written to stderr with both.
  std::function<void(std::string_view)> report;
  // Asked in finish()'s wait: true ends the wait at once.
  std::function<bool()> cut_short;
};

// The password: the first line of path without its newline, or, when path
// is empty, the environment's CE_MQTT_PASSWORD (none: empty). False with
// "--mqtt-password-file PATH: REASON" in error (a file missing, unreadable,
// not a regular file (a FIFO would hold the start), or empty in its first
// line), which never holds the password.
bool read_password(const std::string& path, std::string& password,
                   std::string& error);

// False with "WHAT PATH: REASON" in error unless path names a regular
// file that can be opened and read: the TLS files, checked before the link
// is made, since the MQTT library's own error names none.
bool check_readable(std::string_view what, const std::string& path,
                    std::string& error);

class Link {
 public:
  // Sets the connection up and starts connecting; a configuration that
  // cannot work (a QoS out of range) makes the link fatal at once.
  explicit Link(Config config);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Publishes payload, the event numbered seq, or returns false when the
  // link cannot take it now: not connected, the window full, or fatal.
  bool offer(std::string_view payload, uint64_t seq);

  // Runs the network for up to timeout_ms: reads, writes, keeps alive,
  // connects again when it is time.
  void service(int timeout_ms);

  // Waits for the outstanding acknowledgements until deadline or the
  // linger has passed, whichever comes first, or cut_short says so, then
  // disconnects; returns how many were not acknowledged (lost). more(), if
  // given, is called in the wait to offer what is still waiting, and says
  // whether anything still does.
  uint64_t finish(SteadyClock::time_point deadline,
                  const std::function<bool()>& more = {});

  // Acknowledged by the broker (QoS 1 and 2), or sent (QoS 0).
  uint64_t delivered() const { return delivered_; }
  // Taken by offer() and not yet delivered.
  uint64_t outstanding() const { return unacked_.size() + resend_.size(); }
  // Taken and lost for good: QoS 0 publishes not yet sent when the
  // connection went away, a payload too large for MQTT or the broker,
  // publishes the broker refused, and what finish() found unacknowledged.
  uint64_t lost() const { return lost_; }
  // The reason finish() gives the publishes it found unacknowledged.
  static constexpr const char* kNotAcknowledged = "not acknowledged by the end";
  // The lost, by reason ("not authorized", "packet too large", ...).
  const std::map<std::string, uint64_t>& lost_by_reason() const { return lost_by_reason_; }
  bool connected() const { return state_ == State::connected; }
  // It takes nothing now: not connected (away, refusing), or connected
  // with publishes outstanding and no word from the broker for a second.
  bool stalled() const;
  // The broker's refusal, while it lasts; empty otherwise.
  const std::string& refusal() const { return refusal_; }
  // The first refusal of the run, even once mended; empty: none came.
  const std::string& refused_once() const { return refused_once_; }
  // "broker HOST:PORT: 95 delivered, 5 lost (5 not authorized)": the
  // link's tally, for the end.
  std::string summary() const;
  // The MQTT version of the connection: 5, or 4 (3.1.1) after a fallback.
  int protocol() const { return protocol_; }
  // The reason the link ended, one line; empty while it runs.
  const std::string& fatal() const { return fatal_; }

 private:
  enum class State { idle, resolving, connecting, connected, failed };
  static constexpr int kStatusQos = 1;

  // An attempt's outcome, from its own thread.
  struct Attempt {
    std::atomic<bool> done{false};
    int rc = 0;
    int error = 0;
  };

  std::string set_up();
  void connect_now(SteadyClock::time_point now);
  void attempt_done(SteadyClock::time_point now);
  void say_unreachable(const std::string& reason);
  void lost_connection(SteadyClock::time_point now, std::string reason,
                       bool closed_by_broker = false);
  void fail(std::string reason);
  void refuse(SteadyClock::time_point now, std::string reason);
  bool fall_back(SteadyClock::time_point now);
  void move_on(SteadyClock::time_point now);
  void publish_status(const char* status);
  bool publish(std::string_view payload, uint64_t seq);
  void resend();
  void downgrade_qos2();
  void set_broker_name();
  std::string broker_name(size_t i) const;
  bool tls_refused(SteadyClock::time_point now);
  void say(std::string_view line) const;
  void lose(std::string reason);
  std::string errno_reason(int rc) const;
  std::string tls_reason() const;

  static void on_connect(mosquitto*, void* self, int rc, int flags,
                         const struct mqtt5__property* props);
  static void on_disconnect(mosquitto*, void* self, int rc,
                            const struct mqtt5__property* props);
  static void on_publish(mosquitto*, void* self, int mid, int reason,
                         const struct mqtt5__property* props);
  static void on_log(mosquitto*, void* self, int level, const char* text);

  Config config_;
  std::vector<Endpoint> brokers_;  // the URL's, then the failover's
  size_t current_ = 0;             // the one tried or connected
  size_t tried_in_round_ = 0;      // brokers that failed since the last good
  size_t last_connected_ = 0;      // the one the link was last connected to
  std::string broker_;  // host:port of the current, as the lines name it
  mosquitto* mosq_ = nullptr;
  State state_ = State::idle;
  std::shared_ptr<Attempt> attempt_;  // while resolving
  std::thread connector_;
  SteadyClock::time_point next_attempt_{};
  SteadyClock::time_point attempt_started_{};
  SteadyClock::time_point first_attempt_{};
  SteadyClock::time_point connected_since_{};
  SteadyClock::time_point last_good_{};  // last word from the broker
  SteadyClock::time_point waiting_since_{};  // since publishes are outstanding
  bool ever_connected_ = false;
  bool in_outage_ = false;  // said as failing, not yet said as back
  int short_lived_ = 0;     // connections closed right after CONNACK, in a row
  bool told_takeover_ = false;
  bool told_311_ = false;
  int protocol_ = 5;
  bool spoke_5_ = false;  // a broker of the run gave an MQTT 5 CONNACK
  bool falling_back_ = false;  // refused version 5 in this service()
  int window_ = 0;                // config_.window, or less for the broker
  uint32_t max_packet_ = 0;       // the broker's; 0: MQTT's own
  std::chrono::milliseconds backoff_;
  std::string last_error_;  // the MQTT library's last error line
  std::string verify_failure_;  // why the broker's certificate failed, OpenSSL's words
  std::string fatal_;
  std::string refusal_;       // while the broker refuses
  std::string refused_once_;  // the run's first refusal
  SteadyClock::time_point refused_since_{};
  std::unordered_set<int> status_mids_;  // status publishes not yet acknowledged
  // At QoS 2 over 3.1.1, what unacked_ holds, for a broker that turns out
  // to take QoS 1 only; and what is to be sent again to it, first.
  struct Kept {
    std::string payload;
    uint64_t seq = 0;
  };
  std::map<int, Kept> kept_;
  std::deque<Kept> resend_;
  bool qos2_refused_ = false;  // said by the callback, acted on after the loop
  bool online_due_ = false;  // connected: "online" to publish after the loop
  std::unordered_set<int> unacked_;  // message ids taken, not delivered
  uint64_t delivered_ = 0;
  bool in_offer_ = false;   // inside mosquitto_publish
  int sent_in_offer_ = -1;  // the message id it sent before returning
  uint64_t lost_ = 0;
  std::map<std::string, uint64_t> lost_by_reason_;
};

}  // namespace ce::listen::mqtt
