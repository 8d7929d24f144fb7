// SPDX-License-Identifier: MIT
// How a run of ce-listen ends, and writes that must not hold the end back:
// SIGINT, SIGTERM, SIGHUP and the --timeout (SIGALRM) end it; from then on
// what is left may take a grace of a second to be written, and a write
// that blocks longer gives up.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ce::listen {

// The handlers for the ending signals, without SA_RESTART (a blocked write
// must return), and SIGPIPE ignored (a closed output is an error of write).
void install_stop_handlers();
// The --timeout: ends the run after ns nanoseconds, rounded up to the
// timer's microsecond.
void arm_timeout(int64_t ns);

// Ends the run from any thread, as a failure: a source that cannot go on.
// The main thread must have called install_stop_handlers().
void stop_failed();

bool stopping();
// A second ending signal came (not the timeout): the end waits for nothing
// more, an output's linger included.
bool stopped_again();
// stop_failed() ended the run.
bool failed_to_go_on();
// The signal that ended the run, 0 if none did.
int stop_signal();
bool timed_out();
// True once the run is ending and the grace has passed since that was
// first noticed here.
bool past_grace();

int64_t monotonic_ns();

// The ending signals, blocked in every thread but the main one.
const sigset_t& ending_signals();
template <class F>
std::thread start_thread(F&& f) {
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &ending_signals(), &old);
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

enum class Wrote { kAll, kGaveUp, kFailed };

// Writes s to fd; written says how much went. Gives up once the run is
// ending and the grace has passed; kFailed leaves errno set.
Wrote write_out(int fd, std::string_view s, size_t& written);

// One line on stderr, the newline added.
void say(const std::string& line);

}  // namespace ce::listen
