// SPDX-License-Identifier: MIT
// ce-listen's command line and what it changes in the output: the usual
// option habits, filters, the time of a text line, names in JSON that are
// not UTF-8, the capture on standard output, and the warning when another
// socket already holds the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "listen_pipe.h"
#include "support/listen.h"
#include "support/process.h"

namespace {

using ce::test::Exit;
using ce::test::Listen;
using ce::test::run;

void send_event(uint16_t port, std::string_view name, uint32_t event_type,
                std::vector<uint8_t> data = {}) {
  char field[CE_NAME_LEN] = {};
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field));
  ce_send_event_to_port(port, name.empty() ? nullptr : field, nullptr, nullptr,
                        0, 0, 0, event_type,
                        data.empty() ? nullptr : data.data(),
                        static_cast<uint32_t>(data.size()));
}

// A cevent record of the given type (host byte order), as its data.
std::vector<uint8_t> cevent_of_type(uint16_t type) {
  std::vector<uint8_t> r(CE_CEVENT_HEADER_LEN, 0);
  const uint16_t head[4] = {1, CE_CEVENT_HEADER_LEN, type, CE_CEVENT_HEADER_LEN};
  std::memcpy(r.data(), head, sizeof head);
  return r;
}

class Socket {
 public:
  // A socket with address reuse on addr:port (port 0: any free one).
  Socket(uint32_t addr, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (port != 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Socket() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port no socket holds at the moment.
uint16_t free_port() {
  const Socket probe(INADDR_LOOPBACK, 0);
  return probe.port();
}

TEST(ListenOptions, HelpAndVersionAnswerWhereverTheyStand) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    std::vector<std::string> args;
    const char* out_starts;
  };
  const Case kCases[] = {
      {{"-h"}, "usage: ce-listen "},
      {{"--port", "5", "--help"}, "usage: ce-listen "},
      {{"--bogus", "--help"}, "usage: ce-listen "},
      {{"-V"}, "ce-listen " CE_VERSION "\n"},
      {{"--count", "x", "--version"}, "ce-listen " CE_VERSION "\n"},
      {{"-j", "-V", "-p", "0"}, "ce-listen " CE_VERSION "\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> argv = {CE_LISTEN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    const Exit e = run(argv);
    EXPECT_EQ(e.code, 0);
    EXPECT_TRUE(e.out.starts_with(c.out_starts)) << e.out;
    EXPECT_EQ(e.err, "");
  }
}

// Given twice, an option's last value counts; after "--", nothing is an
// option.
TEST(ListenOptions, TheLastValueCountsAndDoubleDashEndsOptions) {
  CE_SKIP_WITHOUT_THREADS();
  const uint16_t port = free_port();
  {
    Listen listen({"-p", "1", "--port=" + std::to_string(port), "-c", "1",
                   "-c2"});
    EXPECT_EQ(listen.port(), port);
    send_event(port, "a", 1);
    send_event(port, "b", 1);
    EXPECT_EQ(listen.process().wait(), 0);
    EXPECT_EQ(listen.out_lines().size(), 2u);
  }
  const Exit e = run({CE_LISTEN, "-p", "0", "--", "--json"});
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.err,
            "ce-listen: unexpected argument '--json'\n"
            "Try 'ce-listen --help' for more information.\n");
}

// The receive buffer is named only when asked (-v), or when it is less
// than asked.
TEST(ListenOptions, ReceiveBufferLineOnlyWhenAskedOrShort) {
  CE_SKIP_WITHOUT_THREADS();
  {
    Listen listen({"--port", "0", "--rcvbuf", "65536", "--timeout", "0.1"});
    listen.process().wait();
    EXPECT_EQ(listen.process().err().find("receive buffer"), std::string::npos)
        << listen.process().err();
  }
  {
    Listen listen({"-v", "--port", "0", "--rcvbuf", "65536", "--timeout", "0.1"});
    listen.process().wait();
    EXPECT_NE(listen.process().err().find(
                  "ce-listen: receive buffer 131072 bytes (asked for 65536)\n"),
              std::string::npos)
        << listen.process().err();
  }
}

// Filters: each may be given more than once (any value matches); different
// ones must all match. Filtered-out events are counted, not printed.
TEST(ListenOptions, FiltersPrintOnlyWhatMatchesAndCountTheRest) {
  CE_SKIP_WITHOUT_THREADS();
  struct Sent {
    const char* name;
    uint32_t event_type;
    int cevent_type;  // -1: not a cevent
  };
  constexpr Sent kSent[] = {
      {"door", 7, -1},   {"door", 8, -1},   {"window", 7, -1},
      {"door", 180, 3},  {"door", 180, 4},  {"window", 180, 3},
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<int> shown;  // indices into kSent
  };
  const Case kCases[] = {
      {"no filter", {}, {0, 1, 2, 3, 4, 5}},
      {"one event type", {"--event-type", "7"}, {0, 2}},
      {"either event type", {"--event-type", "7", "--event-type=8"}, {0, 1, 2}},
      {"a cevent type", {"--type", "3"}, {3, 5}},
      {"a name", {"--name", "door"}, {0, 1, 3, 4}},
      {"either name", {"--name", "door", "--name", "window"}, {0, 1, 2, 3, 4, 5}},
      {"name and cevent type", {"--name", "window", "--type", "3"}, {5}},
      {"name and event type", {"--name", "door", "--event-type", "8"}, {1}},
      {"nothing matches", {"--name", "gate"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--port", "0", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Listen listen(args);
    for (const Sent& s : kSent)
      send_event(listen.port(), s.name, s.event_type,
                 s.cevent_type < 0 ? std::vector<uint8_t>{}
                                   : cevent_of_type(static_cast<uint16_t>(
                                         s.cevent_type)));
    send_event(listen.port(), "last", 99);
    // The marker passes no filter but the empty one: wait for the count.
    const std::string filtered_total =
        std::to_string(std::size(kSent) + 1 - c.shown.size() -
                       (c.args.empty() ? 1 : 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0);
    const auto lines = listen.out_lines();
    std::vector<std::string> expected_names;
    size_t shown = 0;
    for (const std::string& line : lines)
      if (line.find("\"name\": \"last\"") == std::string::npos) ++shown;
    ASSERT_EQ(shown, c.shown.size()) << listen.process().out();
    for (size_t i = 0; i < c.shown.size(); ++i) {
      const Sent& s = kSent[c.shown[i]];
      EXPECT_NE(lines[i].find(std::string("\"name\": \"") + s.name + "\""),
                std::string::npos)
          << lines[i];
      EXPECT_NE(lines[i].find("\"event_type\": " + std::to_string(s.event_type)),
                std::string::npos)
          << lines[i];
    }
    const std::string err = listen.process().err();
    if (c.args.empty())
      EXPECT_EQ(err.find("filtered out"), std::string::npos) << err;
    else
      EXPECT_NE(err.find("lost in ce-listen, " + filtered_total +
                         " filtered out\n"),
                std::string::npos)
          << err;
  }
}

// A text line begins with its receive time: local time with the zone's
// offset, or UTC with --utc. JSON's time is UTC whatever TZ says.
TEST(ListenOptions, TextTimeIsLocalOrUtcAndJsonTimeIsUtc) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    const char* tz;
    std::vector<std::string> args;
    const char* pattern;
  };
  const Case kCases[] = {
      {"local, three hours east", "UTC-3", {},
       R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+03:00 event 1 )"},
      {"local, west with minutes", "UTC+5:30", {},
       R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}-05:30 event 1 )"},
      {"--utc", "UTC-3", {"--utc"},
       R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z event 1 )"},
      {"JSON", "UTC-3", {"--json"},
       R"(^\{"time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z", "src")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {CE_LISTEN, "--port", "0", "--count", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ce::test::SpawnOptions env;
    env.env = {std::string("TZ=") + c.tz};
    ce::test::Process p(argv, env);
    ASSERT_TRUE(p.wait_for_err("listening on 127.0.0.1:"));
    std::smatch m;
    const std::string err = p.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("127\\.0\\.0\\.1:([0-9]+)")));
    send_event(static_cast<uint16_t>(std::stoi(m[1])), "t", 1);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(std::regex_search(p.out(), std::regex(c.pattern))) << p.out();
  }
}

// Names in JSON: C1 controls escaped; a name that is not UTF-8 also comes
// as hex, so that a stray byte and the same character in UTF-8 differ.
TEST(ListenOptions, JsonNamesThatAreNotUtf8CarryTheirBytes) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    std::string name;
    const char* json;  // what follows "name": in the frame
  };
  const Case kCases[] = {
      {"UTF-8 y with diaeresis", "\xc3\xbf", R"("name": "ÿ", "flags")"},
      {"the byte ff alone", "\xff", R"("name": "\u00ff", "name_hex": "ff", "flags")"},
      {"a C1 control in UTF-8", "a\xc2\x85z",
       R"("name": "a\u0085z", "flags")"},
      {"a C1 byte alone", "a\x85z",
       R"("name": "a\u0085z", "name_hex": "61857a", "flags")"},
      {"an escape sequence", "\x1b]0;T\x07",
       R"("name": "\u001b]0;T\u0007", "flags")"},
  };
  Listen listen({"--port", "0", "--json", "--count",
                 std::to_string(std::size(kCases))});
  for (const Case& c : kCases) send_event(listen.port(), c.name, 1);
  ASSERT_EQ(listen.process().wait(), 0);
  const auto lines = listen.out_lines();
  ASSERT_EQ(lines.size(), std::size(kCases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    EXPECT_NE(lines[i].find(kCases[i].json), std::string::npos) << lines[i];
  }
}

// --pcap - writes the capture to standard output, and no event line.
TEST(ListenOptions, PcapToStandardOutput) {
  CE_SKIP_WITHOUT_THREADS();
  Listen listen({"--port", "0", "--pcap", "-", "--count", "2"});
  send_event(listen.port(), "one", 1);
  send_event(listen.port(), "two", 2, {0xde, 0xad});
  ASSERT_EQ(listen.process().wait(), 0);
  const std::string out = listen.process().out();
  ASSERT_GE(out.size(), 24u);
  uint32_t magic;
  std::memcpy(&magic, out.data(), 4);
  EXPECT_EQ(magic, 0xA1B2C3D4u);
  // Two records: 16-byte headers, 72 and 74 bytes of frame.
  EXPECT_EQ(out.size(), 24u + 16 + 72 + 16 + 74);
  EXPECT_EQ(out.find("event 1"), std::string::npos);
#ifdef CE_TSHARK
  ce::test::SpawnOptions o;
  o.host_program = true;
  o.input = out;
  const Exit t = run({CE_TSHARK, "-r", "-", "-T", "fields", "-e", "frame.len"}, o);
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "72\n74\n");
#endif
}

// Another socket already on the port takes some or all of the events: a
// warning names its owner and --monitor; the listener starts all the same.
TEST(ListenOptions, WarnsOfAnotherReceiverOnThePort) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    bool hold;
    uint32_t addr;
    const char* held;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1 held", true, INADDR_LOOPBACK, "127.0.0.1"},
      {"0.0.0.0 held", true, INADDR_ANY, "0.0.0.0"},
      {"nobody else", false, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = free_port();
    std::optional<Socket> other;
    if (c.hold) other.emplace(c.addr, port);
    Listen listen({"--port", std::to_string(port), "--timeout", "0.1"});
    listen.process().wait();
    const std::string err = listen.process().err();
    const std::string warning =
        std::string("ce-listen: warning: a socket of uid ") +
        std::to_string(getuid()) + " already holds " + (c.held ? c.held : "") +
        ":" + std::to_string(port);
    if (c.hold) {
      EXPECT_NE(err.find(warning), std::string::npos) << err;
      EXPECT_NE(err.find("--monitor"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    }
    EXPECT_NE(err.find("listening on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
  }
}

}  // namespace
