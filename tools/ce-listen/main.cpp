// SPDX-License-Identifier: MIT
// ce-listen: prints the events that arrive on a loopback UDP port.
//
// Three threads: the reader takes datagrams from the socket (or a capture)
// into a bounded queue in memory and never waits for anything else; the
// main thread, the writer, decodes, filters and hands them to the outputs;
// the loss report tells of datagrams lost as their count grows. A stalled
// output then costs queue room, not datagrams lost in the kernel, and what
// the queue cannot hold is counted.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_output.h"
#include "ce/receive/capture_reader.h"
#include "ce/receive/error.h"
#include "cli.h"
#include "line_output.h"
#include "loss_report.h"
#include "options.h"
#include "queue.h"
#include "reader.h"
#include "socket.h"
#include "stop.h"
#include "writer.h"

namespace {

using namespace ce::listen;
using ce::receive::CaptureReader;

// Descriptors 0 to 2 open before anything else is: a socket or capture file
// that became fd 1 would take the event lines.
void hold_standard_descriptors() {
  int fd;
  do fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  while (fd >= 0 && fd <= STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
  // Those opened here stay open across exec, as the standard ones do.
  for (int i = 0; i <= STDERR_FILENO; ++i)
    fcntl(i, F_SETFD, fcntl(i, F_GETFD) & ~FD_CLOEXEC);
}

// Takes from the queue until the run ends, the source is done or the
// writer stops.
void write_until_done(Queue& queue, Writer& writer) {
  bool took_some = false;
  while (!stopping()) {
    // The end of a file, or a source that failed.
    if (queue.closed() && queue.empty()) break;
    if (queue.empty() && took_some) {
      // More is likely on its way: a moment's pause gathers it into one
      // batch, where waiting to be woken would cost the reader a wake-up
      // for each of its batches.
      took_some = false;
      const timespec pause{0, 50'000};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (queue.wait_begin()) {
      pollfd p = {queue.wake_fd(), POLLIN, 0};
      poll(&p, 1, 250);
      queue.wait_end();
      continue;
    }
    took_some = true;
    if (!writer.batch()) break;
  }
}

int run(const Options& o) {
  install_stop_handlers();

  std::unique_ptr<CaptureReader> capture;
  Sockets socks;
  if (!o.read.empty() || o.monitor) {
    capture = o.monitor ? CaptureReader::open_monitor(o.port)
                        : CaptureReader::open_file(o.read, o.port);
    if (o.monitor)
      say("ce-listen: watching 127.0.0.1:" + std::to_string(o.port) +
          " on the loopback interface");
  } else {
    uint16_t port = 0;
    socks = open_socket(o, port);
    say("ce-listen: listening on 127.0.0.1:" + std::to_string(port));
  }

  // Only now that the source is open: a start that fails leaves an
  // existing capture file as it was.
  std::optional<CaptureOutput> capture_out;
  if (!o.pcap.empty()) {
    try {
      capture_out.emplace(o.pcap);
    } catch (const ce::receive::Error& e) {
      throw ce::receive::Error(std::string("cannot write ") + e.what());
    }
  }
  std::optional<LineOutput> lines;
  if (o.pcap != "-") lines.emplace(STDOUT_FILENO, o.json, o.utc);

  Queue queue(o.queue);
  Reader reader(queue, socks, capture.get(), !o.read.empty());
  Writer writer(queue, o.filter, o.count,
                capture_out ? &*capture_out : nullptr,
                lines ? &*lines : nullptr);
  LossReport losses(reader, capture ? std::vector<int>{}
                                    : std::vector<int>{socks.any, socks.own});

  reader.start();
  losses.start();
  if (o.timeout_ns != 0) arm_timeout(o.timeout_ns);

  write_until_done(queue, writer);

  reader.stop();
  writer.drain();
  losses.stop();
  // The capture's own count, now that the reader no longer uses it.
  losses.check(true, capture ? capture->lost() : 0);
  const bool source_failed = !reader.error().empty();
  if (source_failed) say("ce-listen: " + reader.error());

  std::string summary = "ce-listen: " + std::to_string(writer.events()) +
                        " events, " + std::to_string(writer.dropped()) +
                        " dropped, " + std::to_string(losses.kernel_total()) +
                        " lost in the kernel, " +
                        std::to_string(reader.lost() + writer.undelivered()) +
                        " lost in ce-listen";
  if (o.filter.active())
    summary += ", " + std::to_string(writer.filtered()) + " filtered out";
  if (writer.after_count() != 0)
    summary += ", " + std::to_string(writer.after_count()) +
               " received after the count";
  capture_out.reset();
  say(summary);
  if (writer.failed() || source_failed) return 1;
  if (timed_out() && o.count != 0 && !writer.count_reached()) {
    say("ce-listen: timed out with " + std::to_string(writer.events()) +
        " of " + std::to_string(o.count) + " events");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  Options o;
  try {
    switch (parse(argc, argv, o)) {
      case Parsed::kHelp:
        std::fputs(kUsage, stdout);
        return 0;
      case Parsed::kVersion:
        std::printf("ce-listen %s\n", CE_VERSION);
        return 0;
      case Parsed::kRun:
        break;
    }
  } catch (const ce::cli::UsageError& e) {
    return ce::cli::usage_failure("ce-listen", e);
  }
  try {
    return run(o);
  } catch (const ce::receive::Error& e) {
    say(std::string("ce-listen: ") + e.what());
    return 1;
  }
}
