// SPDX-License-Identifier: MIT
#include "write_out.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "stop.h"

namespace ce::listen {

Wrote write_out(int fd, std::string_view s, size_t& written) {
  written = 0;
  while (written < s.size()) {
    const ssize_t n = write(fd, s.data() + written, s.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) {
      if (past_grace()) return Wrote::kGaveUp;
      if (errno == EAGAIN) {  // an output left non-blocking by our parent
        pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
      }
      continue;
    }
    return Wrote::kFailed;
  }
  return Wrote::kAll;
}

void say(const std::string& line) {
  size_t written;
  write_out(STDERR_FILENO, line + "\n", written);
}

}  // namespace ce::listen
