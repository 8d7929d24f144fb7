// SPDX-License-Identifier: MIT
// ce-listen started and used with hostile habits: closed standard
// descriptors, an output that fails, --count in the middle of a batch, a
// start that fails beside an existing capture. Whatever becomes of the
// text, every datagram received is in the capture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "listen_pipe.h"
#include "support/listen.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ce::test::PipedListen;
using ce::test::summary_of;

void send_event(uint16_t port, const char* name, size_t data_len = 0) {
  char field[CE_NAME_LEN] = {};
  std::memcpy(field, name, strnlen(name, CE_NAME_LEN));
  const std::vector<uint8_t> data(data_len, 0x41);
  ce_send_event_to_port(port, field, nullptr, nullptr, 0, 0, 0, 1,
                        data.empty() ? nullptr : data.data(),
                        static_cast<uint32_t>(data.size()));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The records of a classic pcap file of this host: each frame's bytes.
// Empty, with ok false, when the file is not one.
struct Pcap {
  bool ok = false;
  std::vector<std::string> frames;
};

Pcap read_pcap(const std::string& bytes) {
  Pcap p;
  uint32_t magic;
  if (bytes.size() < 24) return p;
  std::memcpy(&magic, bytes.data(), 4);
  if (magic != 0xA1B2C3D4) return p;
  size_t at = 24;
  while (at + 16 <= bytes.size()) {
    uint32_t kept, len;
    std::memcpy(&kept, bytes.data() + at + 8, 4);
    std::memcpy(&len, bytes.data() + at + 12, 4);
    if (kept > len || at + 16 + kept > bytes.size()) return p;
    p.frames.push_back(bytes.substr(at + 16, kept));
    at += 16 + kept;
  }
  p.ok = at == bytes.size();
  return p;
}


// A port that no socket holds at the moment.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// Started with stdout, stderr or both closed: the capture file must not
// become fd 1 or 2 and take the text lines or messages.
TEST(ListenHabits, ClosedStandardDescriptorsKeepTheCaptureClean) {
  CE_SKIP_WITHOUT_THREADS();
  if (ce::test::under_emulator())
    GTEST_SKIP() << "the emulator opens files of its own into the closed "
                    "descriptors before ce-listen starts";
  struct Case {
    const char* what;
    const char* redirect;
  };
  constexpr Case kCases[] = {
      {"stdout closed", ">&-"},
      {"stderr closed", "2>&-"},
      {"both closed", ">&- 2>&-"},
      {"stdin closed too", "<&- >&- 2>&-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::TempDir dir;
    const std::string pcap = dir / "events.pcap";
    const uint16_t port = free_port();
    const std::string script = std::string("exec \"$0\" \"$@\" ") + c.redirect;
    ce::test::SpawnOptions host;
    host.host_program = true;
    ce::test::Process p({"/bin/sh", "-c", script, CE_LISTEN, "--port",
                         std::to_string(port), "--pcap", pcap, "--count", "2"},
                        host);
    // No message to wait for: send until the capture has the event.
    for (int i = 0; i < 500 && read_pcap(slurp(pcap)).frames.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (slurp(pcap).size() >= 24) send_event(port, "closed");
    }
    send_event(port, "second");
    EXPECT_EQ(p.wait(), 0);
    const Pcap got = read_pcap(slurp(pcap));
    EXPECT_TRUE(got.ok) << "the capture holds other bytes";
    ASSERT_GE(got.frames.size(), 2u);
    for (const auto& f : got.frames) EXPECT_EQ(f.size(), CE_FRAME_HEADER_LEN);
  }
}

// The output fails in the middle of a batch: the batch is in the capture
// all the same, the failure is named, and the run ends with the summary
// and exit 1 (not a silent SIGPIPE).
TEST(ListenHabits, FailingOutputLeavesNoDatagramOutOfTheCapture) {
  CE_SKIP_WITHOUT_THREADS();
  struct Case {
    const char* what;
    const char* stdout_to;
    bool close_read;
    const char* error;
  };
  constexpr Case kCases[] = {
      {"a pipe with no reader", "pipe", true, "Broken pipe"},
      {"a full disk", "/dev/full", false, "No space left on device"},
  };
  constexpr int kSent = 5;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ce::test::TempDir dir;
    const std::string pcap = dir / "events.pcap";
    PipedListen listen({"--port", "0", "--pcap", pcap}, c.stdout_to,
                       c.close_read);
    ASSERT_NE(listen.port(), 0) << listen.err();
    listen.stop();
    for (int i = 0; i < kSent; ++i) send_event(listen.port(), "batch");
    listen.signal(SIGCONT);
    EXPECT_EQ(listen.wait(), 1) << listen.err();
    const std::string err = listen.err();
    EXPECT_NE(err.find(std::string("ce-listen: writing the output: ") + c.error),
              std::string::npos)
        << err;
    const auto sum = summary_of(err);
    EXPECT_EQ(sum.events, 0) << err;
    EXPECT_EQ(sum.listener, kSent);
    EXPECT_TRUE(err.ends_with(" lost in ce-listen\n")) << err;
    const Pcap got = read_pcap(slurp(pcap));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.frames.size(), static_cast<size_t>(kSent));
  }
}

// --count reached within a batch: the rest of the batch is still captured,
// and the summary counts it.
TEST(ListenHabits, CountStopsThePrintingNotTheCapture) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "events.pcap";
  PipedListen listen({"--port", "0", "--count", "2", "--pcap", pcap});
  ASSERT_NE(listen.port(), 0) << listen.err();
  listen.stop();
  for (const char* name : {"n0", "n1", "n2", "n3", "n4"})
    send_event(listen.port(), name);
  listen.signal(SIGCONT);
  const std::string out = listen.read_to_end();
  EXPECT_EQ(listen.wait(), 0) << listen.err();
  EXPECT_EQ(ce::test::lines_of(out).size(), 2u);
  const auto sum = summary_of(listen.err());
  EXPECT_EQ(sum.events, 2);
  EXPECT_EQ(sum.rest, ", 3 received after the count");
  const Pcap got = read_pcap(slurp(pcap));
  EXPECT_TRUE(got.ok);
  ASSERT_EQ(got.frames.size(), 5u);
  for (size_t i = 0; i < got.frames.size(); ++i)
    EXPECT_EQ(got.frames[i].substr(54, 2), "n" + std::to_string(i));
}

// A start that fails leaves an existing capture file as it was.
TEST(ListenHabits, FailedStartKeepsAnExistingCapture) {
  CE_SKIP_WITHOUT_THREADS();
  ce::test::TempDir dir;
  const std::string pcap = dir / "precious.pcap";
  const std::string before = "not to be lost";
  std::ofstream(pcap) << before;
  // The port held without address reuse: ce-listen cannot bind it.
  const ce::test::PortHeldWithoutReuse held;
  const auto e = ce::test::run({CE_LISTEN, "--port",
                                std::to_string(held.port()), "--pcap", pcap});
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.err.find("cannot bind"), std::string::npos) << e.err;
  EXPECT_EQ(slurp(pcap), before);
}

}  // namespace
