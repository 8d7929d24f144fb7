// SPDX-License-Identifier: MIT
// Guest instructions per event of ce-listen, counted under qemu-user with
// the insn_count plugin: deterministic where the drain's timings are not,
// and the same for ARM code as for x86-64 code, so that a change can be
// judged commit to commit without a device.
//
// Two captures of the same flow of cevents, of two sizes, are read with
// `ce-listen --read` (text, --json, --pcap -; its output to /dev/null); the
// difference of the counts over the difference of the events is the cost
// of one event, start-up and exit cancelled out.
//
//   listen_instructions [--arm PATH] [--x86 PATH] [--small N] [--large N]
//                       [--runs R] [--functions N]
// --arm and --x86 name the ce-listen to count (an empty path leaves that
// architecture out); by default this build's and the armhf preset's.
// --functions N adds, for each case, the N functions of the program with
// the most instructions per event (the same difference, function by
// function; those of shared libraries together as "?").
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ce/receive/capture_writer.h"
#include "ce/wire/layout.h"
#include "support/frames.h"
#include "ce/wire/bytes.h"

extern char** environ;

namespace {

// A flow like a busy device's: four senders, each cevent's own time stamp
// its receive time's millisecond, 10,000 events a second.
void write_capture(const std::string& path, int events) {
  ce::receive::CaptureWriter w(path);
  ce::test::FrameFields f;
  f.frame_addr = {2, 0, 0, 0, 0, 1};
  f.event_addr = {2, 0, 0, 0, 0, 2};
  f.name = ce::test::name_field("bench");
  static constexpr uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
  const int64_t start_ns = int64_t{1'700'000'000} * 1'000'000'000 + 123'456'000;
  for (int i = 0; i < events; ++i) {
    const int64_t ns = start_ns + int64_t{i} * 100'000;
    f.value1 = static_cast<uint32_t>(i % 4);
    f.value2 = static_cast<uint32_t>(i);
    ce::test::CeventFields c;
    c.type = 7;
    c.param1 = static_cast<uint32_t>(i % 1000);
    c.param2 = 3;
    c.timestamp_ms = ns / 1'000'000;
    const std::vector<uint8_t> d = ce::test::cevent_datagram(f, c, kHello);
    ce::receive::Datagram g;
    g.time = {static_cast<time_t>(ns / 1'000'000'000),
              static_cast<long>(ns % 1'000'000'000)};
    g.from.sin_family = g.to.sin_family = AF_INET;
    g.from.sin_addr.s_addr = g.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g.from.sin_port = htons(static_cast<uint16_t>(40000 + i % 4));
    g.to.sin_port = htons(52032);
    g.len = static_cast<uint32_t>(d.size());
    g.bytes = d;
    w.add(g);
  }
  w.flush();
}

// The instructions that one run of argv executed, as the plugin counted;
// and by function, when it was asked to count them so.
uint64_t count(std::vector<std::string> argv, const std::string& out,
               std::map<std::string, uint64_t>* by_function = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed:");
    for (const auto& a : argv) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  std::ifstream in(out);
  uint64_t n = 0;
  if (!(in >> n)) {
    std::fprintf(stderr, "no count in %s\n", out.c_str());
    std::exit(1);
  }
  uint64_t c;
  std::string name;
  while (by_function != nullptr && in >> c && std::getline(in >> std::ws, name))
    (*by_function)[name] = c;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arm = CE_ARM_LISTEN, x86 = CE_LISTEN;
  int small = 2000, large = 12000, runs = 3, functions = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--arm") arm = argv[i + 1];
    else if (a == "--x86") x86 = argv[i + 1];
    else if (a == "--small") small = std::atoi(argv[i + 1]);
    else if (a == "--large") large = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--functions") functions = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (large <= small || runs < 1) {
    std::fprintf(stderr, "--large must be above --small, --runs at least 1\n");
    return 2;
  }
  // The text lines in local time, the zone fixed so that the count is too.
  setenv("TZ", "UTC", 1);

  char dir[] = "/tmp/ce-listen-insns-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string d = dir;
  const std::string caps[2] = {d + "/small.pcap", d + "/large.pcap"};
  write_capture(caps[0], small);
  write_capture(caps[1], large);
  const std::string out = d + "/count";
  const std::string plugin = std::string(CE_INSN_PLUGIN) + ",out=" + out;

  struct Arch {
    const char* name;
    std::string listen;
    std::vector<std::string> qemu;
  };
  std::vector<Arch> arches;
  if (!x86.empty()) arches.push_back({"x86-64", x86, {"qemu-x86_64"}});
  if (!arm.empty() && access(arm.c_str(), X_OK) == 0)
    arches.push_back({"ARMv7", arm,
                      {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf", "-E",
                       "LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib"}});
  else if (!arm.empty())
    std::fprintf(stderr, "no ARM ce-listen at %s (cmake --preset armhf and "
                         "build it first); x86-64 alone\n", arm.c_str());
  struct Mode {
    const char* name;
    std::vector<std::string> args;
  };
  const Mode modes[] = {
      {"text", {}}, {"--json", {"--json"}}, {"--pcap -", {"--pcap", "-"}}};

  std::printf("guest instructions per event, ce-listen --read of %d and %d "
              "cevents, %d run%s each\n",
              small, large, runs, runs == 1 ? "" : "s");
  std::printf("%-8s %-10s %14s %14s %12s\n", "arch", "output", "lowest",
              "highest", "per event");
  for (const Arch& a : arches) {
    for (const Mode& m : modes) {
      std::vector<double> per;
      for (int r = 0; r < runs; ++r) {
        uint64_t n[2];
        for (int s = 0; s < 2; ++s) {
          std::vector<std::string> cmd = a.qemu;
          cmd.insert(cmd.end(), {"-plugin", plugin, a.listen, "--read", caps[s]});
          cmd.insert(cmd.end(), m.args.begin(), m.args.end());
          n[s] = count(cmd, out);
        }
        per.push_back(static_cast<double>(n[1] - n[0]) / (large - small));
      }
      std::sort(per.begin(), per.end());
      std::printf("%-8s %-10s %14.1f %14.1f %12.0f\n", a.name, m.name,
                  per.front(), per.back(), per[per.size() / 2]);
      if (functions <= 0) continue;
      std::map<std::string, uint64_t> f[2];
      const std::string by = plugin + ",symbols=100000";
      for (int s = 0; s < 2; ++s) {
        std::vector<std::string> cmd = a.qemu;
        cmd.insert(cmd.end(), {"-plugin", by, a.listen, "--read", caps[s]});
        cmd.insert(cmd.end(), m.args.begin(), m.args.end());
        count(cmd, out, &f[s]);
      }
      std::vector<std::pair<double, std::string>> top;
      for (const auto& [name, n] : f[1])
        top.emplace_back(
            (static_cast<double>(n) - static_cast<double>(f[0][name])) /
                (large - small),
            name);
      std::sort(top.rbegin(), top.rend());
      for (int i = 0; i < functions && i < static_cast<int>(top.size()); ++i)
        std::printf("%30.0f  %s\n", top[i].first, top[i].second.c_str());
    }
  }
  for (const auto& c : caps) unlink(c.c_str());
  unlink(out.c_str());
  rmdir(dir);
  return 0;
}
