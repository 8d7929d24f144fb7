// SPDX-License-Identifier: MIT
// ce-listen's link to an MQTT broker, against a real broker (mosquitto on
// free loopback ports) and a subscriber with a persistent session: what the
// subscriber receives, byte for byte and in order, while the broker runs,
// while it is stopped and started again under an unpaced load, over TLS
// with a certificate authority made by the test, and with a password that
// appears nowhere but in its file.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "outputs/mqtt/link.h"
#include "support/broker.h"
#include "support/mqtt_peer.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using ce::listen::mqtt::SteadyClock;
using ce::listen::mqtt::Config;
using ce::listen::mqtt::Link;
using ce::listen::mqtt::Version;
using ce::test::Broker;
using ce::test::BrokerOptions;
using ce::test::Subscriber;
using ce::test::SubscriberOptions;
using ce::test::TempDir;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;  // bounds a run that hangs; no outcome hangs on it
constexpr char kTopic[] = "fleet/test-device/events";

#define SKIP_WITHOUT_BROKER()                                  \
  do {                                                         \
    const std::string why = ce::test::broker_missing();        \
    if (!why.empty()) GTEST_SKIP() << why;                     \
  } while (0)

// Event n's JSON as ce-listen prints it, padded to a size of its own.
std::string payload(size_t n, size_t senders = 4) {
  std::string p = "{\"n\":" + std::to_string(n) + ",\"sender\":" +
                  std::to_string(n % senders) + ",\"seq\":" +
                  std::to_string(n / senders) + ",\"data\":\"";
  p.append(n % 7 * 13, static_cast<char>('a' + n % 26));
  return p + "\"}";
}

size_t number_of(const std::string& p) {
  size_t n = SIZE_MAX;
  std::from_chars(p.data() + 5, p.data() + p.size(), n);
  return n;
}

Config config_for(uint16_t port, std::vector<std::string>& lines) {
  Config c;
  c.host = "127.0.0.1";
  c.port = port;
  c.topic = kTopic;
  c.client_id = "ce-events-test-link";
  c.report = [&lines](std::string_view line) { lines.emplace_back(line); };
  return c;
}

// What a run of the writer saw.
struct Drive {
  size_t offered = 0;             // taken by the link
  size_t refused_while_away = 0;  // offers refused with the broker stopped
  size_t most_outstanding = 0;
};

// Offers payloads in order as ce-listen's writer does, unpaced: one that
// is refused is offered again after service(). between(link) runs before
// each offer (it stops and starts the broker).
template <typename Between>
Drive drive(Link& link, const std::vector<std::string>& payloads, Between between) {
  Drive d;
  const auto until = SteadyClock::now() + kBound;
  // Until all are offered, or the link failed or is refused.
  while (d.offered < payloads.size() && link.fatal().empty() && link.refusal().empty() &&
         SteadyClock::now() < until) {
    const bool away = between(link);
    if (link.offer(payloads[d.offered], d.offered + 1)) {
      ++d.offered;
    } else {
      if (away) ++d.refused_while_away;
      link.service(5);
    }
    d.most_outstanding = std::max<size_t>(d.most_outstanding, link.outstanding());
  }
  return d;
}

// First arrivals in the order sent, with nothing missing; duplicates
// counted.
struct Arrivals {
  size_t distinct = 0;
  size_t duplicates = 0;
  bool in_order = true;
  bool intact = true;
};

Arrivals check(const std::vector<std::string>& got, const std::vector<std::string>& sent) {
  Arrivals a;
  std::vector<bool> seen(sent.size());
  for (const auto& m : got) {
    const size_t n = number_of(m);
    if (n >= sent.size() || m != sent[n]) {
      a.intact = false;
      continue;
    }
    if (seen[n]) {
      ++a.duplicates;
      continue;
    }
    if (n != a.distinct) a.in_order = false;
    seen[n] = true;
    ++a.distinct;
  }
  return a;
}

std::vector<std::string> payloads(size_t count) {
  std::vector<std::string> p;
  for (size_t n = 0; n < count; ++n) p.push_back(payload(n));
  return p;
}

// ---- delivery while the broker runs --------------------------------------

TEST(MqttLink, EachQosDeliversEveryPayloadOnceInOrderAndIntact) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  for (const int qos : {0, 1, 2}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    SubscriberOptions so;
    so.client_id = "sub-qos" + std::to_string(qos);
    so.qos = 2;
    Subscriber sub(broker.port(), kTopic, so);
    ASSERT_TRUE(sub.wait_subscribed());
    std::vector<std::string> sent = payloads(3000);
    sent.push_back("{\"n\":3000,\"data\":\"" + std::string(60000, 'x') + "\"}");
    std::vector<std::string> lines;
    Config c = config_for(broker.port(), lines);
    c.qos = qos;
    c.client_id += std::to_string(qos);
    Link link(c);
    const Drive d = drive(link, sent, [](Link&) { return false; });
    ASSERT_EQ(d.offered, sent.size()) << link.fatal();
    EXPECT_EQ(link.finish(SteadyClock::now() + 10s), 0u);
    EXPECT_EQ(link.delivered(), sent.size());
    EXPECT_EQ(link.lost(), 0u);
    EXPECT_LE(d.most_outstanding, static_cast<size_t>(c.window));

    const auto got = sub.wait_for(sent.size(), 3s);
    const Arrivals a = check(got, sent);
    EXPECT_TRUE(a.intact);
    EXPECT_TRUE(a.in_order);
    EXPECT_EQ(a.distinct, sent.size());
    EXPECT_EQ(a.duplicates, 0u);
    EXPECT_TRUE(lines.empty()) << lines.front() << "\n" << broker.log();
  }
}

// ---- the broker stopped for 2 s in the middle of an unpaced load -----------

TEST(MqttLink, BrokerStoppedAndStartedAgainLosesNothingAndKeepsTheOrder) {
  SKIP_WITHOUT_BROKER();
  for (const int qos : {1, 2}) {
    SCOPED_TRACE("QoS " + std::to_string(qos));
    Broker broker;
    SubscriberOptions so;
    so.qos = qos;
    Subscriber sub(broker.port(), kTopic, so);
    ASSERT_TRUE(sub.wait_subscribed());
    const std::vector<std::string> sent = payloads(4 * 5000);
    std::vector<std::string> lines;
    Config c = config_for(broker.port(), lines);
    c.qos = qos;
    Link link(c);

    SteadyClock::time_point stopped{};
    bool restarted = false;
    const Drive d = drive(link, sent, [&](Link& l) {
      if (stopped == SteadyClock::time_point{} && l.delivered() >= sent.size() / 4) {
        broker.stop();
        stopped = SteadyClock::now();
      } else if (!restarted && stopped != SteadyClock::time_point{} &&
                 SteadyClock::now() - stopped >= 2s) {
        broker.start();
        restarted = true;
      }
      // Away once the link has seen the broker go, until it is back.
      return !broker.running() && !l.connected();
    });
    ASSERT_TRUE(restarted) << "the load ended before the broker was stopped";
    ASSERT_EQ(d.offered, sent.size()) << link.fatal();
    EXPECT_GT(d.refused_while_away, 0u);
    EXPECT_LE(d.most_outstanding, static_cast<size_t>(c.window));
    EXPECT_EQ(link.finish(SteadyClock::now() + 10s), 0u);
    EXPECT_EQ(link.delivered(), sent.size());

    // Until every payload has come at least once (duplicates come besides,
    // so a count of messages alone can end the wait too soon), or nothing
    // more comes.
    auto got = sub.wait_for(sent.size());
    for (size_t before = 0; check(got, sent).distinct < sent.size() &&
                            got.size() != before;) {
      before = got.size();
      got = sub.wait_for(got.size() + sent.size() - check(got, sent).distinct);
    }
    const Arrivals a = check(got, sent);
    EXPECT_TRUE(a.intact);
    EXPECT_TRUE(a.in_order);
    EXPECT_EQ(a.distinct, sent.size());
    // Under MQTT 5, whose session the broker keeps across its restart (the
    // CONNECT's session expiry interval): none lost at either QoS. What the
    // broker took as it stopped may come twice even at QoS 2 (mosquitto
    // forwards a publish as it comes and keeps no record of one it had not
    // answered yet), so the duplicates are said, not bounded.
    EXPECT_EQ(link.protocol(), 5);
    std::cout << "QoS " << qos << ": " << a.distinct << " distinct, " << a.duplicates
              << " duplicates\n";

    // The outage, once when it starts and once when it ends, with its
    // length from the last acknowledgement.
    ASSERT_EQ(lines.size(), 2u);
    const std::string broker_name = "127.0.0.1:" + std::to_string(broker.port());
    EXPECT_TRUE(lines[0].starts_with("lost broker " + broker_name + ": ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; retrying, every 5.0 s at the longest")) << lines[0];
    const std::string prefix = "broker " + broker_name + " back after ";
    ASSERT_TRUE(lines[1].starts_with(prefix)) << lines[1];
    ASSERT_TRUE(lines[1].ends_with(" s")) << lines[1];
    const double length = std::stod(lines[1].substr(prefix.size()));
    EXPECT_GE(length, 1.9);
    EXPECT_LT(length, 8.0);
  }
}

TEST(MqttLink, NoBrokerRefusesEveryOfferAndKeepsTrying) {
  SKIP_WITHOUT_BROKER();
  std::vector<std::string> lines;
  const uint16_t port = ce::test::free_port();
  Link link(config_for(port, lines));
  const auto until = SteadyClock::now() + 1s;
  size_t refused = 0;
  while (SteadyClock::now() < until) {
    if (!link.offer(payload(0), 1)) ++refused;
    link.service(10);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(link.outstanding(), 0u);
  EXPECT_TRUE(link.fatal().empty()) << link.fatal();
  EXPECT_EQ(link.finish(SteadyClock::now() + 1s), 0u);
  // Said once, at the first attempt.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "cannot reach broker 127.0.0.1:" + std::to_string(port) +
                          ": Connection refused; retrying, every 5.0 s at the longest");
}

// Until the link is fatal or has delivered everything of payloads.
void run_until_settled(Link& link, const std::vector<std::string>& payloads) {
  drive(link, payloads, [](Link&) { return false; });
  const auto until = SteadyClock::now() + 10s;
  while (link.fatal().empty() && link.refusal().empty() &&
         link.delivered() < payloads.size() && SteadyClock::now() < until)
    link.service(10);
}

// ---- what the broker refuses ----------------------------------------------

// A broker that takes the connection and refuses what is published: an
// ACL that forbids the topic, its message_size_limit, a $SYS topic. Each
// refused event is lost with the broker's reason, said once when it first
// comes, and what the subscriber receives is exactly what was delivered.
struct RefusalCase {
  const char* name;
  const char* acl;           // the broker's ACL; "": none
  size_t message_size_limit;  // 0: none
  const char* topic;
  size_t large_every;  // every n-th payload is 2,000 bytes; 0: none
  const char* reason;  // the one reason of the losses
};

constexpr RefusalCase kRefusalCases[] = {
    {"an ACL that forbids the topic", "topic read fleet/#", 0, kTopic, 0,
     "not authorized (0x87)"},
    {"the broker's message_size_limit", "", 1000, kTopic, 3, "packet too large (0x95)"},
    {"a $SYS topic", "", 0, "$SYS/ce-events/test", 0, "not authorized (0x87)"},
};

TEST(MqttLink, WhatTheBrokerRefusesIsLostWithItsReason) {
  SKIP_WITHOUT_BROKER();
  for (const RefusalCase& c : kRefusalCases) {
    SCOPED_TRACE(c.name);
    BrokerOptions bo;
    bo.acl = c.acl;
    bo.message_size_limit = c.message_size_limit;
    bo.unbounded_queue = false;
    Broker broker(bo);
    Subscriber sub(broker.port(), c.topic);
    ASSERT_TRUE(sub.wait_subscribed());
    std::vector<std::string> sent = payloads(100);
    size_t large = 0;
    for (size_t n = 0; c.large_every != 0 && n < sent.size(); n += c.large_every, ++large)
      sent[n] = "{\"n\":" + std::to_string(n) + ",\"data\":\"" + std::string(2000, 'L') + "\"}";
    const size_t refused = c.large_every != 0 ? large : sent.size();
    std::vector<std::string> lines;
    Config config = config_for(broker.port(), lines);
    config.topic = c.topic;
    Link link(config);
    const Drive d = drive(link, sent, [](Link&) { return false; });
    ASSERT_EQ(d.offered, sent.size()) << link.fatal();
    EXPECT_EQ(link.finish(SteadyClock::now() + 10s), 0u);
    EXPECT_EQ(link.delivered(), sent.size() - refused);
    EXPECT_EQ(link.lost(), refused);
    ASSERT_EQ(link.lost_by_reason().size(), 1u);
    EXPECT_EQ(link.lost_by_reason().begin()->first, c.reason);
    EXPECT_EQ(link.lost_by_reason().begin()->second, refused);
    // Said once, as the first came.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "broker 127.0.0.1:" + std::to_string(broker.port()) +
                            " refuses events: " + c.reason + "; they are lost");
    EXPECT_EQ(link.summary(), "broker 127.0.0.1:" + std::to_string(broker.port()) + ": " +
                                  std::to_string(sent.size() - refused) + " delivered, " +
                                  std::to_string(refused) + " lost (" +
                                  std::to_string(refused) + " " + c.reason + ")");
    // Exactly the delivered ones arrive, in order.
    const auto got = sub.wait_for(sent.size() - refused + 1, 1s);
    EXPECT_EQ(got.size(), sent.size() - refused);
    for (size_t i = 0, n = 0; i < got.size(); ++i, ++n) {
      while (n < sent.size() && sent[n].size() > 1500) ++n;
      ASSERT_LT(n, sent.size());
      EXPECT_EQ(got[i], sent[n]);
    }
  }
}

// ---- a broker that never answers, one of 3.1.1, another client's id ------

// A broker that stops answering and keeps the connection (stopped with
// SIGSTOP, as behind a partition): the keep-alive's lapse is said in
// words, once, and the link is back once the broker answers again.
TEST(MqttLink, APartitionIsSaidInWordsOnce) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  std::vector<std::string> lines;
  Config config = config_for(broker.port(), lines);
  config.keepalive_s = 5;  // the least the MQTT library takes
  Link link(config);
  run_until_settled(link, payloads(10));
  ASSERT_EQ(link.delivered(), 10u) << link.fatal();
  broker.signal(SIGSTOP);
  const auto wait_for_line = [&](size_t n) {
    const auto until = SteadyClock::now() + kBound;
    while (lines.size() < n && SteadyClock::now() < until) link.service(50);
    return lines.size() >= n;
  };
  ASSERT_TRUE(wait_for_line(1));
  broker.signal(SIGCONT);
  ASSERT_TRUE(wait_for_line(2));
  const std::string name = "broker 127.0.0.1:" + std::to_string(broker.port());
  EXPECT_EQ(lines[0], "lost " + name +
                          ": no answer within the keep-alive of 5 s (the network between is "
                          "down, or the broker hangs); retrying, every 5.0 s at the longest");
  EXPECT_TRUE(lines[1].starts_with(name + " back after ")) << lines[1];
  link.finish(SteadyClock::now() + 1s);
}

// A peer that takes the connection and never sends CONNACK: the attempt
// fails after the handshake timeout, is said once, and is tried again on a
// new connection.
TEST(MqttLink, AnAttemptWithoutConnackFailsAfterTheHandshakeTimeout) {
  ce::test::MqttPeer peer(ce::test::MqttPeer::Kind::kSilent);
  std::vector<std::string> lines;
  Config c = config_for(peer.port(), lines);
  c.handshake_timeout = 1s;
  Link link(c);
  const auto until = SteadyClock::now() + 5s;
  while (peer.connections() < 3 && SteadyClock::now() < until) link.service(10);
  EXPECT_GE(peer.connections(), 3);
  EXPECT_TRUE(link.fatal().empty()) << link.fatal();
  EXPECT_FALSE(link.offer(payload(0), 1));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "cannot reach broker 127.0.0.1:" + std::to_string(peer.port()) +
                          ": no answer within 1.0 s; retrying, every 5.0 s at the longest");
}

// A broker of MQTT 3.1.1 alone (the test's own peer: mosquitto speaks 5
// as well) refuses the CONNECT of 5, or closes it without a CONNACK; the
// link connects again at once in 3.1.1, says so and what that cannot show,
// and delivers. Told 3.1.1, it speaks it from the first CONNECT.
TEST(MqttLink, FallsBackTo311WhereTheBrokerRefusesOrCloses5) {
  struct Case {
    const char* name;
    ce::test::MqttPeer::Kind kind;
    Version version;
    std::vector<int> versions;  // of the CONNECTs the peer received
    size_t lines;               // the fallback's, said once
  };
  const Case cases[] = {
      {"refuses 5", ce::test::MqttPeer::Kind::kOnly311, Version::kAuto, {5, 4}, 1},
      {"closes 5", ce::test::MqttPeer::Kind::kOnly311Closes, Version::kAuto, {5, 4}, 1},
      {"told 3.1.1", ce::test::MqttPeer::Kind::kOnly311Closes, Version::k311, {4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ce::test::MqttPeer peer(c.kind);
    std::vector<std::string> lines;
    Config config = config_for(peer.port(), lines);
    config.version = c.version;
    Link link(config);
    const std::vector<std::string> sent = payloads(50);
    run_until_settled(link, sent);
    EXPECT_EQ(link.finish(SteadyClock::now() + 5s), 0u);
    EXPECT_EQ(link.delivered(), sent.size()) << link.fatal();
    EXPECT_EQ(link.protocol(), 4);
    EXPECT_EQ(peer.connect_versions(), c.versions);
    EXPECT_EQ(peer.payloads(), sent);
    ASSERT_EQ(lines.size(), c.lines);
    if (c.lines != 0) {
      EXPECT_EQ(lines[0], "broker 127.0.0.1:" + std::to_string(peer.port()) +
                              " does not speak MQTT 5: speaking 3.1.1 to it (--mqtt-version "
                              "3.1.1 says so at once); an event it acknowledges and then "
                              "drops (a topic it forbids, one too large) cannot be seen");
    }
  }
}

// Two links with one client id on one broker take the session from each
// other (mosquitto closes the older connection without a DISCONNECT):
// each says once what is the likely cause, with the fix.
TEST(MqttLink, AnotherClientWithTheSameIdIsSaidOnce) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  std::vector<std::string> lines_a, lines_b;
  Config ca = config_for(broker.port(), lines_a);
  Config cb = config_for(broker.port(), lines_b);
  ca.client_id = cb.client_id = "gateway";
  Link a(ca), b(cb);
  const auto until = SteadyClock::now() + 4s;
  while (SteadyClock::now() < until) {
    a.service(5);
    b.service(5);
  }
  const std::string said = "broker 127.0.0.1:" + std::to_string(broker.port()) +
                           " closes the connection soon after accepting it, again and "
                           "again: another client probably uses the id 'gateway': give "
                           "--mqtt-id";
  for (const auto* lines : {&lines_a, &lines_b}) {
    size_t takeovers = 0;
    for (const auto& line : *lines) takeovers += line == said;
    EXPECT_EQ(takeovers, 1u) << (lines->empty() ? "" : lines->front());
  }
}

// ---- TLS, with a certificate authority of the test's own ------------------

struct TlsCase {
  const char* name;
  const char* trust;      // "ca": the broker's CA; "other": another; "": the system's
  const char* host;       // what the link connects to
  const char* alt_names;  // the broker certificate's
  bool client_certificate;
  const char* refusal;  // empty: delivers
  // The broker certificate's dates ("20200101000000Z"); empty: from now.
  const char* not_before = "";
  const char* not_after = "";
};

constexpr TlsCase kTlsCases[] = {
    // delivers
    {"the CA, by address", "ca", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", false, ""},
    {"the CA, by name", "ca", "localhost", "IP:127.0.0.1,DNS:localhost", false, ""},
    {"a client certificate required", "ca", "127.0.0.1", "IP:127.0.0.1", true, ""},
    // refused: said once, and tried again after a backoff
    {"a CA that did not sign it", "other", "127.0.0.1", "IP:127.0.0.1", false,
     "certificate verify failed"},
    {"the system's store", "", "127.0.0.1", "IP:127.0.0.1", false,
     "certificate verify failed"},
    {"another host name", "ca", "127.0.0.1", "DNS:elsewhere.example", false,
     "host name verification failed"},
    // out of its dates: the verify result's reason named
    {"expired", "ca", "127.0.0.1", "IP:127.0.0.1", false,
     "TLS: the broker's certificate: certificate has expired (", "20200101000000Z",
     "20210101000000Z"},
    {"not valid yet", "ca", "127.0.0.1", "IP:127.0.0.1", false,
     "TLS: the broker's certificate: certificate is not yet valid (", "20990101000000Z",
     "21000101000000Z"},
    {"another CA's, named", "other", "127.0.0.1", "IP:127.0.0.1", false,
     "TLS: the broker's certificate: self-signed certificate in certificate chain ("},
};

TEST(MqttLinkTls, VerifiesTheBrokersCertificateAndHostName) {
  SKIP_WITHOUT_BROKER();
  TempDir dir("ce-events-ca");
  const ce::test::TestCa ca(dir.path(), "test-ca");
  const ce::test::TestCa other(dir.path(), "other-ca");
  const auto client = ca.issue("client", "DNS:client");
  int i = 0;
  for (const auto& c : kTlsCases) {
    SCOPED_TRACE(c.name);
    const auto server =
        ca.issue("server" + std::to_string(i++), c.alt_names, c.not_before, c.not_after);
    BrokerOptions bo;
    bo.cafile = ca.cert();
    bo.certfile = server.cert;
    bo.keyfile = server.key;
    bo.require_certificate = c.client_certificate;
    Broker broker(bo);
    Subscriber sub(broker.port(), kTopic);
    ASSERT_TRUE(sub.wait_subscribed());

    std::vector<std::string> lines;
    Config config = config_for(broker.tls_port(), lines);
    config.host = c.host;
    config.tls = true;
    config.cafile = std::string_view(c.trust) == "ca"      ? ca.cert()
                    : std::string_view(c.trust) == "other" ? other.cert()
                                                           : "";
    if (c.client_certificate) {
      config.certfile = client.cert;
      config.keyfile = client.key;
    }
    const std::vector<std::string> sent = payloads(200);
    Link link(config);
    run_until_settled(link, sent);

    if (*c.refusal == '\0') {
      EXPECT_EQ(link.fatal(), "");
      EXPECT_EQ(link.delivered(), sent.size());
      const Arrivals a = check(sub.wait_for(sent.size(), 3s), sent);
      EXPECT_EQ(a.distinct, sent.size());
      EXPECT_TRUE(a.in_order);
    } else {
      EXPECT_EQ(link.fatal(), "");
      EXPECT_NE(link.refusal().find(c.refusal), std::string::npos) << link.refusal();
      const std::string name = "broker " + std::string(c.host) + ":" +
                               std::to_string(broker.tls_port());
      EXPECT_EQ(link.refused_once(), name + ": " + link.refusal());
      EXPECT_TRUE(link.stalled());
      EXPECT_EQ(link.delivered(), 0u);
      EXPECT_FALSE(link.offer(sent[0], 1));
      EXPECT_TRUE(sub.wait_for(1, 300ms).empty());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], link.refused_once() + "; retrying, every 5 min at the longest");
    }
  }
}

// ---- a password, from its file or the environment, and nowhere else --------

struct PasswordFileCase {
  const char* name;
  const char* contents;  // nullptr: no such file
  bool ok;
  const char* password_or_error;
};

constexpr PasswordFileCase kPasswordFiles[] = {
    {"one line", "s3cret-pw\n", true, "s3cret-pw"},
    {"no newline", "s3cret-pw", true, "s3cret-pw"},
    {"CRLF", "s3cret-pw\r\n", true, "s3cret-pw"},
    {"only the first line", "s3cret-pw\nsecond\n", true, "s3cret-pw"},
    {"spaces kept", " s3cret pw \n", true, " s3cret pw "},
    // boundaries: the longest first line the link reads, and one more byte
    {"a line of 4,095 bytes", "", true, ""},  // its contents made below
    {"empty file", "", false, ": empty"},
    {"empty first line", "\ns3cret-pw\n", false, ": its first line is empty"},
    {"a line of 4,096 bytes", "", false, ": its first line is longer than 4095 bytes"},
    {"no such file", nullptr, false, ": No such file or directory"},
    {"a directory", nullptr, false, ": Is a directory"},
};

TEST(MqttPassword, FirstLineOfTheFileWithoutItsNewline) {
  TempDir dir;
  for (const auto& c : kPasswordFiles) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string path = dir / "password";
    std::filesystem::remove_all(path);
    std::string contents = c.contents != nullptr ? c.contents : "";
    std::string expected = c.password_or_error;
    if (name == "a line of 4,095 bytes") {
      contents = std::string(4095, 'p') + "\n";
      expected = std::string(4095, 'p');
    } else if (name == "a line of 4,096 bytes") {
      contents = std::string(4096, 'p') + "\n";
    }
    if (name == "a directory") {
      std::filesystem::create_directory(path);
    } else if (c.contents != nullptr) {
      std::ofstream(path) << contents;
    }
    std::string password, error;
    const bool ok = ce::listen::mqtt::read_password(path, password, error);
    ASSERT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(password, expected);
    } else {
      EXPECT_TRUE(error.starts_with("--mqtt-password-file " + path + ": ")) << error;
      EXPECT_NE(error.find(c.password_or_error), std::string::npos) << error;
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
  }
}

TEST(MqttPassword, FromTheEnvironmentWithoutAFile) {
  ASSERT_EQ(setenv("CE_MQTT_PASSWORD", "env-s3cret", 1), 0);
  std::string password, error;
  EXPECT_TRUE(ce::listen::mqtt::read_password("", password, error));
  EXPECT_EQ(password, "env-s3cret");
  unsetenv("CE_MQTT_PASSWORD");
  EXPECT_TRUE(ce::listen::mqtt::read_password("", password, error));
  EXPECT_EQ(password, "");
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct AuthCase {
  const char* name;
  const char* user;
  const char* password;  // written to the link's password file; "": none
  const char* refusal;   // empty: delivers
};

constexpr char kPassword[] = "pw-7f3a9c-s3cret";

constexpr AuthCase kAuthCases[] = {
    {"the password", "dev", kPassword, ""},
    {"a wrong password", "dev", "pw-wrong-s3cret", "refused: "},
    {"no password", "dev", "", "refused: "},
    {"an unknown user", "nobody", kPassword, "refused: "},
};

TEST(MqttLinkPassword, BrokerWithAPasswordFileAcceptsOnlyItsPassword) {
  SKIP_WITHOUT_BROKER();
  TempDir dir("ce-events-auth");
  ce::test::write_password_file(dir / "broker.passwd", "dev", kPassword);
  BrokerOptions bo;
  bo.password_file = dir / "broker.passwd";
  Broker broker(bo);
  SubscriberOptions so;
  so.user = "dev";
  so.password = kPassword;
  Subscriber sub(broker.port(), kTopic, so);
  ASSERT_TRUE(sub.wait_subscribed());
  for (const auto& c : kAuthCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    Config config = config_for(broker.port(), lines);
    config.user = c.user;
    config.client_id += c.name;
    if (*c.password != '\0') {
      std::ofstream(dir / "link.passwd") << c.password << "\n";
      std::string error;
      ASSERT_TRUE(ce::listen::mqtt::read_password(dir / "link.passwd", config.password,
                                                  error))
          << error;
    }
    const std::vector<std::string> sent = payloads(100);
    Link link(config);
    run_until_settled(link, sent);
    link.finish(SteadyClock::now() + 1s);
    if (*c.refusal == '\0') {
      EXPECT_EQ(link.fatal(), "");
      EXPECT_EQ(link.delivered(), sent.size());
    } else {
      EXPECT_EQ(link.fatal(), "");
      EXPECT_NE(link.refusal().find(c.refusal), std::string::npos) << link.refusal();
      EXPECT_EQ(link.delivered(), 0u);
    }
    // The password in no line of the link's, nor of the broker's, nor on
    // this process's command line.
    for (const auto& line : lines) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(link.fatal().find("s3cret"), std::string::npos);
    EXPECT_EQ(broker.log().find("s3cret"), std::string::npos);
    EXPECT_EQ(read_all("/proc/self/cmdline").find("s3cret"), std::string::npos);
  }
  const Arrivals a = check(sub.wait_for(100, 3s), payloads(100));
  EXPECT_EQ(a.distinct, 100u);
  EXPECT_EQ(a.duplicates, 0u);
}

}  // namespace
