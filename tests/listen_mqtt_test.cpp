// SPDX-License-Identifier: MIT
// ce-listen --mqtt against a real broker (Debian's mosquitto, started by the
// test on free loopback ports): every event of a load through the library
// reaches a persistent subscriber although the broker goes away in the
// middle, TLS delivers with the broker's CA and refuses another, and the
// password never shows.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/broker.h"
#include "support/mqtt_peer.h"
#include "support/listen.h"
#include "support/listen_text.h"
#include "support/load.h"
#include "support/port_lock.h"
#include "support/process.h"
#include "support/rabbitmq.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/threads.h"

namespace {

using ce::test::Broker;
using ce::test::Listen;
using ce::test::Subscriber;

// Sender and sequence number of a load cevent's JSON: the first eight
// bytes of the cevent's data, little-endian.
bool json_sender_and_seq(const std::string& json, uint32_t& sender,
                         uint32_t& seq) {
  const size_t cevent = json.find("\"cevent\": {");
  if (cevent == std::string::npos) return false;
  const size_t data = json.find("\"data\": \"", cevent);
  if (data == std::string::npos || data + 9 + 16 > json.size()) return false;
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(std::stoul(json.substr(at, 2), nullptr, 16)) |
           static_cast<uint32_t>(std::stoul(json.substr(at + 2, 2), nullptr, 16)) << 8 |
           static_cast<uint32_t>(std::stoul(json.substr(at + 4, 2), nullptr, 16)) << 16 |
           static_cast<uint32_t>(std::stoul(json.substr(at + 6, 2), nullptr, 16)) << 24;
  };
  sender = u32(data + 9);
  seq = u32(data + 17);
  return true;
}

// How often what occurs in text.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Lets only `device`, with its secret, log in to the broker that options
// start (the password file in dir); the subscriber's options log in as it.
ce::test::SubscriberOptions only_device(ce::test::BrokerOptions& options,
                                        const ce::test::TempDir& dir,
                                        const std::string& secret) {
  options.password_file = dir / "passwd";
  ce::test::write_password_file(options.password_file, "device", secret);
  ce::test::SubscriberOptions sub_options;
  sub_options.user = "device";
  sub_options.password = secret;
  return sub_options;
}

// The broker stopped for two seconds in the middle of an unpaced load of
// 4 x 5,000 cevents sent through the library: at QoS 1 every event reaches
// the persistent subscriber at least once, each sender's in order;
// duplicates are allowed, and counted.
TEST(CeListenMqtt, EveryEventArrivesThoughTheBrokerGoesAway) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  constexpr unsigned kSenders = 4;
  constexpr uint32_t kEach = 5000;
  Broker broker;
  Subscriber subscriber(broker.port(), "fleet/+/events");
  ASSERT_TRUE(subscriber.wait_subscribed());
  ce::test::PortLock lock(CE_CEVENT_PORT);
  // A receive buffer for the whole load: the test is of the broker's going
  // away, not of the kernel's drops.
  Listen listen({"--rcvbuf", std::to_string(64 << 20), "--mqtt",
                 "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                     "/fleet/%h/events",
                 "--mqtt-id", "ce-listen-test"});
  ASSERT_EQ(listen.port(), CE_CEVENT_PORT) << listen.process().err();

  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < kSenders; ++s)
    senders.emplace_back([s] {
      for (uint32_t i = 0; i < kEach; ++i) ce::test::send_load_cevent(s, i);
    });
  // Once a quarter has arrived, the broker goes away for two seconds.
  subscriber.wait_for(kSenders * kEach / 4);
  broker.stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  broker.start();
  for (auto& t : senders) t.join();
  // Until every event has come at least once (duplicates come besides), or
  // nothing more comes.
  std::vector<std::string> got;
  std::map<std::pair<uint32_t, uint32_t>, int> seen;
  size_t read = 0;
  while (seen.size() < size_t{kSenders} * kEach) {
    got = subscriber.wait_for(got.size() + kSenders * kEach - seen.size(),
                              std::chrono::seconds(10));
    if (got.size() == read) break;
    for (; read < got.size(); ++read) {
      uint32_t sender = 0, seq = 0;
      if (json_sender_and_seq(got[read], sender, seq)) seen[{sender, seq}];
    }
  }
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();

  std::vector<int64_t> last(kSenders, -1);
  seen.clear();
  size_t out_of_order = 0, unreadable = 0;
  for (const std::string& m : got) {
    uint32_t sender = 0, seq = 0;
    if (!json_sender_and_seq(m, sender, seq) || sender >= kSenders) {
      ++unreadable;
      continue;
    }
    // A duplicate after a reconnect repeats what came before it; an event
    // seen for the first time comes after every earlier one of its sender.
    if (++seen[{sender, seq}] == 1) {
      if (int64_t{seq} != last[sender] + 1) ++out_of_order;
      last[sender] = seq;
    }
  }
  size_t duplicates = 0;
  for (const auto& [key, n] : seen) duplicates += static_cast<size_t>(n - 1);
  std::cout << got.size() << " messages for " << kSenders * kEach
            << " events, " << duplicates << " duplicates\n";
  EXPECT_EQ(unreadable, 0u);
  EXPECT_EQ(seen.size(), size_t{kSenders} * kEach) << listen.process().err();
  EXPECT_EQ(out_of_order, 0u);
  const std::string err = listen.process().err();
  EXPECT_NE(err.find("ce-listen: broker 127.0.0.1:" +
                     std::to_string(broker.port()) + " back after "),
            std::string::npos)
      << err;
  const auto sum = ce::test::summary_of(err);
  EXPECT_EQ(sum.events, long{kSenders} * kEach) << err;
  EXPECT_EQ(sum.listener, 0) << err;
}

// While the broker is away, the events wait in ce-listen's queue within
// its --queue bound; what finds it full is lost in ce-listen, what was not
// acknowledged when the linger ends is too, and every event is in the
// summary once.
TEST(CeListenMqtt, TheQueueBoundHoldsWhileTheBrokerIsAway) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  Broker broker;
  const uint16_t port = broker.port();
  broker.stop();
  Listen listen({"--port", "0", "--queue", "65536", "--mqtt-linger", "0.5",
                 "--rcvbuf", std::to_string(16 << 20), "--mqtt",
                 "mqtt://127.0.0.1:" + std::to_string(port) + "/away"});
  constexpr int kSent = 3000;
  const std::vector<uint8_t> data(200, 0x42);
  static constexpr char kName[CE_NAME_LEN] = "away";
  for (int i = 0; i < kSent; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr,
                          static_cast<uint32_t>(i), 0, 0, 7, data.data(),
                          static_cast<uint32_t>(data.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long resident = ce::test::resident_kb(listen.process().pid());
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  const auto sum = ce::test::summary_of(listen.process().err());
  EXPECT_EQ(sum.events, 0) << listen.process().err();
  EXPECT_GT(sum.listener, kSent / 2) << listen.process().err();
  EXPECT_EQ(sum.events + sum.dropped + sum.kernel + sum.listener, kSent)
      << listen.process().err();
  if (!ce::test::under_emulator()) {
    EXPECT_LT(resident, 64 * 1024);
  }
}

// mqtts:// verifies the broker's certificate against --mqtt-cafile and its
// host name: the test's own CA delivers, another CA is refused with the
// reason, said once while the link goes on trying, and --count's event is
// not delivered (exit 1). The password comes from a file, and shows
// nowhere.
TEST(CeListenMqtt, TlsWithTheBrokersCaDeliversAndAnotherIsRefused) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  ce::test::TempDir dir;
  const ce::test::TestCa ca(dir.path(), "ca");
  const ce::test::TestCa other(dir.path(), "other-ca");
  const auto server = ca.issue("broker", "IP:127.0.0.1,DNS:localhost");
  const std::string secret = "s3cret-for-the-test";
  ce::test::BrokerOptions options;
  options.cafile = ca.cert();
  options.certfile = server.cert;
  options.keyfile = server.key;
  const auto sub_options = only_device(options, dir, secret);
  Broker broker(options);
  Subscriber subscriber(broker.port(), "tls/events", sub_options);
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string password_file = dir / "password";
  std::ofstream(password_file) << secret << "\n";
  const std::string url =
      "mqtts://device@127.0.0.1:" + std::to_string(broker.tls_port()) +
      "/tls/events";

  struct Case {
    const char* what;
    std::string cafile;
    int code;
    const char* timeout;
  };
  const Case kCases[] = {
      {"the broker's CA", ca.cert(), 0, "20"},
      {"a CA that did not sign it", other.cert(), 1, "3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Listen listen({"--port", "0", "--count", "1", "--timeout", c.timeout, "--mqtt",
                   url, "--mqtt-cafile", c.cafile, "--mqtt-password-file",
                   password_file});
    const std::string cmdline = [&] {
      std::ifstream in("/proc/" + std::to_string(listen.process().pid()) +
                       "/cmdline");
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    static constexpr char kName[CE_NAME_LEN] = "tls";
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, 1, 2, 3, 7,
                          nullptr, 0);
    EXPECT_EQ(listen.process().wait(), c.code) << listen.process().err();
    const std::string err = listen.process().err();
    EXPECT_EQ(err.find(secret), std::string::npos);
    if (c.code == 0) {
      const auto got = subscriber.wait_for(1);
      ASSERT_EQ(got.size(), 1u) << err;
      EXPECT_NE(got[0].find("\"event_type\": 7, \"value1\": 1"),
                std::string::npos)
          << got[0];
    } else {
      // Said once as it starts, and again where the summary names the
      // failed output.
      EXPECT_EQ(count_of(err, "certificate verify failed); retrying"), 1u) << err;
      EXPECT_NE(err.find("/tls/events failed: broker 127.0.0.1:" +
                         std::to_string(broker.tls_port()) + ": TLS: "),
                std::string::npos)
          << err;
    }
  }
  EXPECT_EQ(broker.log().find(secret), std::string::npos);
}

// Certificates out of their dates, made by the test's own CA (openssl ca
// with dates in the past or the future): the broker's is refused with the
// verify result's reason, said once; the client's own is warned of before
// "listening on", and the broker, which requires a valid one, refuses it,
// said once in its alert's words; the link goes on trying until the run's
// --timeout, and --count's event is not delivered (exit 1).
TEST(CeListenMqtt, CertificatesOutOfTheirDatesAreNamed) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  ce::test::TempDir dir;
  const ce::test::TestCa ca(dir.path(), "ca");
  const auto valid = ca.issue("broker", "IP:127.0.0.1");
  const auto expired = ca.issue("broker-expired", "IP:127.0.0.1", "20200101000000Z",
                                "20210101000000Z");
  const auto client = ca.issue("client", "DNS:client");
  const auto client_expired =
      ca.issue("client-expired", "DNS:client", "20200101000000Z", "20210101000000Z");
  const auto client_early =
      ca.issue("client-early", "DNS:client", "20990101000000Z", "21000101000000Z");
  struct Case {
    const char* what;
    const ce::test::TestCa::Issued* broker;
    const ce::test::TestCa::Issued* client;
    std::string warning;  // before "listening on"; empty: none
    int code;          // 1: --count's one event was not delivered
    std::string said;  // the line's start, said once; empty: delivers
  };
  const Case cases[] = {
      {"both valid", &valid, &client, "", 0, ""},
      {"the broker's expired", &expired, &client, "", 1,
       "broker 127.0.0.1:PORT: TLS: the broker's certificate: certificate has expired ("},
      {"the client's expired", &valid, &client_expired,
       "ce-listen: warning: --mqtt-cert " + client_expired.cert +
           ": the certificate has expired (not after 2021-01-01 00:00:00 UTC); the "
           "broker may refuse it\n",
       1, "broker 127.0.0.1:PORT: TLS: the broker refused the client certificate ("},
      {"the client's not valid yet", &valid, &client_early,
       "ce-listen: warning: --mqtt-cert " + client_early.cert +
           ": the certificate is not valid yet (not before 2099-01-01 00:00:00 UTC); "
           "the broker may refuse it\n",
       1, "broker 127.0.0.1:PORT: TLS: the broker refused the client certificate ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ce::test::BrokerOptions options;
    options.cafile = ca.cert();
    options.certfile = c.broker->cert;
    options.keyfile = c.broker->key;
    options.require_certificate = true;
    Broker broker(options);
    const std::string url =
        "mqtts://127.0.0.1:" + std::to_string(broker.tls_port()) + "/dates";
    Listen listen({"--port", "0", "--count", "1", "--timeout", "3", "--mqtt-linger", "0.5", "--mqtt", url,
                   "--mqtt-cafile", ca.cert(), "--mqtt-cert", c.client->cert,
                   "--mqtt-key", c.client->key});
    const std::string start = listen.process().err();
    EXPECT_EQ(start.substr(0, start.find("ce-listen: listening on ")), c.warning);
    static constexpr char kName[CE_NAME_LEN] = "dates";
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, 1, 2, 3, 7, nullptr, 0);
    EXPECT_EQ(listen.process().wait(), c.code) << listen.process().err();
    const std::string err = listen.process().err();
    if (c.said.empty()) {
      EXPECT_EQ(ce::test::summary_of(err).listener, 0) << err;
      continue;
    }
    std::string line = "ce-listen: " + c.said;
    line.replace(line.find("PORT"), 4, std::to_string(broker.tls_port()));
    EXPECT_EQ(count_of(err, line), 1u) << err;
  }
}

// The password's sources, in their order: --mqtt-password-file, then the
// credential that systemd hands over ($CREDENTIALS_DIRECTORY/mqtt-password),
// then $CE_MQTT_PASSWORD. Each case gives the right password through one
// source and a wrong one through any that it should outrank: the broker
// takes the event only when the right source won, and refuses the others,
// which the run says and goes on trying until it is stopped. The password
// shows nowhere.
TEST(CeListenMqtt, ThePasswordComesFromTheOptionTheCredentialOrTheEnvironment) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  ce::test::TempDir dir;
  const std::string secret = "s3cret-of-the-credential";
  const std::string wrong = "not-the-password";
  ce::test::BrokerOptions options;
  const auto sub_options = only_device(options, dir, secret);
  Broker broker(options);
  Subscriber subscriber(broker.port(), "cred/events", sub_options);
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string url = "mqtt://device@127.0.0.1:" +
                          std::to_string(broker.port()) + "/cred/events";
  auto write = [&](const std::string& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
    return path;
  };
  const std::string right_file = write(dir / "right", secret);
  const std::string wrong_file = write(dir / "wrong", wrong);
  const std::string right_creds = dir / "right-creds";
  const std::string wrong_creds = dir / "wrong-creds";
  const std::string no_creds = dir / "no-creds";
  for (const std::string& d : {right_creds, wrong_creds, no_creds})
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
  write(right_creds + "/mqtt-password", secret);
  write(wrong_creds + "/mqtt-password", wrong);

  struct Case {
    const char* what;
    std::string option_file;  // --mqtt-password-file, when not empty
    std::string credentials;  // $CREDENTIALS_DIRECTORY, when not empty
    std::string environment;  // $CE_MQTT_PASSWORD, when not empty
    bool delivered;
  };
  const Case kCases[] = {
      {"the credential alone", "", right_creds, "", true},
      {"the credential over the environment", "", right_creds, wrong, true},
      {"the option over the credential", right_file, wrong_creds, "", true},
      {"a wrong option is not made up by the credential", wrong_file,
       right_creds, "", false},
      {"no credential file: the environment", "", no_creds, secret, true},
      {"a wrong credential is not made up by the environment", "",
       wrong_creds, secret, false},
  };
  int sent = 0;
  size_t delivered = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", "0", "--mqtt", url};
    if (c.delivered) args.insert(args.end(), {"--count", "1", "--timeout", "20"});
    if (!c.option_file.empty()) {
      args.push_back("--mqtt-password-file");
      args.push_back(c.option_file);
    }
    ce::test::SpawnOptions spawn;
    if (!c.credentials.empty())
      spawn.env.push_back("CREDENTIALS_DIRECTORY=" + c.credentials);
    if (!c.environment.empty())
      spawn.env.push_back("CE_MQTT_PASSWORD=" + c.environment);
    Listen listen(args, spawn);
    static constexpr char kName[CE_NAME_LEN] = "cred";
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, sent, 2, 3,
                          7, nullptr, 0);
    if (c.delivered) {
      EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    } else {
      EXPECT_TRUE(listen.process().wait_for_err("refused: ")) << listen.process().err();
      listen.process().signal(SIGTERM);
      EXPECT_EQ(listen.process().wait(), 1) << listen.process().err();
    }
    const std::string err = listen.process().err();
    EXPECT_EQ(err.find(secret), std::string::npos);
    // Each payload arrives once: the subscriber's are all so far.
    if (c.delivered) ++delivered;
    const auto got =
        c.delivered ? subscriber.wait_for(delivered) : subscriber.messages();
    ASSERT_EQ(got.size(), delivered) << err;
    if (c.delivered) {
      EXPECT_NE(got.back().find("\"value1\": " + std::to_string(sent) + ","),
                std::string::npos)
          << got.back();
    } else {
      EXPECT_NE(err.find("refused: "), std::string::npos) << err;
    }
    ++sent;
  }
  EXPECT_EQ(broker.log().find(secret), std::string::npos);
}

// What the run says of the broker, while it runs and at its end, against
// a real broker on loopback: a topic its ACL forbids is lost with the
// reason, said as it starts; a broker not there yet is said at the first
// attempt and again when it is reached.
TEST(CeListenMqtt, TheBrokersRefusalsAndAbsenceAreSaidWhenTheyStart) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  static constexpr char kName[CE_NAME_LEN] = "acl";
  {
    SCOPED_TRACE("a topic the ACL forbids");
    ce::test::BrokerOptions options;
    options.acl = "topic read fleet/#";
    options.unbounded_queue = false;
    Broker broker(options);
    Subscriber subscriber(broker.port(), "fleet/denied");
    ASSERT_TRUE(subscriber.wait_subscribed());
    const std::string name = "broker 127.0.0.1:" + std::to_string(broker.port());
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/fleet/denied";
    Listen listen({"--port", "0", "--stats-json", "--mqtt", url});
    for (uint32_t i = 0; i < 100; ++i)
      ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
    // Said during the run, before it ends.
    EXPECT_TRUE(listen.process().wait_for_err(
        "ce-listen: " + name + " refuses events: not authorized (0x87); they are lost\n"))
        << listen.process().err();
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    const std::string err = listen.process().err();
    EXPECT_NE(err.find("ce-listen: " + name +
                       ": 0 delivered, 100 lost (100 not authorized (0x87))\n"),
              std::string::npos)
        << err;
    // An event counts as one only once delivered; the refused are lost.
    const auto sum = ce::test::summary_of(err);
    EXPECT_EQ(sum.events, 0) << err;
    EXPECT_EQ(sum.listener, 100) << err;
    // The output's own counts say the same, with the broker's reason.
    EXPECT_NE(err.find("{\"output\":\"mqtt\",\"to\":\"" + url +
                       "\",\"delivered\":0,\"lost\":100,\"lost_refused\":100,"
                       "\"lost_refused_by\":{\"not authorized (0x87)\":100},"
                       "\"lost_behind\":0,\"lost_failed\":0,\"lost_at_end\":0,\"after_count\":0,\"filtered\":0}"),
              std::string::npos)
        << err;
    EXPECT_TRUE(subscriber.wait_for(1, std::chrono::milliseconds(500)).empty());
  }
  {
    SCOPED_TRACE("a broker that starts 2 s after ce-listen");
    Broker broker;
    broker.stop();
    const std::string name = "broker 127.0.0.1:" + std::to_string(broker.port());
    Listen listen({"--port", "0", "--mqtt",
                   "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/late"});
    EXPECT_TRUE(listen.process().wait_for_err(
        "ce-listen: cannot reach " + name +
        ": Connection refused; retrying, every 5.0 s at the longest\n"))
        << listen.process().err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    broker.start();
    EXPECT_TRUE(listen.process().wait_for_err("ce-listen: " + name + " reached after "))
        << listen.process().err();
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    // Each said once.
    const std::string err = listen.process().err();
    EXPECT_EQ(err.find("cannot reach"), err.rfind("cannot reach")) << err;
    EXPECT_EQ(err.find("reached after"), err.rfind("reached after")) << err;
  }
}

// A second SIGTERM ends the linger at once, with the summary: the broker
// (a peer of the test's that takes the connection and never answers)
// acknowledges nothing, and the linger asked for is longer than the test
// waits.
TEST(CeListenMqtt, ASecondSigtermEndsTheLinger) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::MqttPeer peer(ce::test::MqttPeer::Kind::kSilent);
  Listen listen({"--port", "0", "--mqtt-linger", "60", "--mqtt",
                 "mqtt://127.0.0.1:" + std::to_string(peer.port()) + "/linger"});
  static constexpr char kName[CE_NAME_LEN] = "linger";
  for (uint32_t i = 0; i < 10; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  listen.process().signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(listen.process().err().find(" events, "), std::string::npos)
      << "the first SIGTERM lingers";
  // The second one, again until the run ends: a signal that comes while
  // the first is still pending merges with it (a sanitizer's runtime holds
  // signals back for a while), and what is tested is that a later signal
  // ends the 60 s linger at all.
  for (int i = 0; i < 10 && !listen.process().ended(); ++i) {
    listen.process().signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  const auto sum = ce::test::summary_of(listen.process().err());
  EXPECT_EQ(sum.events, 0) << listen.process().err();
  EXPECT_EQ(sum.listener, 10) << listen.process().err();
}

// --count counts what the broker acknowledged, as for every output: with
// the broker taking them, the run ends once 3 of 6 events sent at once were
// delivered, the rest received after the count; with a topic the ACL
// forbids, the lines beside it deliver 3, and those that the broker's
// output still needed are, for the lines, after the count; none reached
// the broker, so the run times out and fails.
TEST(CeListenMqtt, CountCountsWhatTheBrokerAcknowledged) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  static constexpr char kName[CE_NAME_LEN] = "count";
  const auto send = [](uint16_t port, uint32_t from, uint32_t n) {
    for (uint32_t i = from; i < from + n; ++i)
      ce_send_event_to_port(port, kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  };
  {
    SCOPED_TRACE("a broker that takes them");
    Broker broker;
    Subscriber subscriber(broker.port(), "fleet/count");
    ASSERT_TRUE(subscriber.wait_subscribed());
    Listen listen({"--port", "0", "--count", "3", "--timeout", "20", "--mqtt",
                   "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                       "/fleet/count"});
    listen.process().stop();
    send(listen.port(), 0, 6);
    listen.process().signal(SIGCONT);
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    const auto got = subscriber.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_NE(got[i].find("\"value1\": " + std::to_string(i) + ","),
                std::string::npos)
          << got[i];
    EXPECT_EQ(listen.err_lines().back(),
              "ce-listen: 3 events, 0 dropped, 0 lost in the kernel, 0 lost in "
              "ce-listen, 3 received after the count");
  }
  {
    SCOPED_TRACE("a topic the ACL forbids, beside the lines");
    ce::test::BrokerOptions options;
    options.acl = "topic read fleet/#";
    Broker broker(options);
    const std::string name = "broker 127.0.0.1:" + std::to_string(broker.port());
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                            "/fleet/denied";
    Listen listen({"--port", "0", "--count", "3", "--timeout", "2",
                   "--stats-json", "--mqtt", url, "-o", "-"});
    send(listen.port(), 0, 3);
    // The refusal known before the next events come: they are the ones
    // the broker's output still needs, and the lines do not.
    ASSERT_TRUE(listen.process().wait_for_err(name + " refuses events"))
        << listen.process().err();
    send(listen.port(), 3, 3);
    EXPECT_EQ(listen.process().wait(), 1) << listen.process().err();
    EXPECT_EQ(listen.out_lines().size(), 3u);
    const auto err = listen.err_lines();
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err.back(), "ce-listen: timed out with 0 of 3 events");
    // How many of the 6 the broker's output was handed before it knew of
    // the refusals depends on when its acknowledgements came; the counts
    // of each add up to what was received all the same.
    const std::string& json = err[err.size() - 2];
    const auto number = [&](size_t from, const std::string& key) {
      const size_t at = json.find("\"" + key + "\":", from);
      return at == std::string::npos
                 ? -1L
                 : std::stol(json.substr(at + key.size() + 3));
    };
    ASSERT_EQ(number(0, "datagrams"), 6) << json;
    const long events = number(0, "events");
    EXPECT_EQ(events + number(0, "after_count"), 6) << json;
    const size_t mqtt = json.find("{\"output\":\"mqtt\"");
    const size_t lines = json.find("{\"output\":\"lines\"");
    ASSERT_NE(mqtt, std::string::npos) << json;
    ASSERT_NE(lines, std::string::npos) << json;
    EXPECT_EQ(number(mqtt, "delivered"), 0) << json;
    // Refused, or (in a slow build, at the timeout) still waiting for the
    // broker's word at the end: never delivered.
    EXPECT_EQ(number(mqtt, "lost"),
              number(mqtt, "lost_refused") + number(mqtt, "lost_at_end"))
        << json;
    EXPECT_EQ(number(lines, "delivered"), 3) << json;
    for (const size_t o : {mqtt, lines})
      EXPECT_EQ(number(o, "delivered") + number(o, "lost") +
                    number(o, "after_count") + number(o, "filtered"),
                events)
          << json;
    EXPECT_GT(number(lines, "after_count"), 0) << json;
  }
}

// A resolver that never answers, as at a device's boot: a UDP socket of
// the test's on 127.0.0.1:53 inside a network namespace of its own, named
// by a resolv.conf bind-mounted in a mount namespace of its own (as root).
// The resolver waits 30 s for each of 5 tries, longer than the test waits
// for ce-listen's end. False with the reason where it cannot be made.
class SilentResolver {
 public:
  explicit SilentResolver(std::string& why) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      why = std::string("no network and mount namespace of the test's own (") +
            std::strerror(errno) + "): a resolver that never answers needs one";
      return;
    }
    std::ofstream(dir_ / "resolv.conf")
        << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    const int lo = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = lo >= 0 && ioctl(lo, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(lo, SIOCSIFFLAGS, &ifr) == 0);
    if (lo >= 0) close(lo);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!up || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir_ / "resolv.conf").c_str(), "/etc/resolv.conf", "none", MS_BIND, nullptr) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      why = std::string("the test's namespaces cannot be set up: ") + std::strerror(errno);
      return;
    }
    ready_ = true;
  }
  ~SilentResolver() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return ready_; }
  // Queries that came, unanswered.
  int queries() const {
    int n = 0;
    char buf[512];
    while (recv(fd_, buf, sizeof buf, 0) >= 0) ++n;
    return n;
  }

 private:
  ce::test::TempDir dir_;
  int fd_ = -1;
  bool ready_ = false;
};

// A SIGTERM while the broker's name does not resolve ends the run at once,
// every datagram that came counted, none left unread in the socket.
TEST(CeListenMqtt, ASignalDuringAResolverStallEndsTheRunWithAllCounted) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  std::string why;
  SilentResolver resolver(why);
  if (!resolver.ready()) GTEST_SKIP() << why;
  Listen listen({"--port", "0", "--mqtt", "mqtt://broker.example/stall"});
  static constexpr char kName[CE_NAME_LEN] = "stall";
  for (uint32_t i = 0; i < 100; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  listen.process().signal(SIGTERM);
  // The resolver would hold an attempt 150 s, far past this wait's bound.
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  EXPECT_GT(resolver.queries(), 0) << "the name was never asked for: the test proves nothing";
  const auto sum = ce::test::summary_of(listen.process().err());
  EXPECT_EQ(sum.kernel, 0) << listen.process().err();
  EXPECT_EQ(sum.events + sum.listener, 100) << listen.process().err();
}

// Every mistake in --mqtt's configuration is said in one line before
// "listening on", and ends the run with exit 2: a script that waits for
// that line never sends to a listener that then fails. Nothing here
// reaches a broker (the URL names a loopback port nobody listens on).
TEST(CeListenMqtt, EveryMisconfigurationExits2BeforeListening) {
  ce::test::TempDir dir;
  const std::string empty = dir / "empty", blank = dir / "blank",
                    good = dir / "password";
  std::ofstream(empty).flush();
  std::ofstream(blank) << "\nsecond-line\n";
  std::ofstream(good) << "pw\n";
  const std::string missing = dir / "missing";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string url = "mqtts://dev@127.0.0.1:1/t";
  const std::string usage = "\nTry 'ce-listen --help' for more information.\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;  // the whole of stderr
  };
  const Case cases[] = {
      // the password
      {"password file missing", {"--mqtt-password-file", missing}, {},
       "ce-listen: --mqtt-password-file " + missing + ": No such file or directory\n"},
      {"password file empty", {"--mqtt-password-file", empty}, {},
       "ce-listen: --mqtt-password-file " + empty + ": empty\n"},
      {"password file's first line empty", {"--mqtt-password-file", blank}, {},
       "ce-listen: --mqtt-password-file " + blank + ": its first line is empty\n"},
      {"password file a directory", {"--mqtt-password-file", dir.path()}, {},
       "ce-listen: --mqtt-password-file " + dir.path() + ": Is a directory\n"},
      {"password file a FIFO, which would hold the start",
       {"--mqtt-password-file", fifo}, {},
       "ce-listen: --mqtt-password-file " + fifo + ": not a regular file\n"},
      {"password without a user",
       {"--mqtt", "mqtts://127.0.0.1:1/t", "--mqtt-password-file", good}, {},
       "ce-listen: --mqtt-password-file gives a password, but the URL names no "
       "user (mqtt://user@host/...)" + usage},
      {"environment's password without a user", {"--mqtt", "mqtt://127.0.0.1:1/t"},
       {"CE_MQTT_PASSWORD=pw"},
       "ce-listen: CE_MQTT_PASSWORD gives a password, but the URL names no "
       "user (mqtt://user@host/...)" + usage},
      // the TLS files, each named
      {"CA missing", {"--mqtt-cafile", missing}, {},
       "ce-listen: --mqtt-cafile " + missing + ": No such file or directory\n"},
      {"certificate missing", {"--mqtt-cert", missing, "--mqtt-key", good}, {},
       "ce-listen: --mqtt-cert " + missing + ": No such file or directory\n"},
      {"key a directory", {"--mqtt-cert", good, "--mqtt-key", dir.path()}, {},
       "ce-listen: --mqtt-key " + dir.path() + ": Is a directory\n"},
      // loaded as the connection loads them, in OpenSSL's words
      {"CA not a certificate", {"--mqtt-cafile", good}, {},
       "ce-listen: --mqtt-cafile " + good + ": no certificate or crl found\n"},
      {"certificate not a certificate", {"--mqtt-cert", good, "--mqtt-key", good}, {},
       "ce-listen: --mqtt-cert " + good + ": no start line\n"},
      {"CA with mqtt://", {"--mqtt", "mqtt://127.0.0.1:1/t", "--mqtt-cafile", good},
       {}, "ce-listen: --mqtt-cafile needs mqtts://" + usage},
      {"client certificate with mqtt://",
       {"--mqtt", "mqtt://127.0.0.1:1/t", "--mqtt-cert", good, "--mqtt-key", good},
       {}, "ce-listen: --mqtt-cert needs mqtts://" + usage},
      // the topic and the client id
      {"topic not UTF-8", {"--mqtt", "mqtt://127.0.0.1:1/caf\xc3"}, {},
       "ce-listen: --mqtt: the topic is not valid UTF-8 or holds a control "
       "character" + usage},
      {"topic over 65,535 bytes",
       {"--mqtt", "mqtt://127.0.0.1:1/" + std::string(65536, 't')}, {},
       "ce-listen: --mqtt: the topic is 65536 bytes; MQTT takes at most 65535" +
           usage},
      {"client id of 70,000 bytes", {"--mqtt-id", std::string(70000, 'i')}, {},
       "ce-listen: --mqtt-id: the client id is 70000 bytes; MQTT takes at most "
       "65535" + usage},
      {"client id not UTF-8", {"--mqtt-id", "id\xff"}, {},
       "ce-listen: --mqtt-id: the client id is not valid UTF-8 or holds a "
       "control character" + usage},
      // the version, the brokers, the status topic
      {"version 4", {"--mqtt-version", "4"}, {},
       "ce-listen: --mqtt-version: '4': give 5 or 3.1.1" + usage},
      {"broker without a host", {"--mqtt-broker", ":1883"}, {},
       "ce-listen: --mqtt-broker: ':1883' is no HOST:PORT" + usage},
      {"broker's port 0", {"--mqtt-broker", "b.example:0"}, {},
       "ce-listen: --mqtt-broker: 'b.example:0' is no HOST:PORT" + usage},
      {"status topic a wildcard", {"--mqtt-status-topic", "fleet/#"}, {},
       "ce-listen: --mqtt-status-topic: the topic may not hold the wildcard #" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The URL first: a case's own --mqtt, the last given, takes its place.
    std::vector<std::string> argv = {CE_LISTEN, "--port", "0", "--mqtt", url};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ce::test::SpawnOptions options;
    options.env = c.env;
    const ce::test::Exit e = ce::test::run(argv, options);
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.out, "");
  }
}

// ---- the default client id -----------------------------------------------

// The machine's id for ce-listen, as systemd's own tool says it; empty
// where this machine has none, or no tool.
std::string machine_app_id_by_systemd() {
  if (std::string_view(CE_SYSTEMD_ID128).empty()) return "";
  ce::test::SpawnOptions options;
  options.host_program = true;
  ce::test::Process tool({CE_SYSTEMD_ID128, "machine-id",
                          "--app-specific=64cb6b71c008453780f0af261bf3494e"},
                         options);
  if (tool.wait() != 0) return "";
  std::string id = tool.out();
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// Two ce-listen on one host, on two ports, with no --mqtt-id: each has a
// session of its own at the broker, which sees no takeover, and each
// event of both arrives; one started again on its port comes back with the
// same id, the machine's id for ce-listen and the port.
TEST(CeListenMqtt, TwoListenersOfOneHostKeepTheirOwnSessions) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  Broker broker;
  Subscriber subscriber(broker.port(), "two/+");
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/two/%m";
  auto a = std::make_unique<Listen>(std::vector<std::string>{"--port", "0", "--mqtt", url});
  Listen b({"--port", "0", "--mqtt", url});
  const uint16_t port_a = a->port();
  ASSERT_NE(port_a, b.port());
  static constexpr char kName[CE_NAME_LEN] = "two";
  const auto send = [&](uint16_t port, uint32_t first, uint32_t n) {
    for (uint32_t i = first; i < first + n; ++i)
      ce_send_event_to_port(port, kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  };
  send(port_a, 0, 50);
  send(b.port(), 100, 50);
  EXPECT_EQ(subscriber.wait_for(100).size(), 100u);
  // Long enough for takeovers to show: two clients of one id took the
  // session from each other about ten times a second.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  a->process().signal(SIGTERM);
  EXPECT_EQ(a->process().wait(), 0) << a->process().err();
  const std::string err_a = a->process().err();
  a = std::make_unique<Listen>(
      std::vector<std::string>{"--port", std::to_string(port_a), "--mqtt", url});
  send(port_a, 200, 50);
  EXPECT_EQ(subscriber.wait_for(150).size(), 150u);
  a->process().signal(SIGTERM);
  b.process().signal(SIGTERM);
  EXPECT_EQ(a->process().wait(), 0) << a->process().err();
  EXPECT_EQ(b.process().wait(), 0) << b.process().err();

  for (const std::string& err : {err_a, a->process().err(), b.process().err()}) {
    EXPECT_EQ(err.find("another client"), std::string::npos) << err;
    EXPECT_EQ(err.find("lost broker"), std::string::npos) << err;
    EXPECT_EQ(ce::test::summary_of(err).listener, 0) << err;
  }
  const std::string log = broker.log();
  EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
  const std::string machine = machine_app_id_by_systemd();
  if (machine.empty()) GTEST_SKIP() << "no machine id for systemd-id128 here";
  const std::string id_a = "ce-listen-" + machine + "-" + std::to_string(port_a);
  const std::string id_b = "ce-listen-" + machine + "-" + std::to_string(b.port());
  EXPECT_EQ(count_of(log, " as " + id_a + " "), 2u) << log;
  EXPECT_EQ(count_of(log, " as " + id_b + " "), 1u) << log;
  // The topic's %m is the same id, and the machine id itself is sent
  // nowhere.
  const auto got = subscriber.messages();
  ASSERT_FALSE(got.empty());
  std::ifstream machine_id_file("/etc/machine-id");
  std::string machine_id;
  std::getline(machine_id_file, machine_id);
  EXPECT_EQ(log.find(machine_id), std::string::npos);
  for (const auto& m : got) EXPECT_EQ(m.find(machine_id), std::string::npos);
}

// Two --mqtt of one ce-listen to one broker, with no --mqtt-id: the second
// has an id of its own, so neither takes the other's session, and each
// delivers every event to its topic.
TEST(CeListenMqtt, TwoOutputsToOneBrokerKeepTheirOwnSessions) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  Broker broker;
  Subscriber subscriber(broker.port(), "pair/+");
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string base = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/pair/";
  Listen listen({"--port", "0", "--mqtt", base + "a", "--mqtt", base + "b"});
  static constexpr char kName[CE_NAME_LEN] = "pair";
  for (uint32_t i = 0; i < 50; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  const auto got = subscriber.wait_for(100);
  EXPECT_EQ(got.size(), 100u);
  // Long enough for takeovers to show, as above.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  const std::string err = listen.process().err();
  EXPECT_EQ(err.find("another client"), std::string::npos) << err;
  EXPECT_EQ(err.find("lost broker"), std::string::npos) << err;
  const std::string log = broker.log();
  EXPECT_EQ(log.find("already connected"), std::string::npos) << log;
  const std::string machine = machine_app_id_by_systemd();
  if (machine.empty()) GTEST_SKIP() << "no machine id for systemd-id128 here";
  const std::string id = "ce-listen-" + machine + "-" + std::to_string(listen.port());
  EXPECT_EQ(count_of(log, " as " + id + " "), 1u) << log;
  EXPECT_EQ(count_of(log, " as " + id + "-2 "), 1u) << log;
}

// Without a machine id (/etc/machine-id hidden behind an empty file, in a
// mount namespace of the test's own, as root), the device's id is made
// once and kept in the state directory: the same on the next start, and
// another in another state directory (another device); %m and the default
// client id carry it, never the host name.
TEST(CeListenMqtt, WithoutAMachineIdTheDeviceKeepsAnIdInItsStateDirectory) {
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  ce::test::TempDir dir;
  std::ofstream(dir / "empty").close();
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount((dir / "empty").c_str(), "/etc/machine-id", "none", MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of the test's own (" << std::strerror(errno)
                 << "): hiding the machine id needs one";
  Broker broker;
  Subscriber subscriber(broker.port(), "ids/+");
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/ids/%m";
  struct Run {
    const char* what;
    const char* state;  // under dir
  };
  const Run runs[] = {{"first start", "a"}, {"a restart", "a"}, {"another device", "b"}};
  std::vector<std::string> ids;
  uint32_t sent = 0;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.what);
    ce::test::SpawnOptions spawn;
    spawn.env.push_back("STATE_DIRECTORY=" + (dir / r.state));
    Listen listen({"--port", "0", "--mqtt", url}, spawn);
    static constexpr char kName[CE_NAME_LEN] = "ids";
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, sent++, 0, 0, 7, nullptr, 0);
    const auto got = subscriber.wait_for(sent);
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    ASSERT_EQ(got.size(), sent) << listen.process().err();
    std::ifstream in(dir / (std::string(r.state) + "/device-id"));
    std::string id;
    std::getline(in, id);
    ASSERT_EQ(id.size(), 32u) << id;
    ids.push_back(id);
    EXPECT_NE(got.back().find("{\"device\": \"" + id + "\", "), std::string::npos) << got.back();
    EXPECT_NE(broker.log().find(" as ce-listen-" + id + "-" + std::to_string(listen.port()) + " "),
              std::string::npos)
        << broker.log();
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);

  // A state directory it cannot make: refused before listening.
  const ce::test::Exit e = ce::test::run({CE_LISTEN, "--port", "0", "--mqtt", url},
                                         [&] {
                                           ce::test::SpawnOptions o;
                                           o.env.push_back("STATE_DIRECTORY=" +
                                                           (dir / "empty/x"));
                                           return o;
                                         }());
  EXPECT_EQ(e.code, 2) << e.err;
  EXPECT_NE(e.err.find("this device has no id ("), std::string::npos) << e.err;
  EXPECT_EQ(e.err.find("listening on"), std::string::npos) << e.err;
}

// Every event published carries the device's id, the run's and its number
// (1, 2, 3 ... in the run), in the JSON and as MQTT 5's user properties
// beside its content type, and validates against the shipped schema; a
// restart is a new run, numbered from 1 again. The retained status says
// "online" while the link is up and "offline" after SIGKILL (the Last
// Will) and after a clean stop.
TEST(CeListenMqtt, EventsAreNumberedAndTheStatusSaysOnlineThenOffline) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  Broker broker;
  ce::test::SubscriberOptions events_options;
  events_options.mqtt5 = true;
  Subscriber events(broker.port(), "num/+/events", events_options);
  ASSERT_TRUE(events.wait_subscribed());
  ce::test::SubscriberOptions status_options;
  status_options.client_id = "ce-events-test-status";
  Subscriber status(broker.port(), "num/+/events/status", status_options);
  ASSERT_TRUE(status.wait_subscribed());
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/num/%m/events";
  ce::test::TempDir dir;
  constexpr uint32_t kEach = 5;
  std::vector<std::string> runs;
  struct Stop {
    const char* what;
    int signal;
  };
  const Stop stops[] = {{"killed", SIGKILL}, {"stopped", SIGTERM}};
  size_t statuses = 0;
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.what);
    // cevents through the library, on its port.
    ce::test::PortLock lock(CE_CEVENT_PORT);
    Listen listen({"--mqtt", url, "--mqtt-id", "ce-listen-numbered"});
    ASSERT_EQ(listen.port(), CE_CEVENT_PORT) << listen.process().err();
    EXPECT_EQ(status.wait_for(++statuses).back(), "online");
    for (uint32_t i = 0; i < kEach; ++i) ce::test::send_load_cevent(0, i);
    const auto got = events.wait_for(runs.size() * kEach + kEach);
    ASSERT_EQ(got.size(), runs.size() * kEach + kEach) << listen.process().err();
    listen.process().signal(stop.signal);
    listen.process().wait();
    EXPECT_EQ(status.wait_for(++statuses).back(), "offline");
    std::string run;
    const auto properties = events.properties();
    ASSERT_EQ(properties.size(), got.size());
    for (uint32_t i = 0; i < kEach; ++i) {
      const std::string& m = got[runs.size() * kEach + i];
      const size_t at = m.find("\"run\": \"");
      ASSERT_NE(at, std::string::npos) << m;
      if (i == 0) run = m.substr(at + 8, 32);
      EXPECT_TRUE(m.starts_with("{\"device\": \"")) << m;
      const std::string device = m.substr(12, m.find('"', 12) - 12);
      EXPECT_EQ(properties[runs.size() * kEach + i],
                "content-type=application/json format=1 device=" + device + " run=" + run +
                    " seq=" + std::to_string(i + 1));
      EXPECT_NE(m.find("\"run\": \"" + run + "\", \"seq\": " + std::to_string(i + 1) +
                       ", \"time\": "),
                std::string::npos)
          << m;
      const std::string file = dir / ("payload-" + std::to_string(runs.size()) + "-" +
                                      std::to_string(i) + ".json");
      std::ofstream(file) << m;
      const ce::test::Exit v = ce::test::run(
          {CE_PYTHON3, "-c",
           "import json, sys, jsonschema\n"
           "jsonschema.validate(json.load(open(sys.argv[2])), json.load(open(sys.argv[1])))",
           CE_EVENT_SCHEMA, file},
          [] {
            ce::test::SpawnOptions o;
            o.host_program = true;
            return o;
          }());
      EXPECT_EQ(v.code, 0) << v.err << m;
    }
    runs.push_back(run);
  }
  EXPECT_NE(runs[0], runs[1]);
  EXPECT_EQ(status.messages().size(), statuses);
}

// A broker that refuses the password fails its output alone: the lines
// beside it get every event while the run goes on, the refusal is said
// once, in the broker's words, and tried again; what the broker's output
// held is lost at the end, counted; the run ends only when asked, with
// exit 1 and the output named.
TEST(CeListenMqtt, ARefusingBrokerFailsItsOutputAlone) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  ce::test::TempDir dir;
  ce::test::BrokerOptions options;
  const auto sub_options = only_device(options, dir, "the-right-s3cret");
  Broker broker(options);
  Subscriber subscriber(broker.port(), "refused/events", sub_options);
  ASSERT_TRUE(subscriber.wait_subscribed());
  const std::string password_file = dir / "password";
  std::ofstream(password_file) << "a-wrong-s3cret\n";
  const std::string lines = dir / "lines.txt";
  const std::string name = "broker 127.0.0.1:" + std::to_string(broker.port());
  Listen listen({"--port", "0", "-o", lines, "--mqtt",
                 "mqtt://device@127.0.0.1:" + std::to_string(broker.port()) + "/refused/events",
                 "--mqtt-password-file", password_file});
  // mosquitto's words for a wrong password under MQTT 5.
  ASSERT_TRUE(listen.process().wait_for_err(
      "ce-listen: " + name +
      ": refused: not authorized (0x87); retrying, every 5 min at the longest\n"))
      << listen.process().err();
  constexpr uint32_t kSent = 20;
  static constexpr char kName[CE_NAME_LEN] = "refused";
  for (uint32_t i = 0; i < kSent; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  // The sentinel: the lines have all once the last is there.
  const auto file_lines = [&] {
    std::ifstream in(lines);
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) got.push_back(line);
    return got;
  };
  for (int i = 0; i < 200 && file_lines().size() < kSent; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(file_lines().size(), kSent);
  EXPECT_FALSE(listen.process().ended());
  EXPECT_TRUE(subscriber.messages().empty());
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 1) << listen.process().err();
  const std::string err = listen.process().err();
  // Said once as it starts, and named at the end as the output that failed.
  EXPECT_EQ(count_of(err, "refused: not authorized (0x87); retrying"), 1u) << err;
  EXPECT_NE(err.find("ce-listen: mqtt mqtt://device@127.0.0.1:" + std::to_string(broker.port()) +
                     "/refused/events failed: " + name + ": refused: not authorized (0x87)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ce-listen: " + name + ": 0 delivered, 0 lost\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  const auto sum = ce::test::summary_of(err);
  EXPECT_EQ(sum.events + sum.listener, long{kSent}) << err;
}

// At QoS 2, an event over the broker's message size limit is lost by the
// broker's reason once and never sent again, and the 200 after it arrive.
TEST(CeListenMqtt, AtQos2AnEventTheBrokerRefusesIsLostOnceAndTheRestArrive) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  ce::test::BrokerOptions options;
  options.message_size_limit = 2000;
  options.unbounded_queue = false;
  Broker broker(options);
  ce::test::SubscriberOptions sub_options;
  sub_options.qos = 2;
  Subscriber subscriber(broker.port(), "large/events", sub_options);
  ASSERT_TRUE(subscriber.wait_subscribed());
  Listen listen({"--port", "0", "--mqtt-qos", "2", "--mqtt",
                 "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/large/events"});
  static constexpr char kName[CE_NAME_LEN] = "large";
  const std::vector<uint8_t> large(3000, 0x5a);
  ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, 0, 0, 0, 7, large.data(),
                        static_cast<uint32_t>(large.size()));
  constexpr uint32_t kAfter = 200;
  for (uint32_t i = 1; i <= kAfter; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  const auto got = subscriber.wait_for(kAfter);
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  ASSERT_EQ(got.size(), kAfter) << listen.process().err();
  for (uint32_t i = 1; i <= kAfter; ++i)
    EXPECT_NE(got[i - 1].find("\"value1\": " + std::to_string(i) + ","), std::string::npos);
  const std::string err = listen.process().err();
  EXPECT_NE(err.find(": 200 delivered, 1 lost ("), std::string::npos) << err;
  EXPECT_EQ(err.find("another client"), std::string::npos) << err;
  EXPECT_EQ(err.find("lost broker"), std::string::npos) << err;
}

// Two brokers listed: events go to the first while it runs, and to the
// second once the first is gone, the switch said once, the numbering
// going on.
TEST(CeListenMqtt, WithTheFirstBrokerGoneEventsReachTheSecond) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  Broker first, second;
  Subscriber at_first(first.port(), "failover/events");
  Subscriber at_second(second.port(), "failover/events");
  ASSERT_TRUE(at_first.wait_subscribed());
  ASSERT_TRUE(at_second.wait_subscribed());
  Listen listen({"--port", "0", "--mqtt",
                 "mqtt://127.0.0.1:" + std::to_string(first.port()) + "/failover/events",
                 "--mqtt-broker", "127.0.0.1:" + std::to_string(second.port())});
  static constexpr char kName[CE_NAME_LEN] = "failover";
  for (uint32_t i = 0; i < 10; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  EXPECT_EQ(at_first.wait_for(10).size(), 10u) << listen.process().err();
  first.stop();
  for (uint32_t i = 10; i < 20; ++i)
    ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
  const auto got = at_second.wait_for(10);
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  ASSERT_EQ(got.size(), 10u) << listen.process().err();
  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_NE(got[i].find("\"seq\": " + std::to_string(11 + i) + ", "), std::string::npos)
        << got[i];
  const std::string err = listen.process().err();
  EXPECT_EQ(count_of(err, "switched to broker 127.0.0.1:" + std::to_string(second.port()) +
                              " from 127.0.0.1:" + std::to_string(first.port())),
            1u)
      << err;
}

// A broker of MQTT 3.1.1 only that closes a version 5 CONNECT without a
// word (Debian's RabbitMQ, started by the test): with no option beyond
// the URL, ce-listen falls back to 3.1.1, says so once, and delivers 1,000
// of 1,000 events; at --mqtt-qos 2, which that broker answers as QoS 1,
// it publishes at QoS 1, says so once, and delivers them all without
// flapping.
TEST(CeListenMqtt, ABrokerOf311OnlyTakesEveryEventWithNoOptionBeyondTheUrl) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::rabbitmq_missing().empty()) GTEST_SKIP() << ce::test::rabbitmq_missing();
  ce::test::RabbitMq node;
  if (!node.started()) GTEST_SKIP() << node.why();
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* said;  // besides the fallback, once; empty: nothing
  };
  const Case cases[] = {
      {"the URL alone", {}, ""},
      {"QoS 2", {"--mqtt-qos", "2"}, " answers a QoS 2 publish as QoS 1: publishing at QoS 1"},
  };
  constexpr uint32_t kSent = 1000;
  uint32_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ce::test::SubscriberOptions sub_options;
    sub_options.client_id = std::string("ce-events-test-rabbitmq-") + std::to_string(first);
    Subscriber subscriber(node.mqtt_port(), "fleet/+/events", sub_options);
    ASSERT_TRUE(subscriber.wait_subscribed());
    std::vector<std::string> args = {"--port", "0", "--rcvbuf", std::to_string(16 << 20),
                                     "--mqtt",
                                     "mqtt://127.0.0.1:" + std::to_string(node.mqtt_port()) +
                                         "/fleet/%m/events"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Listen listen(args);
    static constexpr char kName[CE_NAME_LEN] = "rabbit";
    for (uint32_t i = first; i < first + kSent; ++i)
      ce_send_event_to_port(listen.port(), kName, nullptr, nullptr, i, 0, 0, 7, nullptr, 0);
    // Each event at least once (QoS 1 may repeat one after a reconnect).
    std::map<uint32_t, int> seen;
    std::vector<std::string> got;
    while (seen.size() < kSent) {
      const size_t before = got.size();
      got = subscriber.wait_for(got.size() + kSent - seen.size());
      if (got.size() == before) break;
      for (size_t i = before; i < got.size(); ++i) {
        const size_t at = got[i].find("\"value1\": ");
        if (at != std::string::npos) ++seen[static_cast<uint32_t>(std::stoul(got[i].substr(at + 10)))];
      }
    }
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    EXPECT_EQ(seen.size(), size_t{kSent}) << listen.process().err();
    EXPECT_EQ(seen.begin()->first, first);
    const std::string err = listen.process().err();
    EXPECT_EQ(count_of(err, "does not speak MQTT 5: speaking 3.1.1 to it"), 1u) << err;
    if (*c.said != '\0') {
      EXPECT_EQ(count_of(err, c.said), 1u) << err;
    }
    EXPECT_LE(count_of(err, "lost broker"), 1u) << err;
    EXPECT_EQ(ce::test::summary_of(err).events, long{kSent}) << err;
    first += kSent;
  }
}

}  // namespace
