// SPDX-License-Identifier: MIT
// ce-listen's own lines on stderr: a reader of stderr that stops holds no
// event back, a flood of lines is held back and counted, and what the
// lines and --stats-json show of a path stays text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/utf8.h"
#include "ce_events.h"
#include "support/listen.h"
#include "support/listen_text.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/threads.h"

extern char** environ;

namespace {

using ce::test::lines_of;
using ce::test::Process;
using ce::test::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits, within a generous bound, until done() holds.
bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A program started for the test, killed and reaped when the test leaves
// (stopped or not).
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0 && !ce::test::has_ended(pid)) kill(pid, SIGKILL);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // Its exit status, as ce::test::wait_exit; reaped.
  int wait() {
    const int status = ce::test::wait_exit(pid, std::chrono::seconds(30));
    if (status >= 0) pid = -1;
    return status;
  }
};

pid_t start(std::vector<std::string> args, const int (&fds)[3]) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return ce::test::start_program(argv.data(), environ, fds);
}

// Its state in /proc: 'T' while stopped.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(')');
  return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
}

// The event seqs of the lines (value2), sorted.
std::vector<uint32_t> seqs_of(const std::string& text) {
  std::vector<uint32_t> seqs;
  for (const std::string& line : lines_of(text)) {
    uint32_t sender, seq;
    if (ce::test::sender_and_seq(line, sender, seq)) seqs.push_back(seq);
  }
  std::sort(seqs.begin(), seqs.end());
  return seqs;
}

// ce-listen with stderr a FIFO that cat reads into a file, and lines.txt
// and stdout its outputs; once it listens, cat is stopped and the FIFO's
// pipe filled to the last byte, so that any write to stderr would block.
class CeListenStoppedStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    CE_SKIP_WITHOUT_THREADS();
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0) << std::strerror(errno);
    const int read_end = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(read_end, 0) << std::strerror(errno);
    fcntl(read_end, F_SETFL, 0);
    const int seen_fd =
        open(seen_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    reader_.pid = start({"cat"}, {read_end, seen_fd, STDERR_FILENO});
    close(read_end);
    close(seen_fd);

    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int write_end = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    const int out_fd =
        open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    listen_.pid = start(ce::test::program_argv({CE_LISTEN, "--port", "0", "-o",
                                                lines_, "-o", "-",
                                                "--stats-json"}),
                        {none, out_fd, write_end});
    close(write_end);
    close(out_fd);
    close(none);
    ASSERT_TRUE(wait_until([&] {
      return (port_ = ce::test::listening_port(seen())) != 0;
    })) << seen();

    kill(reader_.pid, SIGSTOP);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(reader_.pid), &info, WSTOPPED | WNOWAIT);
    const int filler = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string block = std::string(PIPE_BUF - 1, '-') + "\n";
    while (write(filler, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    close(filler);
    seen_when_stopped_ = seen().size();
  }

  // What cat has read from stderr.
  std::string seen() const { return read_file(seen_); }
  // Nothing more came through stderr since cat was stopped: it is stopped
  // still.
  void expect_still_stopped() const {
    EXPECT_EQ(state_of(reader_.pid), 'T');
    EXPECT_EQ(seen().size(), seen_when_stopped_) << "stderr was read";
  }

  TempDir dir_;
  const std::string fifo_ = dir_ / "stderr", seen_ = dir_ / "seen",
                    lines_ = dir_ / "lines.txt", out_ = dir_ / "stdout";
  // Declared after the directory: killed before it goes.
  Child reader_, listen_;
  uint16_t port_ = 0;
  size_t seen_when_stopped_ = 0;
};

// 3,000 datagrams that are not events, each a "dropped" line, then 2,000
// events: every event reaches both outputs while stderr's reader is still
// stopped. Once it goes on, it reads the flood's few lines, "... and N
// more like it", and the count of those held back in the summary and
// --stats-json.
TEST_F(CeListenStoppedStderr, HoldsNoEventBack) {
  constexpr int kNonEvents = 3000, kEvents = 2000;
  const uint16_t port = port_;
  static constexpr uint8_t kNotAnEvent[10] = {'n', 'o', 't', ' ', 'a', 'n'};
  for (int i = 0; i < kNonEvents; ++i)
    ce_send_to_port(port, kNotAnEvent, sizeof kNotAnEvent);
  static constexpr char kName[CE_NAME_LEN] = "stderr";
  for (uint32_t i = 0; i < kEvents; ++i)
    ce_send_event_to_port(port, kName, nullptr, nullptr, 0, i, 0, 7, nullptr, 0);

  std::vector<uint32_t> all(kEvents);
  for (uint32_t i = 0; i < kEvents; ++i) all[i] = i;
  const auto arrived = [&] {
    return seqs_of(read_file(lines_)).size() >= kEvents &&
           seqs_of(read_file(out_)).size() >= kEvents;
  };
  EXPECT_TRUE(wait_until(arrived));
  EXPECT_EQ(seqs_of(read_file(lines_)), all);
  EXPECT_EQ(seqs_of(read_file(out_)), all);
  expect_still_stopped();

  kill(reader_.pid, SIGCONT);
  ASSERT_TRUE(wait_until([&] {
    return seen().find(" more like it\n") != std::string::npos;
  })) << seen();
  kill(listen_.pid, SIGTERM);
  EXPECT_EQ(listen_.wait(), 0);
  EXPECT_EQ(reader_.wait(), 0);  // its FIFO's last writer has gone

  std::vector<std::string> said;
  for (std::string& line : lines_of(seen()))
    if (line.starts_with("ce-listen: ")) said.push_back(std::move(line));
  const std::string dropped = "ce-listen: dropped 10-byte datagram from 127.0.0.1:" +
                              std::to_string(port) +
                              ": shorter than the 72-byte header";
  const long shown = std::count(said.begin(), said.end(), dropped);
  long held = -1;
  std::smatch m;
  for (const std::string& line : said)
    if (std::regex_match(line, m, std::regex("ce-listen: \\.\\.\\. and ([0-9]+) more like it")))
      held = std::stol(m[1]);
  EXPECT_GE(shown, 1) << seen();
  EXPECT_EQ(shown + held, kNonEvents) << seen();
  const std::string n = std::to_string(held);
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "ce-listen: 2000 events, 3000 dropped, 0 lost in the "
                      "kernel, 0 lost in ce-listen, " + n +
                          " of its lines on stderr suppressed"),
            said.end())
      << seen();
  const auto all_lines = lines_of(seen());
  ASSERT_FALSE(all_lines.empty());
  const std::string& json = all_lines.back();
  EXPECT_NE(json.find("{\"datagrams\":5000,"), std::string::npos) << json;
  EXPECT_NE(json.find(",\"lines_suppressed\":" + n + ","), std::string::npos)
      << json;
}

// The running counts (SIGUSR1) and the summary while stderr's reader is
// stopped: neither holds the end back, which comes within the grace of a
// SIGTERM. What the reader then reads is whole lines.
TEST_F(CeListenStoppedStderr, DoesNotHoldTheEndBack) {
  static constexpr char kName[CE_NAME_LEN] = "stderr";
  for (uint32_t i = 0; i < 100; ++i)
    ce_send_event_to_port(port_, kName, nullptr, nullptr, 0, i, 0, 7, nullptr, 0);
  ASSERT_TRUE(wait_until([&] { return seqs_of(read_file(out_)).size() >= 100; }));
  kill(listen_.pid, SIGUSR1);
  kill(listen_.pid, SIGTERM);
  EXPECT_EQ(listen_.wait(), 0);
  expect_still_stopped();
  kill(reader_.pid, SIGCONT);
  EXPECT_EQ(reader_.wait(), 0);
  const std::string text = seen();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

// A path that is not text: the lines show its bytes escaped, and
// --stats-json stays UTF-8, the bytes that are not as \xHH, the controls
// as JSON escapes, the UTF-8 as it is.
TEST(CeListenStderr, APathThatIsNotTextStaysEscapedInEveryLine) {
  CE_SKIP_WITHOUT_THREADS();
  TempDir dir;
  // A byte that is not UTF-8, ESC, a C1 control (U+0085), then UTF-8.
  const std::string path = dir / "caf\xe9\x1b\xc2\x85-\xc3\xa9.txt";
  Process p({CE_LISTEN, "--port", "0", "--timeout", "0.05", "-o", path, "-o",
             "-", "--stats-json"});
  EXPECT_EQ(p.wait(), 0) << p.err();
  const std::string err = p.err();
  for (size_t i = 0; i < err.size();) {
    const size_t n = ce::utf8::sequence_length(std::string_view(err).substr(i));
    ASSERT_NE(n, 0u) << "not UTF-8 at byte " << i << ": " << err;
    const auto c = static_cast<unsigned char>(err[i]);
    EXPECT_TRUE(c >= 0x20 || c == '\n') << "a control at byte " << i;
    i += n;
  }
  const std::string shown = dir.path() + "/caf\\xe9\\x1b\\xc2\\x85-\xc3\xa9.txt";
  EXPECT_NE(err.find("ce-listen: lines " + shown + ": 0 delivered, 0 lost\n"),
            std::string::npos)
      << err;
  const std::string in_json =
      dir.path() + "/caf\\\\xe9\\u001b\\u0085-\xc3\xa9.txt";
  EXPECT_NE(err.find("{\"output\":\"lines\",\"to\":\"" + in_json + "\","),
            std::string::npos)
      << err;
}

}  // namespace
