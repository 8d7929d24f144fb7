// SPDX-License-Identifier: MIT
#include "outputs/lines/line_output.h"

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
  const size_t newline = out_.rfind('\n', written - 1);
  const size_t partial =
      newline == std::string::npos ? written : written - newline - 1;
  struct stat st;
  if (partial == 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  if (at < static_cast<off_t>(partial)) return;
  if (ftruncate(fd_, at - static_cast<off_t>(partial)) != 0) return;
}

LineOutput::LineOutput(int fd, bool owned, bool json, bool utc)
    : fd_(fd), owned_(owned), json_(json), clock_(utc) {
  out_.reserve(2 * kFlushBytes);
}

LineOutput::~LineOutput() {
  if (owned_) close(fd_);
}

void LineOutput::event(const Datagram& d, const decode::Event& e) {
  if (json_)
    ce::receive::append_json(out_, e, d);
  else
    ce::receive::append_text(out_, e, d, clock_);
}

bool LineOutput::full() const { return out_.size() >= kFlushBytes; }

Output::Flushed LineOutput::flush() {
  if (out_.empty()) return Flushed::kDone;
  size_t written = 0;
  const Wrote w = write_out(fd_, out_, written);
  if (w == Wrote::kFailed) {
    say(std::string("ce-listen: writing the output: ") +
        std::strerror(errno));
    drop_partial_line(written);
  }
  // A line not written whole is lost: its newline was not written.
  unwritten_ += static_cast<uint64_t>(
      std::count(out_.begin() + static_cast<ptrdiff_t>(written), out_.end(),
                 '\n'));
  out_.clear();
  switch (w) {
    case Wrote::kAll: return Flushed::kDone;
    case Wrote::kGaveUp: return Flushed::kGaveUp;
    case Wrote::kFailed: break;
  }
  return Flushed::kFailed;
}

}  // namespace ce::listen
