// SPDX-License-Identifier: MIT
// ce-listen with every output at once: the journal (a sink on a unix
// socket, as the daemon binds it), the lines on standard output, a capture
// and a real broker (Debian's mosquitto on free loopback ports). With the
// broker stopped for five seconds in the middle of an unpaced load of 4 x
// 5,000 cevents through the library, the journal and the lines have every
// event while it is away, and its persistent subscriber every one after it
// is back; the summary's counts of each output add up.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/broker.h"
#include "support/listen.h"
#include "support/listen_pipe.h"
#include "support/listen_text.h"
#include "support/load.h"
#include "support/port_lock.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace {

using ce::test::Broker;
using ce::test::Listen;
using ce::test::Subscriber;
using Steady = std::chrono::steady_clock;

constexpr unsigned kSenders = 4;
constexpr uint32_t kEach = 5000;
constexpr size_t kAll = size_t{kSenders} * kEach;

// The load cevent's sender and sequence number, the first eight bytes of
// its data, from the hex that a JSON line or a journal field carries.
std::string load_key(const std::string& text, const std::string& after) {
  const size_t at = text.find(after);
  if (at == std::string::npos || at + after.size() + 16 > text.size())
    return {};
  return text.substr(at + after.size(), 16);
}

// The first eight bytes of an entry's CE_DATA (sender and sequence number
// of a load cevent) as the lowercase hex that the JSON's "data" begins
// with. The field is NAME=value, or, for bytes that are not text, the name,
// a newline, its length in 8 bytes little-endian and the bytes.
std::string data_key(std::string_view entry) {
  const size_t at = entry.find("\nCE_DATA");
  if (at == std::string_view::npos) return {};
  size_t from = at + 8;
  if (from >= entry.size()) return {};
  from += entry[from] == '=' ? 1 : 9;
  if (from + 8 > entry.size()) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (size_t i = from; i < from + 8; ++i) {
    key += kDigits[static_cast<uint8_t>(entry[i]) >> 4];
    key += kDigits[static_cast<uint8_t>(entry[i]) & 15];
  }
  return key;
}

// A journal's socket read on a thread of its own, as the daemon would, each
// entry's CE_DATA noted as it came. Its own socket rather than the support's
// Sink: a reader that allocates nothing per entry keeps up in a
// sanitizer's build too.
class JournalReader {
 public:
  JournalReader() : path_(dir_ / "socket") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0)
        << path_ << ": " << std::strerror(errno);
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        const std::string_view entry(buf.data(), static_cast<size_t>(n));
        const std::string key = data_key(entry);
        std::lock_guard lock(mu_);
        ++entries_;
        if (!key.empty() && distinct_.insert(key).second)
          order_.push_back(key);
      }
    });
  }
  ~JournalReader() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  const std::string& path() const { return path_; }
  // Entries received, and the events among them, each counted once.
  size_t entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t distinct() const {
    std::lock_guard lock(mu_);
    return distinct_.size();
  }
  // The events' keys in the order they came.
  std::vector<std::string> order() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  ce::test::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  size_t entries_ = 0;
  std::set<std::string> distinct_;
  std::vector<std::string> order_;
  std::thread thread_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t distinct(const std::vector<std::string>& keys) {
  std::set<std::string> s;
  for (const auto& k : keys)
    if (k.size() == 16) s.insert(k);
  return s.size();
}

// The peers of every output but the files: a real broker with a subscriber
// to the fleet's events, and a journal's socket.
struct Peers {
  Broker broker;
  Subscriber subscriber{broker.port(), "fleet/+/events"};
  JournalReader journal;
};

TEST(CeListenOutputs, NoneHoldsTheOthersBackWhileTheBrokerIsAway) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  Peers peers;
  ASSERT_TRUE(peers.subscriber.wait_subscribed());
  Broker& broker = peers.broker;
  Subscriber& subscriber = peers.subscriber;
  JournalReader& journal = peers.journal;
  ce::test::TempDir dir;
  const std::string pcap = dir / "events.pcap";
  ce::test::PortLock lock(CE_CEVENT_PORT);
  // A receive buffer for the whole load: the test is of the broker's going
  // away, not of the kernel's drops.
  Listen listen({"--rcvbuf", std::to_string(64 << 20), "--stats-json",
                 "--journal=" + journal.path(), "--mqtt",
                 "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                     "/fleet/%h/events",
                 "--mqtt-id", "ce-listen-outputs-test", "--json-lines", "-",
                 "--pcap", pcap});
  ASSERT_EQ(listen.port(), CE_CEVENT_PORT) << listen.process().err();

  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < kSenders; ++s)
    senders.emplace_back([s] {
      for (uint32_t i = 0; i < kEach; ++i) ce::test::send_load_cevent(s, i);
    });
  // Once a quarter has reached the subscriber, the broker goes away for
  // five seconds.
  subscriber.wait_for(kAll / 4);
  broker.stop();
  const auto stopped = Steady::now();
  for (auto& t : senders) t.join();
  // While it is away, the journal and the lines get every event. A
  // sanitizer's build is slower at all of it: there the broker stays away
  // until they have (a longer outage, not a gentler one), 30 s at most.
  const auto away = ce::test::kAddressSanitizer || ce::test::kThreadSanitizer
                        ? std::chrono::milliseconds(30'000)
                        : std::chrono::milliseconds(4500);
  size_t in_journal = 0, in_lines = 0;
  while (Steady::now() - stopped < away) {
    in_journal = journal.distinct();
    if (in_journal == kAll) {
      std::vector<std::string> keys;
      for (const auto& line : listen.out_lines())
        keys.push_back(load_key(line, "\"data\": \""));
      in_lines = distinct(keys);
    }
    if (in_journal == kAll && in_lines == kAll) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(in_journal, kAll) << "while the broker was away";
  EXPECT_EQ(in_lines, kAll) << "while the broker was away";
  std::this_thread::sleep_until(
      std::max(Steady::now(), stopped + std::chrono::seconds(5)));
  broker.start();

  // After it is back, the subscriber gets every one (at QoS 1, some twice).
  std::vector<std::string> got;
  size_t seen = 0;
  for (;;) {
    got = subscriber.wait_for(got.size() + kAll - seen, std::chrono::seconds(10));
    std::vector<std::string> keys;
    for (const auto& m : got) keys.push_back(load_key(m, "\"data\": \""));
    const size_t now = distinct(keys);
    if (now == seen || now == kAll) {
      seen = now;
      break;
    }
    seen = now;
  }
  EXPECT_EQ(seen, kAll);
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  EXPECT_EQ(journal.entries(), kAll) << "each entry once";
  EXPECT_EQ(listen.out_lines().size(), kAll) << "each line once";

  const std::string err = listen.process().err();
  const auto lines = ce::test::lines_of(err);
  const std::string n = std::to_string(kAll);
  const auto has = [&](const std::string& line) {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  };
  EXPECT_TRUE(has("ce-listen: " + n + " events, 0 dropped, 0 lost in the "
                  "kernel, 0 lost in ce-listen")) << err;
  EXPECT_TRUE(has("ce-listen: journal " + journal.path() + ": " + n +
                  " delivered, 0 lost")) << err;
  EXPECT_TRUE(has("ce-listen: mqtt mqtt://127.0.0.1:" +
                  std::to_string(broker.port()) + "/fleet/%h/events: " + n +
                  " delivered, 0 lost")) << err;
  EXPECT_TRUE(has("ce-listen: json-lines standard output: " + n +
                  " delivered, 0 lost")) << err;
  EXPECT_TRUE(has("ce-listen: pcap " + pcap + ": " + n + " datagrams")) << err;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "{\"datagrams\":" + n + ",\"events\":" + n +
                ",\"filtered\":0,\"dropped\":0,\"after_count\":0,"
                "\"lost_in_kernel\":0,\"lost_in_queue\":0,\"left_unread\":0,"
                "\"lines_suppressed\":0,\"outputs\":["
                "{\"output\":\"journal\",\"to\":\"" + journal.path() +
                "\",\"delivered\":" + n + ",\"lost\":0,\"lost_refused\":0,"
                "\"lost_behind\":0,\"lost_failed\":0,\"lost_at_end\":0,\"after_count\":0,\"filtered\":0},"
                "{\"output\":\"mqtt\",\"to\":\"mqtt://127.0.0.1:" +
                std::to_string(broker.port()) + "/fleet/%h/events\","
                "\"delivered\":" + n + ",\"lost\":0,\"lost_refused\":0,"
                "\"lost_behind\":0,\"lost_failed\":0,\"lost_at_end\":0,\"after_count\":0,\"filtered\":0},"
                "{\"output\":\"json-lines\",\"to\":\"standard output\","
                "\"delivered\":" + n + ",\"lost\":0,\"lost_refused\":0,"
                "\"lost_behind\":0,\"lost_failed\":0,\"lost_at_end\":0,\"after_count\":0,\"filtered\":0},"
                "{\"output\":\"pcap\",\"to\":\"" + pcap + "\",\"datagrams\":" +
                n +
                ",\"lost\":0,\"lost_refused\":0,\"lost_behind\":0,"
                "\"lost_failed\":0,\"lost_at_end\":0}]}");
}

// The capture to a FIFO whose reader is stopped (SIGSTOP) before an
// unpaced load of 4 x 5,000 cevents: the JSON lines file, the journal and
// the broker's subscriber each get every event while the reader is still
// stopped; once it goes on, the capture it wrote has every datagram.
TEST(CeListenOutputs, AStoppedCaptureReaderHoldsNoOtherOutputBack) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  Peers peers;
  ASSERT_TRUE(peers.subscriber.wait_subscribed());
  Broker& broker = peers.broker;
  Subscriber& subscriber = peers.subscriber;
  JournalReader& journal = peers.journal;
  ce::test::TempDir dir;
  const std::string fifo = dir / "capture.fifo";
  const std::string pcap = dir / "events.pcap";
  const std::string lines = dir / "events.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  ce::test::SpawnOptions host;
  host.host_program = true;
  ce::test::Process reader({"/bin/sh", "-c", "exec cat <\"$0\" >\"$1\"", fifo, pcap},
                           host);
  ce::test::PortLock lock(CE_CEVENT_PORT);
  Listen listen({"--rcvbuf", std::to_string(64 << 20), "--pcap", fifo,
                 "--json-lines", lines, "--journal=" + journal.path(),
                 "--mqtt",
                 "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                     "/fleet/%h/events",
                 "--mqtt-id", "ce-listen-stopped-capture-test"});
  ASSERT_EQ(listen.port(), CE_CEVENT_PORT) << listen.process().err();
  reader.signal(SIGSTOP);

  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < kSenders; ++s)
    senders.emplace_back([s] {
      for (uint32_t i = 0; i < kEach; ++i) ce::test::send_load_cevent(s, i);
    });
  for (auto& t : senders) t.join();
  // Each of the others has every event while the capture's reader is still
  // stopped: each counted as it is found, for a bounded time.
  const auto keys_in_file = [&] {
    std::vector<std::string> keys;
    for (const auto& line : ce::test::lines_of(slurp(lines)))
      keys.push_back(load_key(line, "\"data\": \""));
    return distinct(keys);
  };
  const auto keys_at_broker = [&] {
    std::vector<std::string> keys;
    for (const auto& m : subscriber.messages())
      keys.push_back(load_key(m, "\"data\": \""));
    return distinct(keys);
  };
  const auto until = Steady::now() + std::chrono::seconds(60);
  size_t in_file = 0, in_journal = 0, at_broker = 0;
  while (Steady::now() < until) {
    in_file = keys_in_file();
    in_journal = journal.distinct();
    at_broker = keys_at_broker();
    if (in_file == kAll && in_journal == kAll && at_broker == kAll) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(in_file, kAll) << "the lines file, the capture's reader stopped";
  EXPECT_EQ(in_journal, kAll) << "the journal, the capture's reader stopped";
  EXPECT_EQ(at_broker, kAll) << "the broker, the capture's reader stopped";
  EXPECT_TRUE(slurp(pcap).size() < 24 + kAll * 16)
      << "the capture's reader took it all: the test proves nothing";

  reader.signal(SIGCONT);
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  EXPECT_EQ(reader.wait(), 0);
  const auto sum = ce::test::summary_of(listen.process().err());
  EXPECT_EQ(sum.events, static_cast<long>(kAll)) << listen.process().err();
  EXPECT_EQ(sum.listener, 0) << listen.process().err();
  // Every datagram in the capture, which reads back whole.
  ce::test::Process back({CE_LISTEN, "--read", pcap, "-o", "/dev/null"});
  EXPECT_EQ(back.wait(), 0) << back.err();
  const auto read_back = ce::test::summary_of(back.err());
  EXPECT_EQ(read_back.events, static_cast<long>(kAll)) << back.err();
  EXPECT_EQ(read_back.rest, "") << back.err();
}

// An output that falls behind by more than --queue loses the newest
// events, and counts them for itself alone: the broker away from the
// start, 3,000 unpaced cevents into a 256 KiB bound (which the broker's
// output holds some 800 of). The journal has every event received; the
// subscriber, once the broker is back, the oldest ones without a gap; the
// summary's counts of each output add up to the events received (what the
// queue itself could not hold in the burst is lost for all, and counted
// once).
TEST(CeListenOutputs, OneThatFallsBehindLosesTheNewestForItselfAlone) {
  CE_SKIP_WITHOUT_THREADS();
  // The journal is the record of what was received only while it keeps up
  // with the burst within the same 256 KiB: a sanitizer's or an emulator's
  // build is too slow for that, and its journal loses the newest too.
  if (ce::test::kAddressSanitizer || ce::test::kThreadSanitizer ||
      ce::test::under_emulator())
    GTEST_SKIP() << "the journal cannot keep up with the burst in this build";
  if (!ce::test::broker_missing().empty())
    GTEST_SKIP() << ce::test::broker_missing();
  constexpr uint32_t kEvents = 3000;
  Broker broker;
  Subscriber subscriber(broker.port(), "fleet/+/events");
  ASSERT_TRUE(subscriber.wait_subscribed());
  broker.stop();
  JournalReader journal;
  ce::test::PortLock lock(CE_CEVENT_PORT);
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                          "/fleet/%h/events";
  Listen listen({"--rcvbuf", std::to_string(16 << 20), "--queue", "262144",
                 "--journal=" + journal.path(), "--mqtt", url, "--mqtt-id",
                 "ce-listen-behind-test"});
  ASSERT_EQ(listen.port(), CE_CEVENT_PORT) << listen.process().err();
  for (uint32_t i = 0; i < kEvents; ++i) ce::test::send_load_cevent(0, i);
  EXPECT_TRUE(listen.process().wait_for_err(
      "ce-listen: the broker is behind by more than --queue: its newest "
      "events are lost until it catches up\n"))
      << listen.process().err();

  broker.start();
  // What it held comes once the broker is back: the first events, in order.
  std::vector<std::string> got = subscriber.wait_for(kEvents, std::chrono::seconds(8));
  // And the journal has had every event received, once it has grown no
  // more for three seconds (a sanitizer's build takes its time).
  for (size_t last = 0; journal.distinct() != last;) {
    last = journal.distinct();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  listen.process().signal(SIGTERM);
  EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
  std::set<std::string> seen;
  for (const auto& m : got) seen.insert(load_key(m, "\"data\": \""));
  ASSERT_FALSE(seen.empty());
  ASSERT_LT(seen.size(), size_t{kEvents});
  // Where the events it delivered stand among those ce-listen received (the
  // journal has them all, in order; a slower build loses some of the burst
  // in the queue itself): the oldest, without a gap, and, where the
  // dispatcher was still taking the burst when the broker came back and
  // the output had caught up, a run of later ones after one gap.
  const uint32_t held = static_cast<uint32_t>(seen.size());
  const std::vector<std::string> order = journal.order();
  std::vector<size_t> at;
  for (size_t i = 0; i < order.size(); ++i)
    if (seen.count(order[i])) at.push_back(i);
  ASSERT_EQ(at.size(), size_t{held}) << "delivered, but not received";
  EXPECT_EQ(at.front(), 0u);
  size_t gaps = 0;
  for (size_t i = 1; i < at.size(); ++i) gaps += at[i] != at[i - 1] + 1;
  EXPECT_LE(gaps, 1u);

  const std::string err = listen.process().err();
  const auto lines = ce::test::lines_of(err);
  const auto has = [&](const std::string& line) {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  };
  const auto sum = ce::test::summary_of(err);
  ASSERT_GT(sum.events, static_cast<long>(held)) << err;
  EXPECT_EQ(sum.events + sum.listener, long{kEvents}) << err;
  const auto received = static_cast<uint32_t>(sum.events);
  EXPECT_EQ(journal.distinct(), received);
  const std::string n = std::to_string(received);
  EXPECT_TRUE(has("ce-listen: journal " + journal.path() + ": " + n +
                  " delivered, 0 lost")) << err;
  EXPECT_TRUE(has("ce-listen: mqtt " + url + ": " + std::to_string(held) +
                  " delivered, " + std::to_string(received - held) + " lost (" +
                  std::to_string(received - held) +
                  " behind by more than --queue)")) << err;
}

// Lines into a pipe that nobody reads for a while hold nothing else back:
// the journal has every one of 3,000 unpaced cevents while the pipe is
// full, and the pipe's reader, once it reads, every line in order.
TEST(CeListenOutputs, APipeNobodyReadsHoldsNoOtherOutputBack) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr uint32_t kEvents = 3000;
  JournalReader journal;
  ce::test::PortLock lock(CE_CEVENT_PORT);
  ce::test::PipedListen listen({"--rcvbuf", std::to_string(16 << 20), "--json",
                                "--journal=" + journal.path(), "-o", "-"});
  ASSERT_EQ(listen.port(), CE_CEVENT_PORT) << listen.err();
  for (uint32_t i = 0; i < kEvents; ++i) ce::test::send_load_cevent(0, i);
  const auto deadline = Steady::now() + std::chrono::seconds(10);
  while (journal.distinct() < kEvents && Steady::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journal.distinct(), kEvents) << "while the pipe was full";

  // Now read: every line comes, in order, and then the end.
  std::string out;
  const auto until = Steady::now() + std::chrono::seconds(10);
  while (std::count(out.begin(), out.end(), '\n') < long{kEvents} &&
         Steady::now() < until) {
    out += listen.read_available();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(), 0) << listen.err();
  out += listen.read_to_end();
  const auto lines = ce::test::lines_of(out);
  ASSERT_EQ(lines.size(), size_t{kEvents}) << listen.err();
  for (uint32_t i = 0; i < kEvents; ++i) {
    char key[17];
    std::snprintf(key, sizeof key, "00000000%02x%02x%02x%02x", i & 0xff,
                  (i >> 8) & 0xff, (i >> 16) & 0xff, i >> 24);
    EXPECT_EQ(load_key(lines[i], "\"data\": \""), key) << i;
  }
  const std::string n = std::to_string(kEvents);
  const auto err_lines = ce::test::lines_of(listen.err());
  const auto has = [&](const std::string& line) {
    return std::find(err_lines.begin(), err_lines.end(), line) !=
           err_lines.end();
  };
  EXPECT_TRUE(has("ce-listen: journal " + journal.path() + ": " + n +
                  " delivered, 0 lost")) << listen.err();
  EXPECT_TRUE(has("ce-listen: lines standard output: " + n +
                  " delivered, 0 lost")) << listen.err();
}

}  // namespace
