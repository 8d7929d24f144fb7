// What one call of each layer costs, against the floor of its design: the
// five system calls of one datagram (socket, SO_REUSEADDR, bind, sendto,
// close) written directly around a prebuilt datagram of the same size.
//
// Every case sends to a receiver thread on 127.0.0.1 that drains the port
// throughout the run, as a receiving process would. The cevent cases, and
// their floor and cached references, use the cevent port under the port lock
// that the tests take; the others use a free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "ce_events.h"
#include "support/receiver.h"

namespace {

constexpr int64_t kSizes[] = {0, 64, 1024, 16 * 1024, 60 * 1024};
constexpr int kThreads[] = {1, 2, 4, 8};
constexpr size_t kCeventOverhead = CE_FRAME_HEADER_LEN + CE_CEVENT_HEADER_LEN;
constexpr size_t kEventOverhead = CE_FRAME_HEADER_LEN;

constexpr char kName[CE_NAME_LEN] = "bench";
constexpr uint8_t kAddr[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(64 * 1024);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31);
    return b;
  }();
  return bytes;
}

// ---- the receiving side --------------------------------------------------

// A receiver on 127.0.0.1 and as many threads reading every datagram off it
// as there are senders, so that the datagrams are queued and read as a
// receiving process reads them, not dropped on a full queue.
class Drain {
 public:
  Drain(uint16_t port, int threads) : rx_(port) {
    const int queue = 16 << 20;  // beyond rmem_max where allowed (root)
    setsockopt(rx_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue);
    const timeval wake{0, 20000};  // to notice the stop flag
    setsockopt(rx_.fd(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Drain() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

  uint16_t port() const { return rx_.port(); }

  // Waits (briefly) for the datagrams still in flight, then tells how many
  // arrived.
  uint64_t settle(uint64_t expected) const {
    uint64_t seen = received_;
    for (int quiet = 0; seen < expected && quiet < 5; ++quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const uint64_t now = received_;
      if (now != seen) quiet = 0;
      seen = now;
    }
    return seen;
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_)
      if (recv(rx_.fd(), buf.data(), buf.size(), 0) >= 0) ++received_;
  }

  ce::test::Receiver rx_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::vector<std::thread> threads_;
};

std::unique_ptr<Drain> drain;

void open_cevent_port(const benchmark::State& state) {
  drain = std::make_unique<Drain>(CE_CEVENT_PORT, state.threads());
}
void open_free_port(const benchmark::State& state) {
  drain = std::make_unique<Drain>(0, state.threads());
}
void close_port(const benchmark::State&) { drain.reset(); }

// ---- the floor and the cached socket -------------------------------------

sockaddr_in ipv4(uint16_t port, in_addr_t addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  return sa;
}

// The system calls of one datagram and nothing else.
bool send_floor(uint16_t port, const void* buf, size_t len) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  const sockaddr_in local = ipv4(port, INADDR_ANY);
  const sockaddr_in dest = ipv4(port, INADDR_LOOPBACK);
  const bool sent =
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr*>(&dest),
             sizeof dest) >= 0;
  close(fd);
  return sent;
}

// ---- the cases -----------------------------------------------------------

void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  const uint64_t sent = state.iterations() * state.threads();
  state.counters["delivered"] =
      static_cast<double>(drain->settle(sent)) / static_cast<double>(sent);
}

void bm_cevent(benchmark::State& state) {
  const auto len = static_cast<uint32_t>(state.range(0));
  const void* data = len == 0 ? nullptr : payload().data();
  for (auto _ : state)
    ce_send_cevent(kName, kAddr, kAddr, 1, 2, 3, 7, 4, 5, 6, data, len);
  finish(state);
}

void bm_event(benchmark::State& state) {
  const auto len = static_cast<uint32_t>(state.range(0));
  const void* data = len == 0 ? nullptr : payload().data();
  const uint16_t port = drain->port();
  for (auto _ : state)
    ce_send_event_to_port(port, kName, kAddr, kAddr, 1, 2, 3, 7, data, len);
  finish(state);
}

void bm_transport(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  const uint16_t port = drain->port();
  for (auto _ : state)
    if (ce_send_to_port(port, payload().data(), len) != 0) {
      state.SkipWithError("ce_send_to_port failed");
      break;
    }
  finish(state);
}

// overhead: the bytes that the compared layer puts before the data.
void bm_floor(benchmark::State& state, size_t overhead) {
  const std::vector<uint8_t> datagram(
      payload().begin(), payload().begin() + state.range(0) + overhead);
  const uint16_t port = drain->port();
  for (auto _ : state)
    if (!send_floor(port, datagram.data(), datagram.size())) {
      state.SkipWithError("floor: a system call failed");
      break;
    }
  finish(state);
}

void bm_cached(benchmark::State& state, size_t overhead) {
  const std::vector<uint8_t> datagram(
      payload().begin(), payload().begin() + state.range(0) + overhead);
  const uint16_t port = drain->port();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  const sockaddr_in local = ipv4(port, INADDR_ANY);
  const sockaddr_in dest = ipv4(port, INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    state.SkipWithError("cached: socket set-up failed");
  }
  for (auto _ : state)
    if (sendto(fd, datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
      state.SkipWithError("cached: sendto failed");
      break;
    }
  if (fd >= 0) close(fd);
  finish(state);
}

benchmark::internal::Benchmark* with_sizes(benchmark::internal::Benchmark* b,
                                           bool cevent_port) {
  for (const int64_t size : kSizes) b->Arg(size);
  b->ArgName("")->UseRealTime();
  b->Setup(cevent_port ? open_cevent_port : open_free_port)->Teardown(close_port);
  return b;
}

void register_cases() {
  using benchmark::RegisterBenchmark;
  for (auto* b : {with_sizes(RegisterBenchmark("cevent", bm_cevent), true),
                  with_sizes(RegisterBenchmark("floor/cevent", bm_floor,
                                               kCeventOverhead),
                             true)})
    for (const int n : kThreads) b->Threads(n);
  with_sizes(RegisterBenchmark("cached/cevent", bm_cached, kCeventOverhead),
             true)->Threads(1);
  with_sizes(RegisterBenchmark("event", bm_event), false)->Threads(1);
  with_sizes(RegisterBenchmark("floor/event", bm_floor, kEventOverhead), false)
      ->Threads(1);
  with_sizes(RegisterBenchmark("transport", bm_transport), false)->Threads(1);
  with_sizes(RegisterBenchmark("floor/transport", bm_floor, size_t{0}), false)
      ->Threads(1);
}

// ---- the closing tables --------------------------------------------------

// Prints the runs as the console does, then each case's median time against
// the median of its floor at the same size and thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const Key key{r.run_name.function_name, r.run_name.args,
                    static_cast<int>(r.threads)};
      if (r.run_type == Run::RT_Iteration)
        samples_[key].push_back(r.GetAdjustedRealTime());
      else if (r.aggregate_name == "median")
        medians_[key] = r.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nMedian time per call (ns) against the floor of the same size\n");
    std::printf("%-16s %7s %8s %12s %12s %12s %8s\n", "case", "data", "threads",
                "ns/call", "calls/s", "floor ns", "ratio");
    const char* layers[] = {"cevent", "cached/cevent", "event", "transport"};
    for (const char* layer : layers) {
      const std::string floor_of =
          std::string("floor/") + (layer == std::string("cached/cevent")
                                       ? "cevent"
                                       : layer);
      for (const int threads : kThreads)
        for (const int64_t size : kSizes) {
          const std::string args = std::to_string(size);
          const double t = median({layer, args, threads});
          const double f = median({floor_of, args, threads});
          if (t <= 0 || f <= 0) continue;
          std::printf("%-16s %7lld %8d %12.0f %12.0f %12.0f %8.3f\n", layer,
                      static_cast<long long>(size), threads, t, 1e9 / t, f,
                      t / f);
        }
    }

    std::printf("\nThread scaling: calls per second at N threads over 1 thread\n");
    std::printf("%-16s %7s %8s %12s %12s %8s\n", "case", "data", "threads",
                "cevent", "floor", "ratio");
    for (const int64_t size : kSizes) {
      const std::string args = std::to_string(size);
      const double c1 = median({"cevent", args, 1});
      const double f1 = median({"floor/cevent", args, 1});
      for (const int threads : kThreads) {
        const double c = median({"cevent", args, threads});
        const double f = median({"floor/cevent", args, threads});
        if (c1 <= 0 || f1 <= 0 || c <= 0 || f <= 0) continue;
        std::printf("%-16s %7lld %8d %12.2f %12.2f %8.3f\n", "cevent/floor",
                    static_cast<long long>(size), threads, c1 / c, f1 / f,
                    (c1 / c) / (f1 / f));
      }
    }
  }

 private:
  using Key = std::tuple<std::string, std::string, int>;

  double median(const Key& key) {
    if (auto m = medians_.find(key); m != medians_.end()) return m->second;
    auto s = samples_.find(key);
    if (s == samples_.end() || s->second.empty()) return 0;
    std::vector<double> v = s->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::map<Key, std::vector<double>> samples_;
  std::map<Key, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults for a run worth reading; flags given on the command line come
  // later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions, interleave, min_time});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  register_cases();
  RatioReporter reporter(isatty(STDOUT_FILENO)
                             ? benchmark::ConsoleReporter::OO_ColorTabular
                             : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
