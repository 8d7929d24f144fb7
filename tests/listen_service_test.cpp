// SPDX-License-Identifier: MIT
// ce-listen as the device's service: a socket handed over by the service
// manager (systemd-socket-activate, and a handover of the test's own), and
// each event as one record to a log daemon's socket (--syslog, --journal).
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/frames.h"
#include "support/listen.h"
#include "support/listen_text.h"
#include "support/log_sink.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/send.h"
#include "support/threads.h"

namespace {

using ce::test::free_port;
using ce::test::Listen;
using ce::test::Process;
using ce::test::SpawnOptions;
using ce::test::summary_of;

SpawnOptions host() {
  SpawnOptions o;
  o.host_program = true;
  return o;
}

// ce-listen started with fd as the socket a service manager hands over
// (LISTEN_FDS=1 on descriptor 3, LISTEN_PID its own), through sh, which
// keeps its pid across exec. The test's own handover, for the sockets and
// variables that systemd-socket-activate cannot make (unbound, connected,
// malformed): fds and pid are the variables' values as sh writes them.
std::vector<std::string> handed_over(int fd, std::vector<std::string> args,
                                     const std::string& fds = "1",
                                     const std::string& pid = "$$") {
  std::vector<std::string> argv = {
      "sh", "-c",
      "exec 3<&" + std::to_string(fd) + " && LISTEN_PID=" + pid +
          " LISTEN_FDS=" + fds + " exec \"$@\"",
      "sh"};
  args.insert(args.begin(), CE_LISTEN);
  for (std::string& a : ce::test::program_argv(std::move(args)))
    argv.push_back(std::move(a));
  return argv;
}

// A socket for the handover, bound to addr:port, without address reuse and
// inherited across exec.
int socket_for_handover(int type, uint32_t addr, uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// n events of type 7 sent as the library sends them, value1 their number;
// each send's bind must succeed beside the socket that was handed over.
void send_frames(uint16_t port, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    ce::test::FrameFields f;
    f.event_type = 7;
    f.value1 = i;
    const std::vector<uint8_t> frame = ce::test::frame(f);
    EXPECT_EQ(ce_send_to_port(port, frame.data(), frame.size()), 0);
  }
}

void send_door(uint16_t port, uint32_t n) {
  ce::test::send_named_event(port, "door", 7, {}, nullptr, nullptr, n);
}

// As a unit's socket does it: systemd holds the port, the first datagram
// starts ce-listen, which takes the socket and everything queued on it.
TEST(CeListenService, SystemdSocketActivateHandsOverThePort) {
  CE_SKIP_WITHOUT_THREADS();
  const std::string activate = CE_SYSTEMD_SOCKET_ACTIVATE;
  if (activate.empty())
    GTEST_SKIP() << "no systemd-socket-activate here (Debian: systemd)";
  const uint16_t port = free_port();
  std::vector<std::string> argv = {activate, "--datagram", "-l",
                                   "127.0.0.1:" + std::to_string(port)};
  for (std::string& a : ce::test::program_argv(
           {CE_LISTEN, "--json", "--count", "5"}))
    argv.push_back(std::move(a));
  Process p(argv, host());
  ASSERT_TRUE(p.wait_for_err("Listening on")) << p.err();
  send_frames(port, 5);
  EXPECT_EQ(p.wait(), 0) << p.err();
  const auto lines = ce::test::lines_of(p.out());
  ASSERT_EQ(lines.size(), 5u) << p.err();
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_NE(lines[i].find("\"value1\": " + std::to_string(i) + ","),
              std::string::npos)
        << lines[i];
  EXPECT_NE(p.err().find("ce-listen: listening on 127.0.0.1:" +
                         std::to_string(port)),
            std::string::npos)
      << p.err();
}

// A socket handed over without address reuse would fail every sender's
// bind: ce-listen enables it.
TEST(CeListenService, AHandedOverSocketGetsAddressReuse) {
  CE_SKIP_WITHOUT_THREADS();
  const uint16_t port = free_port();
  const int fd = socket_for_handover(SOCK_DGRAM, INADDR_LOOPBACK, port);
  // Before ce-listen runs, the port is held without reuse: a raw send
  // fails, as it would with any receiver that forgot it.
  EXPECT_EQ(ce_send_to_port(port, "x", 1), -1);
  Process p(handed_over(fd, {"--count", "3"}), host());
  ASSERT_TRUE(p.wait_for_err("listening on")) << p.err();
  close(fd);
  send_frames(port, 3);
  EXPECT_EQ(p.wait(), 0) << p.err();
  const auto lines = ce::test::lines_of(p.out());
  ASSERT_EQ(lines.size(), 3u) << p.err();
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_NE(lines[i].find(" event 7 values " + std::to_string(i) + " 0 0 "),
              std::string::npos)
        << lines[i];
}

// ---- the kernel's drops -------------------------------------------------------

// n datagrams of 4 bytes (no event: each is dropped) from a socket of no
// port in particular, unpaced: they go to the socket bound to
// 127.0.0.1:port, not to ce-listen's connected one.
void send_from_elsewhere(uint16_t port, uint32_t n) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (uint32_t i = 0; i < n; ++i)
    ASSERT_EQ(sendto(fd, &i, sizeof i, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              4);
  close(fd);
}

// Returns once the socket holds nothing to read (ce-listen has taken it),
// false after a generous bound.
bool wait_until_empty(int fd) {
  for (int i = 0; i < 1000; ++i) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

uint32_t drain(int fd) {
  uint32_t n = 0;
  char b[64];
  while (recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// The last "N in all" of the loss report's lines of the kernel; -1: none.
long kernel_reported(const std::string& err) {
  const std::string line = " datagrams lost in the kernel (receive buffer full), ";
  const size_t at = err.rfind(line);
  if (at == std::string::npos) return -1;
  return std::stol(err.substr(at + line.size()));
}

// A socket's drop count lasts as long as the socket, and a socket handed
// over outlives each ce-listen that takes it (a service restarted, the
// manager's socket held since boot). Each run counts from the moment it
// took the socket: the drops before it (no reader at all, then a run
// stopped in a burst) are no loss of a later run.
TEST(CeListenService, AHandedOverSocketsEarlierDropsAreNotThisRunsLosses) {
  CE_SKIP_WITHOUT_THREADS();
  const uint16_t port = free_port();
  const int fd = socket_for_handover(SOCK_DGRAM, INADDR_LOOPBACK, port);
  ASSERT_GE(fd, 0);
  // Before any ce-listen: a burst into the socket's default buffer, with no
  // reader, loses some; the rest the test takes, so each run's datagrams
  // are its own.
  constexpr uint32_t kBefore = 5000;
  send_from_elsewhere(port, kBefore);
  const uint32_t kept = drain(fd);
  ASSERT_LT(kept, kBefore) << "the burst did not fill the buffer";

  // A run stopped while an unpaced burst far past its buffer arrives:
  // exactly its own losses, every datagram in one count.
  constexpr uint32_t kBurst = 40000;
  {
    Process p(handed_over(fd, {"--stats-json", "-o", "/dev/null"}), host());
    ASSERT_TRUE(p.wait_for_err("listening on")) << p.err();
    p.stop();
    send_from_elsewhere(port, kBurst);
    p.signal(SIGCONT);
    // The summary once the reader has taken what the buffer held.
    ASSERT_TRUE(wait_until_empty(fd));
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(), 0) << p.err();
    const auto sum = summary_of(p.err());
    EXPECT_GT(sum.kernel, 0) << p.err();
    EXPECT_EQ(sum.dropped + sum.kernel + sum.listener,
              static_cast<long>(kBurst))
        << p.err();
    EXPECT_EQ(kernel_reported(p.err()), sum.kernel) << p.err();
    EXPECT_NE(p.err().find("\"lost_in_kernel\":" + std::to_string(sum.kernel) +
                           ","),
              std::string::npos)
        << p.err();
  }

  // A second run on the same socket, given nothing: nothing lost, whatever
  // the socket lost before.
  Process p(handed_over(fd, {"--stats-json", "--timeout", "0.5"}), host());
  EXPECT_EQ(p.wait(), 0) << p.err();
  close(fd);
  const auto sum = summary_of(p.err());
  EXPECT_EQ(sum.events, 0) << p.err();
  EXPECT_EQ(sum.kernel, 0) << p.err();
  EXPECT_EQ(kernel_reported(p.err()), -1) << p.err();
  EXPECT_NE(p.err().find("\"lost_in_kernel\":0,"), std::string::npos)
      << p.err();
}

// What no event can reach is refused before the run starts, with the
// fault named and exit 2: a socket that is not UDP over IPv4, one bound to
// no port or to the senders' own 0.0.0.0, one connected to a peer.
TEST(CeListenService, ASocketThatReceivesNoEventIsRefused) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    int (*make)();     // the descriptor handed over, made for the case
    const char* said;  // on stderr, after "(descriptor 3) "
  };
  static constexpr auto bound = [](int fd, uint32_t addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  const Case kCases[] = {
      {"a pipe",
       [] {
         int fds[2];
         if (pipe(fds) != 0) return -1;
         close(fds[1]);
         return fds[0];
       },
       "is not a socket\n"},
      {"a TCP socket",
       [] { return bound(socket(AF_INET, SOCK_STREAM, 0), INADDR_LOOPBACK); },
       "is not a datagram socket: events come over UDP\n"},
      {"UDP over IPv6, on ::1",
       [] {
         const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
         sockaddr_in6 sa{};
         sa.sin6_family = AF_INET6;
         sa.sin6_addr = in6addr_loopback;
         bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
         return fd;
       },
       "is not an IPv4 socket: events come to 127.0.0.1\n"},
      {"UDP, bound to no port", [] { return socket(AF_INET, SOCK_DGRAM, 0); },
       "is bound to no port\n"},
      {"UDP on 0.0.0.0: the senders take every datagram",
       [] { return bound(socket(AF_INET, SOCK_DGRAM, 0), INADDR_ANY); },
       "is bound to 0.0.0.0:"},
      {"UDP on 127.0.0.1, connected to another port",
       [] {
         const int fd = bound(socket(AF_INET, SOCK_DGRAM, 0), INADDR_LOOPBACK);
         sockaddr_in peer{};
         peer.sin_family = AF_INET;
         peer.sin_port = htons(9);
         peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         EXPECT_EQ(
             connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
         return fd;
       },
       "is connected to 127.0.0.1:9 and would take that peer's datagrams "
       "alone\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int fd = c.make();
    ASSERT_GE(fd, 0);
    Process p(handed_over(fd, {"--timeout", "2"}), host());
    close(fd);
    EXPECT_EQ(p.wait(), 2) << p.err();
    EXPECT_NE(p.err().find(std::string("ce-listen: the socket handed over "
                                       "(descriptor 3) ") +
                           c.said),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.err().find("listening on"), std::string::npos) << p.err();
  }
}

// The manager's variables are read as sd_listen_fds(3) reads them, more
// strictly: decimal digits alone, within the descriptors a process may
// hold. LISTEN_PID of another process hands nothing to this one.
TEST(CeListenService, TheManagersVariablesAreDigitsWithinRange) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    const char* fds;
    const char* pid;  // as sh writes it: $$ is ce-listen's own
    int code;
    const char* said;  // on stderr; "": listening, on the port handed over
                       // or (taken) on one of its own
    bool taken = false;
  };
  constexpr Case kCases[] = {
      // Ordinary: taken; another's, or none handed over: a socket of its own.
      {"one socket", "1", "$$", 0, "", true},
      {"none handed over", "0", "$$", 0, ""},
      {"another process's", "1", "1", 0, ""},
      // Invalid: refused with the reason.
      {"a suffix", "1x", "$$", 2,
       "ce-listen: LISTEN_FDS='1x' is not a number of descriptors (decimal "
       "digits alone)\n"},
      {"a space before", "' 1'", "$$", 2,
       "ce-listen: LISTEN_FDS=' 1' is not a number of descriptors"},
      {"a sign", "+1", "$$", 2,
       "ce-listen: LISTEN_FDS='+1' is not a number of descriptors"},
      {"empty", "''", "$$", 2,
       "ce-listen: LISTEN_FDS='' is not a number of descriptors"},
      {"past 64 bits", "18446744073709551616", "$$", 2,
       "ce-listen: LISTEN_FDS='18446744073709551616' is not a number"},
      {"more than the process may hold", "9223372036854775807", "$$", 2,
       "ce-listen: LISTEN_FDS=9223372036854775807 is more descriptors than "
       "this process may hold: at most "},
      {"a control byte, escaped", "\"$(printf '1\\033')\"", "$$", 2,
       "ce-listen: LISTEN_FDS='1\\x1b' is not a number"},
      {"a process id with a suffix", "1", "\"$$\"x", 2,
       "is not a process id (decimal digits, 1 to 2147483647)\n"},
      {"a process id of 0", "1", "0", 2, "ce-listen: LISTEN_PID='0' is not a "
                                          "process id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const uint16_t port = free_port();
    const int fd = socket_for_handover(SOCK_DGRAM, INADDR_LOOPBACK, port);
    Process p(handed_over(fd, {"--port", "0", "--timeout", "0.3"}, c.fds,
                          c.pid),
              host());
    close(fd);
    EXPECT_EQ(p.wait(), c.code) << p.err();
    if (*c.said != '\0') {
      EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
      continue;
    }
    const uint16_t listened = ce::test::listening_port(p.err());
    EXPECT_NE(listened, 0) << p.err();
    EXPECT_EQ(listened == port, c.taken) << p.err();
  }
}

// A manager's socket with the default receive buffer (systemd-socket-
// activate sets none) is raised to ce-listen's, and -v says so: a burst
// far past the default buffer, sent while ce-listen is stopped, all
// arrives.
TEST(CeListenService, AHandedOverSocketsSmallBufferIsRaised) {
  CE_SKIP_WITHOUT_THREADS();
  const std::string activate = CE_SYSTEMD_SOCKET_ACTIVATE;
  if (activate.empty())
    GTEST_SKIP() << "no systemd-socket-activate here (Debian: systemd)";
  const uint16_t port = free_port();
  std::vector<std::string> argv = {activate, "--datagram", "-l",
                                   "127.0.0.1:" + std::to_string(port)};
  for (std::string& a :
       ce::test::program_argv({CE_LISTEN, "-v", "-o", "/dev/null"}))
    argv.push_back(std::move(a));
  Process p(argv, host());
  ASSERT_TRUE(p.wait_for_err("Listening on")) << p.err();
  // The first datagram starts ce-listen.
  send_from_elsewhere(port, 1);
  ASSERT_TRUE(p.wait_for_err("ce-listen: listening on")) << p.err();
  const std::string raised = ", raised from the ";
  ASSERT_NE(p.err().find(raised), std::string::npos) << p.err();
  if (p.err().find("raise net.core.rmem_max") != std::string::npos)
    GTEST_SKIP() << "the receive buffer cannot be raised here: " << p.err();
  EXPECT_NE(p.err().find(" handed over (asked for 4194304)\n"),
            std::string::npos)
      << p.err();
  constexpr uint32_t kBurst = 1000;
  p.stop();
  send_from_elsewhere(port, kBurst);
  p.signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.err();
  const auto sum = summary_of(p.err());
  EXPECT_EQ(sum.dropped, static_cast<long>(kBurst + 1)) << p.err();
  EXPECT_EQ(sum.kernel, 0) << p.err();
}

// ---- the system log ---------------------------------------------------------

// Each event exactly one datagram to the daemon's socket, whatever its
// size: a syslog record of its line (or its JSON), or a journal entry of
// its fields with the data whole.
TEST(CeListenService, EachEventIsOneRecordForTheLogDaemon) {
  CE_SKIP_WITHOUT_THREADS();
  const std::vector<uint8_t> big(3000, 0xA5);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // --syslog / --journal added with =SOCKET
    const char* option;
    const char* priority;  // a syslog record's <PRI>
    bool json;
  };
  const Case kCases[] = {
      {"syslog, text", {"--log-priority", "local0.warning"}, "--syslog",
       "<132>", false},
      {"syslog, JSON", {"--json"}, "--syslog", "<14>", true},
      {"journal", {}, "--journal", "", false},
      {"journal, local3", {"--log-priority", "local3.info"}, "--journal", "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::Sink sink;
    std::vector<std::string> args = {"--port", "0", "--count", "3",
                                     std::string(c.option) + "=" + sink.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Listen listen(args);
    ce::test::send_named_event(listen.port(), "door", 7, {}, nullptr, nullptr,
                               1);
    ce::test::send_named_event(listen.port(), "door", 7, big, nullptr,
                               nullptr, 2);
    // A cevent, as the library sends it, to the listener's port.
    ce::test::FrameFields frame;
    frame.name = ce::test::name_field("window");
    ce::test::CeventFields cevent;
    cevent.type = 9;
    cevent.param1 = 11;
    cevent.timestamp_ms = 1700000000123;
    const std::vector<uint8_t> d =
        ce::test::cevent_datagram(frame, cevent, big);
    ASSERT_EQ(ce_send_to_port(listen.port(), d.data(), d.size()), 0);
    ASSERT_EQ(listen.process().wait(), 0) << listen.process().err();
    EXPECT_EQ(listen.out_lines().size(), 0u) << "nothing on stdout";
    std::vector<ce::test::Arrival> got;
    while (auto a = sink.receive(std::chrono::milliseconds(500)))
      got.push_back(std::move(*a));
    ASSERT_EQ(got.size(), 3u);
    if (std::string(c.option) == "--syslog") {
      for (const auto& a : got) {
        EXPECT_TRUE(a.bytes.starts_with(c.priority)) << a.bytes.substr(0, 40);
        EXPECT_NE(a.bytes.find(" ce-listen[" ), std::string::npos);
        EXPECT_EQ(a.bytes.find('\n'), std::string::npos) << "one line";
      }
      const std::string hex3000 = ce::test::hex_of(
          std::string(reinterpret_cast<const char*>(big.data()), big.size()));
      if (!c.json)
        EXPECT_NE(got[1].bytes.find("data 3000 bytes a5a5"), std::string::npos);
      else
        EXPECT_NE(got[1].bytes.find("\"data\": \"" + hex3000 + "\"}"),
                  std::string::npos);
      continue;
    }
    std::vector<std::map<std::string, std::string>> entries;
    for (const auto& a : got) {
      std::map<std::string, std::string> f;
      for (const ce::test::Field& field : ce::test::parse_entry(a.bytes))
        f[field.name] = field.value;
      entries.push_back(f);
    }
    EXPECT_EQ(entries[0]["SYSLOG_IDENTIFIER"], "ce-listen");
    EXPECT_EQ(entries[0]["PRIORITY"], "6");
    EXPECT_EQ(entries[0]["SYSLOG_FACILITY"], c.args.empty() ? "1" : "19");
    EXPECT_EQ(entries[0]["CE_EVENT_TYPE"], "7");
    EXPECT_EQ(entries[0]["CE_VALUE1"], "1");
    EXPECT_EQ(entries[0]["CE_NAME"], "door");
    EXPECT_NE(entries[0]["MESSAGE"].find(" event 7 values 1 0 0 "),
              std::string::npos);
    const std::string whole(reinterpret_cast<const char*>(big.data()),
                            big.size());
    EXPECT_EQ(entries[1]["CE_DATA"], whole);
    EXPECT_EQ(entries[2]["CE_EVENT_TYPE"], "180");
    EXPECT_EQ(entries[2]["CE_CEVENT_TYPE"], "9");
    EXPECT_EQ(entries[2]["CE_PARAM1"], "11");
    EXPECT_EQ(entries[2]["CE_TIMESTAMP_MS"], "1700000000123");
    EXPECT_EQ(entries[2]["CE_NAME"], "window");
    EXPECT_EQ(entries[2]["CE_DATA"], whole) << "the cevent's own data";
  }
}

// No daemon at the socket: said once, the events counted as lost in
// ce-listen, and the run goes on; --count counts delivered events, so the
// run ends at -t having delivered none of them, and fails.
TEST(CeListenService, ADaemonThatIsNotThereIsSaidOnceAndCounted) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  Listen listen({"--port", "0", "--count", "4", "-t", "2",
                 "--syslog=" + (dir / "no-daemon")});
  // The first alone, the others once the output holds it: those that
  // waited in the queue are lost at the end as well, not received after
  // the count (which they were, when they came in a batch of their own).
  send_door(listen.port(), 0);
  ASSERT_TRUE(listen.process().wait_for_err("cannot log events"))
      << listen.process().err();
  for (uint32_t i = 1; i < 4; ++i) send_door(listen.port(), i);
  ASSERT_EQ(listen.process().wait(), 1) << listen.process().err();
  EXPECT_EQ(listen.err_lines().back(), "ce-listen: timed out with 0 of 4 events");
  const std::string err = listen.process().err();
  size_t said = 0;
  for (size_t at = 0; (at = err.find("cannot log events", at)) != std::string::npos; ++at)
    ++said;
  EXPECT_EQ(said, 1u) << err;
  const auto sum = summary_of(err);
  EXPECT_EQ(sum.events + sum.listener, 4) << err;
  EXPECT_EQ(sum.listener, 4) << err;
  EXPECT_EQ(sum.rest, " (4 still held at the end)") << err;
}

// net.unix.max_dgram_qlen at 10, a log daemon's socket as short as a
// system's default makes it: the host's own when it is 10, or else that of
// a network namespace of this test process's own, loopback up (as root).
// False with the reason where neither can be had.
bool datagram_queue_of_10(std::string& why) {
  const auto qlen = [] {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    int n = -1;
    in >> n;
    return n;
  };
  if (qlen() == 10) return true;
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("net.unix.max_dgram_qlen is not 10 here, and no network namespace "
                      "can be made to set it (") + std::strerror(errno) + ")";
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) close(fd);
  std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << "10\n";
  if (!up || qlen() != 10) {
    why = "the test's network namespace cannot be set up";
    return false;
  }
  return true;
}

// The log daemon's socket full, for a burst or while the daemon stops
// reading: the output holds what the socket cannot take, polls for room,
// and the events wait in the queue; none is lost, each arrives once and in
// order. The loads are the ones that lost events when a full socket
// counted each as lost: an unpaced burst of 10,000 to a sink reading as
// fast as it can at max_dgram_qlen 10, and 1,000 at 500 a second to a sink
// that stops reading for its first 2 s.
TEST(CeListenService, AFullLogSocketHoldsTheEventsInTheQueue) {
  CE_SKIP_WITHOUT_THREADS();
  std::string why;
  if (!datagram_queue_of_10(why)) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* option;
    uint32_t events;
    int per_second;  // 0: unpaced
    std::chrono::milliseconds sink_stops;
  };
  const Case kCases[] = {
      {"syslog, a burst of 10,000", "--syslog", 10000, 0, std::chrono::milliseconds(0)},
      {"journal, a burst of 10,000", "--journal", 10000, 0, std::chrono::milliseconds(0)},
      {"syslog, 1,000 at 500/s, the sink stopped 2 s", "--syslog", 1000, 500,
       std::chrono::milliseconds(2000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::Sink sink;
    std::vector<std::string> got;
    std::thread reader([&] {
      std::this_thread::sleep_for(c.sink_stops);
      while (got.size() < c.events) {
        auto a = sink.receive(std::chrono::seconds(5));
        if (!a) break;
        got.push_back(std::move(a->bytes));
      }
    });
    Listen listen({"--port", "0", "--json", "--rcvbuf", std::to_string(32 << 20),
                   std::string(c.option) + "=" + sink.path()});
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < c.events; ++i) {
      if (c.per_second != 0)
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i /
                                                                        c.per_second));
      send_door(listen.port(), i);
    }
    reader.join();
    listen.process().signal(SIGTERM);
    EXPECT_EQ(listen.process().wait(), 0) << listen.process().err();
    const auto sum = summary_of(listen.process().err());
    EXPECT_EQ(sum.events, static_cast<long>(c.events)) << listen.process().err();
    EXPECT_EQ(sum.listener, 0) << listen.process().err();
    EXPECT_EQ(sum.kernel, 0) << listen.process().err();
    ASSERT_EQ(got.size(), c.events);
    // In order, each once: the n-th arrival is the event of value n.
    size_t out_of_place = 0;
    for (uint32_t i = 0; i < got.size(); ++i) {
      const std::string mark = std::string(c.option) == "--syslog"
                                   ? "\"value1\": " + std::to_string(i) + ","
                                   : "CE_VALUE1=" + std::to_string(i) + "\n";
      if (got[i].find(mark) == std::string::npos) ++out_of_place;
    }
    EXPECT_EQ(out_of_place, 0u);
    // Nothing said: a full socket is no failure.
    EXPECT_EQ(listen.process().err().find("cannot log"), std::string::npos)
        << listen.process().err();
  }
}

}  // namespace
