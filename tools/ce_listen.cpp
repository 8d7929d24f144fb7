// SPDX-License-Identifier: MIT
// ce-listen: prints the events that arrive on a loopback UDP port.
//
// Two threads: the reader takes datagrams from the socket (or a capture)
// into a bounded queue in memory and never waits for anything else; the
// main thread decodes, filters, formats and writes them. A stalled output
// then costs queue room, not datagrams lost in the kernel, and what the
// queue cannot hold is counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "ce_events.h"
#include "cli.h"
#include "decoder.h"
#include "format.h"
#include "pcap.h"
#include "queue.h"

namespace {

using ce::cli::printable;
using ce::cli::UsageError;
using ce::listen::Datagram;
using ce::listen::Pcap;
using ce::listen::Queue;
using ce::listen::Received;

constexpr char kUsage[] =
    "usage: ce-listen [OPTION]...\n"
    "Prints one line for each event that arrives on 127.0.0.1:PORT.\n"
    "  -p, --port PORT        UDP port; 0 takes a free one (default 52032)\n"
    "  -j, --json             JSON Lines instead of text\n"
    "      --utc              text lines in UTC, not local time\n"
    "  -w, --pcap FILE        also write every datagram to FILE (pcap,\n"
    "                         Ethernet); - writes it to standard output,\n"
    "                         and then the event lines go nowhere\n"
    "  -r, --read FILE        decode a capture file (pcap or pcapng; - reads\n"
    "                         standard input) instead of listening\n"
    "  -m, --monitor          watch the port on the loopback interface\n"
    "                         without taking its events (needs CAP_NET_RAW)\n"
    "  -c, --count N          exit 0 after N events\n"
    "  -t, --timeout SECONDS  stop after that long; exit 1 if fewer than\n"
    "                         --count events came\n"
    "      --event-type N     only events of this event type\n"
    "      --type N           only cevents of this cevent type\n"
    "      --name NAME        only events of this name\n"
    "      --rcvbuf BYTES     receive buffer to ask for (default 4194304)\n"
    "      --queue BYTES      datagrams held while the output is slow\n"
    "                         (default 33554432)\n"
    "  -v, --verbose          say what the receive buffer is\n"
    "  -h, --help, -V, --version\n"
    "An option given twice takes its last value, but a filter given twice\n"
    "matches either value; different filters must all match.\n"
    "Datagrams that are not events are reported on stderr and skipped.\n"
    "SIGINT, SIGTERM or SIGHUP ends it: what is queued is written out, then\n"
    "a summary on stderr.\n";

// Datagrams taken from a capture with one call; room for the largest UDP
// datagram.
constexpr unsigned kBatch = 64;
constexpr size_t kSlot = 65536;
// The writer writes once it has this many events, or this many bytes.
constexpr size_t kTake = 512;
constexpr size_t kOutFlush = 1 << 20;
// How long what is left may take to be written once the run ends.
constexpr int64_t kGraceNs = 1'000'000'000;
constexpr int64_t kTickNs = 100'000'000;

struct Options {
  uint16_t port = CE_CEVENT_PORT;
  bool json = false;
  bool utc = false;
  std::string pcap;
  std::string read;
  bool monitor = false;
  uint64_t count = 0;      // 0: no limit
  int64_t timeout_ns = 0;  // 0: none
  int rcvbuf = 4 << 20;
  size_t queue = size_t{32} << 20;
  bool verbose = false;
  std::set<uint32_t> event_types;
  std::set<uint16_t> types;
  std::set<std::string, std::less<>> names;
};

// ---- options -------------------------------------------------------------

enum LongOnly {
  kUtc = 256,
  kRcvbuf,
  kQueue,
  kEventType,
  kType,
  kName,
};

constexpr option kOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"json", no_argument, nullptr, 'j'},
    {"utc", no_argument, nullptr, kUtc},
    {"pcap", required_argument, nullptr, 'w'},
    {"read", required_argument, nullptr, 'r'},
    {"monitor", no_argument, nullptr, 'm'},
    {"count", required_argument, nullptr, 'c'},
    {"timeout", required_argument, nullptr, 't'},
    {"event-type", required_argument, nullptr, kEventType},
    {"type", required_argument, nullptr, kType},
    {"name", required_argument, nullptr, kName},
    {"rcvbuf", required_argument, nullptr, kRcvbuf},
    {"queue", required_argument, nullptr, kQueue},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
constexpr char kShort[] = ":p:jw:r:mc:t:vhV";

// The name an option is known by in messages: "--port" for -p too.
std::string option_name(int c) {
  for (const option* o = kOptions; o->name != nullptr; ++o)
    if (o->val == c) return std::string("--") + o->name;
  return std::string("-") + static_cast<char>(c);
}

void apply(Options& o, int c, std::string_view v) {
  const std::string name = option_name(c);
  switch (c) {
    case 'p':
      o.port = static_cast<uint16_t>(ce::cli::number(name, v, 0, 65535));
      break;
    case 'j':
      o.json = true;
      break;
    case kUtc:
      o.utc = true;
      break;
    case 'w':
      if (v.empty()) throw UsageError("--pcap: empty file name");
      o.pcap = std::string(v);
      break;
    case 'r':
      if (v.empty()) throw UsageError("--read: empty file name");
      o.read = std::string(v);
      break;
    case 'm':
      o.monitor = true;
      break;
    case 'c':
      o.count = ce::cli::number(name, v, 1, UINT64_MAX);
      break;
    case 't':
      o.timeout_ns = ce::cli::seconds_ns(name, v);
      break;
    case kEventType:
      o.event_types.insert(
          static_cast<uint32_t>(ce::cli::number(name, v, 0, UINT32_MAX)));
      break;
    case kType:
      o.types.insert(
          static_cast<uint16_t>(ce::cli::number(name, v, 0, UINT16_MAX)));
      break;
    case kName:
      if (v.size() > CE_NAME_LEN)
        throw UsageError("--name: '" + printable(v) + "' is longer than " +
                         std::to_string(CE_NAME_LEN) + " bytes");
      o.names.emplace(v);
      break;
    case kRcvbuf:
      o.rcvbuf = static_cast<int>(ce::cli::number(name, v, 1, 1 << 30));
      break;
    case kQueue:
      o.queue = ce::cli::number(name, v, 65536, uint64_t{1} << 34);
      break;
    case 'v':
      o.verbose = true;
      break;
  }
}

enum class Parsed { kRun, kHelp, kVersion };

// --help and --version answer wherever they stand, even beside a mistake.
Parsed parse(int argc, char** argv, Options& o) {
  std::optional<UsageError> error;
  Parsed answer = Parsed::kRun;
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, kShort, kOptions, nullptr)) != -1) {
    if (c == 'h' || c == 'V') {
      if (answer == Parsed::kRun)
        answer = c == 'h' ? Parsed::kHelp : Parsed::kVersion;
      continue;
    }
    if (error) continue;
    if (c == '?' || c == ':') {
      error.emplace(ce::cli::option_error(c, argv, kOptions));
    } else {
      try {
        apply(o, c, optarg != nullptr ? optarg : "");
      } catch (const UsageError& e) {
        error.emplace(e.what());
      }
    }
  }
  if (answer != Parsed::kRun) return answer;
  if (!error && optind < argc)
    error.emplace("unexpected argument '" + printable(argv[optind]) + "'");
  if (!error && o.monitor && !o.read.empty())
    error.emplace("--read and --monitor are two sources: give one");
  if (!error && o.monitor && o.port == 0)
    error.emplace("--monitor needs a port other than 0");
  if (error) throw *error;
  return Parsed::kRun;
}

// ---- signals, the deadline, and writes that may block ------------------

std::atomic<int> g_stop{0};       // the run is ending
std::atomic<int> g_signal{0};     // the signal that ended it
std::atomic<int> g_timed_out{0};  // --timeout ended it

void arm_timer(int64_t first_ns, int64_t every_ns) {
  itimerval t{};
  t.it_value = {static_cast<time_t>(first_ns / 1'000'000'000),
                static_cast<suseconds_t>(first_ns % 1'000'000'000 / 1000)};
  t.it_interval = {static_cast<time_t>(every_ns / 1'000'000'000),
                   static_cast<suseconds_t>(every_ns % 1'000'000'000 / 1000)};
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Ends the run. From then on a tick interrupts any write that blocks, so
// that the writer can give up on it when the grace has passed; it also
// covers a signal that came just before a blocking call began.
void on_signal(int sig) {
  if (g_stop.load() == 0) {
    if (sig == SIGALRM)
      g_timed_out = 1;
    else
      g_signal = sig;
    g_stop = 1;
    arm_timer(kTickNs, kTickNs);
  }
}

// The signals that end the run (SIGALRM: the timeout), the main thread's
// alone.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};

const sigset_t& handled_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (const int sig : kEndingSignals) sigaddset(&s, sig);
    return s;
  }();
  return set;
}

void install_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write must return
  for (const int sig : kEndingSignals) sigaction(sig, &sa, nullptr);
  // A closed output is an error of write(), reported with the summary.
  signal(SIGPIPE, SIG_IGN);
}

int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// When the run's end was first noticed; writes give up a grace after it.
int64_t g_stop_seen_ns = 0;

bool past_grace() {
  if (g_stop.load() == 0) return false;
  const int64_t now = monotonic_ns();
  if (g_stop_seen_ns == 0) g_stop_seen_ns = now;
  return now - g_stop_seen_ns >= kGraceNs;
}

enum class Wrote { kAll, kGaveUp, kFailed };

// Writes s to fd; written says how much went. Gives up once the run is
// ending and the grace has passed; kFailed leaves errno set.
Wrote write_out(int fd, std::string_view s, size_t& written) {
  written = 0;
  while (written < s.size()) {
    const ssize_t n = write(fd, s.data() + written, s.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) {
      if (past_grace()) return Wrote::kGaveUp;
      if (errno == EAGAIN) {  // an output left non-blocking by our parent
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
      }
      continue;
    }
    return Wrote::kFailed;
  }
  return Wrote::kAll;
}

// One line on stderr.
void say(const std::string& line) {
  size_t written;
  write_out(STDERR_FILENO, line + "\n", written);
}

[[noreturn]] void die(const std::string& what) {
  say("ce-listen: " + what);
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) {
  die(what + ": " + std::strerror(errno));
}

// Descriptors 0 to 2 open before anything else is: a socket or capture file
// that became fd 1 would take the event lines.
void hold_standard_descriptors() {
  int fd;
  do fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  while (fd >= 0 && fd <= STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
  // Those opened here stay open across exec, as the standard ones do.
  for (int i = 0; i <= STDERR_FILENO; ++i)
    fcntl(i, F_SETFD, fcntl(i, F_GETFD) & ~FD_CLOEXEC);
}

// ---- the socket ----------------------------------------------------------

struct UdpEntry {
  uint32_t addr = 0;  // as in sin_addr.s_addr
  uint16_t port = 0;
  unsigned uid = 0;
  unsigned long inode = 0;
  uint64_t drops = 0;
};

// The IPv4 UDP sockets of this network namespace, from /proc/net/udp.
std::vector<UdpEntry> udp_sockets() {
  std::vector<UdpEntry> all;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout
    // inode ref pointer drops
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, ptr;
    UdpEntry e;
    int ref;
    unsigned timeout;
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >>
          e.uid >> timeout >> e.inode >> ref >> ptr >> e.drops))
      continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    e.addr = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    e.port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    all.push_back(e);
  }
  return all;
}

// Another socket that would share the port's datagrams with this one: one
// bound to 127.0.0.1:port, or one that stays bound to 0.0.0.0:port (the
// library's senders hold that for the moment of one send).
void warn_of_other_receivers(uint16_t port) {
  const auto holders = [&] {
    std::vector<UdpEntry> found;
    for (const UdpEntry& e : udp_sockets())
      if (e.port == port &&
          (e.addr == htonl(INADDR_LOOPBACK) || e.addr == htonl(INADDR_ANY)))
        found.push_back(e);
    return found;
  };
  std::vector<UdpEntry> first = holders();
  if (first.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const UdpEntry& e : holders()) {
    const bool stayed =
        std::any_of(first.begin(), first.end(),
                    [&](const UdpEntry& f) { return f.inode == e.inode; });
    if (!stayed) continue;
    say("ce-listen: warning: a socket of uid " + std::to_string(e.uid) +
        " already holds " + (e.addr == htonl(INADDR_ANY) ? "0.0.0.0" : "127.0.0.1") +
        ":" + std::to_string(port) +
        " and takes some or all of its events; --monitor watches the port "
        "without taking them");
    return;
  }
}

// The datagrams the kernel has dropped on the socket for want of room,
// from its own counter: exact, whether or not a datagram came after.
std::optional<uint64_t> kernel_drops(int sock) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof mem[0])
    return mem[SK_MEMINFO_DROPS];
  struct stat st;
  if (fstat(sock, &st) != 0) return std::nullopt;
  for (const UdpEntry& e : udp_sockets())
    if (e.inode == st.st_ino) return e.drops;
  return std::nullopt;
}

// Binds 127.0.0.1:port, never the wildcard address: the library's senders
// bind 0.0.0.0 on the same port and would take every datagram from it.
int open_socket(const Options& o, uint16_t& bound_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die_errno("socket");
  const int one = 1;
  // For port 0, address reuse is enabled after the bind: enabled before,
  // it lets the system choose a port that another reusing socket holds.
  const auto reuse = [&] {
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
      die_errno("SO_REUSEADDR");
  };
  if (o.port != 0) reuse();
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf, sizeof o.rcvbuf) <
      0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);

  if (o.port != 0) warn_of_other_receivers(o.port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(o.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    die_errno("cannot bind 127.0.0.1:" + std::to_string(o.port));
  if (o.port == 0) reuse();
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0)
    die_errno("getsockname");
  bound_port = ntohs(sa.sin_port);
  // The count of datagrams the kernel dropped for want of room is read
  // from the socket as the run goes and at its end (not with each datagram,
  // as SO_RXQ_OVFL would: that costs the reader time on every one). A
  // bound socket is in /proc/net/udp, where SO_MEMINFO is not passed on.
  if (!kernel_drops(fd))
    say("ce-listen: cannot count datagrams lost in the kernel: neither "
        "SO_MEMINFO nor /proc/net/udp gives the socket's count");

  int got = 0;
  len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  // The kernel reports twice what it grants for data: it counts its
  // bookkeeping too.
  if (got < o.rcvbuf)
    say("ce-listen: receive buffer " + std::to_string(got) +
        " bytes (asked for " + std::to_string(o.rcvbuf) +
        "); raise net.core.rmem_max for more");
  else if (o.verbose)
    say("ce-listen: receive buffer " + std::to_string(got) +
        " bytes (asked for " + std::to_string(o.rcvbuf) + ")");
  return fd;
}

// ---- the reader thread ---------------------------------------------------

class Reader {
 public:
  Reader(Queue& queue, int sock, ce::listen::Capture* capture, bool from_file)
      : queue_(queue),
        sock_(sock),
        capture_(capture),
        from_file_(from_file),
        stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Reader() {
    stop();
    close(stop_fd_);
  }

  void start() {
    // Signals are the main thread's: this one never waits on a write.
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &handled_signals(), &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
    queue_.close();
    thread_.join();
  }

  // Datagrams that found the queue full.
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  // Why the source ended early; empty while it has not.
  std::string error() const {
    std::lock_guard lock(error_mu_);
    return error_;
  }

 private:
  void run();
  void read_socket();
  void read_capture();
  void fail(const std::string& why) {
    std::lock_guard lock(error_mu_);
    error_ = why;
  }

  Queue& queue_;
  int sock_;
  ce::listen::Capture* capture_;
  bool from_file_;
  int stop_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lost_{0};
  mutable std::mutex error_mu_;
  std::string error_;
  std::thread thread_;
};

void Reader::run() {
  if (capture_ != nullptr)
    read_capture();
  else
    read_socket();
  queue_.close();
}

// One recvfrom() a datagram, straight into the queue: a batch call
// (recvmmsg) needs a slot for the largest datagram for each of its
// datagrams, and spreading small ones that far apart costs more in the
// cache than the calls it saves. The receive time is read here, a few
// microseconds after the kernel's: the reader never waits for anything
// but the socket.
void Reader::read_socket() {
  constexpr unsigned kPublishEvery = 64;
  pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  unsigned unpublished = 0;
  uint64_t lost = 0;
  const auto publish = [&] {
    queue_.publish();
    unpublished = 0;
    if (lost != 0) lost_.fetch_add(std::exchange(lost, 0));
  };
  while (!stop_) {
    uint8_t* room = queue_.reserve(kSlot);
    if (room == nullptr) {
      fail("out of memory for the queue");
      return;
    }
    Datagram d;
    socklen_t from_len = sizeof d.from;
    const ssize_t n =
        recvfrom(sock_, room, kSlot, MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&d.from), &from_len);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(std::string("recvfrom: ") + std::strerror(errno));
        return;
      }
      publish();
      poll(fds, 2, -1);
      continue;
    }
    clock_gettime(CLOCK_REALTIME, &d.time);
    d.len = static_cast<uint32_t>(n);
    d.truncated = static_cast<size_t>(n) > kSlot;
    d.bytes = {room, std::min(static_cast<size_t>(n), kSlot)};
    if (!queue_.commit(d)) ++lost;
    if (++unpublished == kPublishEvery) publish();
  }
}

void Reader::read_capture() {
  uint64_t lost = 0;
  const auto sink = [&](const ce::listen::Captured& c) {
    Datagram d;
    d.time = c.time;
    d.from = c.from;
    d.len = static_cast<uint32_t>(c.len);
    d.bytes = c.bytes;
    // A file waits for the writer: nothing of it need be lost.
    if (!queue_.push(d, from_file_)) ++lost;
  };
  pollfd fds[2] = {{capture_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  try {
    while (!stop_) {
      const int n = capture_->next(static_cast<int>(kBatch), sink);
      queue_.publish();
      if (lost != 0) lost_.fetch_add(std::exchange(lost, 0));
      if (n < 0) return;  // the end of the file
      if (n == 0 && !from_file_) poll(fds, 2, 250);
    }
  } catch (const ce::listen::CaptureError& e) {
    fail(e.what());
  }
}

// ---- the writer: decode, filter, format, write ----------------------------

class Writer {
 public:
  Writer(const Options& o, Queue& queue, Pcap* pcap, int out_fd)
      : o_(o), queue_(queue), pcap_(pcap), out_fd_(out_fd), clock_(o.utc) {
    out_.reserve(2 * kOutFlush);
  }

  // Takes what is queued, at most one write's worth, and writes it. False
  // once the output has failed or --count is reached.
  bool batch();
  // What is still queued once the reader has stopped, within the grace.
  void drain();

  uint64_t events() const { return written_events_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t filtered() const { return filtered_; }
  uint64_t after_count() const { return after_count_; }
  uint64_t unwritten() const { return unwritten_; }
  bool count_reached() const { return o_.count != 0 && events_ >= o_.count; }
  bool failed() const { return failed_; }

 private:
  bool wanted(const ce::decode::Event& e) const;
  void write_batch();

  const Options& o_;
  Queue& queue_;
  Pcap* pcap_;
  int out_fd_;  // -1: the event lines go nowhere
  ce::listen::Clock clock_;
  std::string out_;
  std::string err_;
  uint64_t events_ = 0;          // formatted
  uint64_t written_events_ = 0;  // of those, written out
  uint64_t batch_events_ = 0;    // formatted into out_
  uint64_t dropped_ = 0;
  uint64_t filtered_ = 0;
  uint64_t after_count_ = 0;
  uint64_t unwritten_ = 0;  // formatted, but the output did not take them
  bool failed_ = false;     // the output or the capture failed
  bool gave_up_ = false;    // the output would not take more in the grace
};

bool Writer::wanted(const ce::decode::Event& e) const {
  const ce::decode::Frame& f = e.frame;
  if (!o_.event_types.empty() && !o_.event_types.contains(f.event_type))
    return false;
  if (!o_.types.empty() && (!e.cevent || !o_.types.contains(e.cevent->type)))
    return false;
  if (!o_.names.empty() && !o_.names.contains(ce::decode::name_of(f)))
    return false;
  return true;
}

bool Writer::batch() {
  queue_.take(kTake, [&](const Datagram& d) {
    if (pcap_ != nullptr) pcap_->add(d.time, d.bytes);
    if (count_reached()) {
      ++after_count_;
      return true;
    }
    const ce::decode::Result r = ce::decode::decode(d.bytes);
    Received rec;
    rec.time = d.time;
    rec.from = d.from;
    rec.len = d.len;
    if (!r.event) {
      ++dropped_;
      err_ += "ce-listen: dropped " + std::to_string(d.len) +
              "-byte datagram from " + ce::listen::address(d.from) + ": " +
              (d.truncated ? "longer than any UDP datagram"
               : d.bytes.size() < d.len
                   ? "cut short in the capture (" +
                         std::to_string(d.bytes.size()) + " bytes kept)"
                   : r.reason) +
              "\n";
      return true;
    }
    if (!wanted(*r.event)) {
      ++filtered_;
      return true;
    }
    if (failed_ || gave_up_) {  // the output takes no more
      ++unwritten_;
      return true;
    }
    ++events_;
    if (out_fd_ >= 0) {
      if (o_.json)
        ce::listen::append_json(out_, *r.event, rec);
      else
        ce::listen::append_text(out_, *r.event, rec, clock_);
      ++batch_events_;
    } else {
      ++written_events_;
    }
    return out_.size() < kOutFlush;
  });
  write_batch();
  return !failed_ && !count_reached();
}

// The capture first: a datagram received is in it whatever becomes of the
// text.
void Writer::write_batch() {
  if (pcap_ != nullptr && !failed_) {
    try {
      if (!pcap_->flush([] { return past_grace(); })) gave_up_ = true;
    } catch (const std::system_error& e) {
      say(std::string("ce-listen: writing ") + e.what());
      failed_ = true;
    }
  }
  if (!out_.empty()) {
    size_t written = 0;
    const Wrote w = gave_up_ || failed_ ? Wrote::kGaveUp
                                        : write_out(out_fd_, out_, written);
    if (w == Wrote::kFailed) {
      say(std::string("ce-listen: writing the output: ") +
          std::strerror(errno));
      failed_ = true;
    } else if (w == Wrote::kGaveUp) {
      gave_up_ = true;
    }
    // A line not written whole is lost: its newline was not written.
    const auto lost = static_cast<uint64_t>(
        std::count(out_.begin() + static_cast<ptrdiff_t>(written), out_.end(),
                   '\n'));
    unwritten_ += lost;
    written_events_ += batch_events_ - lost;
    batch_events_ = 0;
    out_.clear();
  }
  if (!err_.empty()) {
    size_t written;
    write_out(STDERR_FILENO, err_, written);
    err_.clear();
  }
}

void Writer::drain() {
  while (!queue_.empty()) batch();
}

// ---- the run -------------------------------------------------------------

// Reports the losses as they grow, the reader's and the kernel's, from a
// thread of its own a few times a second: the writer may be stuck on a
// stalled output, and the news must not wait for it. A line goes out only
// when stderr can take it at once; until then it waits for the next tick,
// so this thread never blocks for long either.
class LossReport {
 public:
  LossReport(const Reader& reader, int sock) : reader_(reader), sock_(sock) {}
  ~LossReport() { stop(); }

  void start() {
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &handled_signals(), &old);
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        lock.unlock();
        check(false);
        lock.lock();
        wake_.wait_for(lock, std::chrono::nanoseconds(kTickNs),
                       [&] { return stop_; });
      }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // The counts now; final: the last time, writing whatever it takes.
  void check(bool final, uint64_t capture_lost = 0) {
    uint64_t kernel = std::max(kernel_seen_, capture_lost);
    if (sock_ >= 0)
      if (const auto k = kernel_drops(sock_)) kernel = std::max(kernel, *k);
    const uint64_t listener = reader_.lost();
    std::string lines;
    if (kernel > kernel_told_)
      lines += "ce-listen: " + std::to_string(kernel - kernel_told_) +
               " datagrams lost in the kernel (receive buffer full), " +
               std::to_string(kernel) + " in all\n";
    if (listener > listener_told_)
      lines += "ce-listen: " + std::to_string(listener - listener_told_) +
               " events lost in ce-listen (queue full), " +
               std::to_string(listener) + " in all\n";
    kernel_seen_ = kernel;
    if (lines.empty()) return;
    pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (!final && poll(&p, 1, 0) != 1) return;
    size_t written;
    write_out(STDERR_FILENO, lines, written);
    kernel_told_ = kernel;
    listener_told_ = listener;
  }
  uint64_t kernel_total() const { return kernel_seen_; }

 private:
  const Reader& reader_;
  int sock_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  uint64_t kernel_seen_ = 0;
  uint64_t kernel_told_ = 0;
  uint64_t listener_told_ = 0;
};

int run(const Options& o) {
  install_handlers();

  std::unique_ptr<ce::listen::Capture> capture;
  int sock = -1;
  if (!o.read.empty() || o.monitor) {
    try {
      capture = o.monitor ? ce::listen::Capture::open_monitor(o.port)
                          : ce::listen::Capture::open_file(o.read, o.port);
    } catch (const ce::listen::CaptureError& e) {
      die(e.what());
    }
    if (o.monitor)
      say("ce-listen: watching 127.0.0.1:" + std::to_string(o.port) +
          " on the loopback interface");
  } else {
    uint16_t port = 0;
    sock = open_socket(o, port);
    say("ce-listen: listening on 127.0.0.1:" + std::to_string(port));
  }

  // Only now that the source is open: a start that fails leaves an
  // existing capture file as it was.
  std::optional<Pcap> pcap;
  if (!o.pcap.empty()) {
    try {
      pcap.emplace(o.pcap);
    } catch (const std::system_error& e) {
      die(std::string("cannot write ") + e.what());
    }
  }
  const int out_fd = o.pcap == "-" ? -1 : STDOUT_FILENO;

  const bool from_file = !o.read.empty();
  Queue queue(o.queue);
  Reader reader(queue, sock, capture.get(), from_file);
  Writer writer(o, queue, pcap ? &*pcap : nullptr, out_fd);
  LossReport losses(reader, sock);

  reader.start();
  losses.start();
  if (o.timeout_ns != 0) arm_timer(o.timeout_ns, 0);

  bool took_some = false;
  while (g_stop.load() == 0) {
    // The end of a file, or a source that failed.
    if (queue.closed() && queue.empty()) break;
    if (queue.empty() && took_some) {
      // More is likely on its way: a moment's pause gathers it into one
      // batch, where waiting to be woken would cost the reader a wake-up
      // for each of its batches.
      took_some = false;
      const timespec pause{0, 50'000};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (queue.wait_begin()) {
      pollfd p = {queue.wake_fd(), POLLIN, 0};
      poll(&p, 1, 250);
      queue.wait_end();
      continue;
    }
    took_some = true;
    if (!writer.batch()) break;
  }

  reader.stop();
  writer.drain();
  losses.stop();
  // The capture's own count, now that the reader no longer uses it.
  losses.check(true, capture ? capture->lost() : 0);
  const bool source_failed = !reader.error().empty();
  if (source_failed) say("ce-listen: " + reader.error());

  std::string summary = "ce-listen: " + std::to_string(writer.events()) +
                        " events, " + std::to_string(writer.dropped()) +
                        " dropped, " + std::to_string(losses.kernel_total()) +
                        " lost in the kernel, " +
                        std::to_string(reader.lost() + writer.unwritten()) +
                        " lost in ce-listen";
  if (!o.event_types.empty() || !o.types.empty() || !o.names.empty())
    summary += ", " + std::to_string(writer.filtered()) + " filtered out";
  if (writer.after_count() != 0)
    summary += ", " + std::to_string(writer.after_count()) +
               " received after the count";
  pcap.reset();
  say(summary);
  if (writer.failed() || source_failed) return 1;
  if (g_timed_out.load() != 0 && o.count != 0 && !writer.count_reached()) {
    say("ce-listen: timed out with " + std::to_string(writer.events()) +
        " of " + std::to_string(o.count) + " events");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  Options o;
  try {
    switch (parse(argc, argv, o)) {
      case Parsed::kHelp:
        std::fputs(kUsage, stdout);
        return 0;
      case Parsed::kVersion:
        std::printf("ce-listen %s\n", CE_VERSION);
        return 0;
      case Parsed::kRun:
        break;
    }
  } catch (const UsageError& e) {
    return ce::cli::usage_failure("ce-listen", e);
  }
#if !CE_HAVE_LIBPCAP
  // Both read through libpcap; everything else works without it.
  if (!o.read.empty() || o.monitor) {
    std::fprintf(stderr, "ce-listen: %s: this ce-listen was built without libpcap\n",
                 o.monitor ? "--monitor" : "--read");
    return 2;
  }
#endif
  return run(o);
}
