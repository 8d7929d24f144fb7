// SPDX-License-Identifier: MIT
#include "ce/receive/capture_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "wire.h"

namespace ce::receive {

namespace {

// The file is in the host's byte order; the magic number tells readers
// which that is.
constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;

void put32(std::string& out, uint32_t v) {
  char b[4];
  ce::wire::put_host<uint32_t>(reinterpret_cast<uint8_t*>(b), v);
  out.append(b, sizeof b);
}

void put16(std::string& out, uint16_t v) {
  char b[2];
  ce::wire::put_host<uint16_t>(reinterpret_cast<uint8_t*>(b), v);
  out.append(b, sizeof b);
}

}  // namespace

Error system_error(const std::string& what, int errnum) {
  return Error(what + ": " + std::strerror(errnum));
}

CaptureWriter::CaptureWriter(const std::string& path)
    : CaptureWriter(path == "-" ? STDOUT_FILENO
                                : open(path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                       0666),
                    path == "-" ? "standard output" : path, path != "-") {}

CaptureWriter::CaptureWriter(int fd, std::string name, bool owned)
    : fd_(fd), owned_(owned), path_(std::move(name)) {
  if (fd_ < 0) throw system_error(path_, errno);
  put32(pending_, kMagicMicroseconds);
  put16(pending_, 2);  // version 2.4
  put16(pending_, 4);
  put32(pending_, 0);  // time zone offset
  put32(pending_, 0);  // timestamp accuracy
  put32(pending_, kFileSnapLen);
  put32(pending_, kLinkTypeEthernet);
  try {
    flush();
  } catch (...) {
    if (owned_) close(fd_);
    fd_ = -1;
    throw;
  }
}

CaptureWriter::~CaptureWriter() {
  if (fd_ >= 0 && owned_) close(fd_);
}

void CaptureWriter::add(const timespec& when, std::span<const uint8_t> frame) {
  const auto len = static_cast<uint32_t>(frame.size());
  const uint32_t kept = len < kFileSnapLen ? len : kFileSnapLen;
  // The record header: seconds, microseconds, bytes kept, bytes sent.
  uint8_t h[16];
  ce::wire::put_host<uint32_t>(h, static_cast<uint32_t>(when.tv_sec));
  ce::wire::put_host<uint32_t>(h + 4,
                               static_cast<uint32_t>(when.tv_nsec / 1000));
  ce::wire::put_host<uint32_t>(h + 8, kept);
  ce::wire::put_host<uint32_t>(h + 12, len);
  pending_.append(reinterpret_cast<const char*>(h), sizeof h);
  pending_.append(reinterpret_cast<const char*>(frame.data()), kept);
}

}  // namespace ce::receive
