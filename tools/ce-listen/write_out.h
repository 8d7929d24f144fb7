// SPDX-License-Identifier: MIT
// Writes that must not hold the end of a run back: once it is ending and
// the grace has passed (stop.h), a write that blocks gives up.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// say(), which the outputs use beside write_out().
#include "stderr_lines.h"

namespace ce::listen {

enum class Wrote { kAll, kGaveUp, kFailed };

// Writes s to fd; written says how much went. Gives up once the run is
// ending and the grace has passed; kFailed leaves errno set.
Wrote write_out(int fd, std::string_view s, size_t& written);

// write() and poll() as the system calls themselves, errno and EINTR as
// theirs: libc's are cancellation points, which turn cancellation on and
// off around each call (nothing cancels ce-listen's threads), once an
// event at a live rate.
ssize_t write_fd(int fd, const void* bytes, size_t n);
int poll_fds(pollfd* fds, nfds_t n, int timeout_ms);

}  // namespace ce::listen
