// SPDX-License-Identifier: MIT
// How a run of ce-listen ends, and what it counts on the way: --count,
// --timeout and signals with their exit codes, --count within a batch, the
// kernel's drops; and its reader and queue: a stalled output costs no
// datagram up to the queue's bound, what does not fit is counted exactly, a
// signal or the deadline ends a run whose output is stuck. Each against
// ce-listen as a process, its events sent through the library.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"

#include "support/frames.h"
#include "support/listen_pipe.h"
#include "support/listen.h"
#include "support/listen_text.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/process.h"
#include "support/faults.h"
#include "support/sanitizers.h"
#include "support/send.h"

namespace {

using ce::test::Listen;
using ce::test::PipedListen;
using ce::test::Process;
using ce::test::send_named_event;
using ce::test::sender_and_seq;
using ce::test::Summary;
using ce::test::summary_of;

void send_event(uint16_t port, uint32_t sender, uint32_t seq,
                uint32_t type = 1, size_t data_len = 0) {
  static constexpr char kName[CE_NAME_LEN] = "queue";
  const std::vector<uint8_t> data(data_len, 0x5a);
  ce_send_event_to_port(port, kName, nullptr, nullptr, sender, seq, 0, type,
                        data.empty() ? nullptr : data.data(),
                        static_cast<uint32_t>(data.size()));
}

// Every line one event, each sender's in the order sent, none twice.
struct Order {
  uint64_t lines = 0, out_of_order = 0, unknown = 0;
  std::vector<int64_t> last;
  std::string partial;  // a line not yet complete
  explicit Order(unsigned senders) : last(senders, -1) {}
  // Text as it came, in pieces that may end inside a line.
  void add(const std::string& text) {
    partial += text;
    const size_t complete = partial.rfind('\n');
    if (complete == std::string::npos) return;
    const std::string whole = partial.substr(0, complete + 1);
    partial.erase(0, complete + 1);
    for (const std::string& line : ce::test::lines_of(whole)) {
      ++lines;
      uint32_t sender, seq;
      if (!sender_and_seq(line, sender, seq) || sender >= last.size()) {
        ++unknown;
        continue;
      }
      if (int64_t{seq} <= last[sender]) ++out_of_order;
      last[sender] = seq;
    }
  }
};

// Stdout not read for 3 s while 50,000 events come from four senders: the
// queue holds them all, and once the pipe is read each is printed once, in
// order. Resident memory stays within the default bound and a few MiB.
TEST(CeListenLifecycle, StalledOutputLosesNothingOfABurst) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr unsigned kSenders = 4;
  constexpr uint32_t kEach = 12500;
  constexpr uint32_t kTotal = kSenders * kEach;
  PipedListen listen({"--port", "0", "--count", std::to_string(kTotal),
                      "--rcvbuf", std::to_string(64 << 20)});
  ASSERT_NE(listen.port(), 0) << listen.err();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (unsigned s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (uint32_t i = 0; i < kEach; ++i) send_event(listen.port(), s, i);
    });
  for (auto& t : senders) t.join();
  std::this_thread::sleep_until(start + std::chrono::seconds(3));
  const long resident = listen.resident_kb();

  Order order(kSenders);
  order.add(listen.read_to_end());
  EXPECT_EQ(listen.wait(), 0) << listen.err();
  EXPECT_EQ(order.lines, kTotal);
  EXPECT_EQ(order.unknown, 0u);
  EXPECT_EQ(order.out_of_order, 0u);
  for (unsigned s = 0; s < kSenders; ++s) EXPECT_EQ(order.last[s], kEach - 1);
  const Summary sum = summary_of(listen.err());
  EXPECT_EQ(sum.events, kTotal) << listen.err();
  EXPECT_EQ(sum.kernel, 0);
  EXPECT_EQ(sum.listener, 0);
  std::cout << "resident memory with " << kTotal
            << " events queued: " << resident << " kB\n";
  // qemu's own memory, or a sanitizer's shadow, would count too.
  if (!ce::test::under_emulator() && !ce::test::kAddressSanitizer &&
      !ce::test::kThreadSanitizer) {
    EXPECT_LE(resident, (32 << 10) + (8 << 10));
  }
}

// A small --queue and an output that is not read: what its backlog cannot
// hold is counted as lost in ce-listen, exactly, and the listener goes on.
TEST(CeListenLifecycle, OverflowIsCountedExactlyAndTheListenerGoesOn) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr uint32_t kSent = 4000;
  PipedListen listen({"--port", "0", "--queue", "65536", "--rcvbuf",
                      std::to_string(64 << 20)});
  ASSERT_NE(listen.port(), 0) << listen.err();
  for (uint32_t i = 0; i < kSent; ++i) send_event(listen.port(), 0, i, 1, 200);
  ASSERT_TRUE(listen.wait_for_err("ce-listen: the reader of standard output "
                                  "is behind by more than --queue"))
      << listen.err();

  // Read what was held, then the listener takes new events again.
  Order order(2);
  const auto drained_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < drained_by) {
    order.add(listen.read_available());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  send_event(listen.port(), 1, 0);
  std::string after;
  for (int i = 0; i < 500 && after.find("values 1 0 ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after += listen.read_available();
  }
  order.add(after);
  listen.signal(SIGTERM);
  order.add(listen.read_to_end());
  EXPECT_EQ(listen.wait(), 0);

  const Summary sum = summary_of(listen.err());
  ASSERT_GE(sum.events, 0) << listen.err();
  EXPECT_GT(sum.listener, 0);
  EXPECT_EQ(sum.kernel, 0) << "the test needs every datagram in the socket";
  EXPECT_EQ(static_cast<uint64_t>(sum.events), order.lines);
  EXPECT_EQ(sum.events + sum.listener, kSent + 1) << listen.err();
  EXPECT_EQ(order.last[1], 0) << "the event after the overflow";
  EXPECT_EQ(order.out_of_order, 0u);
  EXPECT_EQ(order.unknown, 0u);
}

// An output that never takes another byte, a full queue, and then a signal
// or the deadline: ce-listen ends within a second or so all the same, the
// summary counts what could not be written as lost in ce-listen, and
// nothing is counted twice or not at all.
TEST(CeListenLifecycle, SignalOrDeadlineEndsARunWhoseOutputIsStuck) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    int signal;  // 0: --timeout ends it
    int code;
  };
  constexpr Case kCases[] = {
      {"SIGTERM", SIGTERM, 0},
      {"SIGINT", SIGINT, 0},
      {"SIGHUP, as SIGTERM", SIGHUP, 0},
      {"--timeout", 0, 0},
  };
  constexpr uint32_t kSent = 3000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", "0", "--json", "--rcvbuf",
                                     std::to_string(64 << 20)};
    if (c.signal == 0) args.insert(args.end(), {"--timeout", "2"});
    PipedListen listen(args);
    ASSERT_NE(listen.port(), 0) << listen.err();
    for (uint32_t i = 0; i < kSent; ++i)
      send_event(listen.port(), 0, i, 1, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (c.signal != 0) listen.signal(c.signal);
    const int code = listen.wait(std::chrono::seconds(10));
    EXPECT_EQ(code, c.code) << listen.err();
    const std::string out = listen.read_to_end();
    const Summary sum = summary_of(listen.err());
    ASSERT_GE(sum.events, 0) << listen.err();
    EXPECT_GT(sum.listener, 0) << "the pipe took all: the test needs more";
    EXPECT_EQ(sum.events + sum.listener + sum.kernel, kSent) << listen.err();
    // What the pipe holds: whole lines, as many as the summary says.
    const auto lines = ce::test::lines_of(out);
    size_t whole = 0;
    for (const auto& l : lines) whole += l.ends_with("}}") ? 1 : 0;
    EXPECT_EQ(whole, static_cast<size_t>(sum.events));
  }
}

// Stopped, ce-listen cannot read: the kernel drops what does not fit its
// smallest receive buffer, and no datagram comes after to bring the count.
// The summary's kernel count is the socket's own: sent − received, exactly.
TEST(CeListenLifecycle, KernelCountIsExactWithNothingAfterTheLoss) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::Listen listen({"--port", "0", "--rcvbuf", "1"});
  ce::test::Process& p = listen.process();
  if (p.err().find("cannot count datagrams lost in the kernel") !=
      std::string::npos)
    GTEST_SKIP() << "the socket's drop counter cannot be read here: "
                 << p.err();
  p.stop();
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) send_event(listen.port(), 0, i, 1, 1000);
  p.signal(SIGCONT);
  p.wait_until_out_is_quiet();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const Summary sum = summary_of(p.err());
  ASSERT_GE(sum.events, 0) << p.err();
  const auto printed = static_cast<long>(listen.out_lines().size());
  EXPECT_EQ(sum.events, printed);
  EXPECT_GT(sum.kernel, 0);
  EXPECT_EQ(sum.kernel, kSent - printed) << p.err();
  EXPECT_EQ(sum.listener, 0);
}

TEST(CeListenLifecycle, ExitCodesOfCountTimeoutAndSignals) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int events;  // sent at once
    int signal;  // sent once the events are printed; 0: none
    int code;
    size_t lines;
    const char* last_err;
  };
  const Case cases[] = {
      {"--count reached",
       {"--count", "2"},
       2,
       0,
       0,
       2,
       "ce-listen: 2 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"--count reached before --timeout",
       {"--count", "1", "--timeout", "60"},
       1,
       0,
       0,
       1,
       "ce-listen: 1 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"--timeout without --count",
       {"--timeout", "0.2"},
       1,
       0,
       0,
       1,
       "ce-listen: 1 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"--timeout before --count",
       {"--count", "3", "--timeout", "0.2"},
       1,
       0,
       1,
       1,
       "ce-listen: timed out with 1 of 3 events"},
      {"--timeout with no event at all",
       {"--count", "1", "--timeout", "0.1"},
       0,
       0,
       1,
       0,
       "ce-listen: timed out with 0 of 1 events"},
      {"SIGINT",
       {},
       1,
       SIGINT,
       0,
       1,
       "ce-listen: 1 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
      {"SIGTERM before --count",
       {"--count", "5"},
       2,
       SIGTERM,
       0,
       2,
       "ce-listen: 2 events, 0 dropped, 0 lost in the kernel, 0 lost in ce-listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Listen listen(args);
    for (int i = 0; i < c.events; ++i) {
      // Appended, not "n" + to_string(i): GCC 12's Release build reads that
      // insert() as a copy that overlaps itself (a false -Wrestrict).
      std::string name(1, 'n');
      name += std::to_string(i);
      send_named_event(listen.port(), name.c_str(), 1, {});
    }
    if (c.signal != 0) {
      ASSERT_TRUE(listen.process().wait_for_out(
          "name \"n" + std::to_string(c.events - 1) + "\""));
      listen.process().signal(c.signal);
    }
    EXPECT_EQ(listen.process().wait(), c.code);
    EXPECT_EQ(listen.out_lines().size(), c.lines);
    ASSERT_FALSE(listen.err_lines().empty());
    EXPECT_EQ(listen.err_lines().back(), c.last_err);
  }
}

// Events that wait in the socket together come in one batch: --count stops
// in the middle of it.
TEST(CeListenLifecycle, CountStopsWithinABatch) {
  Listen listen({"--port", "0", "--count", "2"});
  listen.process().stop();
  for (const char* name : {"n0", "n1", "n2", "n3", "n4"})
    send_named_event(listen.port(), name, 1, {});
  listen.process().signal(SIGCONT);
  EXPECT_EQ(listen.process().wait(), 0);
  const auto lines = listen.out_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("name \"n0\""), std::string::npos);
  EXPECT_NE(lines[1].find("name \"n1\""), std::string::npos);
  EXPECT_EQ(listen.err_lines().back(),
            "ce-listen: 2 events, 0 dropped, 0 lost in the kernel, 0 lost in "
            "ce-listen, 3 received after the count");
}

// With --count, every datagram received is in exactly one count, in the
// summary and in --stats-json alike: a burst taken in one batch of 2 events
// the filter leaves out, 1 datagram that is no event and 6 that pass; 3 of
// them are delivered, and the 3 that came once no output needed more are
// "received after the count". With a log daemon that is not there beside
// the lines, the log holds its 3 until the run times out, and loses them
// there: the run fails, with 0 of 3 delivered by every output.
TEST(CeListenLifecycle, ACountedRunCountsEveryDatagramOnce) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> args;  // beside --count 3 --name keep
    int code;
    std::string summary;  // the summary line
    std::string json;     // --stats-json's object
  };
  const std::string no_daemon = dir / "no-daemon";
  const Case kCases[] = {
      {"the lines alone", {}, 0,
       "ce-listen: 3 events, 1 dropped, 0 lost in the kernel, 0 lost in "
       "ce-listen, 2 filtered out, 3 received after the count",
       "{\"datagrams\":9,\"events\":5,\"filtered\":2,\"dropped\":1,"
       "\"after_count\":3,\"lost_in_kernel\":0,\"lost_in_queue\":0,\"left_unread\":0,"
       "\"lines_suppressed\":0,"
       "\"outputs\":[{\"output\":\"lines\",\"to\":"
       "\"standard output\",\"delivered\":3,\"lost\":0,\"lost_refused\":0,"
       "\"lost_behind\":0,\"lost_failed\":0,\"lost_at_end\":0,\"after_count\":0,"
       "\"filtered\":2}]}"},
      {"the lines and a log daemon that is not there",
       {"-t", "1", "--syslog=" + no_daemon, "-o", "-"}, 1,
       "ce-listen: 3 events, 1 dropped, 0 lost in the kernel, 0 lost in "
       "ce-listen, 2 filtered out, 3 received after the count",
       "{\"datagrams\":9,\"events\":5,\"filtered\":2,\"dropped\":1,"
       "\"after_count\":3,\"lost_in_kernel\":0,\"lost_in_queue\":0,\"left_unread\":0,"
       "\"lines_suppressed\":0,"
       "\"outputs\":[{\"output\":\"syslog\",\"to\":\"" + no_daemon +
       "\",\"delivered\":0,\"lost\":3,\"lost_refused\":0,"
       "\"lost_behind\":0,\"lost_failed\":0,\"lost_at_end\":3,\"after_count\":0,"
       "\"filtered\":2},{\"output\":\"lines\",\"to\":"
       "\"standard output\",\"delivered\":3,\"lost\":0,\"lost_refused\":0,"
       "\"lost_behind\":0,\"lost_failed\":0,\"lost_at_end\":0,\"after_count\":0,"
       "\"filtered\":2}]}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", "0", "--count", "3", "--name",
                                     "keep", "--stats-json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Listen listen(args);
    listen.process().stop();
    const uint16_t port = listen.port();
    send_named_event(port, "skip", 1, {});
    send_named_event(port, "keep", 1, {});
    ASSERT_EQ(ce_send_to_port(port, "x", 1), 0);
    send_named_event(port, "skip", 1, {});
    for (int i = 0; i < 5; ++i) send_named_event(port, "keep", 1, {});
    listen.process().signal(SIGCONT);
    EXPECT_EQ(listen.process().wait(), c.code) << listen.process().err();
    EXPECT_EQ(listen.out_lines().size(), 3u);
    const auto err = listen.err_lines();
    const auto line = std::find_if(err.begin(), err.end(), [](auto& l) {
      return l.find(" events, ") != std::string::npos;
    });
    ASSERT_NE(line, err.end()) << listen.process().err();
    EXPECT_EQ(*line, c.summary);
    const auto json = std::find_if(err.begin(), err.end(), [](auto& l) {
      return l.starts_with("{\"datagrams\":");
    });
    ASSERT_NE(json, err.end()) << listen.process().err();
    EXPECT_EQ(*json, c.json);
  }
}

// SIGUSR1 writes the counts so far to stderr, in the summary's form and
// marked as running counts, and the run goes on: the events sent after it
// are printed, and the summary at the end counts them all.
TEST(CeListenLifecycle, Sigusr1SaysTheRunningCountsAndTheRunGoesOn) {
  CE_SKIP_WITHOUT_THREADS();
  Listen listen({"--port", "0", "--name", "keep"});
  Process& p = listen.process();
  for (const char* name : {"keep", "skip", "keep", "keep"})
    send_named_event(listen.port(), name, 1, {});
  ASSERT_EQ(ce_send_to_port(listen.port(), "x", 1), 0);
  ASSERT_TRUE(p.wait_for_err("ce-listen: dropped 1-byte datagram")) << p.err();
  ASSERT_EQ(listen.out_lines().size(), 3u) << p.err();
  p.signal(SIGUSR1);
  const std::string running =
      "ce-listen: running counts: 3 events, 1 dropped, 0 lost in the kernel, "
      "0 lost in ce-listen, 1 filtered out\n";
  ASSERT_TRUE(p.wait_for_err(running)) << p.err();
  for (int i = 0; i < 2; ++i) send_named_event(listen.port(), "keep", 1, {});
  ASSERT_TRUE(p.wait_for_out("keep")) << p.err();
  for (int i = 0; i < 500 && listen.out_lines().size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(listen.out_lines().size(), 5u) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(listen.err_lines().back(),
            "ce-listen: 5 events, 1 dropped, 0 lost in the kernel, 0 lost in "
            "ce-listen, 1 filtered out");
  // Said once, for the one signal.
  const std::string err = p.err();
  EXPECT_EQ(err.find("running counts", err.find("running counts") + 1),
            std::string::npos)
      << err;
}

// The running counts say delivered only for what the output's reader has
// taken: the lines held for a pipe that nobody reads are said as held, and
// the two add up to the events received.
TEST(CeListenLifecycle, RunningCountsSayHeldApartFromDelivered) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr uint32_t kSent = 3000;  // far more lines than the pipe holds
  PipedListen listen({"--port", "0", "--rcvbuf", std::to_string(16 << 20)});
  ASSERT_NE(listen.port(), 0) << listen.err();
  for (uint32_t i = 0; i < kSent; ++i) send_event(listen.port(), 0, i);
  send_event(listen.port(), 1, 0);
  // Taken from the pipe, the reader may still be behind; each signal says
  // the counts of that moment, until the last event is among them.
  static const std::regex running(
      "ce-listen: running counts: ([0-9]+) events, ([0-9]+) held, 0 dropped, "
      "0 lost in the kernel, 0 lost in ce-listen\n");
  long delivered = -1, held = -1;
  for (int i = 0; i < 100 && delivered + held != long{kSent} + 1; ++i) {
    const size_t from = listen.err().size();
    listen.signal(SIGUSR1);
    std::string said;
    for (int w = 0; w < 400 && said.find('\n', said.find("running counts")) ==
                                   std::string::npos;
         ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      said = listen.err().substr(from);
    }
    std::smatch m;
    if (std::regex_search(said, m, running)) {
      delivered = std::stol(m[1]);
      held = std::stol(m[2]);
    }
  }
  EXPECT_EQ(delivered + held, long{kSent} + 1) << listen.err();
  EXPECT_GT(held, 0) << listen.err();
  // What the pipe took is what was said delivered, up to a line begun.
  const std::string out = listen.read_available();
  EXPECT_GE(static_cast<long>(ce::test::lines_of(out).size()), delivered - 1);
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(), 0) << listen.err();
}

// Stopped, the listener cannot keep up: the kernel drops what does not fit
// its smallest receive buffer. Every datagram sent is either printed or
// counted as lost in the kernel.
TEST(CeListenLifecycle, ReportsWhatTheKernelDropped) {
  Listen listen({"--port", "0", "--rcvbuf", "1"});
  Process& p = listen.process();
  if (p.err().find("cannot count datagrams lost in the kernel, 0 lost in ce-listen") !=
      std::string::npos)
    GTEST_SKIP() << p.err();
  p.stop();
  constexpr int kFlood = 200;
  const std::vector<uint8_t> data(1000, 0x55);
  for (int i = 0; i < kFlood; ++i)
    send_named_event(listen.port(), nullptr, 1, data);
  p.signal(SIGCONT);

  // The first datagram that finds room again brings the kernel's count.
  int markers = 0;
  while (markers < 500 && p.out().find("marker") == std::string::npos) {
    send_named_event(listen.port(), "marker", 2, {});
    ++markers;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(p.wait_for_out("marker"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);

  std::smatch m;
  const std::string err = p.err();
  ASSERT_TRUE(
      std::regex_search(err, m,
                        std::regex("ce-listen: ([0-9]+) events, 0 dropped, "
                                   "([0-9]+) lost in the kernel, 0 lost in ce-listen")))
      << err;
  const int events = std::stoi(m[1]);
  const int lost = std::stoi(m[2]);
  EXPECT_GT(lost, 0);
  EXPECT_EQ(events + lost, kFlood + markers);
  EXPECT_EQ(listen.out_lines().size(), static_cast<size_t>(events));
  EXPECT_NE(err.find("datagrams lost in the kernel (receive buffer full)"),
            std::string::npos);
}

// The value of "key": in a JSON line, up to the next ',' or '}' (a string
// with its quotes).
std::string json_field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  const size_t from = at + k.size();
  return line.substr(from, line.find_first_of(",}", from) - from);
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The library's datagrams (from 127.0.0.1:PORT) come in on ce-listen's
// connected socket in batches, anyone else's on the other: stopped first,
// so that the batches fill, and sent alternately, at sizes on either side
// of the room a datagram has in a batch's slot. Each arrives whole, named
// with its own sender, each sender's in the order sent.
TEST(CeListenLifecycle, LibraryAndOtherSendersEachArriveWholeAndInOrder) {
  CE_SKIP_WITHOUT_THREADS();
  struct Size {
    const char* what;
    size_t data;
  };
  // A datagram is the 72-byte frame header and its data.
  constexpr Size kSizes[] = {
      {"empty", 0},           {"small", 37},
      {"fills a slot", 1976}, {"one byte past a slot", 1977},
      {"small after a long one", 5},
      {"twice a slot", 4096}, {"the largest", 65507 - 72},
      {"small at the end", 1},
  };
  constexpr uint32_t kRounds = 10;  // more than one batch of the library's
  constexpr size_t kEach = kRounds * std::size(kSizes);
  Listen listen({"--port", "0", "--json", "--count",
                 std::to_string(2 * kEach), "--rcvbuf",
                 std::to_string(64 << 20)});
  Process& p = listen.process();
  const uint16_t port = listen.port();
  ASSERT_NE(port, 0);
  p.stop();

  const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto fill = [](uint32_t sender, uint32_t seq, size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
      data[i] = static_cast<uint8_t>(sender * 101 + seq * 7 + i);
    return data;
  };
  for (uint32_t seq = 0; seq < kEach; ++seq) {
    const size_t n = kSizes[seq % std::size(kSizes)].data;
    send_named_event(port, "library", 1, fill(0, seq, n), nullptr, nullptr, 0,
                     seq);
    ce::test::FrameFields f;
    f.event_type = 1;
    f.value1 = 1;
    f.value2 = seq;
    f.name = ce::test::name_field("other");
    const std::vector<uint8_t> d = ce::test::frame(f, fill(1, seq, n));
    ASSERT_EQ(sendto(other, d.data(), d.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(other, reinterpret_cast<sockaddr*>(&mine), &len);
  close(other);
  p.signal(SIGCONT);
  EXPECT_EQ(p.wait(), 0) << p.err();

  const std::string src[2] = {
      "\"127.0.0.1:" + std::to_string(port) + "\"",
      "\"127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) + "\""};
  const auto lines = listen.out_lines();
  ASSERT_EQ(lines.size(), 2 * kEach) << p.err();
  int64_t last[2] = {-1, -1};
  for (const std::string& line : lines) {
    const uint32_t sender = std::stoul(json_field(line, "value1"));
    const uint32_t seq = std::stoul(json_field(line, "value2"));
    ASSERT_LT(sender, 2u) << line.substr(0, 200);
    const Size& size = kSizes[seq % std::size(kSizes)];
    SCOPED_TRACE(std::string(sender == 0 ? "library, " : "other, ") +
                 size.what + ", seq " + std::to_string(seq));
    EXPECT_EQ(json_field(line, "src"), src[sender]);
    EXPECT_EQ(json_field(line, "len"), std::to_string(72 + size.data));
    EXPECT_EQ(json_field(line, "data"),
              "\"" + hex_of(fill(sender, seq, size.data)) + "\"");
    EXPECT_EQ(int64_t{seq}, last[sender] + 1) << "out of order";
    last[sender] = seq;
  }
  const Summary sum = summary_of(p.err());
  EXPECT_EQ(sum.events, static_cast<long>(2 * kEach)) << p.err();
  EXPECT_EQ(sum.kernel, 0);
  EXPECT_EQ(sum.listener, 0);
}


// A burst that the kernel holds whole (50,000 events of 8 KiB queued while
// ce-listen is stopped, a receive buffer for all of them) is taken with
// the default --queue and lost nowhere: while the output is merely behind,
// the reading waits and the burst waits in the socket. A last event sent
// after it says when everything before it has been written.
TEST(CeListenLifecycle, AQueuedBurstLosesNothingTheKernelKept) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr uint32_t kBurst = 50000;
  constexpr size_t kData = 8192;
  Process listen({CE_LISTEN, "--port", "0", "--rcvbuf",
                  std::to_string(size_t{1} << 30)});
  ASSERT_TRUE(listen.wait_for_err("listening on")) << listen.err();
  const uint16_t port = ce::test::listening_port(listen.err());
  listen.stop();
  for (uint32_t i = 0; i < kBurst; ++i) send_event(port, 0, i, 1, kData);
  send_event(port, 1, 0);
  listen.signal(SIGCONT);
  ASSERT_TRUE(listen.wait_for_out(" values 1 0 ")) << listen.err();
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(), 0) << listen.err();
  const Summary sum = summary_of(listen.err());
  if (sum.kernel != 0)
    GTEST_SKIP() << "the kernel kept only part of the burst (" << sum.kernel
                 << " dropped): the test needs it whole";
  EXPECT_EQ(sum.events, long{kBurst} + 1) << listen.err();
  EXPECT_EQ(sum.listener, 0) << listen.err();
  EXPECT_EQ(ce::test::lines_of(listen.out()).size(), size_t{kBurst} + 1);
}

// The end of a run whose output is stuck waits the grace for it; its
// sockets are let go at once all the same, so that what is sent in that
// wait is not taken into a socket that no one reads and counted nowhere:
// a receiver that binds the port then (without address reuse, which only
// a port no one holds allows) gets it, while ce-listen is still ending,
// and the summary counts exactly what came before.
TEST(CeListenLifecycle, WhatIsSentWhileTheRunEndsIsNeitherTakenNorLost) {
  CE_SKIP_WITHOUT_THREADS();
  constexpr uint32_t kBefore = 3000;  // more than the pipe holds
  PipedListen listen({"--port", "0", "--stats-json", "--rcvbuf",
                      std::to_string(16 << 20)});
  ASSERT_NE(listen.port(), 0) << listen.err();
  for (uint32_t i = 0; i < kBefore; ++i) send_event(listen.port(), 0, i);
  listen.signal(SIGTERM);
  const int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(listen.port());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool bound = false;
  while (!bound && std::chrono::steady_clock::now() < until) {
    bound = bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(bound) << "the port was still held: " << std::strerror(errno);
  EXPECT_FALSE(listen.ended()) << "the run ended before its grace: the test "
                                  "proves nothing";
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(tx, 0);
  constexpr int kDuring = 7;
  for (int i = 0; i < kDuring; ++i)
    EXPECT_EQ(sendto(tx, "late", 4, 0, reinterpret_cast<sockaddr*>(&at),
                     sizeof at),
              4);
  int got = 0;
  char buf[16];
  timeval wait{2, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  while (got < kDuring && recv(rx, buf, sizeof buf, 0) == 4) ++got;
  EXPECT_EQ(got, kDuring);
  close(tx);
  close(rx);
  EXPECT_EQ(listen.wait(), 0) << listen.err();
  const std::string err = listen.err();
  EXPECT_NE(err.find("{\"datagrams\":" + std::to_string(kBefore) + ","),
            std::string::npos)
      << err;
  const Summary sum = summary_of(err);
  EXPECT_EQ(sum.events + sum.listener + sum.kernel, long{kBefore}) << err;
}

// A --timeout shorter than the timer's microsecond still ends the run: it
// is rounded up, not down to the zero that disarms the timer.
TEST(CeListenLifecycle, TimeoutsUnderAMicrosecondStillEndTheRun) {
  CE_SKIP_WITHOUT_THREADS();
  for (const char* timeout : {"0.0000005", "0.000000001", "0.000001"}) {
    SCOPED_TRACE(timeout);
    Listen listen({"--port", "0", "--timeout", timeout});
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    EXPECT_EQ(summary_of(listen.process().err()).events, 0)
        << listen.process().err();
  }
}

// No more memory for what a stalled output holds: the output fails, and
// with no other output the run ends at once with the reason and exit 1,
// without waiting for a signal.
TEST(CeListenLifecycle, NoMemoryForAStalledOutputEndsTheRunAtOnce) {
  CE_SKIP_WITHOUT_THREADS();
  if (!ce::test::address_limit_unavailable().empty())
    GTEST_SKIP() << ce::test::address_limit_unavailable();
  if (ce::test::kAddressSanitizer || ce::test::kThreadSanitizer)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space "
                    "than the limit leaves";
  ce::test::Limits limits;
  limits.address_space = size_t{256} << 20;
  PipedListen listen({"--port", "0", "--json", "--queue", "17179869184",
                      "--rcvbuf", std::to_string(64 << 20)},
                     "pipe", false, limits);
  ASSERT_NE(listen.port(), 0) << listen.err();
  // Far more than the limit leaves (each line some 120 kB of JSON), while
  // nothing reads the pipe.
  for (int i = 0; i < 8000 && !listen.ended(); ++i)
    send_event(listen.port(), 0, static_cast<uint32_t>(i), 1, 60000);
  EXPECT_EQ(listen.wait(std::chrono::seconds(20)), 1) << listen.err();
  const std::string err = listen.err();
  EXPECT_NE(err.find("ce-listen: standard output: out of memory for what it "
                     "holds: it takes no more lines\n"),
            std::string::npos)
      << err;
  EXPECT_GE(summary_of(err).events, 0) << err;
}

// Too few descriptors or too little memory for the start: the run ends by
// itself, with one line that names what failed and exit 1; never a start
// that hangs deaf to SIGTERM (a thread left without its eventfd), nor an
// abort.
TEST(CeListenLifecycle, ALimitAtTheStartEndsTheRunWithOneLine) {
  CE_SKIP_WITHOUT_THREADS();
  if (ce::test::under_emulator())
    GTEST_SKIP() << "the emulator's own descriptors and memory would count "
                    "against the limits";
  const bool address_limit =
      ce::test::address_limit_unavailable().empty() &&
      !ce::test::kAddressSanitizer && !ce::test::kThreadSanitizer;
  struct Case {
    const char* name;
    ce::test::Limits limits;
    const char* line;  // a regex
  };
  static constexpr char kNoDescriptor[] =
      "(socket|eventfd): Too many open files";
  const Case kCases[] = {
      // Its sockets first, then the eventfds of its threads: whichever
      // finds no descriptor left.
      {"5 descriptors", {.open_files = 5}, kNoDescriptor},
      {"6 descriptors", {.open_files = 6}, kNoDescriptor},
      {"8 descriptors", {.open_files = 8}, kNoDescriptor},
      // No stack for a thread, or no room for what the reader needs.
      {"20000 KiB of address space", {.address_space = size_t{20000} << 10},
       "cannot start a thread: .+|out of memory.*"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.limits.open_files != 0 && ce::test::kAddressSanitizer) {
      // UndefinedBehaviorSanitizer probes memory through a pipe of its
      // own: with no descriptor left it takes every object for an invalid
      // one.
      std::cout << c.name << ": not run: the sanitizers' runtime needs "
                   "descriptors of its own\n";
      continue;
    }
    if (c.limits.address_space != 0 && !address_limit) {
      std::cout << c.name << ": not run: "
                << (ce::test::address_limit_unavailable().empty()
                        ? "a sanitizer's shadow memory needs more"
                        : ce::test::address_limit_unavailable())
                << "\n";
      continue;
    }
    ce::test::SpawnOptions options;
    options.limits = c.limits;
    Process p({CE_LISTEN, "--port", "0"}, options);
    EXPECT_EQ(p.wait(), 1) << p.err();
    const auto lines = ce::test::lines_of(p.err());
    ASSERT_EQ(lines.size(), 1u) << p.err();
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(std::string("ce-listen: ") + c.line)))
        << lines[0];
  }
}

// Descriptors enough to listen but none for the journal's socket: no
// daemon's absence to wait out, the output fails alone with the system's
// reason, and with no other output the run ends with exit 1.
TEST(CeListenLifecycle, NoDescriptorForTheJournalFailsItAlone) {
  CE_SKIP_WITHOUT_THREADS();
  if (ce::test::under_emulator())
    GTEST_SKIP() << "the emulator's own descriptors would count against the "
                    "limit";
  ce::test::TempDir dir;
  for (unsigned limit = 8; limit < 24; ++limit) {
    ce::test::SpawnOptions options;
    options.limits.open_files = limit;
    Process p({CE_LISTEN, "--port", "0", "--journal=" + (dir / "journal")},
              options);
    if (!p.wait_for_err("listening on")) continue;  // too few to start
    send_event(ce::test::listening_port(p.err()), 0, 1);
    if (!p.wait_for_err("ce-listen: cannot log events: ") ||
        p.err().find("Too many open files") == std::string::npos) {
      p.signal(SIGTERM);
      p.wait();
      break;  // enough for its socket too: it waits for the daemon
    }
    SCOPED_TRACE(limit);
    EXPECT_EQ(p.wait(), 1) << p.err();
    EXPECT_NE(p.err().find("Too many open files: it takes no more events\n"),
              std::string::npos)
        << p.err();
    EXPECT_NE(p.err().find(" failed: "), std::string::npos) << p.err();
    return;
  }
  GTEST_SKIP() << "no limit left the start and not the journal's socket";
}

// A disk that fills (here a file-size limit, which fails the write past it
// as a full disk does) leaves the output with whole lines only, as many as
// the summary counts; the rest is lost by the system's reason, the run goes
// on until it is asked to end, and then ends with exit 1.
TEST(CeListenLifecycle, AFullDiskLeavesWholeLinesAndCountsThem) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::SpawnOptions options;
  options.limits.file_size = 20000;
  Process p({CE_LISTEN, "--port", "0"}, options);
  ASSERT_TRUE(p.wait_for_err("listening on")) << p.err();
  const uint16_t port = ce::test::listening_port(p.err());
  for (uint32_t i = 0; i < 400; ++i) send_event(port, 0, i, 1, 40);
  ASSERT_TRUE(p.wait_for_err("ce-listen: writing standard output: File too "
                             "large: its lines are lost until it has room\n"))
      << p.err();
  // The run goes on: a last event is received and counted.
  send_event(port, 0, 400, 1, 40);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 1) << p.err();
  const std::string out = p.out();
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.size(), 20000u);
  EXPECT_EQ(out.back(), '\n');
  const Summary sum = summary_of(p.err());
  EXPECT_EQ(static_cast<long>(ce::test::lines_of(out).size()), sum.events)
      << p.err();
  EXPECT_EQ(sum.events + sum.listener, 401) << p.err();
  EXPECT_NE(sum.rest.find(" File too large)"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("ce-listen: lines standard output failed: File too "
                         "large\n"),
            std::string::npos)
      << p.err();
}

// A --pcap FIFO that nobody opens holds the start: the socket is read
// meanwhile, so that a signal then ends the run with every datagram that
// came counted (as events on the lines), not left unread in the socket.
TEST(CeListenLifecycle, ASignalWhileTheCaptureFifoWaitsCountsWhatCame) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string fifo = dir / "capture";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const uint16_t port = ce::test::free_port();
  Process listen({CE_LISTEN, "--port", std::to_string(port), "--pcap", fifo});
  // Bound before the FIFO is waited for: once a bind without address
  // reuse fails, ce-listen holds the port.
  const auto bound = [port] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0;
    close(fd);
    return taken;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bound() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(bound());
  for (uint32_t i = 0; i < 100; ++i) send_named_event(port, "fifo", 7, {}, nullptr, nullptr, i);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  listen.signal(SIGTERM);
  EXPECT_EQ(listen.wait(), 0) << listen.err();
  const auto sum = ce::test::summary_of(listen.err());
  EXPECT_EQ(sum.events, 100) << listen.err();
  EXPECT_EQ(sum.kernel + sum.listener, 0) << listen.err();
  EXPECT_EQ(ce::test::lines_of(listen.out()).size(), 100u);
}

}  // namespace
