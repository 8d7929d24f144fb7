// SPDX-License-Identifier: MIT
// ce_capture_open, _open_fd, _next, _error and _close: a capture file read
// back through the receive library's own parser (capture_parser.h), the one
// that ce-listen's --read uses.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_parser.h"
#include "ce_receive.h"
#include "receive_api/owners.h"

using ce::receive::CapturedPacket;
using ce::receive::CaptureParser;
using ce::receive::Found;
using ce::receive::UdpInPacket;
using ce::receive_api::Owned;

struct ce_capture {
  int fd = -1;
  Owned owned{};  // fd, held by this capture alone (owners.h)
  uint16_t port = 0;
  bool ended = false;
  bool failed = false;
  CaptureParser parser;
  uint8_t* buf = nullptr;
  size_t room = 0;
  size_t begin = 0, end = 0;  // what buf holds that is not yet parsed
  char error[256] = "";
};

namespace {

// What one read() asks for at least.
constexpr size_t kReadChunk = 64 << 10;

// errno is set last, so nothing message() does can change what the caller sees.
int refuse(ce_capture* c) {
  c->failed = true;
  CaptureParser::message(c->parser.fault(), c->error, sizeof c->error,
                         nullptr);
  errno = EBADMSG;
  return -1;
}

// Reads more after what is held, with room for what the parser needs:
// the bytes read, 0 at the end, or -1 and errno.
ssize_t fill(ce_capture* c) {
  // With begin 3000 and end 5000, the 2000 unparsed bytes move to offset 0 and end becomes 2000.
  // The two ranges may overlap, hence memmove.
  if (c->begin != 0) {
    memmove(c->buf, c->buf + c->begin, c->end - c->begin);
    c->end -= c->begin;
    c->begin = 0;
  }
  size_t want = c->end + kReadChunk;
  if (c->parser.need() > want) want = c->parser.need();
  if (c->room < want) {
    // The result is kept apart from c->buf, so after a failure the old buffer is still held and
    // ce_capture_close can free it.
    void* grown = realloc(c->buf, want);
    if (grown == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    c->buf = static_cast<uint8_t*>(grown);
    c->room = want;
  }
  const ssize_t n = read(c->fd, c->buf + c->end, c->room - c->end);
  if (n > 0) c->end += static_cast<size_t>(n);
  return n;
}

}  // namespace

extern "C" {

ce_capture* ce_capture_open_fd(int fd, int port) {
  if (fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  void* room = malloc(sizeof(ce_capture));
  if (room == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  // A plain struct (its parser's too), made by assignment.
  auto* c = static_cast<ce_capture*>(room);
  *c = ce_capture{};
  // A descriptor that a receiver or another capture holds: refused.
  if (ce::receive_api::claim(&c->owned, fd) < 0) {
    const int e = errno;
    free(c);
    errno = e;
    return nullptr;
  }
  c->fd = fd;
  c->port = static_cast<uint16_t>(port);
  return c;
}

ce_capture* ce_capture_open(const char* path, int port) {
  // Both checked before the open, which waits for a FIFO's writer.
  if (path == nullptr || port < 0 || port > 65535) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ce_capture* c = ce_capture_open_fd(fd, port);
  if (c == nullptr) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return c;
}

int ce_capture_next(ce_capture* c, ce_datagram* out) {
  if (c == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (c->failed) {
    errno = EBADMSG;
    return -1;
  }
  if (c->ended) return 0;
  for (;;) {
    CapturedPacket p;
    size_t used = 0;
    const auto step =
        c->parser.parse({c->buf + c->begin, c->end - c->begin}, p, used);
    if (step == CaptureParser::Step::kFault) return refuse(c);
    if (step != CaptureParser::Step::kMore) {
      // Moves on before the filter below, so a skipped packet is not parsed again.
      c->begin += used;
      UdpInPacket d;
      if (step != CaptureParser::Step::kPacket ||
          ce::receive::captured_datagram(c->parser.holds(), p, c->port, d) !=
              Found::kDatagram)
        continue;
      memset(out, 0, sizeof *out);
      out->bytes = d.bytes.data;
      out->len = d.len;
      out->caplen = static_cast<uint32_t>(d.bytes.size);
      out->time_sec = p.time.tv_sec;
      out->time_nsec = static_cast<uint32_t>(p.time.tv_nsec);
      out->from = d.from;
      return 1;
    }
    const ssize_t n = fill(c);
    if (n > 0) continue;
    if (n < 0) return -1;
    // Leftover bytes, or a parser that never started, make the end of the file a fault instead of
    // a plain 0.
    if (c->begin != c->end || !c->parser.started()) {
      c->parser.ended_inside(c->end - c->begin);
      return refuse(c);
    }
    c->ended = true;
    return 0;
  }
}

const char* ce_capture_error(const ce_capture* c) {
  return c != nullptr ? c->error : "";
}

void ce_capture_close(ce_capture* c) {
  if (c == nullptr) return;
  const int e = errno;
  ce::receive_api::disclaim(&c->owned);
  close(c->fd);
  free(c->buf);
  c->parser.clear();
  free(c);
  errno = e;
}

}  // extern "C"
