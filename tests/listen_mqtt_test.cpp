// SPDX-License-Identifier: MIT
// ce-listen --mqtt against a real broker (Debian's mosquitto, started by the
// test on free loopback ports): every event of a load through the library
// reaches a persistent subscriber although the broker goes away in the
// middle, TLS delivers with the broker's CA and refuses another, and the
// password never shows.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/broker.h"
#include "support/listen.h"
#include "support/listen_text.h"
#include "support/load.h"
#include "support/port_lock.h"
#include "support/process.h"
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
// reason and exit 1. The password comes from a file, and shows nowhere.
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
  options.password_file = dir / "passwd";
  ce::test::write_password_file(options.password_file, "device", secret);
  Broker broker(options);
  ce::test::SubscriberOptions sub_options;
  sub_options.user = "device";
  sub_options.password = secret;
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
  };
  const Case kCases[] = {
      {"the broker's CA", ca.cert(), 0},
      {"a CA that did not sign it", other.cert(), 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Listen listen({"--port", "0", "--count", "1", "--timeout", "20", "--mqtt",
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
      EXPECT_NE(err.find("certificate verify failed"), std::string::npos)
          << err;
    }
  }
  EXPECT_EQ(broker.log().find(secret), std::string::npos);
}

// The password's sources, in their order: --mqtt-password-file, then the
// credential that systemd hands over ($CREDENTIALS_DIRECTORY/mqtt-password),
// then $CE_MQTT_PASSWORD. Each case gives the right password through one
// source and a wrong one through any that it should outrank: the broker
// takes the event only when the right source won, and refuses the others
// (exit 1). The password shows nowhere.
TEST(CeListenMqtt, ThePasswordComesFromTheOptionTheCredentialOrTheEnvironment) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  ce::test::TempDir dir;
  const std::string secret = "s3cret-of-the-credential";
  const std::string wrong = "not-the-password";
  ce::test::BrokerOptions options;
  options.password_file = dir / "passwd";
  ce::test::write_password_file(options.password_file, "device", secret);
  Broker broker(options);
  ce::test::SubscriberOptions sub_options;
  sub_options.user = "device";
  sub_options.password = secret;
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
    std::vector<std::string> args = {"--port", "0",    "--count", "1",
                                     "--timeout", "20", "--mqtt", url};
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
    EXPECT_EQ(listen.process().wait(), c.delivered ? 0 : 1)
        << listen.process().err();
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

}  // namespace
