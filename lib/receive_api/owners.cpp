// SPDX-License-Identifier: MIT
#include "receive_api/owners.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>

namespace ce::receive_api {

namespace {

// Taken only around the list's own steps: no system call runs under it.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Owned* held = nullptr;

bool same(const Owned& a, const Owned& b) {
  // Epoll descriptors share one anonymous inode, so the number must match too; a socket's inode is
  // its own, so a dup (9 of 5, say) still matches.
  return a.dev == b.dev && a.ino == b.ino &&
         (a.fd == b.fd || (a.socket && b.socket));
}

}  // namespace

int claim(Owned* o, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  *o = Owned{fd, st.st_dev, st.st_ino, S_ISSOCK(st.st_mode), nullptr};
  pthread_mutex_lock(&lock);
  for (const Owned* h = held; h != nullptr; h = h->next) {
    if (same(*h, *o)) {
      pthread_mutex_unlock(&lock);
      o->fd = -1;
      errno = EBUSY;
      return -1;
    }
  }
  // The caller's node itself is linked, not a copy: it must stay at this address until disclaim().
  o->next = held;
  held = o;
  pthread_mutex_unlock(&lock);
  return 0;
}

void disclaim(Owned* o) {
  pthread_mutex_lock(&lock);
  // Matches by node address, so one that claim() refused is not found and the list stays as it
  // was.
  for (Owned** at = &held; *at != nullptr; at = &(*at)->next) {
    if (*at == o) {
      *at = o->next;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  o->next = nullptr;
}

}  // namespace ce::receive_api
