// SPDX-License-Identifier: MIT
// Events per second to a local broker (mosquitto on a free loopback port):
// ce-listen's MQTT link at QoS 0 and 1, beside mosquitto_pub -l fed the
// same lines on its stdin. Each run publishes N event lines of JSON; the
// time runs from the first publish until the publisher is done (the link:
// every publish acknowledged, or sent at QoS 0; mosquitto_pub: its exit at
// the end of its input), and a subscriber on the broker counts what
// arrived, since a publisher that is done has not always delivered.
//
//   mqtt_bench [N [WINDOW...]]  N events a run, 100000 by default; then
//                               the link at QoS 1 with each window of
//                               unacknowledged publishes given

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "outputs/mqtt/link.h"
#include "support/broker.h"
#include "support/process.h"

namespace {

using ce::listen::mqtt::SteadyClock;
using namespace std::chrono_literals;

constexpr char kTopic[] = "bench/events";

// An event line as ce-listen --json prints one, about 300 bytes.
std::string line(size_t n) {
  return "{\"time\":\"2026-12-22T19:50:23.140098519+00:00\",\"kind\":\"cevent\","
         "\"type\":7,\"at\":\"2026-12-22T19:50:23.139Z\",\"params\":[" +
         std::to_string(n) +
         ",0,0],\"values\":[0,0,0],\"addr\":\"02:00:00:00:00:01\","
         "\"event_addr\":\"00:00:00:00:00:00\",\"name\":\"door-sensor\","
         "\"data\":{\"bytes\":5,\"hex\":\"68656c6c6f\",\"text\":\"hello\"}}";
}

struct Result {
  double seconds;
  size_t arrived;
};

Result run_link(const ce::test::Broker& broker, const std::vector<std::string>& lines,
                int qos, int run, int window = 100) {
  ce::test::SubscriberOptions so;
  so.client_id = "bench-sub-link-" + std::to_string(run);
  ce::test::Subscriber sub(broker.port(), kTopic, so);
  sub.wait_subscribed();
  ce::listen::mqtt::Config c;
  c.host = "127.0.0.1";
  c.port = broker.port();
  c.topic = kTopic;
  c.qos = qos;
  c.client_id = "bench-link-" + std::to_string(run);
  c.window = window;
  ce::listen::mqtt::Link link(c);
  const auto start = SteadyClock::now();
  size_t next = 0;
  while (next < lines.size() && link.fatal().empty()) {
    if (link.offer(lines[next])) {
      ++next;
    } else {
      link.service(1);
    }
  }
  while (link.delivered() < lines.size() && link.fatal().empty()) link.service(1);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  link.finish(SteadyClock::now() + 5s);
  if (!link.fatal().empty()) std::fprintf(stderr, "%s\n", link.fatal().c_str());
  return {seconds, sub.wait_for(lines.size(), 2s).size()};
}

Result run_pub(const ce::test::Broker& broker, const std::string& input, size_t count,
               int qos, int run) {
  ce::test::SubscriberOptions so;
  so.client_id = "bench-sub-pub-" + std::to_string(run);
  ce::test::Subscriber sub(broker.port(), kTopic, so);
  sub.wait_subscribed();
  ce::test::SpawnOptions spawn;
  spawn.host_program = true;
  spawn.input = input;
  const auto start = SteadyClock::now();
  ce::test::Process pub({CE_MOSQUITTO_PUB, "-h", "127.0.0.1", "-p",
                         std::to_string(broker.port()), "-t", kTopic, "-q",
                         std::to_string(qos), "-l"},
                        std::move(spawn));
  const int code = pub.wait();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (code != 0) std::fprintf(stderr, "mosquitto_pub: exit %d: %s\n", code, pub.err().c_str());
  return {seconds, sub.wait_for(count, 2s).size()};
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = ce::test::broker_missing(); !why.empty()) {
    std::fprintf(stderr, "mqtt_bench: %s\n", why.c_str());
    return 1;
  }
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::vector<std::string> lines;
  std::string input;
  for (size_t n = 0; n < count; ++n) {
    lines.push_back(line(n));
    input += lines.back() + "\n";
  }
  ce::test::Broker broker;
  std::printf("%zu events of %zu bytes to mosquitto on 127.0.0.1\n", count, lines[0].size());
  std::printf("%-24s %10s %12s %10s\n", "publisher", "seconds", "events/s", "arrived");
  int run = 0;
  for (const int qos : {0, 1}) {
    const Result link = run_link(broker, lines, qos, run++);
    std::printf("%-24s %10.3f %12.0f %10zu\n", ("link, QoS " + std::to_string(qos)).c_str(),
                link.seconds, count / link.seconds, link.arrived);
    const Result pub = run_pub(broker, input, count, qos, run++);
    std::printf("%-24s %10.3f %12.0f %10zu\n",
                ("mosquitto_pub -l, QoS " + std::to_string(qos)).c_str(), pub.seconds,
                count / pub.seconds, pub.arrived);
  }
  for (int i = 2; i < argc; ++i) {
    const int window = std::atoi(argv[i]);
    const Result link = run_link(broker, lines, 1, run++, window);
    std::printf("%-24s %10.3f %12.0f %10zu\n",
                ("link, QoS 1, window " + std::to_string(window)).c_str(), link.seconds,
                count / link.seconds, link.arrived);
  }
  return 0;
}
