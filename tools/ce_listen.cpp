// ce-listen: prints the events that arrive on a loopback UDP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ce_events.h"
#include "cli.h"
#include "decoder.h"
#include "format.h"
#include "pcap.h"

namespace {

using ce::cli::UsageError;
using ce::listen::Pcap;
using ce::listen::Received;

constexpr char kUsage[] =
    "usage: ce-listen [--port PORT] [--json] [--pcap FILE] [--count N]\n"
    "                 [--timeout SECONDS] [--rcvbuf BYTES]\n"
    "Prints one line for each event that arrives on 127.0.0.1:PORT.\n"
    "  --port PORT        UDP port; 0 takes a free one (default 52032)\n"
    "  --json             JSON Lines instead of text\n"
    "  --pcap FILE        also write every datagram to FILE (pcap, Ethernet)\n"
    "  --count N          exit 0 after N events\n"
    "  --timeout SECONDS  stop after that long; exit 1 if fewer than --count\n"
    "                     events came\n"
    "  --rcvbuf BYTES     receive buffer to ask for (default 4194304)\n"
    "  --help, --version\n"
    "Datagrams that are not events are reported on stderr and skipped.\n"
    "SIGINT or SIGTERM ends it with a summary on stderr.\n";

// Datagrams taken from the kernel with one call, each in a slot that fits
// the largest UDP datagram.
constexpr unsigned kBatch = 32;
constexpr size_t kSlot = 65536;

struct Options {
  uint16_t port = CE_CEVENT_PORT;
  bool json = false;
  std::string pcap;
  uint64_t count = 0;      // 0: no limit
  int64_t timeout_ns = 0;  // 0: none
  int rcvbuf = 4 << 20;
};

// Returns nothing when --help or --version has been answered.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  ce::cli::Args args(argc, argv, 1);
  while (!args.done()) {
    const std::string_view a = args.next();
    if (!args.is_option())
      throw UsageError("unexpected argument '" + std::string(a) + "'");
    if (a == "--help") {
      args.no_value();
      std::fputs(kUsage, stdout);
      return std::nullopt;
    } else if (a == "--version") {
      args.no_value();
      std::printf("ce-listen %s\n", CE_VERSION);
      return std::nullopt;
    } else if (a == "--port") {
      o.port =
          static_cast<uint16_t>(ce::cli::number(a, args.value(), 0, 65535));
    } else if (a == "--json") {
      args.no_value();
      o.json = true;
    } else if (a == "--pcap") {
      o.pcap = std::string(args.value());
      if (o.pcap.empty()) throw UsageError("--pcap: empty file name");
    } else if (a == "--count") {
      o.count = ce::cli::number(a, args.value(), 1, UINT64_MAX);
    } else if (a == "--timeout") {
      o.timeout_ns = ce::cli::seconds_ns(a, args.value());
    } else if (a == "--rcvbuf") {
      o.rcvbuf = static_cast<int>(ce::cli::number(a, args.value(), 1, 1 << 30));
    } else {
      throw UsageError("unknown option " + std::string(a));
    }
  }
  return o;
}

int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ce-listen: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) {
  die(what + ": " + std::strerror(errno));
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die_errno("writing the output");
    done += static_cast<size_t>(n);
  }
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
  // The receive time of each datagram.
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  // The count of datagrams the kernel dropped for want of room. A user-mode
  // emulator may not pass the option on: listen all the same.
  if (setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one) < 0)
    std::fprintf(stderr,
                 "ce-listen: cannot count datagrams lost in the kernel: %s\n",
                 std::strerror(errno));
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &o.rcvbuf, sizeof o.rcvbuf) <
      0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);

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

  int got = 0;
  len = sizeof got;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  // The kernel reports twice what it grants for data: it counts its
  // bookkeeping too.
  std::fprintf(stderr, "ce-listen: receive buffer %d bytes (asked for %d)%s\n",
               got, o.rcvbuf,
               got < o.rcvbuf ? "; raise net.core.rmem_max for more" : "");
  return fd;
}

int signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) die_errno("sigprocmask");
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) die_errno("signalfd");
  return fd;
}

class Listener {
 public:
  Listener(const Options& o, int sock, Pcap* pcap)
      : o_(o), sock_(sock), pcap_(pcap), buffers_(kBatch * kSlot) {}

  // Receives one batch and writes what it gives. Returns false once
  // --count events have come.
  bool batch();

  uint64_t events() const { return events_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t lost() const { return lost_; }

 private:
  void note_kernel_drops(uint32_t counter);

  const Options& o_;
  int sock_;
  Pcap* pcap_;
  std::vector<uint8_t> buffers_;
  mmsghdr msgs_[kBatch]{};
  iovec iov_[kBatch]{};
  sockaddr_in from_[kBatch]{};
  alignas(cmsghdr) char control_[kBatch][CMSG_SPACE(sizeof(timespec)) +
                                         CMSG_SPACE(sizeof(uint32_t))]{};
  std::string out_;
  uint64_t events_ = 0;
  uint64_t dropped_ = 0;
  uint64_t lost_ = 0;
  uint32_t drop_counter_ = 0;
};

void Listener::note_kernel_drops(uint32_t counter) {
  // The kernel's counter only grows; it may wrap around.
  const uint32_t fresh = counter - drop_counter_;
  if (fresh == 0) return;
  drop_counter_ = counter;
  lost_ += fresh;
  std::fprintf(stderr,
               "ce-listen: %" PRIu32
               " datagrams lost in the kernel (receive "
               "buffer full), %" PRIu64 " in all\n",
               fresh, lost_);
}

bool Listener::batch() {
  for (unsigned i = 0; i < kBatch; ++i) {
    iov_[i] = {buffers_.data() + i * kSlot, kSlot};
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = &from_[i];
    h.msg_namelen = sizeof from_[i];
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i];
    h.msg_controllen = sizeof control_[i];
    h.msg_flags = 0;
  }
  const int n = recvmmsg(sock_, msgs_, kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    die_errno("recvmmsg");
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);

  bool go_on = true;
  for (int i = 0; i < n && go_on; ++i) {
    const msghdr& h = msgs_[i].msg_hdr;
    Received r;
    r.time = now;
    r.from = from_[i];
    r.len = msgs_[i].msg_len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_TIMESTAMPNS &&
          c->cmsg_len == CMSG_LEN(sizeof(timespec)))
        std::memcpy(&r.time, CMSG_DATA(c), sizeof r.time);
      if (c->cmsg_type == SO_RXQ_OVFL &&
          c->cmsg_len == CMSG_LEN(sizeof(uint32_t))) {
        uint32_t counter;
        std::memcpy(&counter, CMSG_DATA(c), sizeof counter);
        note_kernel_drops(counter);
      }
    }
    const std::span<const uint8_t> bytes(buffers_.data() + i * kSlot, r.len);
    if (pcap_ != nullptr) pcap_->add(r.time, bytes);

    const ce::decode::Result d = ce::decode::decode(bytes);
    if (!d.event) {
      ++dropped_;
      std::fprintf(stderr, "ce-listen: dropped %zu-byte datagram from %s: %s\n",
                   r.len, ce::listen::address(r.from).c_str(),
                   (h.msg_flags & MSG_TRUNC) ? "longer than any UDP datagram"
                                             : d.reason.c_str());
      continue;
    }
    if (o_.json)
      ce::listen::append_json(out_, *d.event, r);
    else
      ce::listen::append_text(out_, *d.event);
    ++events_;
    go_on = o_.count == 0 || events_ < o_.count;
  }

  // One write per batch: a pipe sees each event as soon as it came, and a
  // flood costs one write for up to kBatch events.
  write_all(STDOUT_FILENO, out_);
  out_.clear();
  if (pcap_ != nullptr) {
    try {
      pcap_->flush();
    } catch (const std::system_error& e) {
      die(std::string("writing ") + e.what());
    }
  }
  return go_on;
}

int run(const Options& o) {
  std::optional<Pcap> pcap;
  if (!o.pcap.empty()) {
    try {
      pcap.emplace(o.pcap);
    } catch (const std::system_error& e) {
      die(std::string("cannot write ") + e.what());
    }
  }
  const int sig = signal_fd();
  uint16_t port = 0;
  const int sock = open_socket(o, port);
  std::fprintf(stderr, "ce-listen: listening on 127.0.0.1:%u\n", port);

  Listener listener(o, sock, pcap ? &*pcap : nullptr);
  const int64_t deadline = o.timeout_ns ? monotonic_ns() + o.timeout_ns : 0;
  bool count_reached = false;
  bool timed_out = false;
  bool stop = false;
  while (!stop && !count_reached) {
    // poll, not ppoll: glibc 2.36's fortified ppoll passes a 64-bit
    // time_t's timespec to the 32-bit entry point on armhf.
    int wait_ms = -1;
    if (deadline != 0) {
      const int64_t left = deadline - monotonic_ns();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000,
                                                   INT32_MAX));
    }
    pollfd fds[2] = {{sock, POLLIN, 0}, {sig, POLLIN, 0}};
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      die_errno("poll");
    }
    // A signal ends the loop once the batch that is waiting is written.
    stop = (fds[1].revents & POLLIN) != 0;
    if (fds[0].revents & POLLIN) count_reached = !listener.batch();
  }

  // The capture is complete: every record was flushed with its batch.
  pcap.reset();
  std::fprintf(stderr,
               "ce-listen: %" PRIu64 " events, %" PRIu64 " dropped, %" PRIu64
               " lost in the kernel\n",
               listener.events(), listener.dropped(), listener.lost());
  if (timed_out && o.count != 0 && !count_reached) {
    std::fprintf(
        stderr, "ce-listen: timed out with %" PRIu64 " of %" PRIu64 " events\n",
        listener.events(), o.count);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> o;
  try {
    o = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "ce-listen: %s\n%s", e.what(), kUsage);
    return 2;
  }
  if (!o) return 0;
  return run(*o);
}
