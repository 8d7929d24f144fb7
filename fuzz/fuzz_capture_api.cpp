// SPDX-License-Identifier: MIT
// libce_receive's capture reader (ce_capture_open_fd, _next, _error) on any
// bytes, read from a non-blocking pipe that is handed a few bytes at a time,
// each time the reader says EAGAIN, then closed. The input:
//
//   +------+-------+-------------------------------------------+
//   | port | piece | the capture file, any bytes ...           |
//   +------+-------+-------------------------------------------+
//     1      1       port: odd 0 (any), even 52032; piece: 1 + piece % 64
//
// What the reader gives must be what the parser gives of the whole file
// held at once (capture_parser.h): the same datagrams, byte for byte, with
// the same lengths, times and senders, and the same end, the same refusal
// in the same words; a refused capture stays refused.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_parser.h"
#include "ce_receive.h"

namespace {

using ce::receive::CapturedPacket;
using ce::receive::CaptureParser;
using ce::receive::Found;
using ce::receive::UdpInPacket;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_capture_api: %s\n", what);
  std::abort();
}

// EAGAIN after the writer's close: said with what the kernel says of the
// pipe, so that the log tells a copy of the writing end held elsewhere
// (no POLLHUP) from a reader that says EAGAIN at the stream's end.
[[noreturn]] void writer_gone_yet_eagain(int fd, size_t written, size_t piece) {
  pollfd pf{fd, POLLIN, 0};
  const int ready = poll(&pf, 1, 0);
  std::fprintf(stderr,
               "fuzz_capture_api: EAGAIN after the writer closed, all %zu "
               "bytes handed over in pieces of %zu; poll says %d, revents "
               "0x%x: %s\n",
               written, piece, ready, static_cast<unsigned>(pf.revents),
               pf.revents & POLLHUP
                   ? "no writer is left, the reader is wrong"
                   : "a copy of the writing end is open elsewhere");
  std::abort();
}

struct Taken {
  std::string bytes;
  uint32_t len;
  int64_t sec;
  uint32_t nsec;
  uint32_t from_addr;
  uint16_t from_port;
  bool operator==(const Taken&) const = default;
};

// The parser over the whole file at once; the refusal's words, or "".
std::string reference(const uint8_t* file, size_t size, uint16_t port,
                      std::vector<Taken>& out) {
  CaptureParser parser;
  size_t at = 0;
  std::string why;
  for (;;) {
    CapturedPacket p;
    size_t used = 0;
    const auto step = parser.parse({file + at, size - at}, p, used);
    if (step == CaptureParser::Step::kMore) {
      if (at == size && parser.started()) break;
      parser.ended_inside(size - at);
    }
    if (step == CaptureParser::Step::kMore ||
        step == CaptureParser::Step::kFault) {
      char buf[256];
      CaptureParser::message(parser.fault(), buf, sizeof buf, nullptr);
      why = buf;
      break;
    }
    at += used;
    UdpInPacket d;
    if (step == CaptureParser::Step::kPacket &&
        ce::receive::captured_datagram(parser.holds(), p, port, d) ==
            Found::kDatagram)
      out.push_back({std::string(reinterpret_cast<const char*>(d.bytes.data),
                                 d.bytes.size),
                     d.len, static_cast<int64_t>(p.time.tv_sec),
                     static_cast<uint32_t>(p.time.tv_nsec),
                     d.from.sin_addr.s_addr, d.from.sin_port});
  }
  parser.clear();
  return why;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t port = data[0] & 1 ? 0 : 52032;
  const size_t piece = 1 + data[1] % 64;
  const uint8_t* file = data + 2;
  const size_t file_size = size - 2;

  std::vector<Taken> want;
  const std::string want_why = reference(file, file_size, port, want);

  int p[2];
  require(pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0, "a pipe");
  ce_capture* c = ce_capture_open_fd(p[0], port);
  require(c != nullptr, "the pipe opened");
  std::vector<Taken> got;
  size_t written = 0;
  int r;
  for (;;) {
    ce_datagram d;
    r = ce_capture_next(c, &d);
    if (r == 1) {
      require(d.caplen <= d.len, "no more bytes than sent");
      require(d.time_nsec < 1000000000, "nanoseconds below a second");
      got.push_back({std::string(reinterpret_cast<const char*>(d.bytes),
                                 d.caplen),
                     d.len, d.time_sec, d.time_nsec, d.from.sin_addr.s_addr,
                     d.from.sin_port});
      continue;
    }
    if (r < 0 && errno == EAGAIN) {
      if (p[1] < 0) writer_gone_yet_eagain(p[0], written, piece);
      if (written == file_size) {
        close(p[1]);
        p[1] = -1;
        continue;
      }
      const size_t n =
          file_size - written < piece ? file_size - written : piece;
      require(write(p[1], file + written, n) == static_cast<ssize_t>(n),
              "the piece written");
      written += n;
      continue;
    }
    break;
  }
  require(got == want, "the datagrams the parser gives of the whole file");
  if (want_why.empty()) {
    require(r == 0, "the end as the parser ends");
    require(p[1] < 0, "the end read only after the writer closed");
    require(strcmp(ce_capture_error(c), "") == 0, "no words at the end");
    ce_datagram d;
    require(ce_capture_next(c, &d) == 0, "the end stays the end");
  } else {
    require(r == -1 && errno == EBADMSG, "refused as the parser refuses");
    require(want_why == ce_capture_error(c), "in the parser's words");
    ce_datagram d;
    require(ce_capture_next(c, &d) == -1 && errno == EBADMSG,
            "a refused capture stays refused");
  }
  if (p[1] >= 0) close(p[1]);  // a refusal before all was handed over
  ce_capture_close(c);
  return 0;
}
