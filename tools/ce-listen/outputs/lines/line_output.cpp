// SPDX-License-Identifier: MIT
#include "outputs/lines/line_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "write_out.h"

namespace ce::listen {

namespace {

// The lines are written once this many bytes have gathered, or when the
// queue has nothing more for now.
constexpr size_t kFlushBytes = 1 << 20;

}  // namespace

// A file that could take no more (a full disk) ends with whole lines: the
// start of a line written before the failure is cut off again. A pipe or a
// terminal cannot take it back.
void LineOutput::drop_partial_line(size_t written) {
  if (written == 0) return;
  const size_t newline = out().rfind('\n', written - 1);
  const size_t partial =
      newline == std::string_view::npos ? written : written - newline - 1;
  struct stat st;
  if (partial == 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < static_cast<off_t>(partial)) return;
  if (ftruncate(fd_, at - static_cast<off_t>(partial)) != 0) return;
}

namespace {

bool is_pipe(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

LineOutput::LineOutput(int fd, bool owned, bool json, bool utc, size_t bound)
    : fd_(fd),
      owned_(owned),
      json_(json),
      clock_(utc),
      pipe_(is_pipe(fd)),
      bound_(bound),
      buf_(new char[2 * kFlushBytes]),
      cap_(2 * kFlushBytes) {}

char* LineOutput::room(size_t n) {
  if (cap_ - size_ < n) {
    const size_t cap = std::max(2 * cap_, size_ + n);
    std::unique_ptr<char[]> grown(new char[cap]);
    std::memcpy(grown.get(), buf_.get(), size_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return buf_.get() + size_;
}

LineOutput::~LineOutput() {
  if (owned_) close(fd_);
}

void LineOutput::event(const Datagram& d, const decode::Event& e) {
  const size_t before = size_;
  const char* end =
      json_ ? ce::receive::write_json(room(ce::receive::json_room(e)), e, d)
            : ce::receive::write_text(room(ce::receive::text_room(e)), e, d,
                                      clock_);
  size_ = static_cast<size_t>(end - buf_.get());
  // Once past the bound, every newer line is lost until the reader has
  // caught up: what it holds stays one run, with one gap after it.
  if (!behind_ && (!held_ || size_ - head_ <= bound_)) return;
  size_ = before;
  ++behind_lost_;
  if (!behind_)
    say("ce-listen: the reader of the lines is behind by more than --queue: "
        "the newest lines are lost until it catches up");
  behind_ = true;
}

bool LineOutput::full() const { return size_ - head_ >= kFlushBytes; }

uint64_t LineOutput::lines_left() const {
  return static_cast<uint64_t>(
      std::count(buf_.get() + head_, buf_.get() + size_, '\n'));
}

Output::Flushed LineOutput::flush() {
  if (head_ == size_) {
    size_ = 0;
    head_ = 0;
    return Flushed::kDone;
  }
  return pipe_ ? flush_as_taken() : flush_at_once();
}

Output::Flushed LineOutput::flush_at_once() {
  size_t written = 0;
  const Wrote w = write_out(fd_, out(), written);
  if (w == Wrote::kFailed) {
    say(std::string("ce-listen: writing the output: ") +
        std::strerror(errno));
    drop_partial_line(written);
  }
  // A line not written whole is lost: its newline was not written.
  head_ = written;
  (w == Wrote::kGaveUp ? ended_ : failed_) += lines_left();
  size_ = 0;
  head_ = 0;
  switch (w) {
    case Wrote::kAll: return Flushed::kDone;
    case Wrote::kGaveUp: return Flushed::kGaveUp;
    case Wrote::kFailed: break;
  }
  return Flushed::kFailed;
}

// As much as the pipe takes now, PIPE_BUF bytes at a time: a write of that
// many never blocks once poll() says the pipe has room.
Output::Flushed LineOutput::flush_as_taken() {
  while (head_ < size_) {
    pollfd p = {fd_, POLLOUT, 0};
    if (poll_fds(&p, 1, 0) != 1) break;
    const size_t n = std::min<size_t>(size_ - head_, PIPE_BUF);
    const ssize_t w = write_fd(fd_, buf_.get() + head_, n);
    if (w >= 0) {
      head_ += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    say(std::string("ce-listen: writing the output: ") +
        std::strerror(errno));
    failed_ += lines_left();
    size_ = 0;
    head_ = 0;
    held_ = false;
    return Flushed::kFailed;
  }
  held_ = head_ < size_;
  if (!held_) {
    size_ = 0;
    head_ = 0;
    behind_ = false;
  } else if (head_ >= kFlushBytes) {
    std::memmove(buf_.get(), buf_.get() + head_, size_ - head_);
    size_ -= head_;
    head_ = 0;
  }
  return Flushed::kDone;
}

Output::Flushed LineOutput::idle(int timeout_ms) {
  if (!held_) return Flushed::kDone;
  pollfd p = {fd_, POLLOUT, 0};
  poll(&p, 1, timeout_ms);
  return flush();
}

void LineOutput::finish() {
  // The run has ended and the grace has passed: what the reader did not
  // take is lost at the end.
  ended_ += lines_left();
  size_ = 0;
  head_ = 0;
  held_ = false;
}

}  // namespace ce::listen
