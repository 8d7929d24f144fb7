// SPDX-License-Identifier: MIT
// What one call of each layer costs, against the floor of its design: the
// five system calls of one datagram (socket, SO_REUSEADDR, bind, sendto,
// close) written directly around a prebuilt datagram of the same size.
//
// Every case sends to a receiver on 127.0.0.1 whose threads drain the port
// throughout the run, as a receiving process would. The cevent cases, and
// their floor and cached references, use the cevent port under the port lock
// that the tests take; the others use a free port. BENCHMARKS.md tells the
// cases apart and reads the figures.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "support/loopback.h"

namespace {

constexpr int64_t kSizes[] = {0, 64, 1024, 16 * 1024, 60 * 1024};
constexpr int kThreads[] = {1, 2, 4, 8};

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

// ---- the library's own work ----------------------------------------------

// While a thread sets this, its socket() calls fail at once without entering
// the kernel, so that a layer's call does all of its own work and stops at
// its first system call. This executable's socket() is the one the
// library's call resolves to; every other call (the floor's too) passes
// straight through to the system's.
thread_local bool socket_fails = false;

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  if (socket_fails) {
    errno = EMFILE;
    return -1;
  }
  using Socket = int (*)(int, int, int);
  static const Socket real =
      reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
  return real(domain, type, protocol);
}

namespace {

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

// One layer of the library, and what it puts before the caller's data.
struct Layer {
  const char* name;
  size_t overhead;
  bool cevent_port;
  bool (*send)(uint16_t port, const void* data, uint32_t len);
};

const Layer kCevent{
    "cevent", CE_FRAME_HEADER_LEN + CE_CEVENT_HEADER_LEN, true,
    [](uint16_t, const void* data, uint32_t len) {
      ce_send_cevent(kName, kAddr, kAddr, 1, 2, 3, 7, 4, 5, 6, data, len);
      return true;
    }};
const Layer kEvent{
    "event", CE_FRAME_HEADER_LEN, false,
    [](uint16_t port, const void* data, uint32_t len) {
      ce_send_event_to_port(port, kName, kAddr, kAddr, 1, 2, 3, 7, data, len);
      return true;
    }};
const Layer kTransport{
    "transport", 0, false, [](uint16_t port, const void*, uint32_t len) {
      return ce_send_to_port(port, payload().data(), len) == 0;
    }};

// The caller's data, and the prebuilt datagram of the same total size that
// the floor sends.
struct Sizes {
  Sizes(const benchmark::State& state, const Layer& layer)
      : len(static_cast<uint32_t>(state.range(0))),
        data(len == 0 ? nullptr : payload().data()),
        datagram(payload().begin(),
                 payload().begin() + state.range(0) + layer.overhead) {}
  uint32_t len;
  const void* data;
  std::vector<uint8_t> datagram;
};

void finish(benchmark::State& state, uint64_t datagrams_per_iteration) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  const uint64_t sent =
      state.iterations() * state.threads() * datagrams_per_iteration;
  state.counters["delivered"] =
      static_cast<double>(drain->settle(sent)) / static_cast<double>(sent);
}

void bm_layer(benchmark::State& state, const Layer& layer) {
  const Sizes in(state, layer);
  const uint16_t port = drain->port();
  for (auto _ : state)
    if (!layer.send(port, in.data, in.len)) {
      state.SkipWithError("the layer's call failed");
      break;
    }
  finish(state, 1);
}

void bm_floor(benchmark::State& state, const Layer& layer) {
  const Sizes in(state, layer);
  const uint16_t port = drain->port();
  for (auto _ : state)
    if (!send_floor(port, in.datagram.data(), in.datagram.size())) {
      state.SkipWithError("floor: a system call failed");
      break;
    }
  finish(state, 1);
}

void bm_cached(benchmark::State& state, const Layer& layer) {
  const Sizes in(state, layer);
  const uint16_t port = drain->port();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  const sockaddr_in local = ipv4(port, INADDR_ANY);
  const sockaddr_in dest = ipv4(port, INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
    state.SkipWithError("cached: socket set-up failed");
  for (auto _ : state)
    if (sendto(fd, in.datagram.data(), in.datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
      state.SkipWithError("cached: sendto failed");
      break;
    }
  if (fd >= 0) close(fd);
  finish(state, 1);
}

// The layer's call and the floor's, alternating (in turn first), each timed
// on its own: both see the same machine at the same moment, so the ratio of
// their times holds still where the machine's load drifts. The case's time
// is the layer's.
void bm_paired(benchmark::State& state, const Layer& layer) {
  using clock = std::chrono::steady_clock;
  const Sizes in(state, layer);
  const uint16_t port = drain->port();
  clock::duration layer_total{}, floor_total{};
  bool layer_first = state.thread_index() % 2 == 0;
  bool ok = true;
  for (auto _ : state) {
    clock::duration layer_time{}, floor_time{};
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_layer = (turn == 0) == layer_first;
      const auto start = clock::now();
      ok &= run_layer ? layer.send(port, in.data, in.len)
                      : send_floor(port, in.datagram.data(), in.datagram.size());
      (run_layer ? layer_time : floor_time) = clock::now() - start;
    }
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
    layer_first = !layer_first;
    layer_total += layer_time;
    floor_total += floor_time;
    state.SetIterationTime(std::chrono::duration<double>(layer_time).count());
  }
  state.counters["ratio"] = benchmark::Counter(
      std::chrono::duration<double>(layer_total).count() /
          std::max(std::chrono::duration<double>(floor_total).count(), 1e-9),
      benchmark::Counter::kAvgThreads);
  finish(state, 2);
}

// The layer's call with its system calls left out: no datagram leaves.
void bm_work(benchmark::State& state, const Layer& layer) {
  const Sizes in(state, layer);
  socket_fails = true;
  for (auto _ : state) layer.send(0, in.data, in.len);
  socket_fails = false;
  state.SetItemsProcessed(state.iterations());
}

using Case = void (*)(benchmark::State&, const Layer&);

benchmark::internal::Benchmark* add(const std::string& name, Case fn,
                                    const Layer& layer) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), fn, layer);
  for (const int64_t size : kSizes) b->Arg(size);
  b->ArgName("");
  b->Setup(layer.cevent_port ? open_cevent_port : open_free_port);
  b->Teardown(close_port);
  return b;
}

void register_cases() {
  for (const Layer* layer : {&kCevent, &kEvent, &kTransport}) {
    const std::string name = layer->name;
    const std::vector<int> threads =
        layer == &kCevent ? std::vector<int>(std::begin(kThreads),
                                             std::end(kThreads))
                          : std::vector<int>{1};
    auto* a = add(name, bm_layer, *layer)->UseRealTime();
    auto* b = add("floor/" + name, bm_floor, *layer)->UseRealTime();
    auto* c = add("paired/" + name, bm_paired, *layer)->UseManualTime();
    for (const int n : threads) {
      a->Threads(n);
      b->Threads(n);
      c->Threads(n);
    }
  }
  add("cached/cevent", bm_cached, kCevent)->UseRealTime()->Threads(1);
  for (const Layer* layer : {&kCevent, &kEvent})
    add(std::string("work/") + layer->name, bm_work, *layer)
        ->UseRealTime()
        ->Threads(1);
}

// ---- the closing tables --------------------------------------------------

// Prints the runs as the console does, then the medians of the repetitions:
// each case against the floor of the same size and thread count, and how
// calls per second grow with the threads.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  bool failed() const { return failed_; }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) {
        failed_ = true;
        continue;
      }
      const Key key{r.run_name.function_name, r.run_name.args,
                    static_cast<int>(r.threads)};
      const auto ratio = r.counters.find("ratio");
      Samples* s = r.run_type == Run::RT_Iteration ? &samples_[key]
                   : r.aggregate_name == "median"  ? &medians_[key]
                                                   : nullptr;
      if (s == nullptr) continue;
      s->time.push_back(r.GetAdjustedRealTime());
      if (ratio != r.counters.end()) s->ratio.push_back(ratio->second.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\nMedians of the repetitions [lowest, highest]. ns/call: the case on "
        "its own;\nratio: over the floor's ns/call; paired: the case's time "
        "over the floor's with\nthe two calls alternating in one run; work: "
        "the library's own time per call,\nits system calls left out.\n");
    std::printf("%-13s %5s %7s %8s %8s %8s %7s %22s %7s\n", "case", "data",
                "threads", "ns/call", "calls/s", "floor ns", "ratio",
                "paired ratio", "work ns");
    for (const char* layer : {"cevent", "cached/cevent", "event", "transport"}) {
      const std::string name = layer;
      const std::string floor_of =
          "floor/" + (name == "cached/cevent" ? std::string("cevent") : name);
      for (const int threads : kThreads)
        for (const int64_t size : kSizes) {
          const std::string args = std::to_string(size);
          const Stat t = stat({name, args, threads}, &Samples::time);
          const Stat f = stat({floor_of, args, threads}, &Samples::time);
          const Stat p = stat({"paired/" + name, args, threads}, &Samples::ratio);
          const Stat w = stat({"work/" + name, args, threads}, &Samples::time);
          if (!t && !p && !w) continue;
          std::printf("%-13s %5lld %7d %8s %8s %8s %7s %22s %7s\n", layer,
                      static_cast<long long>(size), threads,
                      show("%.0f", t, t.median).c_str(),
                      show("%.0f", t, 1e9 / t.median).c_str(),
                      show("%.0f", f, f.median).c_str(),
                      show("%.3f", t && f, t.median / f.median).c_str(),
                      p ? (show("%.3f", p, p.median) + " [" +
                           show("%.3f", p, p.low) + ", " +
                           show("%.3f", p, p.high) + "]")
                              .c_str()
                        : "-",
                      show("%.0f", w, w.median).c_str());
        }
    }

    std::printf(
        "\nThread scaling of cevent: calls per second at N threads over 1 "
        "thread, and\nthe paired ratio at N threads over that at 1 (below 1: "
        "cevent scales better).\n");
    std::printf("%5s %7s %8s %8s %12s %12s\n", "data", "threads", "cevent",
                "floor", "cevent/floor", "paired N/1");
    for (const int64_t size : kSizes) {
      const std::string args = std::to_string(size);
      const Stat c1 = stat({"cevent", args, 1}, &Samples::time);
      const Stat f1 = stat({"floor/cevent", args, 1}, &Samples::time);
      const Stat p1 = stat({"paired/cevent", args, 1}, &Samples::ratio);
      for (const int threads : kThreads) {
        const Stat c = stat({"cevent", args, threads}, &Samples::time);
        const Stat f = stat({"floor/cevent", args, threads}, &Samples::time);
        const Stat p = stat({"paired/cevent", args, threads}, &Samples::ratio);
        const bool both = c1 && c && f1 && f;
        if (!both && !(p1 && p)) continue;
        std::printf("%5lld %7d %8s %8s %12s %12s\n",
                    static_cast<long long>(size), threads,
                    show("%.2f", c1 && c, c1.median / c.median).c_str(),
                    show("%.2f", f1 && f, f1.median / f.median).c_str(),
                    show("%.3f", both,
                         (c1.median / c.median) / (f1.median / f.median))
                        .c_str(),
                    show("%.3f", p1 && p, p.median / p1.median).c_str());
      }
    }
  }

 private:
  using Key = std::tuple<std::string, std::string, int>;
  struct Samples {
    std::vector<double> time, ratio;
  };
  struct Stat {
    double median = 0, low = 0, high = 0;
    operator bool() const { return median > 0; }
  };

  // The repetitions' median, lowest and highest; the reported median alone
  // when the repetitions themselves were not shown.
  Stat stat(const Key& key, std::vector<double> Samples::*field) const {
    std::vector<double> v;
    if (auto s = samples_.find(key); s != samples_.end()) v = s->second.*field;
    if (v.empty())
      if (auto m = medians_.find(key); m != medians_.end()) v = m->second.*field;
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(),
            v.back()};
  }

  // The value, or "-" where its figures were not run.
  static std::string show(const char* format, bool known, double value) {
    if (!known) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
  }

  bool failed_ = false;
  std::map<Key, Samples> samples_, medians_;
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
  return reporter.failed() ? 1 : 0;
}
