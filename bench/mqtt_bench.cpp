// SPDX-License-Identifier: MIT
// ce-listen to a local broker (Debian's mosquitto on a free loopback port)
// at QoS 0, 1 and 2, beside mosquitto_pub -l fed the same payloads:
// - ce-listen --read of a capture of N example cevents (bench/example_flow.h)
//   with --mqtt at the QoS: each event published as its JSON payload, the
//   whole program timed from its start to its exit, which at QoS 1 and 2
//   comes once every publish is acknowledged (or the linger ends);
// - mosquitto_pub -l at the same QoS, its stdin the same payloads (the
//   lines of ce-listen --read --json of the capture), timed the same way.
// A subscriber with a session of its own at the same QoS counts what
// arrived, since a publisher that is done has not always delivered: the
// rate is what arrived a second.
//
//   mqtt_bench [N]   N events a run, 100000 by default

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "example_flow.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kTopic[] = "bench/events";

struct Result {
  double seconds = 0;
  size_t arrived = 0;
};

// Runs argv to its end with a subscriber at qos on the broker; the seconds
// it took and what the subscriber received.
Result publish(const ce::test::Broker& broker, std::vector<std::string> argv,
               ce::test::SpawnOptions spawn, size_t count, int qos, int run) {
  ce::test::SubscriberOptions so;
  so.client_id = "bench-subscriber-" + std::to_string(run);
  so.qos = qos;
  ce::test::Subscriber sub(broker.port(), kTopic, so);
  if (!sub.wait_subscribed()) {
    std::fprintf(stderr, "mqtt_bench: the subscriber was not granted\n");
    std::exit(1);
  }
  spawn.host_program = true;
  const auto start = Clock::now();
  ce::test::Process p(argv, std::move(spawn));
  const int code = p.wait();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (code != 0)
    std::fprintf(stderr, "%s: exit %d: %s\n", argv[0].c_str(), code, p.err().c_str());
  r.arrived = sub.wait_for(count, 2s).size();
  return r;
}

void row(const std::string& what, size_t count, const Result& r) {
  std::printf("%-26s %9.3f %12.0f %10zu of %zu\n", what.c_str(), r.seconds,
              static_cast<double>(r.arrived) / r.seconds, r.arrived, count);
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = ce::test::broker_missing(); !why.empty()) {
    std::fprintf(stderr, "mqtt_bench: %s\n", why.c_str());
    return 1;
  }
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  if (count == 0) {
    std::fprintf(stderr, "usage: mqtt_bench [N]\n");
    return 2;
  }
  ce::test::TempDir dir("ce-events-mqtt-bench");
  const std::string capture = dir / "events.pcap";
  ce::bench::write_example_capture(capture, static_cast<int>(count));
  // The payloads ce-listen publishes: its JSON lines of the same events.
  const ce::test::Exit lines = ce::test::run({CE_LISTEN, "--read", capture, "--json"});
  if (lines.code != 0) {
    std::fprintf(stderr, "mqtt_bench: ce-listen --json: %s\n", lines.err.c_str());
    return 1;
  }
  ce::test::Broker broker;
  const std::string url =
      "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/" + kTopic;
  std::printf("%zu example cevents to mosquitto on 127.0.0.1, payloads of %zu bytes\n",
              count, lines.out.find('\n'));
  std::printf("%-26s %9s %12s %10s\n", "publisher", "seconds", "arrived/s", "arrived");
  int run = 0;
  for (const int qos : {0, 1, 2}) {
    const std::string q = std::to_string(qos);
    row("ce-listen, QoS " + q, count,
        publish(broker,
                {CE_LISTEN, "--read", capture, "--mqtt", url, "--mqtt-qos", q,
                 "--mqtt-id", "bench-listen-" + std::to_string(run)},
                {}, count, qos, run));
    ++run;
    ce::test::SpawnOptions feed;
    feed.input = lines.out;
    row("mosquitto_pub -l, QoS " + q, count,
        publish(broker,
                {CE_MOSQUITTO_PUB, "-h", "127.0.0.1", "-p",
                 std::to_string(broker.port()), "-t", kTopic, "-q", q, "-l"},
                std::move(feed), count, qos, run));
    ++run;
  }
  return 0;
}
