// SPDX-License-Identifier: MIT
// The test support itself, where a fault in it would let other tests pass
// wrongly: the builder of expected bytes against the spelt-out example,
// TempDir's clean-up, and the programs a test starts going with it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ce_events.h"
#include "support/bytes.h"
#include "support/example.h"
#include "support/frames.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace t = ce::test;

t::FrameFields example_frame() {
  t::FrameFields f;
  std::copy(std::begin(t::kExampleFrameAddr), std::end(t::kExampleFrameAddr),
            f.frame_addr.begin());
  std::copy(std::begin(t::kExampleEventAddr), std::end(t::kExampleEventAddr),
            f.event_addr.begin());
  f.name = t::name_field(t::kExampleName);
  f.value1 = 0x01020304;
  f.value2 = 0x05060708;
  f.value3 = 0x090A0B0C;
  return f;
}

TEST(TestSupport, BuilderMakesTheExampleByteForByte) {
  if (!t::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  const t::CeventFields cevent{.type = 0x5678,
                               .param1 = 0x0D0E0F10,
                               .param2 = 0x11121314,
                               .param3 = 0x15161718,
                               .timestamp_ms = 1700000000123};
  EXPECT_EQ(t::cevent_datagram(example_frame(), cevent, t::kExampleData),
            t::hex(t::kExample));
}

TEST(TestSupport, BuilderFrameOfAnotherTypeCarriesTheDataAsItIs) {
  t::FrameFields f = example_frame();
  f.event_type = 7;
  std::vector<uint8_t> expected = t::hex(t::kExample);
  // The example with type 7 and the five data bytes in place of its record.
  expected[31] = 0x07;
  expected[47] = 0x05;
  expected.erase(expected.begin() + 72, expected.end() - 5);
  EXPECT_EQ(t::frame(f, t::kExampleData), expected);
}

TEST(TestSupport, TempDirGoesWithEverythingInIt) {
  std::string path;
  {
    const t::TempDir dir("ce-events-support");
    path = dir.path();
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "private to the test";
    EXPECT_EQ(dir / "events.pcap", path + "/events.pcap");
    std::filesystem::create_directory(dir / "sub");
    std::ofstream(dir / "sub/file") << "left behind";
    std::ofstream(dir / "events.pcap") << "left behind";
    const t::TempDir other("ce-events-support");
    EXPECT_NE(other.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A test that crashes runs no destructor: the program it started must not
// outlive it, holding a port for the tests after it. Here the crashing test
// is a child of this one, which takes in its orphans to see how they end.
TEST(TestSupport, AProgramEndsWithTheTestThatStartedIt) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    GTEST_SKIP() << "this system cannot take in orphans (PR_SET_CHILD_SUBREAPER: "
                 << std::strerror(errno) << "; qemu-user refuses it)";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  t::SpawnOptions host;
  host.host_program = true;
  const pid_t test = fork();
  if (test == 0) {
    close(pipe_fds[0]);
    t::Process sleeper({"sleep", "20"}, host);
    const pid_t pid = sleeper.pid();
    if (write(pipe_fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    raise(SIGKILL);
  }
  close(pipe_fds[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(read(pipe_fds[0], &sleeper, sizeof sleeper),
            static_cast<ssize_t>(sizeof sleeper));
  close(pipe_fds[0]);
  int st = 0;
  ASSERT_EQ(waitpid(test, &st, 0), test);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  ASSERT_EQ(waitpid(sleeper, &st, 0), sleeper) << "not taken in";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
      << "the program outlived its test";
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A program that cannot be started says so, and leaves no child behind.
TEST(TestSupport, AProgramThatCannotStartThrows) {
  t::SpawnOptions host;
  host.host_program = true;
  EXPECT_THROW(t::Process({"/nonexistent/ce-events-no-such-program"}, host),
               std::system_error);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
