// SPDX-License-Identifier: MIT
// Guest instructions of ce-listen and of the library, counted under
// qemu-user with the insn_count plugin: deterministic where the drain's
// timings are not, and the same for ARM code as for x86-64 code, so that a
// change can be judged commit to commit without a device.
//
// Every cevent is the README's example (examples/send_cevent.c: a name of
// 16 bytes, both addresses, 5 bytes of data).
//
// Each count is the difference of two runs over the difference of their
// events (or calls, or seconds), so that start-up and exit cancel out:
// - the capture path: two captures of the same flow of cevents, of two
//   sizes, read with `ce-listen --read` (text, --json, --pcap -; its output
//   to /dev/null);
// - the live path: ce-listen on 127.0.0.1:52032, receiving cevents that
//   this program sends with ce_send_cevent one at a time at a fixed rate,
//   for a short and a long run, beside a bare recv() loop receiving the
//   same (bench/loops.c); each output a device runs: the lines (text,
//   --json), --journal and --syslog into sockets this program binds and
//   reads, --mqtt at QoS 1 to a broker it starts (Debian's mosquitto);
// - idle: ce-listen receiving nothing, its instructions a second, and the
//   context switches a second of all its threads (wake-ups; from
//   /proc/PID/task/*/status), under qemu and natively, beside the bare
//   recv() loop; each run ends on one cevent sent at its end;
// - the sender: ce_send_cevent a call, beside its five system calls written
//   directly (bench/loops.c).
//
//   listen_instructions [--arm PATH] [--x86 PATH] [--small N] [--large N]
//                       [--runs R] [--functions N] [--rates R,R...]
//                       [--short S] [--long S] [--idle S]
//                       [--budgets FILE]
// --arm and --x86 name the ce-listen to count (an empty path leaves that
// architecture out); by default this build's and the armhf preset's.
// --small and --large: the captures' cevents and the sender's calls;
// --rates: the live path's events a second (0 leaves it out), --short and
// --long its runs' seconds; --idle: the idle window's seconds (0 leaves it
// out). --functions N adds, for each case, the N functions with the most
// instructions per event (the same difference, function by function; the
// shared libraries' named from their own symbols, or their debug files'):
// 10 by default, 0 for none. --budgets FILE checks each count against the
// most it may be (bench/instruction_budgets.txt) and exits with 1, saying
// by how much, when one is over.
#include <arpa/inet.h>
#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ce/wire/bytes.h"
#include "ce/wire/layout.h"
#include "ce_events.h"
#ifdef CE_BENCH_BROKER
#include "support/broker.h"
#endif
#include "example_flow.h"
#include "support/example.h"
#include "support/frames.h"
#include "support/loopback.h"

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "listen_instructions: %s\n", why.c_str());
  std::exit(1);
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// ---- running a program -------------------------------------------------

// A program started with its output to /dev/null, its stderr to a pipe
// when asked (to wait for the line that says it listens).
struct Child {
  pid_t pid = -1;
  int err = -1;
  std::vector<std::string> argv;
};

Child spawn(std::vector<std::string> argv, bool pipe_stderr) {
  Child c;
  c.argv = argv;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int p[2] = {-1, -1};
  if (pipe_stderr && pipe2(p, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (pipe_stderr)
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    die(std::string("cannot start ") + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_stderr) {
    close(p[1]);
    c.err = p[0];
  }
  return c;
}

// Waits for it to end, which must be with status 0.
void reap(Child& c) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (c.err >= 0) close(c.err);
  c.err = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("failed: " + joined(c.argv));
}

// Reads its stderr until a line holding what; returns what it read (all
// of it goes into the message when the line never comes).
std::string await(const Child& c, const char* what) {
  std::string seen;
  char buf[512];
  while (seen.find(what) == std::string::npos ||
         seen.find('\n', seen.find(what)) == std::string::npos) {
    const ssize_t n = read(c.err, buf, sizeof buf);
    if (n <= 0)
      die("no \"" + std::string(what) + "\" from " + joined(c.argv) + ": " +
          seen);
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen;
}

// What the plugin counted: the total, and with blocks=1 each block's
// instructions by the file and offset its code came from.
struct Count {
  uint64_t total = 0;
  std::map<std::pair<std::string, uint64_t>, uint64_t> blocks;
};

Count read_count(const std::string& out) {
  std::ifstream in(out);
  Count c;
  if (!(in >> c.total)) die("no count in " + out);
  uint64_t n;
  std::string path;
  uint64_t offset;
  while (in >> n >> path >> std::hex >> offset >> std::dec)
    c.blocks[{path, offset}] += n;
  return c;
}

Count run_counted(const std::vector<std::string>& argv,
                  const std::string& out) {
  Child c = spawn(argv, false);
  reap(c);
  return read_count(out);
}

// ---- naming the functions ------------------------------------------------

// The functions of the files that code ran from, from each file's symbol
// table or, for a stripped library, from its debug file (found by its
// build ID under /usr/lib/debug, as Debian's -dbg packages install them).
class Symbols {
 public:
  std::string name(const std::string& path, uint64_t offset) {
    if (path == "-") return "?";
    auto [it, added] = files_.try_emplace(path);
    if (added) load(path, it->second, false);
    const File& f = it->second;
    const std::string base = path.substr(path.rfind('/') + 1);
    uint64_t addr = 0;
    bool mapped = false;
    for (const Load& l : f.loads)
      if (offset >= l.offset && offset < l.offset + l.size) {
        addr = offset - l.offset + l.vaddr;
        mapped = true;
      }
    if (!mapped) return base + ": ?";
    auto after = std::upper_bound(
        f.funcs.begin(), f.funcs.end(), addr,
        [](uint64_t a, const Func& fn) { return a < fn.addr; });
    if (after == f.funcs.begin()) return base + ": ?";
    const Func& fn = *(after - 1);
    if (fn.size != 0 && addr >= fn.addr + fn.size) return base + ": ?";
    return base + ": " + fn.name;
  }

 private:
  struct Load {
    uint64_t offset, vaddr, size;
  };
  struct Func {
    uint64_t addr, size;
    std::string name;
  };
  struct File {
    std::vector<Load> loads;
    std::vector<Func> funcs;
  };

  static std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    std::string s = status == 0 && d ? d.get() : name;
    if (s.size() > 70) s = s.substr(0, 67) + "...";
    return s;
  }

  template <class Ehdr, class Phdr, class Shdr, class Sym>
  static void parse(const std::string& data, File& f, bool symbols_only,
                    std::string& build_id) {
    if (data.size() < sizeof(Ehdr)) return;
    Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof eh);
    const auto at = [&](uint64_t off, uint64_t len) {
      return off <= data.size() && len <= data.size() - off;
    };
    for (unsigned i = 0; !symbols_only && i < eh.e_phnum; ++i) {
      Phdr ph;
      const uint64_t off = eh.e_phoff + uint64_t{i} * eh.e_phentsize;
      if (!at(off, sizeof ph)) return;
      std::memcpy(&ph, data.data() + off, sizeof ph);
      if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X))
        f.loads.push_back({ph.p_offset, ph.p_vaddr, ph.p_filesz});
      // The build ID: a note named "GNU" of type NT_GNU_BUILD_ID.
      for (uint64_t n = ph.p_offset; ph.p_type == PT_NOTE && at(n, 12) &&
                                     n + 12 <= ph.p_offset + ph.p_filesz;) {
        uint32_t namesz, descsz, type;
        std::memcpy(&namesz, data.data() + n, 4);
        std::memcpy(&descsz, data.data() + n + 4, 4);
        std::memcpy(&type, data.data() + n + 8, 4);
        const uint64_t desc = n + 12 + ((namesz + 3) & ~3u);
        if (!at(desc, descsz)) break;
        if (type == NT_GNU_BUILD_ID && namesz == 4) {
          static const char kHex[] = "0123456789abcdef";
          build_id.clear();
          for (uint32_t k = 0; k < descsz; ++k) {
            const auto b = static_cast<uint8_t>(data[desc + k]);
            build_id += kHex[b >> 4];
            build_id += kHex[b & 15];
          }
        }
        n = desc + ((descsz + 3) & ~3u);
      }
    }
    std::vector<Shdr> sh(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      const uint64_t off = eh.e_shoff + uint64_t{i} * eh.e_shentsize;
      if (!at(off, sizeof(Shdr))) return;
      std::memcpy(&sh[i], data.data() + off, sizeof(Shdr));
    }
    // The PLT's stubs, which no symbol covers, named as such.
    if (!symbols_only && eh.e_shstrndx < sh.size())
      for (const Shdr& s : sh) {
        const uint64_t at_name = sh[eh.e_shstrndx].sh_offset + s.sh_name;
        if (!at(at_name, 9)) continue;
        const char* nm = data.data() + at_name;
        if (std::strcmp(nm, ".plt") == 0 || std::strcmp(nm, ".plt.sec") == 0 ||
            std::strcmp(nm, ".plt.got") == 0)
          f.funcs.push_back({s.sh_addr, s.sh_size, "(PLT)"});
      }
    for (const Shdr& s : sh) {
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size()) continue;
      const Shdr& names = sh[s.sh_link];
      const uint64_t end = s.sh_offset + s.sh_size;
      for (uint64_t off = s.sh_offset; off + sizeof(Sym) <= end;
           off += sizeof(Sym)) {
        Sym sym;
        if (!at(off, sizeof sym)) break;
        std::memcpy(&sym, data.data() + off, sizeof sym);
        const unsigned type = sym.st_info & 0xf;
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == 0 ||
            sym.st_name >= names.sh_size ||
            !at(names.sh_offset + sym.st_name, 1))
          continue;
        const char* nm = data.data() + names.sh_offset + sym.st_name;
        // ARM's Thumb functions have bit 0 of their address set.
        const uint64_t addr =
            eh.e_machine == EM_ARM ? sym.st_value & ~uint64_t{1} : sym.st_value;
        f.funcs.push_back({addr, sym.st_size, demangled(nm)});
      }
    }
  }

  static void load(const std::string& path, File& f, bool symbols_only) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    if (data.size() < EI_NIDENT || data.compare(0, 4, ELFMAG) != 0) return;
    std::string build_id;
    if (data[EI_CLASS] == ELFCLASS64)
      parse<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(
          data, f, symbols_only, build_id);
    else
      parse<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(
          data, f, symbols_only, build_id);
    const bool named =
        std::any_of(f.funcs.begin(), f.funcs.end(),
                    [](const Func& fn) { return fn.name != "(PLT)"; });
    if (!named && !symbols_only && build_id.size() > 2)
      load("/usr/lib/debug/.build-id/" + build_id.substr(0, 2) + "/" +
               build_id.substr(2) + ".debug",
           f, true);
    std::sort(f.funcs.begin(), f.funcs.end(),
              [](const Func& a, const Func& b) { return a.addr < b.addr; });
  }

  std::map<std::string, File> files_;
};

Symbols symbols;

// The functions' instructions per event: the difference of two runs'
// blocks over the difference of their events, the n highest.
void print_functions(const Count& lo, const Count& hi, double events, int n) {
  std::map<std::string, double> by;
  for (const auto& [where, insns] : hi.blocks)
    by[symbols.name(where.first, where.second)] += static_cast<double>(insns);
  for (const auto& [where, insns] : lo.blocks)
    by[symbols.name(where.first, where.second)] -= static_cast<double>(insns);
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [name, insns] : by) top.emplace_back(insns / events, name);
  std::sort(top.rbegin(), top.rend());
  for (int i = 0; i < n && i < static_cast<int>(top.size()); ++i)
    std::printf("%30.0f  %s\n", top[i].first, top[i].second.c_str());
}

// ---- the cases -------------------------------------------------------------

struct Arch {
  const char* name;
  std::string listen;
  std::string loops;
  std::vector<std::string> qemu;
};

struct Setup {
  std::string plugin;  // -plugin's argument, out= included
  std::string out;
  int runs = 3;
  int functions = 10;
};

std::vector<std::string> under_qemu(const Arch& a, const Setup& s, bool blocks,
                                    std::vector<std::string> program) {
  std::vector<std::string> cmd = a.qemu;
  cmd.insert(cmd.end(), {"-plugin", s.plugin + (blocks ? ",blocks=1" : "")});
  cmd.insert(cmd.end(), program.begin(), program.end());
  return cmd;
}

// The most each count may be, from --budgets: lines of "arch path rate
// most output" ("ARMv7 live 100 4000 --journal"; rate 0 where there is
// none), # to the end of a line a comment.
class Budgets {
 public:
  void load(const std::string& path) {
    std::ifstream in(path);
    if (!in) die("cannot read " + path);
    std::string line;
    while (std::getline(in, line)) {
      line = line.substr(0, line.find('#'));
      std::istringstream f(line);
      std::string arch, where, output;
      int rate;
      double most;
      if (!(f >> arch)) continue;
      if (!(f >> where >> rate >> most >> std::ws) || !std::getline(f, output))
        die(path + ": not a budget: " + line);
      while (!output.empty() && output.back() == ' ') output.pop_back();
      most_[key(arch, where, output, rate)] = most;
    }
  }
  // Checks one count, and says at once when it is over.
  void check(const std::string& arch, const std::string& where,
             const std::string& output, int rate, double count) {
    const auto it = most_.find(key(arch, where, output, rate));
    if (it == most_.end()) return;
    if (count <= it->second) return;
    const std::string at = rate == 0 ? "" : " at " + std::to_string(rate) + "/s";
    char line[256];
    std::snprintf(line, sizeof line,
                  "over budget: %s %s %s%s: %.0f against %.0f, %.0f (%.1f%%) "
                  "more",
                  arch.c_str(), where.c_str(), output.c_str(), at.c_str(),
                  count, it->second, count - it->second,
                  100.0 * (count - it->second) / it->second);
    std::printf("%s\n", line);
    over_.push_back(line);
  }
  // The counts over their budgets, said again at the end.
  const std::vector<std::string>& over() const { return over_; }

 private:
  static std::string key(const std::string& arch, const std::string& where,
                         const std::string& output, int rate) {
    return arch + " " + where + " " + output + " " + std::to_string(rate);
  }
  std::map<std::string, double> most_;
  std::vector<std::string> over_;
};

Budgets budgets;

double print_row(const char* arch, const std::string& what, int rate,
                 std::vector<double> per) {
  std::sort(per.begin(), per.end());
  const std::string r = rate == 0 ? "" : std::to_string(rate);
  const double median = per[per.size() / 2];
  std::printf("%-8s %-16s %6s %12.1f %12.1f %10.0f\n", arch, what.c_str(),
              r.c_str(), per.front(), per.back(), median);
  return median;
}

// The data of the long cevents, whose --json line is mostly its hex.
constexpr int kLongData = 8192;
constexpr int kLongSmall = 100, kLongLarge = 600;

void capture_path(const std::vector<Arch>& arches, const Setup& s,
                  const std::string caps[2], int small, int large,
                  const std::string long_caps[2]) {
  struct Mode {
    const char* name;
    std::vector<std::string> args;
    const std::string* caps;
    int small, large;
  };
  const Mode modes[] = {
      {"text", {}, caps, small, large},
      {"--json", {"--json"}, caps, small, large},
      {"--pcap -", {"--pcap", "-"}, caps, small, large},
      {"--json, 8 KiB", {"--json"}, long_caps, kLongSmall, kLongLarge}};
  std::printf(
      "guest instructions per event, ce-listen --read of %d and %d "
      "cevents (8 KiB of data: %d and %d), %d run%s each\n",
      small, large, kLongSmall, kLongLarge, s.runs, s.runs == 1 ? "" : "s");
  std::printf("%-8s %-16s %6s %12s %12s %10s\n", "arch", "output", "", "lowest",
              "highest", "per event");
  for (const Arch& a : arches) {
    double json = 0;
    for (const Mode& m : modes) {
      const auto cmd = [&](int size, bool blocks) {
        std::vector<std::string> p = {a.listen, "--read", m.caps[size]};
        p.insert(p.end(), m.args.begin(), m.args.end());
        return under_qemu(a, s, blocks, p);
      };
      std::vector<double> per;
      for (int r = 0; r < s.runs; ++r) {
        const uint64_t lo = run_counted(cmd(0, false), s.out).total;
        const uint64_t hi = run_counted(cmd(1, false), s.out).total;
        per.push_back(static_cast<double>(hi - lo) / (m.large - m.small));
      }
      const double median = print_row(a.name, m.name, 0, per);
      budgets.check(a.name, "capture", m.name, 0, median);
      if (m.caps == caps && m.args == std::vector<std::string>{"--json"})
        json = median;
      if (m.caps == long_caps) {
        // What a byte of data costs: the long line over the example's.
        const double per_byte =
            (median - json) / (kLongData - sizeof ce::test::kExampleData);
        std::printf("%-8s %-16s %6s %12s %12s %10.2f\n", a.name,
                    "--json, a byte", "", "", "", per_byte);
        budgets.check(a.name, "capture", "--json, a byte", 0, per_byte);
      }
      if (s.functions <= 0) continue;
      const Count lo = run_counted(cmd(0, true), s.out);
      const Count hi = run_counted(cmd(1, true), s.out);
      print_functions(lo, hi, m.large - m.small, s.functions);
    }
  }
}

// Sends events cevents, one each 1/rate s on the monotonic clock; the
// receiver is on the cevent port, whose lock the caller holds.
void send_paced(int events, int rate) {
  const int64_t step = 1'000'000'000 / rate;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (int i = 0; i < events; ++i) {
    t.tv_nsec += step;
    while (t.tv_nsec >= 1'000'000'000) {
      t.tv_nsec -= 1'000'000'000;
      ++t.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
    ce::bench::send_example();
  }
}

// One live run: the program started under qemu, once it listens the
// events sent, then it ends by itself after the last.
Count live_run(const Arch& a, const Setup& s, bool blocks, bool bare,
               const std::vector<std::string>& args, int events, int rate) {
  ce::test::PortLock lock(CE_CEVENT_PORT);
  std::vector<std::string> p;
  if (bare) {
    p = {a.loops, "recv", std::to_string(CE_CEVENT_PORT),
         std::to_string(events)};
  } else {
    // The timeout only stops a run that lost an event, which then fails.
    p = {a.listen, "--count", std::to_string(events), "--timeout",
         std::to_string(events / rate + 60)};
    p.insert(p.end(), args.begin(), args.end());
  }
  Child c = spawn(under_qemu(a, s, blocks, p), true);
  await(c, "listening on 127.0.0.1:");
  send_paced(events, rate);
  reap(c);
  return read_count(s.out);
}

// ---- the outputs' peers ----------------------------------------------------

// A log daemon's socket: a unix datagram socket bound at path, read by a
// thread of its own, so that --journal and --syslog never wait for room.
// A datagram of no bytes, sent by the destructor, ends the thread.
class LogDrain {
 public:
  explicit LogDrain(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un sa = address();
    if (fd_ < 0 ||
        bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
      die("cannot bind " + path_ + ": " + std::strerror(errno));
    reader_ = std::thread([this] {
      static char buf[1 << 17];
      while (recv(fd_, buf, sizeof buf, 0) != 0) {
      }
    });
  }
  ~LogDrain() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un sa = address();
    sendto(fd, "", 0, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    close(fd);
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;
  const std::string& path() const { return path_; }

 private:
  sockaddr_un address() const {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path_.size() >= sizeof sa.sun_path) die("too long: " + path_);
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    return sa;
  }
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
};

// The peers of the outputs that have one, for as long as the live path
// runs: the journal's and syslog's sockets, and a broker where this build
// has one to start.
struct Peers {
  explicit Peers(const std::string& dir)
      : journal(dir + "/journal"), syslog(dir + "/syslog") {
#ifdef CE_BENCH_BROKER
    if (const std::string missing = ce::test::broker_missing(); !missing.empty())
      std::fprintf(stderr, "no --mqtt counted: %s\n", missing.c_str());
    else
      broker.emplace();
#endif
  }
  LogDrain journal, syslog;
#ifdef CE_BENCH_BROKER
  std::optional<ce::test::Broker> broker;
#endif
  // mqtt://127.0.0.1:PORT/bench, or empty without a broker.
  std::string mqtt_url() const {
#ifdef CE_BENCH_BROKER
    if (broker) return "mqtt://127.0.0.1:" + std::to_string(broker->port()) + "/bench";
#endif
    return "";
  }
};

void live_path(const std::vector<Arch>& arches, const Setup& s,
               const std::vector<int>& rates, int short_s, int long_s,
               const std::string& dir) {
  struct Mode {
    const char* name;
    bool bare;
    std::vector<std::string> args;
  };
  const Peers peers(dir);
  std::vector<Mode> modes = {
      {"recv() loop", true, {}},
      {"text", false, {}},
      {"--json", false, {"--json"}},
      {"--journal", false, {"--journal=" + peers.journal.path()}},
      {"--syslog", false, {"--syslog=" + peers.syslog.path()}}};
  if (const std::string url = peers.mqtt_url(); !url.empty())
    modes.push_back({"--mqtt, QoS 1", false, {"--mqtt", url, "--mqtt-qos", "1"}});
  std::printf(
      "\nguest instructions per event, live: cevents sent to "
      "127.0.0.1:%d one at a time\nat a fixed rate, runs of %d and "
      "%d s, %d run%s each\n",
      CE_CEVENT_PORT, short_s, long_s, s.runs, s.runs == 1 ? "" : "s");
  std::printf("%-8s %-16s %6s %12s %12s %10s\n", "arch", "receiver", "rate",
              "lowest", "highest", "per event");
  for (const Arch& a : arches) {
    if (a.loops.empty()) continue;
    for (const int rate : rates)
      for (const Mode& m : modes) {
        const int lo_n = rate * short_s, hi_n = rate * long_s;
        std::vector<double> per;
        for (int r = 0; r < s.runs; ++r) {
          const uint64_t lo =
              live_run(a, s, false, m.bare, m.args, lo_n, rate).total;
          const uint64_t hi =
              live_run(a, s, false, m.bare, m.args, hi_n, rate).total;
          per.push_back((static_cast<double>(hi) - static_cast<double>(lo)) /
                        (hi_n - lo_n));
        }
        budgets.check(a.name, "live", m.name, rate,
                      print_row(a.name, m.name, rate, per));
        if (s.functions <= 0 || m.bare) continue;
        const Count lo = live_run(a, s, true, false, m.args, lo_n, rate);
        const Count hi = live_run(a, s, true, false, m.args, hi_n, rate);
        print_functions(lo, hi, hi_n - lo_n, s.functions);
      }
  }
}

// The context switches of all of a process's threads so far: each time a
// thread went to sleep or was put off the processor.
uint64_t switches(pid_t pid) {
  uint64_t sum = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) die("cannot read " + dir);
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sum += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  closedir(d);
  return sum;
}

struct Idle {
  uint64_t insns = 0;
  uint64_t switches = 0;
};

// The program started, once it listens a second to settle, then seconds
// idle (the switches counted over them); then one cevent, after which it
// ends by itself (qemu-x86_64 7.2 crashes ce-listen on a SIGTERM, which
// ce-listen natively and under qemu-arm takes as it should).
Idle idle_run(const std::vector<std::string>& cmd, int seconds, bool counted,
              const Setup& s) {
  Child c = spawn(cmd, true);
  const std::string said = await(c, "listening on 127.0.0.1:");
  const int port = std::atoi(said.c_str() + said.find("127.0.0.1:") + 10);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t before = switches(c.pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Idle i;
  i.switches = switches(c.pid) - before;
  ce::test::FrameFields f;
  f.name = ce::test::name_field("bench");
  const std::vector<uint8_t> d =
      ce::test::cevent_datagram(f, ce::test::CeventFields{}, {});
  if (ce_send_to_port(port, d.data(), d.size()) != 0)
    die("the last send failed");
  reap(c);
  if (counted) i.insns = read_count(s.out).total;
  return i;
}

void idle_case(const std::vector<Arch>& arches, const Setup& s, int seconds) {
  std::printf(
      "\nidle, %d s: instructions a second (the difference of a run "
      "idle that long and one not),\ncontext switches a second of all "
      "the process's threads (qemu's own among them under qemu)\n",
      seconds);
  std::printf("%-8s %-8s %-16s %14s %12s\n", "arch", "run", "program",
              "insns/s", "switches/s");
  struct Program {
    const char* name;
    bool bare;
  };
  for (const Program p :
       {Program{"recv() loop", true}, Program{"ce-listen", false}}) {
    for (const Arch& a : arches) {
      if (p.bare && a.loops.empty()) continue;
      const std::vector<std::string> prog =
          p.bare ? std::vector<std::string>{a.loops, "recv", "0", "1"}
                 : std::vector<std::string>{a.listen, "--port", "0", "--count",
                                            "1"};
      const Idle quiet = idle_run(under_qemu(a, s, false, prog), 0, true, s);
      const Idle idle =
          idle_run(under_qemu(a, s, false, prog), seconds, true, s);
      std::printf(
          "%-8s %-8s %-16s %14.0f %12.1f\n", a.name, "qemu", p.name,
          (static_cast<double>(idle.insns) - static_cast<double>(quiet.insns)) /
              seconds,
          static_cast<double>(idle.switches) / seconds);
      // The host's own program, without an emulator's threads.
      if (std::string(a.name) != "x86-64") continue;
      const Idle native = idle_run(prog, seconds, false, s);
      std::printf("%-8s %-8s %-16s %14s %12.1f\n", a.name, "native", p.name,
                  "-", static_cast<double>(native.switches) / seconds);
    }
  }
}

void sender(const std::vector<Arch>& arches, const Setup& s, int small,
            int large) {
  std::printf(
      "\nguest instructions a call of the library, %d and %d calls, "
      "%d run%s each\n",
      small, large, s.runs, s.runs == 1 ? "" : "s");
  std::printf("%-8s %-16s %6s %12s %12s %10s\n", "arch", "call", "", "lowest",
              "highest", "per call");
  struct Mode {
    const char* name;
    const char* arg;
  };
  for (const Arch& a : arches) {
    if (a.loops.empty()) continue;
    for (const Mode m :
         {Mode{"ce_send_cevent", "cevent"}, Mode{"5 system calls", "floor"}}) {
      const auto cmd = [&](int calls, bool blocks) {
        return under_qemu(a, s, blocks,
                          {a.loops, m.arg, std::to_string(calls)});
      };
      // The datagrams come to this receiver, which holds the port's lock
      // and reads none of them.
      ce::test::Receiver rx(CE_CEVENT_PORT);
      std::vector<double> per;
      for (int r = 0; r < s.runs; ++r) {
        const uint64_t lo = run_counted(cmd(small, false), s.out).total;
        const uint64_t hi = run_counted(cmd(large, false), s.out).total;
        per.push_back(static_cast<double>(hi - lo) / (large - small));
      }
      budgets.check(a.name, "sender", m.name, 0,
                    print_row(a.name, m.name, 0, per));
      if (s.functions <= 0) continue;
      const Count lo = run_counted(cmd(small, true), s.out);
      const Count hi = run_counted(cmd(large, true), s.out);
      print_functions(lo, hi, large - small, s.functions);
    }
  }
}

std::vector<int> numbers(const std::string& list) {
  std::vector<int> v;
  std::istringstream in(list);
  std::string n;
  while (std::getline(in, n, ','))
    if (std::atoi(n.c_str()) > 0) v.push_back(std::atoi(n.c_str()));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string arm = CE_ARM_LISTEN, x86 = CE_LISTEN;
  int small = 2000, large = 12000, idle = 10, short_s = 1, long_s = 6;
  std::vector<int> rates = {100, 1000};
  Setup s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--arm")
      arm = argv[i + 1];
    else if (a == "--x86")
      x86 = argv[i + 1];
    else if (a == "--small")
      small = std::atoi(argv[i + 1]);
    else if (a == "--large")
      large = std::atoi(argv[i + 1]);
    else if (a == "--runs")
      s.runs = std::atoi(argv[i + 1]);
    else if (a == "--functions")
      s.functions = std::atoi(argv[i + 1]);
    else if (a == "--rates")
      rates = numbers(argv[i + 1]);
    else if (a == "--short")
      short_s = std::atoi(argv[i + 1]);
    else if (a == "--long")
      long_s = std::atoi(argv[i + 1]);
    else if (a == "--idle")
      idle = std::atoi(argv[i + 1]);
    else if (a == "--budgets")
      budgets.load(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (large <= small || s.runs < 1 || long_s <= short_s || short_s < 1 ||
      idle < 0) {
    std::fprintf(stderr,
                 "--large must be above --small, --long above --short "
                 "(at least 1), --runs at least 1\n");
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
  ce::bench::write_example_capture(caps[0], small);
  ce::bench::write_example_capture(caps[1], large);
  const std::string long_caps[2] = {d + "/small-8k.pcap", d + "/large-8k.pcap"};
  ce::bench::write_example_capture(long_caps[0], kLongSmall, kLongData);
  ce::bench::write_example_capture(long_caps[1], kLongLarge, kLongData);
  s.out = d + "/count";
  s.plugin = std::string(CE_INSN_PLUGIN) + ",out=" + s.out;

  std::vector<Arch> arches;
  if (!x86.empty())
    arches.push_back({"x86-64", x86, CE_LOOPS, {"qemu-x86_64"}});
  // The ARM programs with Debian's armhf libc (libc6:armhf, whose symbols
  // libc6-dbg:armhf has) and the cross compiler's libstdc++.
  if (!arm.empty() && access(arm.c_str(), X_OK) == 0) {
    const std::string loops = CE_ARM_LOOPS;
    arches.push_back({"ARMv7",
                      arm,
                      access(loops.c_str(), X_OK) == 0 ? loops : "",
                      {"qemu-arm", "-L", "/", "-E",
                       "LD_LIBRARY_PATH=/lib/arm-linux-gnueabihf:"
                       "/usr/arm-linux-gnueabihf/lib"}});
    if (arches.back().loops.empty())
      std::fprintf(stderr,
                   "no ARM loops at %s (build the armhf tree's library "
                   "first, then this tree again); ce-listen's capture "
                   "path alone on ARM\n",
                   loops.c_str());
  } else if (!arm.empty()) {
    std::fprintf(stderr,
                 "no ARM ce-listen at %s (cmake --preset armhf and "
                 "build it first); x86-64 alone\n",
                 arm.c_str());
  }

  capture_path(arches, s, caps, small, large, long_caps);
  if (!rates.empty()) live_path(arches, s, rates, short_s, long_s, d);
  if (idle > 0) idle_case(arches, s, idle);
  sender(arches, s, small, large);

  for (const auto& c : caps) unlink(c.c_str());
  for (const auto& c : long_caps) unlink(c.c_str());
  unlink(s.out.c_str());
  rmdir(dir);
  if (budgets.over().empty()) return 0;
  std::printf("\n%zu count%s over budget:\n", budgets.over().size(),
              budgets.over().size() == 1 ? "" : "s");
  for (const std::string& line : budgets.over()) std::printf("  %s\n", line.c_str());
  return 1;
}
