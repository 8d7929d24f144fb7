// SPDX-License-Identifier: MIT
#include "line_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stop.h"

namespace ce::listen {

namespace {

// The lines are written once this many bytes have gathered, or when the
// queue has nothing more for now.
constexpr size_t kFlushBytes = 1 << 20;

}  // namespace

LineOutput::LineOutput(int fd, bool json, bool utc)
    : fd_(fd), json_(json), clock_(utc) {
  out_.reserve(2 * kFlushBytes);
}

void LineOutput::event(const Datagram& d, const decode::Event& e) {
  if (json_)
    ce::receive::append_json(out_, e, d);
  else
    ce::receive::append_text(out_, e, d, clock_);
  ++pending_;
}

bool LineOutput::full() const { return out_.size() >= kFlushBytes; }

Output::Flushed LineOutput::flush() {
  if (out_.empty()) return Flushed::kDone;
  size_t written = 0;
  const Wrote w = write_out(fd_, out_, written);
  if (w == Wrote::kFailed)
    say(std::string("ce-listen: writing the output: ") +
        std::strerror(errno));
  // A line not written whole is lost: its newline was not written.
  unwritten_ += static_cast<uint64_t>(
      std::count(out_.begin() + static_cast<ptrdiff_t>(written), out_.end(),
                 '\n'));
  pending_ = 0;
  out_.clear();
  switch (w) {
    case Wrote::kAll: return Flushed::kDone;
    case Wrote::kGaveUp: return Flushed::kGaveUp;
    case Wrote::kFailed: break;
  }
  return Flushed::kFailed;
}

}  // namespace ce::listen
