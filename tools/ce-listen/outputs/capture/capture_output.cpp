// SPDX-License-Identifier: MIT
#include "outputs/capture/capture_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ce/receive/capture_writer.h"
#include "ce/receive/error.h"
#include "stop.h"
#include "write_out.h"

namespace ce::listen {

namespace {

// Queues received datagrams as capture records on one UnitStream, which does the writing and
// counts what is lost. open() settles on a descriptor: standard output, a file, or a FIFO once it
// has a reader. The constructor checks that descriptor and puts the file header ahead of any
// record. From then on datagram() adds one whole record at a time.
int checked(int fd, const std::string& name) {
  if (fd < 0) throw ce::receive::system_error(ce::receive::printable(name), errno);
  return fd;
}

}  // namespace

CaptureOutput::CaptureOutput(int fd, const std::string& name, bool owned,
                             size_t bound)
    : stream_(checked(fd, name), owned, name, "records", bound) {
  // Must stay the first unit: pending() takes one off until the stream has written something.
  stream_.add(ce::receive::CaptureWriter::file_header());
  // The header goes at once: a file that cannot take it fails the start.
  if (stream_.flush() == Flushed::kFailed || !stream_.failure().empty())
    throw ce::receive::Error(ce::receive::printable(name) + ": " +
                             stream_.failure());
}

void CaptureOutput::datagram(const Datagram& d) {
  using ce::receive::CaptureWriter;
  auto* at = reinterpret_cast<uint8_t*>(
      stream_.room(CaptureWriter::record_room(d)));
  // Without room the datagram is dropped whole, so no partial record reaches the capture.
  if (at == nullptr) return;
  stream_.end_unit(
      reinterpret_cast<const char*>(CaptureWriter::write_record(at, d)));
}

std::unique_ptr<CaptureOutput> CaptureOutput::open(const std::string& path,
                                                   size_t bound) {
  if (path == "-")
    return std::make_unique<CaptureOutput>(STDOUT_FILENO, "standard output",
                                           false, bound);
  struct stat st;
  // A path that does not exist yet fails stat() and is created here as a regular file.
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
    return std::make_unique<CaptureOutput>(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
        path, true, bound);
  // A FIFO's open blocks until a reader comes, where no signal would end
  // it: asked without blocking, and again until one has come.
  bool told = false;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // O_NONBLOCK was for the open alone; the other status flags are kept.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return std::make_unique<CaptureOutput>(fd, path, true, bound);
    }
    // ENXIO means that no reader has the FIFO open yet; any other error is final.
    if (errno != ENXIO)
      return std::make_unique<CaptureOutput>(-1, path, true, bound);  // throws
    if (!told)
      say("ce-listen: waiting for a reader of " + ce::receive::printable(path));
    told = true;
    if (stopping()) return nullptr;
    // 50 ms, so about 20 tries a second; a signal cuts the sleep short and the loop goes on.
    const timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace ce::listen
