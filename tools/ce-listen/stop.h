// SPDX-License-Identifier: MIT
// How a run of ce-listen ends: SIGINT, SIGTERM, SIGHUP and the --timeout
// (SIGALRM) end it; from then on what is left may take a grace of a second
// to be written (write_out.h gives up after it). SIGUSR1 asks for the
// running counts, and the run goes on.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "ce/receive/error.h"

namespace ce::listen {

namespace detail {
extern std::atomic<int> g_stop;
extern std::atomic<int> g_counts_asked;
}  // namespace detail

// The handlers for the ending signals, without SA_RESTART (a blocked write
// must return), SIGUSR1's, and SIGPIPE ignored (a closed output is an
// error of write).
void install_stop_handlers();
// SIGUSR1 came since the last call: the running counts are asked for.
// (Asked on every turn of the writer: a load, and a write only once it
// came.)
inline bool counts_asked() {
  return detail::g_counts_asked.load(std::memory_order_relaxed) != 0 &&
         detail::g_counts_asked.exchange(0) != 0;
}
// The --timeout: ends the run after ns nanoseconds, rounded up to the
// timer's microsecond.
void arm_timeout(int64_t ns);

// Ends the run from any thread, as a failure: a source that cannot go on.
// The main thread must have called install_stop_handlers().
void stop_failed();
// stop_failed() for want of memory, saying so (where the line finds memory).
void stop_out_of_memory();
// The run was ended by stop_failed().
bool run_failed();

inline bool stopping() { return detail::g_stop.load() != 0; }
// A second ending signal came (not the timeout): the end waits for nothing
// more, an output's linger included.
bool stopped_again();
bool timed_out();
// True once the run is ending and the grace has passed since that was
// first noticed here.
bool past_grace();
// What is left of the grace: all of it while the run is not ending.
int64_t grace_left_ns();

int64_t monotonic_ns();

// The ending signals and SIGUSR1, blocked in every thread but the main
// one. start_thread throws ce::receive::Error where no thread can start.
const sigset_t& main_thread_signals();
template <class F>
std::thread start_thread(F&& f) {
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &main_thread_signals(), &old);
  std::thread t;
  try {
    t = std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw ce::receive::Error("cannot start a thread: " + e.code().message());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace ce::listen
