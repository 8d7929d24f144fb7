// SPDX-License-Identifier: MIT
// The eventfds by which ce-listen's threads wake each other. One that
// cannot be made ends the start: a thread that waits on none would never
// wake, not even for the end.
#pragma once

#include <sys/eventfd.h>

#include <cerrno>

#include "ce/receive/error.h"

namespace ce::listen {

// A non-blocking eventfd, closed on exec; throws ce::receive::Error
// naming the failure ("eventfd: Too many open files").
inline int open_event_fd() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw ce::receive::system_error("eventfd", errno);
  return fd;
}

}  // namespace ce::listen
