// SPDX-License-Identifier: MIT
// ce-listen's output kept as files: for each datagram in
// tests/golden/datagrams/<case>.hex, a capture written by the library's
// own capture writer at a fixed time is read by ce-listen, and what it
// writes is compared with tests/golden/listen/<case>.txt (text lines, UTC),
// .json (JSON Lines), .journal (the journal entries' fields, one a line)
// and .syslog (the records, the clock and the process id written as
// "Mmm dd hh:mm:ss" and "PID"). tests/golden/regenerate.sh writes the
// expected files afresh (CE_GOLDEN_REGENERATE=1); the diff is then what a
// change did to the output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/capture_writer.h"
#include "support/log_sink.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kGolden = CE_GOLDEN_DIR;
// 2026-01-02T03:04:05.123456789Z: a capture keeps nanoseconds.
constexpr timespec kWhen = {1767323045, 123456789};

// The library's datagram to port 52032 as ce-listen received it at kWhen:
// its sending socket is bound to the port it sends to, so it comes from
// 127.0.0.1:52032 too.
ce::receive::Datagram received(const std::vector<uint8_t>& bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(52032);
  ce::receive::Datagram d;
  d.time = kWhen;
  d.from = a;
  d.to = a;
  d.len = static_cast<uint32_t>(bytes.size());
  d.bytes = bytes;
  return d;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lowercase hex pairs; whitespace between them is ignored, and a line that
// begins with # is a comment.
std::vector<uint8_t> read_hex(const fs::path& p, std::string& error) {
  std::vector<uint8_t> bytes;
  std::istringstream in(read_text(p));
  std::string line, digits;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    for (const char c : line)
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() % 2 != 0) error = "an odd number of hex digits";
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) {
      error = "'" + pair + "' is not lowercase hex";
      break;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

struct Outputs {
  std::string txt, json, journal, syslog;
};

std::string drain_sink(ce::test::Sink& sink, bool journal) {
  std::string out;
  static const std::regex kHeader(
      R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ce-listen\[\d+\]: )");
  while (auto a = sink.receive(std::chrono::milliseconds(200))) {
    if (journal) {
      out += ce::test::render(ce::test::parse_entry(a->bytes));
      out += "\n";  // between entries
    } else {
      out += std::regex_replace(a->bytes, kHeader,
                                "<$1>Mmm dd hh:mm:ss ce-listen[PID]: ") +
             "\n";
    }
  }
  return out;
}

Outputs listen_to(const std::string& capture) {
  Outputs o;
  const auto listen = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {CE_LISTEN, "--read", capture, "--utc"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const ce::test::Exit e = ce::test::run(argv);
    EXPECT_EQ(e.code, 0) << e.err;
    return e.out;
  };
  o.txt = listen({});
  o.json = listen({"--json"});
  {
    ce::test::Sink sink;
    EXPECT_EQ(listen({"--journal=" + sink.path()}), "");
    o.journal = drain_sink(sink, true);
  }
  {
    ce::test::Sink sink;
    EXPECT_EQ(listen({"--syslog=" + sink.path()}), "");
    o.syslog = drain_sink(sink, false);
  }
  return o;
}

std::vector<fs::path> cases() {
  std::vector<fs::path> hex;
  for (const auto& e : fs::directory_iterator(kGolden / "datagrams"))
    if (e.path().extension() == ".hex") hex.push_back(e.path());
  std::sort(hex.begin(), hex.end());
  return hex;
}

TEST(CeListenGolden, EachDatagramGivesTheOutputKeptBesideIt) {
  const bool regenerate = std::getenv("CE_GOLDEN_REGENERATE") != nullptr;
  const auto hex = cases();
  ASSERT_FALSE(hex.empty()) << kGolden;
  ce::test::TempDir dir;
  for (const fs::path& h : hex) {
    const std::string name = h.stem();
    SCOPED_TRACE(name);
    std::string error;
    const std::vector<uint8_t> bytes = read_hex(h, error);
    ASSERT_EQ(error, "") << h;
    const std::string capture = dir / (name + ".pcap");
    {
      ce::receive::CaptureWriter w(capture);
      w.add(received(bytes));
      ASSERT_TRUE(w.flush([] { return false; }));
    }
    const Outputs got = listen_to(capture);
    const std::pair<const char*, const std::string*> files[] = {
        {".txt", &got.txt},
        {".json", &got.json},
        {".journal", &got.journal},
        {".syslog", &got.syslog},
    };
    for (const auto& [ext, text] : files) {
      const fs::path expected = kGolden / "listen" / (name + ext);
      if (regenerate) {
        std::ofstream(expected, std::ios::binary) << *text;
        continue;
      }
      ASSERT_TRUE(fs::exists(expected))
          << expected << ": run tests/golden/regenerate.sh";
      EXPECT_EQ(*text, read_text(expected)) << expected;
    }
  }
}

// Outputs side by side give each the bytes it gives alone: the text lines
// to a file and the JSON on standard output (the README's command), and the
// journal beside them.
TEST(CeListenGolden, OutputsTogetherGiveWhatEachGivesAlone) {
  ce::test::TempDir dir;
  const std::string capture = dir / "all.pcap";
  std::string txt, json, journal;
  {
    ce::receive::CaptureWriter w(capture);
    for (const fs::path& h : cases()) {
      std::string error;
      w.add(received(read_hex(h, error)));
      ASSERT_EQ(error, "") << h;
      const std::string name = h.stem();
      txt += read_text(kGolden / "listen" / (name + ".txt"));
      json += read_text(kGolden / "listen" / (name + ".json"));
      journal += read_text(kGolden / "listen" / (name + ".journal"));
    }
    ASSERT_TRUE(w.flush([] { return false; }));
  }
  ce::test::Sink sink;
  // Read as a daemon reads, while ce-listen writes: the socket's queue
  // holds a few datagrams only (net.unix.max_dgram_qlen), and the journal
  // output waits for room rather than lose an entry.
  std::atomic<bool> ended{false};
  std::string got;
  std::thread daemon([&] {
    for (;;) {
      const bool last = ended.load();
      const std::string part = drain_sink(sink, true);
      got += part;
      if (last && part.empty()) return;
    }
  });
  const std::string text_file = dir / "events.txt";
  const ce::test::Exit e =
      ce::test::run({CE_LISTEN, "--read", capture, "--utc", "-o", text_file,
                     "--json-lines", "-", "--journal=" + sink.path()});
  ended = true;
  daemon.join();
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.out, json);
  EXPECT_EQ(read_text(text_file), txt);
  EXPECT_EQ(got, journal);
}

// The README's JSON example is one of the kept lines, byte for byte.
TEST(CeListenGolden, TheReadmesJsonExampleIsAKeptLine) {
  const std::string readme = read_text(kGolden.parent_path().parent_path() /
                                       "README.md");
  std::vector<std::string> kept;
  for (const fs::path& h : cases()) {
    std::istringstream in(
        read_text(kGolden / "listen" / (h.stem().string() + ".json")));
    for (std::string line; std::getline(in, line);) kept.push_back(line);
  }
  // The example: the first line of the README that begins {"time":.
  std::istringstream in(readme);
  std::string example;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("{\"time\":")) {
      example = line;
      break;
    }
  ASSERT_FALSE(example.empty()) << "no JSON example in the README";
  EXPECT_NE(std::find(kept.begin(), kept.end(), example), kept.end())
      << example;
}

}  // namespace
