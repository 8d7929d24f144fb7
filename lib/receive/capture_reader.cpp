// SPDX-License-Identifier: MIT
#include "ce/receive/capture_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "capture_records.h"
#include "ce/receive/packet.h"

namespace ce::receive {

namespace {

// What one read() of a capture file asks for.
constexpr size_t kReadChunk = 64 << 10;

// A capture file, read with read() and parsed here. A regular file is
// read as fast as it is taken. A stream is read only when poll() says its
// writer has written or gone, so that the reader never waits in a read for
// bytes that may not come, and a record is handed on as soon as it is whole.
class FileCapture final : public CaptureReader {
 public:
  FileCapture(int fd, bool owned, bool stream, std::string name, uint16_t port)
      : fd_(fd),
        owned_(owned),
        stream_(stream),
        name_(name),
        port_(port),
        records_(std::move(name)) {}
  ~FileCapture() override {
    if (owned_) close(fd_);
  }
  FileCapture(const FileCapture&) = delete;
  FileCapture& operator=(const FileCapture&) = delete;

  // Reads up to the end of the file's header; a regular file's is read
  // when it is opened, so that what is no capture is refused then.
  void read_header() {
    while (!records_.started()) {
      CapturedPacket p;
      size_t used = 0;
      if (records_.parse(held(), p, used) != CaptureRecords::Step::kMore) {
        begin_ += used;
        continue;
      }
      if (fill() == Filled::kEnd) records_.ended_inside(end_ - begin_);
    }
  }

  int fd() const override { return stream_ ? fd_ : -1; }

  int next(int max, const Sink& sink) override {
    if (ended_) return -1;
    int taken = 0;
    while (taken < max) {
      CapturedPacket p;
      size_t used = 0;
      const CaptureRecords::Step step = records_.parse(held(), p, used);
      if (step != CaptureRecords::Step::kMore) {
        if (step == CaptureRecords::Step::kPacket) {
          ++taken;
          Datagram d;
          if (datagram(p, d)) sink(d);
        }
        begin_ += used;
        continue;
      }
      switch (fill()) {
        case Filled::kSome: continue;
        case Filled::kNone: return taken;
        case Filled::kEnd:
          if (begin_ != end_ || !records_.started())
            records_.ended_inside(end_ - begin_);
          ended_ = true;
          return taken > 0 ? taken : -1;
      }
    }
    return taken;
  }

  Skipped skipped() const override { return skipped_; }
  uint64_t lost() const override { return 0; }
  std::string left() const override {
    if (ended_ || (begin_ == end_ && records_.started())) return "";
    return records_.stopped_inside(end_ - begin_);
  }

 private:
  // The datagram in a packet (captured_datagram), or the reason it is
  // passed over counted.
  bool datagram(const CapturedPacket& p, Datagram& d) {
    UdpInPacket u;
    if (!datagram_or_skipped(captured_datagram(records_.holds(), p, port_, u),
                             skipped_))
      return false;
    d.time = p.time;
    d.bytes = {u.bytes.data, u.bytes.size};
    d.len = u.len;
    d.from = u.from;
    d.to = u.to;
    return true;
  }

  enum class Filled { kSome, kNone, kEnd };

  std::span<const uint8_t> held() const {
    return {buf_.data() + begin_, end_ - begin_};
  }

  // Reads more after what is held, with room for what the parser needs.
  Filled fill() {
    if (begin_ != 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const size_t want = std::max(records_.need(), end_ + kReadChunk);
    if (buf_.size() < want) buf_.resize(want);
    if (stream_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return Filled::kNone;
    }
    for (;;) {
      const ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
        return Filled::kSome;
      }
      if (n == 0) return Filled::kEnd;
      if (errno == EINTR && !stream_) continue;
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return Filled::kNone;
      throw system_error(name_, errno);
    }
  }

  int fd_;
  bool owned_;
  bool stream_;
  std::string name_;
  uint16_t port_;
  CaptureRecords records_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;  // what buf_ holds that is not yet parsed
  bool ended_ = false;
  Skipped skipped_;
};

}  // namespace

std::unique_ptr<CaptureReader> CaptureReader::open_file(const std::string& path,
                                                        uint16_t port) {
  const bool standard_input = path == "-";
  const std::string name = standard_input ? "standard input" : printable(path);
  // Not to wait in open() for a FIFO's writer: poll() waits for it instead.
  const int fd = standard_input
                     ? STDIN_FILENO
                     : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw system_error(name, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    if (!standard_input) close(fd);
    throw system_error(name, err);
  }
  const bool stream = !S_ISREG(st.st_mode);
  auto capture = std::make_unique<FileCapture>(fd, !standard_input, stream,
                                               name, port);
  if (!stream) capture->read_header();
  return capture;
}

std::string describe(const Skipped& skipped) {
  struct Reason {
    uint64_t count;
    const char* what;
    const char* hint;
  };
  const Reason reasons[] = {
      {skipped.other_port, "UDP to other ports", "--port chooses"},
      {skipped.not_udp_ipv4, "not UDP over IPv4", nullptr},
      {skipped.fragment, "IPv4 fragments, not reassembled", nullptr},
      {skipped.broken, "cut short or malformed", nullptr},
  };
  const uint64_t total = skipped.total();
  if (total == 0) return "";
  size_t kinds = 0;
  for (const Reason& r : reasons) kinds += r.count != 0;
  std::string out = std::to_string(total) +
                    (total == 1 ? " packet skipped (" : " packets skipped (");
  bool first = true;
  for (const Reason& r : reasons) {
    if (r.count == 0) continue;
    if (!first) out += "; ";
    first = false;
    if (kinds > 1) out += std::to_string(r.count) + " ";
    out += r.what;
    if (r.hint) out += std::string(kinds > 1 ? ", " : "; ") + r.hint;
  }
  return out + ")";
}

bool datagram_or_skipped(Found found, Skipped& skipped) {
  switch (found) {
    case Found::kDatagram: return true;
    case Found::kNotUdpIpv4: ++skipped.not_udp_ipv4; break;
    case Found::kOtherPort: ++skipped.other_port; break;
    case Found::kFragment: ++skipped.fragment; break;
    case Found::kBroken: ++skipped.broken; break;
    case Found::kSilent: break;
  }
  return false;
}

}  // namespace ce::receive
