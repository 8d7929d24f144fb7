// SPDX-License-Identifier: MIT
// Standard error is shared with whoever started ce-listen, so it stays as
// they made it: O_NONBLOCK would be set on their open file as well. It is
// written instead by a small thread of its own, which alone may wait on
// it; say() and tell() only append to a bounded buffer under a lock. A
// line that finds no room is lost and counted, as is each line a flood
// holds back.
#include "stderr_lines.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "ce/receive/error.h"
#include "stop.h"
#include "write_out.h"

namespace ce::listen {

namespace {

// What may wait for stderr, at the most.
constexpr size_t kBufferBytes = 64 * 1024;
// A kind of line goes out once in this, at the most, once kBurst of it
// have: a quiet run shows its few lines all, a flood one a second. A
// flood has ended once its kind has not come for kEveryNs.
constexpr int64_t kEveryNs = 1'000'000'000;
constexpr int kBurst = 5;
// The kinds of line followed at once, at the most; lines of any other
// kind share one count while they are all taken.
constexpr size_t kKinds = 32;
// The end waits for the last lines at least this long, even past the grace:
// the time a stderr that takes them needs.
constexpr int64_t kLastLinesNs = 100'000'000;
constexpr size_t kThreadStack = 64 * 1024;

struct Kind {
  std::string text;        // the lines' text with the numbers taken out
  int lines = kBurst;      // that may go out now
  int64_t refilled_ns = 0; // when lines last grew by one a second
  int64_t seen_ns = 0;     // its last line, written or held back
  uint64_t held = 0;       // held back since its last "... and N more"

  // One of its lines came at now: true when it may go out.
  bool take(int64_t now) {
    seen_ns = now;
    const int64_t grown = (now - refilled_ns) / kEveryNs;
    if (grown > 0) {
      lines = static_cast<int>(std::min<int64_t>(kBurst, lines + grown));
      refilled_ns = lines == kBurst ? now : refilled_ns + grown * kEveryNs;
    }
    if (lines == 0) return false;
    --lines;
    return true;
  }
};

class StderrLines {
 public:
  bool start();
  void say(const std::string& line);
  void tell(const std::vector<std::string>& lines);
  void end_floods();
  void finish();
  uint64_t suppressed() const { return suppressed_.load(); }
  void lost(size_t n) { suppressed_ += n; }

 private:
  static void* thread_main(void* self);
  void run();
  // With mu_ held.
  void append(std::string_view line);
  void say_ended_floods(int64_t now, bool all);
  int64_t next_flood_end() const;
  Kind& kind_of_line(const std::string& line, int64_t now);
  // Without the thread: written at once where stderr can take it.
  void write_now();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;          // waiting for stderr, whole lines
  size_t writing_ = 0;       // bytes the thread is writing
  bool threaded_ = false;
  std::vector<Kind> kinds_;  // kKinds and the one they share, at most
  std::atomic<uint64_t> suppressed_{0};
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The kind of a line: its text with each number (a run of digits, or 0x
// and hex digits) as one '#', so that "dropped 12-byte datagram from
// 127.0.0.1:4000: ether type 0x0800" and the next are alike.
std::string kind_of(std::string_view line) {
  std::string kind;
  kind.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    if (!is_digit(line[i])) {
      kind += line[i++];
      continue;
    }
    kind += '#';
    const bool hex = line.substr(i, 2) == "0x" && i + 2 < line.size() &&
                     is_hex(line[i + 2]);
    i += hex ? 2 : 0;
    while (i < line.size() && (hex ? is_hex(line[i]) : is_digit(line[i])))
      ++i;
  }
  return kind;
}

// The bytes of text from at on to write at once: whole lines of PIPE_BUF
// at the most (one longer line alone), which a pipe takes whole or not at
// all, so that a write still blocked when the process ends cuts no line.
size_t whole_lines(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.size() <= PIPE_BUF) return rest.size();
  size_t end = rest.rfind('\n', PIPE_BUF - 1);
  if (end == std::string_view::npos) end = rest.find('\n');
  return end == std::string_view::npos ? rest.size() : end + 1;
}

size_t lines_in(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Never destroyed: the thread may still be blocked in a write when the
// process exits.
StderrLines& lines() {
  static StderrLines* const l = new StderrLines;
  return *l;
}

bool StderrLines::start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, std::max<size_t>(kThreadStack, PTHREAD_STACK_MIN));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &main_thread_signals(), &old);
  pthread_t t;
  const int rc = pthread_create(&t, &attr, thread_main, this);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  std::lock_guard lock(mu_);
  threaded_ = true;
  return true;
}

void* StderrLines::thread_main(void* self) {
  static_cast<StderrLines*>(self)->run();
  return nullptr;
}

void StderrLines::run() {
  std::unique_lock lock(mu_);
  std::string taken;
  for (;;) {
    if (buf_.empty()) {
      const int64_t end = next_flood_end();
      if (end < 0) {
        cv_.wait(lock);
      } else {
        const int64_t wait = end - monotonic_ns();
        if (wait > 0) cv_.wait_for(lock, std::chrono::nanoseconds(wait));
      }
      say_ended_floods(monotonic_ns(), false);
      continue;
    }
    taken.swap(buf_);
    buf_.clear();
    writing_ = taken.size();
    lock.unlock();
    size_t written = 0;
    while (written < taken.size()) {
      const ssize_t n = write_fd(STDERR_FILENO, taken.data() + written,
                                 whole_lines(taken, written));
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {  // left non-blocking by our parent
        pollfd p = {STDERR_FILENO, POLLOUT, 0};
        poll_fds(&p, 1, 100);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    // A line not written to its newline is lost.
    suppressed_ += lines_in(std::string_view(taken).substr(written));
    lock.lock();
    writing_ = 0;
    cv_.notify_all();
  }
}

// Never throws: a line with no memory for it is lost, as one with no room.
void StderrLines::append(std::string_view line) {
  try {
    const std::string shown = ce::receive::without_controls(line);
    if (buf_.size() + shown.size() + 1 <= kBufferBytes) {
      buf_ += shown;
      buf_ += '\n';
      return;
    }
  } catch (const std::bad_alloc&) {
  }
  ++suppressed_;
}

int64_t StderrLines::next_flood_end() const {
  int64_t end = -1;
  for (const Kind& k : kinds_)
    if (k.held != 0 && (end < 0 || k.seen_ns + kEveryNs < end))
      end = k.seen_ns + kEveryNs;
  return end;
}

void StderrLines::say_ended_floods(int64_t now, bool all) {
  for (Kind& k : kinds_) {
    const bool ended = all || now - k.seen_ns >= kEveryNs;
    if (!ended || k.held == 0) continue;
    try {
      append("ce-listen: ... and " + std::to_string(k.held) + " more like it");
    } catch (const std::bad_alloc&) {
      ++suppressed_;
    }
    k.held = 0;
  }
  // A kind whose lines have all grown back is no longer followed.
  std::erase_if(kinds_, [now](const Kind& k) {
    return k.held == 0 && now - k.seen_ns >= kBurst * kEveryNs;
  });
}

Kind& StderrLines::kind_of_line(const std::string& line, int64_t now) {
  std::string text = kind_of(line);
  for (Kind& k : kinds_)
    if (k.text == text) return k;
  if (kinds_.size() >= kKinds) {
    text.clear();  // the kinds beyond, alike
    for (Kind& k : kinds_)
      if (k.text.empty()) return k;
  }
  kinds_.push_back(Kind{std::move(text)});
  kinds_.back().refilled_ns = now;
  return kinds_.back();
}

void StderrLines::say(const std::string& line) {
  const int64_t now = monotonic_ns();
  std::lock_guard lock(mu_);
  Kind& k = kind_of_line(line, now);
  if (!k.take(now)) {
    // The first held back wakes the thread, which says how many once the
    // flood ends.
    if (k.held++ == 0) cv_.notify_one();
    ++suppressed_;
    return;
  }
  append(line);
  if (threaded_)
    cv_.notify_one();
  else
    write_now();
}

void StderrLines::tell(const std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  for (const std::string& line : lines) append(line);
  if (threaded_)
    cv_.notify_one();
  else
    write_now();
}

// A write that may not wait: what a pipe or FIFO can take at once is all
// written (writes of PIPE_BUF at the most, each once poll() says there is
// room for one); the rest is lost.
void StderrLines::write_now() {
  size_t written = 0;
  while (written < buf_.size()) {
    pollfd p = {STDERR_FILENO, POLLOUT, 0};
    if (poll_fds(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) break;
    const size_t n = std::min(buf_.size() - written, size_t{PIPE_BUF});
    const ssize_t w = write_fd(STDERR_FILENO, buf_.data() + written, n);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  suppressed_ += lines_in(std::string_view(buf_).substr(written));
  buf_.clear();
}

void StderrLines::end_floods() {
  std::lock_guard lock(mu_);
  say_ended_floods(monotonic_ns(), true);
}

void StderrLines::finish() {
  const int64_t until = monotonic_ns() + std::max(grace_left_ns(), kLastLinesNs);
  std::unique_lock lock(mu_);
  say_ended_floods(monotonic_ns(), true);
  if (!threaded_) {
    write_now();
    return;
  }
  cv_.notify_one();
  while (!buf_.empty() || writing_ != 0) {
    const int64_t wait = until - monotonic_ns();
    if (wait <= 0) break;
    cv_.wait_for(lock, std::chrono::nanoseconds(wait));
  }
}

}  // namespace

bool start_stderr_lines() { return lines().start(); }

// A line that cannot be made (no memory for it) is lost, and counted.
void say(const std::string& line) {
  try {
    lines().say(line);
  } catch (const std::bad_alloc&) {
    lines().lost(1);
  }
}

void tell(const std::vector<std::string>& text) { lines().tell(text); }

uint64_t lines_suppressed() { return lines().suppressed(); }

void end_floods() { lines().end_floods(); }

void finish_stderr_lines() { lines().finish(); }

}  // namespace ce::listen
