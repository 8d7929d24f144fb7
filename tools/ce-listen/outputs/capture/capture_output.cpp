// SPDX-License-Identifier: MIT
#include "outputs/capture/capture_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "ce/receive/error.h"
#include "stop.h"
#include "write_out.h"

namespace ce::listen {

// Opens the capture's destination and delivers what the writer has gathered. open() treats
// standard output, ordinary paths and FIFOs apart, since only a FIFO may have to wait for its
// reader; flush() turns the writer's result or exception into the dispatcher's terms.
std::unique_ptr<CaptureOutput> CaptureOutput::open(const std::string& path) {
  if (path == "-")
    return std::make_unique<CaptureOutput>(STDOUT_FILENO, "standard output",
                                           false);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
    return std::make_unique<CaptureOutput>(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666),
        path, true);
  // A FIFO's open blocks until a reader comes, where no signal would end
  // it: asked without blocking, and again until one has come.
  bool told = false;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // Non-blocking mode served only the open; cleared, a write to a full pipe waits instead of
      // failing with EAGAIN.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return std::make_unique<CaptureOutput>(fd, path, true);
    }
    // ENXIO means that no reader has the FIFO open yet, the one failure worth retrying.
    if (errno != ENXIO)
      return std::make_unique<CaptureOutput>(-1, path, true);  // throws
    if (!told)
      say("ce-listen: waiting for a reader of " + ce::receive::printable(path));
    told = true;
    // Checked on each round, about every 50 ms, so a stop ends the wait.
    if (stopping()) return nullptr;
    const timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
}

Output::Flushed CaptureOutput::flush() {
  try {
    return file_.flush([] { return past_grace(); }) ? Flushed::kDone
                                                    : Flushed::kGaveUp;
  } catch (const ce::receive::Error& e) {
    say(std::string("ce-listen: writing ") + e.what());
    return Flushed::kFailed;
  }
}

}  // namespace ce::listen
