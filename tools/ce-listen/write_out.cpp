// SPDX-License-Identifier: MIT
#include "write_out.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "stop.h"

namespace ce::listen {

ssize_t write_fd(int fd, const void* bytes, size_t n) {
  return static_cast<ssize_t>(syscall(SYS_write, fd, bytes, n));
}

int poll_fds(pollfd* fds, nfds_t n, int timeout_ms) {
#ifdef SYS_poll
  // Some architectures, arm64 among them, have no poll system call, hence the fallback to libc's.
  return static_cast<int>(syscall(SYS_poll, fds, n, timeout_ms));
#else
  return poll(fds, n, timeout_ms);
#endif
}

Wrote write_out(int fd, std::string_view s, size_t& written) {
  written = 0;
  while (written < s.size()) {
    // A short write goes on where it stopped: with 10 bytes, 4 of them taken, the next call offers
    // 6 from offset 4.
    const ssize_t n = write_fd(fd, s.data() + written, s.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) {
      // Asked only after a write that took nothing, so output that keeps moving is not cut off.
      if (past_grace()) return Wrote::kGaveUp;
      if (errno == EAGAIN) {  // an output left non-blocking by our parent
        pollfd p = {fd, POLLOUT, 0};
        // The result is not needed, as the write is tried again either way; the 100 ms limit
        // brings a full output back to the grace check.
        poll_fds(&p, 1, 100);
      }
      continue;
    }
    return Wrote::kFailed;
  }
  return Wrote::kAll;
}

}  // namespace ce::listen
