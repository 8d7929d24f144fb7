// SPDX-License-Identifier: MIT
#include "unit_stream.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "ce/receive/error.h"
#include "stop.h"
#include "write_out.h"

namespace ce::listen {

namespace {

// A full disk, a quota, a file grown past its limit: room may come back.
bool out_of_room(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

constexpr int64_t kRetryNs = 1'000'000'000;

}  // namespace

UnitStream::UnitStream(int fd, bool owned, std::string name,
                       std::string units, size_t bound)
    : fd_(fd),
      owned_(owned),
      name_(ce::receive::printable(name)),
      units_(std::move(units)),
      bound_(bound),
      buf_(new char[2 * kFlushBytes]),
      cap_(2 * kFlushBytes) {
  struct stat st, null;
  const bool known = fstat(fd, &st) == 0;
  // The null device never makes a writer wait either.
  const bool is_null = known && S_ISCHR(st.st_mode) &&
                       stat("/dev/null", &null) == 0 &&
                       st.st_rdev == null.st_rdev;
  regular_ = known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || is_null);
  socket_ = known && S_ISSOCK(st.st_mode);
}

UnitStream::~UnitStream() {
  if (owned_ && fd_ >= 0) close(fd_);
}

char* UnitStream::room(size_t n) {
  if (out_of_memory_) return nullptr;
  if (cap_ - size_ < n) {
    const size_t cap = std::max(2 * cap_, size_ + n);
    std::unique_ptr<char[]> grown(new (std::nothrow) char[cap]);
    if (grown == nullptr) {
      no_memory();
      return nullptr;
    }
    std::memcpy(grown.get(), buf_.get(), size_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return buf_.get() + size_;
}

bool UnitStream::end_unit(const char* end) {
  const size_t before = size_;
  size_ = static_cast<size_t>(end - buf_.get());
  if (refusing_) {
    // The disk is full: lost at once, by its reason, until it has room.
    size_ = before;
    ++lost_.refused;
    ++lost_.refused_by[refused_why_];
    return false;
  }
  // Past the bound, a reader that merely lags is waited for (at_bound()):
  // only a stalled one loses the newest, and then every newer one until it
  // has caught up, so that what it holds stays one run with one gap.
  if (!behind_ && (!held_ || size_ - head_ <= bound_ || !stalled())) {
    try {
      ends_.push_back(size_);
    } catch (const std::bad_alloc&) {
      size_ = before;
      no_memory();
      return false;
    }
    return true;
  }
  size_ = before;
  ++lost_.bound;
  if (!behind_)
    say("ce-listen: the reader of " + name_ +
        " is behind by more than --queue: the newest " + units_ +
        " are lost until it catches up");
  behind_ = true;
  return false;
}

void UnitStream::add(std::string_view unit) {
  std::memcpy(room(unit.size()), unit.data(), unit.size());
  size_ += unit.size();
  ends_.push_back(size_);
}

// Its backlog cannot grow: this output fails alone, at its next flush.
void UnitStream::no_memory() {
  out_of_memory_ = true;
  failure_ = "out of memory for what it holds";
  say("ce-listen: " + name_ + ": out of memory for what it holds: it takes "
      "no more " + units_);
  ++lost_.failed;
  lose_left(lost_.failed, nullptr);
}

bool UnitStream::stalled() const {
  return held_ && monotonic_ns() - progress_ns_ >= kStalledNs;
}

void UnitStream::wrote(size_t n) {
  head_ += n;
  const size_t before = done_;
  while (done_ < ends_.size() && ends_[done_] <= head_) ++done_;
  written_ += done_ - before;
}

void UnitStream::reset() {
  size_ = head_ = done_ = 0;
  ends_.clear();
}

void UnitStream::cut_partial_unit() {
  const size_t start = done_ == 0 ? 0 : ends_[done_ - 1];
  const size_t partial = head_ - start;
  if (partial == 0 || !regular_) return;
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < static_cast<off_t>(partial)) return;
  // Back to where the unit began, so that the next write follows the last
  // whole one, with no hole.
  if (ftruncate(fd_, at - static_cast<off_t>(partial)) == 0)
    lseek(fd_, at - static_cast<off_t>(partial), SEEK_SET);
}

void UnitStream::lose_left(uint64_t& counter, const std::string* reason) {
  const uint64_t n = pending();
  counter += n;
  if (reason != nullptr && n != 0) lost_.refused_by[*reason] += n;
  reset();
  held_ = false;
  behind_ = false;
}

Output::Flushed UnitStream::failed_write(int error) {
  cut_partial_unit();
  const std::string why = std::strerror(error);
  if (out_of_room(error)) {
    if (!refusing_)
      say("ce-listen: writing " + name_ + ": " + why + ": its " + units_ +
          " are lost until it has room");
    refusing_ = true;
    refused_why_ = why;
    failure_ = why;
    retry_ns_ = monotonic_ns() + kRetryNs;
    lose_left(lost_.refused, &refused_why_);
    return Output::Flushed::kDone;
  }
  say("ce-listen: writing " + name_ + ": " + why + ": it takes no more " +
      units_);
  failure_ = why;
  lose_left(lost_.failed, nullptr);
  return Output::Flushed::kFailed;
}

Output::Flushed UnitStream::flush() {
  if (out_of_memory_) return Output::Flushed::kFailed;
  if (head_ == size_) {
    reset();
    return Output::Flushed::kDone;
  }
  return regular_ ? flush_at_once() : flush_as_taken();
}

Output::Flushed UnitStream::flush_at_once() {
  if (refusing_ && monotonic_ns() < retry_ns_) {
    lose_left(lost_.refused, &refused_why_);
    return Output::Flushed::kDone;
  }
  size_t written = 0;
  const Wrote w = write_out(fd_, out(), written);
  const int error = errno;
  wrote(written);
  if (w == Wrote::kFailed) return failed_write(error);
  if (refusing_) {
    refusing_ = false;
    say("ce-listen: " + name_ + " has room again: its " + units_ +
        " are written again");
  }
  if (w == Wrote::kGaveUp) {
    cut_partial_unit();
    lose_left(lost_.ended, nullptr);
    return Output::Flushed::kGaveUp;
  }
  reset();
  return Output::Flushed::kDone;
}

// As much as the reader takes now: a socket's send without waiting, and
// anything else PIPE_BUF bytes at a time once poll() says it has room (a
// write of that many then never blocks on a pipe).
Output::Flushed UnitStream::flush_as_taken() {
  const bool was_held = held_;
  bool moved = false;
  while (head_ < size_) {
    ssize_t w;
    if (socket_) {
      w = send(fd_, buf_.get() + head_, size_ - head_,
               MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      pollfd p = {fd_, POLLOUT, 0};
      if (poll_fds(&p, 1, 0) != 1) break;
      if ((p.revents & POLLOUT) == 0) {
        // POLLERR or POLLHUP alone: the write says why.
        w = write_fd(fd_, buf_.get() + head_, 1);
      } else {
        w = write_fd(fd_, buf_.get() + head_,
                     std::min<size_t>(size_ - head_, PIPE_BUF));
      }
    }
    if (w >= 0) {
      wrote(static_cast<size_t>(w));
      moved = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return failed_write(errno);
  }
  held_ = head_ < size_;
  if (moved || (held_ && !was_held)) progress_ns_ = monotonic_ns();
  if (!held_) {
    reset();
    behind_ = false;
  } else if (head_ >= kFlushBytes) {
    // The written units out of the way, from where the unit at hand began.
    const size_t start = done_ == 0 ? 0 : ends_[done_ - 1];
    std::memmove(buf_.get(), buf_.get() + start, size_ - start);
    size_ -= start;
    head_ -= start;
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<long>(done_));
    for (size_t& e : ends_) e -= start;
    done_ = 0;
  }
  return Output::Flushed::kDone;
}

Output::Flushed UnitStream::idle(int timeout_ms) {
  if (refusing_ && !held_) {
    if (head_ != size_) return flush();
    return Output::Flushed::kDone;
  }
  if (!held_) return Output::Flushed::kDone;
  pollfd p = {fd_, POLLOUT, 0};
  poll_fds(&p, 1, timeout_ms);
  return flush();
}

void UnitStream::finish() {
  // The run has ended and the grace has passed: what the reader did not
  // take is lost at the end. A unit begun in a file is cut off again.
  if (head_ != size_) cut_partial_unit();
  lose_left(lost_.ended, nullptr);
}

}  // namespace ce::listen
