// SPDX-License-Identifier: MIT
#include "stop.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "stderr_lines.h"

namespace ce::listen {

namespace detail {
std::atomic<int> g_stop{0};
std::atomic<int> g_counts_asked{0};
}  // namespace detail

using detail::g_counts_asked;
using detail::g_stop;

namespace {

// How long what is left may take to be written once the run ends, and the
// tick that interrupts a blocked write meanwhile.
constexpr int64_t kGraceNs = 1'000'000'000;
constexpr int64_t kTickNs = 100'000'000;

std::atomic<int> g_timed_out{0};
std::atomic<int> g_failed{0};
std::atomic<int> g_again{0};
pthread_t g_main_thread;
// When the end was first noticed by past_grace(), in any thread.
std::atomic<int64_t> g_stop_seen_ns{0};

timeval to_timeval(int64_t ns) {
  // Rounded up: a timer of zero is no timer at all.
  const int64_t us = (ns + 999) / 1000;
  return {static_cast<time_t>(us / 1'000'000),
          static_cast<suseconds_t>(us % 1'000'000)};
}

void arm_timer(int64_t first_ns, int64_t every_ns) {
  itimerval t{};
  t.it_value = to_timeval(first_ns);
  t.it_interval = to_timeval(every_ns);
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Ends the run. From then on a tick interrupts any write that blocks, so
// that the writer can give up on it when the grace has passed; it also
// covers a signal that came just before a blocking call began.
void on_signal(int sig) {
  // A second SIGINT, SIGTERM or SIGHUP: what still waits is not waited for.
  if (g_stop.load() != 0 && sig != SIGALRM) g_again = 1;
  if (g_stop.load() == 0) {
    if (sig == SIGALRM && g_failed.load() == 0)  // not stop_failed(): the
      g_timed_out = 1;                           // timeout
    g_stop = 1;
    arm_timer(kTickNs, kTickNs);
  }
}

void on_counts_asked(int) { g_counts_asked = 1; }

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};

}  // namespace

const sigset_t& main_thread_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (const int sig : kEndingSignals) sigaddset(&s, sig);
    sigaddset(&s, SIGUSR1);
    return s;
  }();
  return set;
}

void install_stop_handlers() {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (const int sig : kEndingSignals) sigaction(sig, &sa, nullptr);
  // The counts are asked for, the run goes on: a write it interrupts goes
  // on too.
  struct sigaction usr1{};
  usr1.sa_handler = on_counts_asked;
  sigemptyset(&usr1.sa_mask);
  usr1.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &usr1, nullptr);
  signal(SIGPIPE, SIG_IGN);
  g_main_thread = pthread_self();
}

// The main thread may be blocked in a write to a stalled output: the signal
// interrupts it and starts the grace, as a signal from outside would.
void stop_failed() {
  g_failed = 1;
  pthread_kill(g_main_thread, SIGALRM);
}

void stop_out_of_memory() {
  stop_failed();
  say("ce-listen: out of memory");
}

bool run_failed() { return g_failed.load() != 0; }

void arm_timeout(int64_t ns) { arm_timer(ns, 0); }

bool stopped_again() { return g_again.load() != 0; }
bool timed_out() { return g_timed_out.load() != 0; }

int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

namespace {

// How long since the end was first noticed here.
int64_t since_stop_seen() {
  const int64_t now = monotonic_ns();
  int64_t seen = 0;
  if (g_stop_seen_ns.compare_exchange_strong(seen, now)) seen = now;
  return now - seen;
}

}  // namespace

bool past_grace() { return stopping() && since_stop_seen() >= kGraceNs; }

int64_t grace_left_ns() {
  if (!stopping()) return kGraceNs;
  return std::max<int64_t>(0, kGraceNs - since_stop_seen());
}

}  // namespace ce::listen
