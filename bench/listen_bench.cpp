// SPDX-License-Identifier: MIT
// How fast ce-listen takes events, beside the plainest receivers, in one run.
//
// Drain: N events wait on a stopped receiver's socket (a receive buffer big
// enough for all of them); the receiver is let go and timed until it has
// taken the last. They come as the library's do, from 127.0.0.1:PORT, and
// for two cases from another sender's own port. Receivers: a plain recv()
// loop, the same with recvfrom() for the sender's address (and then the
// receive time too), and a bare recvmmsg() loop (batches of 64, nothing
// done with the bytes, 2 KiB slots end to end), the last also on a second
// socket connected to 127.0.0.1:PORT, all in this process, and ce-listen
// as a process (text, --json, --json --pcap, and three or four outputs at
// once: the lines, --json-lines, --pcap and a journal socket that a thread
// here reads), stopped with SIGSTOP and ended by --count N; its output goes
// to /dev/null. And a receiver on
// libce_receive in this process, ce_receiver_read() in batches of 64, with
// and without ce_decode() of each datagram, from the library and from
// others.
//
// Load: T threads send cevents through the library as fast as they can,
// unpaced, into ce-listen --json (default settings) and, separately, into a
// plain recv() loop with the same receive buffer; each one's losses.
//
//   listen_bench [--events N] [--rounds R] [--threads T,T...] [--per-thread N]
//                [--listen PATH] [--old-listen PATH] [--before PATH]
//                [--cases NAME|NAME...] [--perf DIR] [--sender-cpu any]
//                [--together yes] [--data BYTES] [--queue default]
// --listen times another build of ce-listen (--old-listen one from before
// its --queue), without the cases of several outputs, which an older build
// may not have; --before adds the drains of text and --json by another
// build beside this one's, in the same rounds; --cases keeps the drain's
// cases of those names alone (and --threads 0 leaves the load out);
// --perf records each drain of ce-listen with `perf record -g` into DIR;
// --sender-cpu any lets the scheduler place the drain's sender (see
// place_sender_apart); --together yes queues each round's datagrams for all
// its cases before it drains any, and then drains them back to back (see
// main; about 170 MB of socket buffers a case, some 3 GB with them all);
// --data gives each cevent that many bytes of data (5 unless given), and
// --queue default runs ce-listen with the --queue a user runs instead of
// one that takes the whole drain (a run that loses any fails).
// Each round takes the cases in an order rotated by one from the last. The
// table gives each case's median, and the median and quartiles of its
// rate over the recv() loop's and the connected recvmmsg() loop's in the
// same round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ce_events.h"
#include "ce_receive.h"
#include "ce/wire/layout.h"
#include "support/frames.h"
#include "support/listen_text.h"
#include "support/port_lock.h"
#include "ce/wire/bytes.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRcvbuf = 1 << 30;  // every event of a drain fits
std::string g_listen = CE_LISTEN;
std::string g_perf_dir;
bool g_old_listen = false;
// --data BYTES: each cevent's data (5 bytes, "hello", unless given);
// --queue default: ce-listen with the --queue a user runs, not one that
// takes the whole drain.
size_t g_data_len = 5;
bool g_default_queue = false;
int g_perf_runs = 0;
int g_faults = 0;

// A receiver that did not take what was sent it: said, and the run ends
// failing, so that a short run checks the counts if not the figures.
[[gnu::format(printf, 1, 2)]] void fault(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  ++g_faults;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int bound_socket(uint16_t port, int rcvbuf) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

uint32_t drops_of(int fd) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len);
  return mem[SK_MEMINFO_DROPS];
}

// A cevent as the library frames it (event type 180), sent to any port.
void send_cevent_to(uint16_t port, uint32_t sender, uint32_t seq) {
  static constexpr char kName[CE_NAME_LEN] = "bench";
  static constexpr uint8_t kMac[6] = {2, 0, 0, 0, 0, 1};
  uint8_t record[CE_CEVENT_HEADER_LEN + 5] = {};
  const uint16_t fields[4] = {1, sizeof record, 7, CE_CEVENT_HEADER_LEN};
  std::memcpy(record, fields, sizeof fields);
  const int64_t ms = 1'700'000'000'123;
  std::memcpy(record + 24, &ms, sizeof ms);
  std::memcpy(record + CE_CEVENT_HEADER_LEN, "hello", 5);
  ce_send_event_to_port(port, kName, kMac, nullptr, sender, seq, 0,
                        CE_EVENT_TYPE_CEVENT, record, sizeof record);
}

// Who sends the queued datagrams. The library's sending socket is bound to
// the port it sends to, so its datagrams come from 127.0.0.1:PORT: here one
// socket bound to 0.0.0.0:PORT, as the library's is, sends them all (the
// bytes and the source those of the library's; one send each, not the
// library's five calls, so that queueing a drain is quick). Any other
// sender's come from a port of its own: an unbound socket.
enum class Traffic { kLibrary, kOther };

void send_events(uint16_t port, int n, Traffic traffic) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (traffic == Traffic::kLibrary) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any = to;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
      std::perror("bind the sender");
      std::exit(1);
    }
  }
  // The datagram of send_cevent_to(), each with its own sequence number.
  ce::test::FrameFields f;
  f.frame_addr = {2, 0, 0, 0, 0, 1};
  f.name = ce::test::name_field("bench");
  ce::test::CeventFields c;
  c.type = 7;
  c.timestamp_ms = 1'700'000'000'123;
  std::vector<uint8_t> data(g_data_len, 'x');
  std::memcpy(data.data(), "hello", std::min<size_t>(5, g_data_len));
  std::vector<uint8_t> d = ce::test::cevent_datagram(f, c, data);
  for (int i = 0; i < n; ++i) {
    ce::wire::put_be32(d.data() + ce::frame::kValue2, static_cast<uint32_t>(i));
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
      std::perror("sendto");
      std::exit(1);
    }
  }
  close(fd);
}

// Where the drain's sender and its receivers run. The kernel frees each
// datagram's buffer on the processor that allocated it, and a receiver on
// another processor pays for asking that one to: an interprocessor
// interrupt every few dozen datagrams, which under a hypervisor is one of
// the dearest things a receive does. Left to the scheduler, a loop in this
// process often runs where the sender ran and a ce-listen rarely does, and
// which one wins a round is then decided by placement. So by default the
// sender has a processor of its own and every receiver (the loops on the
// main thread, ce-listen inherits its mask) the others: the same placement
// for all. --sender-cpu any leaves both to the scheduler.
cpu_set_t g_all_cpus;     // as the program started
cpu_set_t g_sender_cpus;  // the drain's sender
bool g_pinned = false;

void place_sender_apart(bool apart) {
  sched_getaffinity(0, sizeof g_all_cpus, &g_all_cpus);
  g_sender_cpus = g_all_cpus;
  if (!apart || CPU_COUNT(&g_all_cpus) < 2) return;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &g_all_cpus)) last = c;
  cpu_set_t receivers = g_all_cpus;
  CPU_CLR(last, &receivers);
  CPU_ZERO(&g_sender_cpus);
  CPU_SET(last, &g_sender_cpus);
  g_pinned = sched_setaffinity(0, sizeof receivers, &receivers) == 0;
}

// From a thread of its own, as a sender is another program.
void queue_events(uint16_t port, int n, Traffic traffic = Traffic::kLibrary) {
  std::thread([=] {
    if (g_pinned) sched_setaffinity(0, sizeof g_sender_cpus, &g_sender_cpus);
    send_events(port, n, traffic);
  }).join();
}

// ---- ce-listen as a process ---------------------------------------------

class ListenProcess {
 public:
  explicit ListenProcess(std::vector<std::string> args,
                         const std::string& program = g_listen) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      std::perror("spawn ce-listen");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(err[1]);
    err_ = err[0];
    while ((port_ = ce::test::listening_port(text_)) == 0 && read_some()) {
    }
  }
  ~ListenProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { kill(pid_, sig); }
  void stop() const {
    kill(pid_, SIGSTOP);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOWAIT);
  }
  // Waits for the end; the summary's counts.
  void wait(uint64_t& events, uint64_t& kernel, uint64_t& own) {
    while (read_some()) {
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const ce::test::Summary s = ce::test::summary_of(text_);
    events = kernel = own = 0;
    if (s.events >= 0) {
      events = static_cast<uint64_t>(s.events);
      kernel = static_cast<uint64_t>(s.kernel);
      own = static_cast<uint64_t>(s.listener);
    } else {
      fault("no summary from ce-listen: %s\n", text_.c_str());
    }
  }

 private:
  bool read_some() {
    char buf[4096];
    const ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string text_;
  uint16_t port_ = 0;
};

// ---- drain ---------------------------------------------------------------

// Events a second for a loop that takes n queued datagrams off fd.
double drain_recv(int fd, int n) {
  std::vector<uint8_t> buf(65536);
  const auto t = Clock::now();
  for (int i = 0; i < n; ++i)
    if (recv(fd, buf.data(), buf.size(), 0) < 0) std::perror("recv");
  return n / seconds_since(t);
}

// The same with the sender's address, which a receiver that says where an
// event came from must take; with_clock adds the receive time read beside
// it, as ce-listen's reader has both.
template <bool with_clock>
double drain_recvfrom(int fd, int n) {
  std::vector<uint8_t> buf(65536);
  timespec last{};
  const auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(fd, buf.data(), buf.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), &len) < 0)
      std::perror("recvfrom");
    if constexpr (with_clock) clock_gettime(CLOCK_REALTIME, &last);
  }
  return n / seconds_since(t);
}

// Events a second for recvmmsg() calls of up to batch messages taking n
// queued datagrams off fd; after(r) sees each call's r messages.
template <class After>
double time_recvmmsg(int fd, int n, mmsghdr* msgs, int batch, After after) {
  const auto t = Clock::now();
  for (int got = 0; got < n;) {
    const int r = recvmmsg(fd, msgs, std::min(batch, n - got), 0, nullptr);
    if (r < 0) {
      std::perror("recvmmsg");
      break;
    }
    after(r);
    got += r;
  }
  return n / seconds_since(t);
}

// Batches of 64. Each message has a 2 KiB slot, the slots end to end, and
// a spill area of its own for the rest of a longer datagram, as a careful
// loop would lay them out: a batch of small datagrams then stays in the
// cache. after(msgs, slots, r) sees each call's messages.
constexpr int kLoopBatch = 64;
constexpr size_t kLoopSlot = 2048;
template <class After>
double drain_recvmmsg(int fd, int n, After after) {
  constexpr size_t kSpill = 65536 - kLoopSlot;
  std::vector<uint8_t> small(kLoopBatch * kLoopSlot);
  const std::unique_ptr<uint8_t[]> spill(new uint8_t[kLoopBatch * kSpill]);
  mmsghdr msgs[kLoopBatch]{};
  iovec iov[kLoopBatch][2]{};
  for (int i = 0; i < kLoopBatch; ++i) {
    iov[i][0] = {small.data() + i * kLoopSlot, kLoopSlot};
    iov[i][1] = {spill.get() + i * kSpill, kSpill};
    msgs[i].msg_hdr.msg_iov = iov[i];
    msgs[i].msg_hdr.msg_iovlen = 2;
  }
  return time_recvmmsg(fd, n, msgs, kLoopBatch,
                       [&](int r) { after(msgs, small.data(), r); });
}

// Nothing done with the bytes.
double drain_recvmmsg_bare(int fd, int n) {
  return drain_recvmmsg(fd, n, [](const mmsghdr*, const uint8_t*, int) {});
}

// The bare loop with a second thread of the process spinning the while,
// touching nothing the loop touches: what a receiver pays on this machine
// for having a second thread at work at all.
double drain_recvmmsg_beside_busy(int fd, int n) {
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done.load(std::memory_order_relaxed)) {
    }
  });
  const double rate = drain_recvmmsg_bare(fd, n);
  done = true;
  busy.join();
  return rate;
}

// The bare loop that hands each datagram to a second thread, as plainly as
// that can be done: copied behind a length word into a ring, the loop's
// position published once a batch; the other thread reads each word of
// each datagram and, finding nothing new, sleeps 50 us. The least that a
// receiver which keeps what it takes for a thread of its own does.
double drain_recvmmsg_handed_over(int fd, int n) {
  constexpr size_t kRing = size_t{16} << 20;
  // Records lie whole past the ring's end, in this room, rather than wrap.
  std::vector<uint8_t> ring(kRing + 8 + kLoopSlot);
  alignas(64) std::atomic<uint64_t> published{0};
  alignas(64) std::atomic<uint64_t> taken{0};
  std::atomic<bool> done{false};
  uint64_t sum = 0;
  std::thread reader([&] {
    uint64_t at = 0;
    for (;;) {
      const uint64_t end = published.load(std::memory_order_acquire);
      if (at == end) {
        // The loop publishes its last before it says it is done.
        if (done.load() && published.load(std::memory_order_acquire) == at)
          return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      while (at != end) {
        const uint8_t* r = ring.data() + at % kRing;
        uint64_t len;
        std::memcpy(&len, r, sizeof len);
        for (size_t i = 0; i < len; i += 8) {
          uint64_t w = 0;
          std::memcpy(&w, r + 8 + i, std::min<size_t>(8, len - i));
          sum += w;
        }
        at += 8 + ((len + 7) & ~uint64_t{7});
      }
      taken.store(at, std::memory_order_release);
    }
  });
  uint64_t at = 0;
  const double rate = drain_recvmmsg(
      fd, n, [&](const mmsghdr* msgs, const uint8_t* slots, int r) {
        // Room for a full batch of full slots, or wait for it.
        while (at - taken.load(std::memory_order_acquire) >
               kRing - kLoopBatch * (8 + kLoopSlot))
          std::this_thread::yield();
        for (int i = 0; i < r; ++i) {
          const uint64_t len = std::min<uint64_t>(msgs[i].msg_len, kLoopSlot);
          uint8_t* w = ring.data() + at % kRing;
          std::memcpy(w, &len, sizeof len);
          std::memcpy(w + 8, slots + i * kLoopSlot, len);
          at += 8 + ((len + 7) & ~uint64_t{7});
        }
        published.store(at, std::memory_order_release);
      });
  done = true;
  reader.join();
  if (sum == 0) fault("the handed-over loop read nothing\n");
  return rate;
}

// The same with one 64 KiB slot a message: each small datagram lands 64 KiB
// from the last, and the copies miss the cache.
double drain_recvmmsg_wide(int fd, int n) {
  constexpr int kBatch = 64;
  constexpr size_t kSlot = 65536;
  std::vector<uint8_t> buf(kBatch * kSlot);
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch]{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buf.data() + i * kSlot, kSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  return time_recvmmsg(fd, n, msgs, kBatch, [](int) {});
}

using Loop = double (*)(int, int);

// A drain made ready: its datagrams queued, its receiver waiting for them.
// Called, it lets the receiver go and returns the events it took a second;
// dropped, it frees what it holds (the sockets and their datagrams).
using Ready = std::function<double()>;

struct Sockets {
  int fd = -1, own = -1;
  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;
  ~Sockets() {
    if (fd >= 0) close(fd);
    if (own >= 0) close(own);
  }
};

// With connected, a second socket bound the same way and connected to
// 127.0.0.1:PORT takes the library's datagrams, and the loop reads that one.
Ready ready_in_process(Loop loop, int n, bool connected = false) {
  auto s = std::make_shared<Sockets>();
  s->fd = bound_socket(0, kRcvbuf);
  const uint16_t port = port_of(s->fd);
  if (connected) {
    s->own = bound_socket(port, kRcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s->own, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  const int from = connected ? s->own : s->fd;
  queue_events(port, n);
  if (drops_of(from) != 0)
    fault("the kernel dropped %u: raise the receive buffer\n", drops_of(from));
  return [s, loop, from, n] { return loop(from, n); };
}

// libce_receive's receiver: n queued datagrams taken with
// ce_receiver_read(), and each decoded when decode is set.
Ready ready_api(int n, bool decode, Traffic traffic = Traffic::kLibrary) {
  std::shared_ptr<ce_receiver> r(ce_receiver_open(0, kRcvbuf),
                                 ce_receiver_close);
  if (r == nullptr) {
    std::perror("ce_receiver_open");
    std::exit(1);
  }
  queue_events(static_cast<uint16_t>(ce_receiver_port(r.get())), n, traffic);
  return [r, n, decode] {
    ce_datagram batch[CE_RECEIVE_BATCH];
    ce_event_view e;
    uint64_t checksum = 0;
    int taken = 0;
    const auto t = Clock::now();
    while (taken < n) {
      const int got = ce_receiver_read(r.get(), batch, CE_RECEIVE_BATCH, 1000);
      if (got <= 0) break;
      if (decode)
        for (int i = 0; i < got; ++i)
          if (ce_decode(batch[i].bytes, batch[i].caplen, &e) == CE_FAULT_NONE)
            checksum += e.value2;
      taken += got;
    }
    const double s = seconds_since(t);
    ce_receive_stats st;
    if (taken != n || ce_receiver_stats(r.get(), &st) != 0 ||
        st.kernel_lost != 0)
      fault("libce_receive took %d of %d\n", taken, n);
    if (decode && checksum != uint64_t(n) * uint64_t(n - 1) / 2)
      fault("libce_receive decoded a wrong value2 sum\n");
    return taken / s;
  };
}

Ready ready_listen(std::vector<std::string> args, int n,
                   Traffic traffic = Traffic::kLibrary,
                   const std::string& program = g_listen) {
  // A bound on the run: one that lost some never reaches its count.
  args.insert(args.end(), {"--port", "0", "--rcvbuf", std::to_string(kRcvbuf),
                           "--count", std::to_string(n), "--timeout", "30"});
  // A queue that takes the whole drain; a build from before the queue
  // (--old-listen) has none.
  if (!g_old_listen && !g_default_queue)
    args.insert(args.end(), {"--queue", std::to_string(uint64_t{1} << 30)});
  auto p = std::make_shared<ListenProcess>(args, program);
  p->stop();
  queue_events(p->port(), n, traffic);
  return [p, n] {
    pid_t perf = -1;
    if (!g_perf_dir.empty()) {
      const std::string out =
          g_perf_dir + "/drain" + std::to_string(g_perf_runs++) + ".data";
      const std::string pid = std::to_string(p->pid());
      const char* argv[] = {"perf", "record", "-q", "-g", "-o", out.c_str(),
                            "-p", pid.c_str(), nullptr};
      posix_spawnp(&perf, "perf", nullptr, nullptr, const_cast<char**>(argv),
                   environ);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto t = Clock::now();
    p->signal(SIGCONT);
    uint64_t events, kernel, own;
    p->wait(events, kernel, own);
    const double s = seconds_since(t);
    if (perf > 0) waitpid(perf, nullptr, 0);
    if (events != static_cast<uint64_t>(n))
      fault("ce-listen took %llu of %d (%llu lost in the kernel, %llu in "
            "ce-listen)\n",
            static_cast<unsigned long long>(events), n,
            static_cast<unsigned long long>(kernel),
            static_cast<unsigned long long>(own));
    return static_cast<double>(events) / s;
  };
}

// A log daemon's socket for the outputs' drain: a unix datagram socket
// whose every datagram a thread of its own reads and forgets.
class JournalSink {
 public:
  JournalSink() {
    char dir[] = "/tmp/ce-listen-bench-sink-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/socket";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 18);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) recv(fd_, buf.data(), buf.size(), 0);
      }
    });
  }
  ~JournalSink() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- unpaced load ----------------------------------------------------------

struct Loss {
  uint64_t sent = 0, received = 0;
};

void send_load(uint16_t port, int threads, int per_thread, bool to_cevent_port) {
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t)
    senders.emplace_back([=] {
      // The unpaced load goes where the scheduler puts it.
      sched_setaffinity(0, sizeof g_all_cpus, &g_all_cpus);
      static constexpr char kName[CE_NAME_LEN] = "load";
      for (int i = 0; i < per_thread; ++i) {
        if (to_cevent_port)
          ce_send_cevent(kName, nullptr, nullptr, static_cast<uint32_t>(t),
                         static_cast<uint32_t>(i), 0, 7, 0, 0, 0, nullptr, 0);
        else
          send_cevent_to(port, static_cast<uint32_t>(t),
                         static_cast<uint32_t>(i));
      }
    });
  for (auto& s : senders) s.join();
}

Loss load_recv(int threads, int per_thread) {
  ce::test::PortLock lock(CE_CEVENT_PORT);
  const int fd = bound_socket(CE_CEVENT_PORT, 4 << 20);  // ce-listen's default
  const timeval wake{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
  std::atomic<uint64_t> got{0};
  std::atomic<bool> senders_done{false};
  std::thread rx([&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      if (recv(fd, buf.data(), buf.size(), 0) >= 0)
        got.fetch_add(1, std::memory_order_relaxed);
      else if (senders_done)
        return;  // quiet for 200 ms after the last send
    }
  });
  send_load(CE_CEVENT_PORT, threads, per_thread, true);
  senders_done = true;
  rx.join();
  close(fd);
  return {uint64_t(threads) * uint64_t(per_thread), got.load()};
}

Loss load_listen(int threads, int per_thread) {
  ce::test::PortLock lock(CE_CEVENT_PORT);
  ListenProcess p({"--json"});
  send_load(CE_CEVENT_PORT, threads, per_thread, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  p.signal(SIGTERM);
  uint64_t events, kernel, own;
  p.wait(events, kernel, own);
  if (kernel + own + events != uint64_t(threads) * uint64_t(per_thread))
    fault("ce-listen: %llu events + %llu + %llu lost != sent\n",
          static_cast<unsigned long long>(events),
          static_cast<unsigned long long>(kernel),
          static_cast<unsigned long long>(own));
  return {uint64_t(threads) * uint64_t(per_thread), events};
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200000, rounds = 3, per_thread = 50000;
  std::vector<int> thread_counts = {8, 14};
  std::string before, only;
  bool sender_apart = true, together = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--events") n = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--per-thread") per_thread = std::atoi(argv[i + 1]);
    else if (a == "--listen") g_listen = argv[i + 1];
    else if (a == "--old-listen") g_listen = argv[i + 1], g_old_listen = true;
    else if (a == "--perf") g_perf_dir = argv[i + 1];
    else if (a == "--before") before = argv[i + 1];
    else if (a == "--cases") only = argv[i + 1];
    else if (a == "--data") g_data_len = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--queue") g_default_queue = std::string(argv[i + 1]) == "default";
    else if (a == "--sender-cpu") sender_apart = std::string(argv[i + 1]) != "any";
    else if (a == "--together") together = std::string(argv[i + 1]) != "no";
    else if (a == "--threads") {
      thread_counts.clear();
      for (const char* p = argv[i + 1]; *p != '\0';) {
        thread_counts.push_back(std::atoi(p));
        while (*p != '\0' && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  place_sender_apart(sender_apart);

  struct Case {
    const char* name;
    std::function<Ready()> prepare;
    std::vector<double> rates;
  };
  char pcap[] = "/tmp/ce-listen-bench-XXXXXX";
  const int pcap_fd = mkstemp(pcap);
  close(pcap_fd);
  std::vector<Case> cases = {
      {"recv() loop", [&] { return ready_in_process(drain_recv, n); }, {}},
      {"recvfrom() loop", [&] {
         return ready_in_process(drain_recvfrom<false>, n);
       }, {}},
      {"recvfrom() + clock loop", [&] {
         return ready_in_process(drain_recvfrom<true>, n);
       }, {}},
      {"recvmmsg() loop, 64", [&] {
         return ready_in_process(drain_recvmmsg_bare, n);
       }, {}},
      {"recvmmsg(), 64 KiB slots", [&] {
         return ready_in_process(drain_recvmmsg_wide, n);
       }, {}},
      {"recvmmsg(), connected", [&] {
         return ready_in_process(drain_recvmmsg_bare, n, true);
       }, {}},
      {"recvmmsg(), con., busy thread", [&] {
         return ready_in_process(drain_recvmmsg_beside_busy, n, true);
       }, {}},
      {"recvmmsg(), con., handed over", [&] {
         return ready_in_process(drain_recvmmsg_handed_over, n, true);
       }, {}},
      {"libce_receive read, 64", [&] { return ready_api(n, false); }, {}},
      {"libce_receive read + decode", [&] { return ready_api(n, true); }, {}},
      {"libce_receive + decode, others", [&] {
         return ready_api(n, true, Traffic::kOther);
       }, {}},
      {"ce-listen (text)", [&] { return ready_listen({}, n); }, {}},
      {"ce-listen --json", [&] { return ready_listen({"--json"}, n); }, {}},
      {"ce-listen --pcap - (no lines)", [&] {
         return ready_listen({"--pcap", "-"}, n);
       }, {}},
      {"ce-listen --json --pcap", [&] {
         return ready_listen({"--json", "--pcap", pcap}, n);
       }, {}},
      {"3 outputs: text, json, pcap", [&] {
         return ready_listen({"-o", "-", "--json-lines", "/dev/null", "--pcap",
                              pcap}, n);
       }, {}},
      {"4 outputs: + the journal", [&] {
         auto sink = std::make_shared<JournalSink>();
         const Ready r = ready_listen({"-o", "-", "--json-lines", "/dev/null",
                                       "--pcap", pcap,
                                       "--journal=" + sink->path()}, n);
         return Ready([sink, r] { return r(); });
       }, {}},
      {"ce-listen (text), others", [&] {
         return ready_listen({}, n, Traffic::kOther);
       }, {}},
      {"ce-listen --json, others", [&] {
         return ready_listen({"--json"}, n, Traffic::kOther);
       }, {}},
  };
  if (g_listen != CE_LISTEN)
    std::erase_if(cases, [](const Case& c) { return c.name[1] == ' '; });
  if (!before.empty()) {
    cases.push_back({"ce-listen (text), before", [&] {
                       return ready_listen({}, n, Traffic::kLibrary, before);
                     }, {}});
    cases.push_back({"ce-listen --json, before", [&] {
                       return ready_listen({"--json"}, n, Traffic::kLibrary,
                                           before);
                     }, {}});
  }
  if (!only.empty())
    std::erase_if(cases, [&](const Case& c) {
      return ("|" + only + "|").find("|" + std::string(c.name) + "|") ==
             std::string::npos;
    });
  // The recv() loop first in the table: the others are read against it.
  if (cases.empty() || std::string_view(cases.front().name) != "recv() loop") {
    std::fprintf(stderr, "listen_bench: --cases needs the recv() loop\n");
    return 2;
  }
  // Rounds interleave the receivers, so that a slow moment of the machine
  // falls on all of them alike, each round in an order rotated by one, so
  // that none always follows the same. With --together a round queues the
  // datagrams of all its receivers first and then drains them one right
  // after the other: the machine's pace, which here changes by a third from
  // one second to the next, is then much the same for all of them.
  for (int r = 0; r < rounds; ++r) {
    const auto nth = [&](size_t i) -> Case& {
      return cases[(i + static_cast<size_t>(r)) % cases.size()];
    };
    if (together) {
      std::vector<Ready> ready;
      for (size_t i = 0; i < cases.size(); ++i)
        ready.push_back(nth(i).prepare());
      for (size_t i = 0; i < cases.size(); ++i) {
        nth(i).rates.push_back(ready[i]());
        ready[i] = nullptr;  // its sockets closed before the next drain
      }
    } else {
      for (size_t i = 0; i < cases.size(); ++i)
        nth(i).rates.push_back(nth(i).prepare()());
    }
  }
  unlink(pcap);

  std::printf("drain of %d queued cevents (median of %d rounds; %s%s)\n", n,
              rounds,
              g_pinned ? "the sender on a processor of its own, every "
                         "receiver on the others"
                       : "placed by the scheduler",
              together ? "; each round queued first, then drained back to back"
                       : "");
  std::printf("%-30s %12s %8s %10s %10s %10s %20s %20s\n", "receiver",
              "events/s", "x recv", "x recvfrom", "x recvmmsg", "x mmsg con",
              "by round: x recv", "x mmsg con");
  const auto rates_of = [&](std::string_view name) -> const std::vector<double>* {
    for (const auto& c : cases)
      if (c.name == name) return &c.rates;
    return nullptr;
  };
  const auto rate_of = [&](std::string_view name) {
    const std::vector<double>* r = rates_of(name);
    return r != nullptr ? median(*r) : 0.0;
  };
  // A ratio, or "-" where that receiver was left out.
  const auto ratio = [](double m, double of) {
    char buf[16];
    if (of > 0)
      std::snprintf(buf, sizeof buf, "%.2f", m / of);
    else
      std::snprintf(buf, sizeof buf, "-");
    return std::string(buf);
  };
  // Each round's rate over another receiver's in the same round, the
  // machine's pace of the moment falling on both: the median and quartiles
  // of those ratios, or "-" where that receiver was left out.
  const auto by_round = [](const std::vector<double>& rates,
                           const std::vector<double>* of) {
    char buf[32];
    if (of == nullptr) return std::string("-");
    std::vector<double> q;
    for (size_t r = 0; r < rates.size(); ++r) q.push_back(rates[r] / (*of)[r]);
    std::sort(q.begin(), q.end());
    std::snprintf(buf, sizeof buf, "%.3f [%.2f, %.2f]", q[q.size() / 2],
                  q[q.size() / 4], q[(3 * q.size()) / 4]);
    return std::string(buf);
  };
  const double recv_rate = rate_of("recv() loop");
  const double recvfrom_rate = rate_of("recvfrom() loop");
  const double mmsg_rate = rate_of("recvmmsg() loop, 64");
  const double connected_rate = rate_of("recvmmsg(), connected");
  const std::vector<double>* connected_rounds = rates_of("recvmmsg(), connected");
  for (const auto& c : cases) {
    const double m = median(c.rates);
    std::printf("%-30s %12.0f %8s %10s %10s %10s %20s %20s\n", c.name, m,
                ratio(m, recv_rate).c_str(), ratio(m, recvfrom_rate).c_str(),
                ratio(m, mmsg_rate).c_str(), ratio(m, connected_rate).c_str(),
                by_round(c.rates, &cases.front().rates).c_str(),
                by_round(c.rates, connected_rounds).c_str());
  }

  std::printf("\nunpaced load: cevents through the library, %d per thread\n",
              per_thread);
  std::printf("%-8s %-22s %10s %10s %8s\n", "threads", "receiver", "sent",
              "lost", "lost %");
  for (const int t : thread_counts) {
    if (t <= 0) continue;
    for (const bool listen : {false, true}) {
      const Loss l = listen ? load_listen(t, per_thread) : load_recv(t, per_thread);
      const uint64_t lost = l.sent - std::min(l.sent, l.received);
      std::printf("%-8d %-22s %10llu %10llu %7.2f%%\n", t,
                  listen ? "ce-listen --json" : "recv() loop",
                  static_cast<unsigned long long>(l.sent),
                  static_cast<unsigned long long>(lost),
                  100.0 * static_cast<double>(lost) / static_cast<double>(l.sent));
    }
  }
  return g_faults == 0 ? 0 : 1;
}
