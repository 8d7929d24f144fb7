// SPDX-License-Identifier: MIT
// The descriptors that the library's receivers and captures hold, each with
// one owner: a descriptor that one of them holds, handed to
// ce_receiver_adopt or ce_capture_open_fd again, is refused (EBUSY), where
// two owners would both read it and both close it.
#pragma once

#include <sys/types.h>

namespace ce::receive_api {

// One descriptor held, a node in the process's list of them; plain data,
// part of its holder (calloc'd or assigned zero).
struct Owned {
  int fd;
  dev_t dev;
  ino_t ino;
  bool socket;
  Owned* next;
};

// Enters fd into the list as held by o. Refuses with EBUSY a descriptor
// that a live receiver or capture holds: the same number still on the same
// file, or, for a socket, the same socket under any number (a dup of it).
// Returns 0, or -1 with EBUSY or fstat's errno; o then holds nothing.
int claim(Owned* o, int fd);

// Takes o out of the list, before its holder closes its descriptor;
// nothing when o holds none.
void disclaim(Owned* o);

}  // namespace ce::receive_api
