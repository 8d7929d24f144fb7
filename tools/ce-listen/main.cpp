// SPDX-License-Identifier: MIT
// ce-listen: takes the events that arrive on a loopback UDP port (or in a
// capture) to its outputs: the lines on standard output, a capture file,
// the system log, MQTT brokers.
//
// Three threads: the reader takes datagrams from the socket (or a capture)
// into a bounded queue in memory and never waits for anything else; the
// main thread, the dispatcher, decodes, filters and hands them to the outputs;
// the loss report tells of datagrams lost as their count grows. A stalled
// output then costs room in the queue or its own backlog, not datagrams
// lost in the kernel, nor another output's events, and what neither can
// hold is counted.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ce/receive/capture_reader.h"
#include "ce/receive/error.h"
#include "cli.h"
#include "dispatcher.h"
#include "loss_report.h"
#include "options.h"
#include "outputs/outputs.h"
#include "queue.h"
#include "reader.h"
#include "socket.h"
#include "stderr_lines.h"
#include "stop.h"
#include "summary.h"
#include "write_out.h"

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

// The counts of the run, so far or at its end (the caller adds what only
// the end knows).
struct Counts {
  const Options& o;
  const Reader& reader;
  const LossReport& losses;
  const std::vector<Dispatcher::Target>& targets;
  const std::vector<const OutputConfig*>& opened;

  Summary summary(const Dispatcher& writer) const {
    Summary s;
    s.filter_active = o.filter.active();
    s.kernel = losses.kernel_total();
    s.queue = reader.lost();
    for (size_t i = 0; i < targets.size(); ++i)
      s.outputs.push_back({opened[i]->kind(), opened[i]->target(),
                           targets[i].events, 0, {}});
    s.take(writer);
    s.lines_suppressed = lines_suppressed();
    return s;
  }
};

// SIGUSR1: the counts so far, in the summary's form, marked as running.
void say_running_counts(const Counts& counts, const Dispatcher& writer) {
  tell(counts.summary(writer).lines(true));
}

// Takes from the queue until the run ends, the source is done or the
// dispatcher stops.
void write_until_done(Queue& queue, Dispatcher& writer, const Counts& counts) {
  bool took_some = false;
  std::vector<pollfd> p;
  while (!stopping()) {
    if (counts_asked()) say_running_counts(counts, writer);
    // --count: delivered by every output (a broker's acknowledgements come
    // after the last event was handed over).
    if (writer.count_reached()) break;
    // An output is at its bound and merely behind: the datagrams wait in
    // the queue, and then in the socket's buffer.
    if (writer.paused()) {
      if (!writer.wait_paused(50)) break;
      continue;
    }
    // The end of a file, or a source that failed.
    if (queue.closed() && queue.empty()) break;
    if (queue.empty() && took_some) {
      // More is likely on its way after a batch of several: a moment's
      // pause gathers it into one batch, where waiting to be woken would
      // cost the reader a wake-up for each of its batches. (After one
      // datagram alone, events come one at a time: the pause would be a
      // wake-up more for each.)
      took_some = false;
      const timespec pause{0, 50'000};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (queue.wait_begin()) {
      // Woken by datagrams, by room for an output that holds, or by an
      // ending signal (the main thread's alone; its tick from then on
      // covers one that came just before the wait); with nothing to do
      // for the outputs, no timeout at all.
      p.resize(1);
      p[0] = {queue.wake_fd(), POLLIN, 0};
      const int wait_ms = writer.wait_for(p);
      poll_fds(p.data(), p.size(), wait_ms);
      queue.wait_end();
      // Time for the outputs' networks, where one needs it (it asked for
      // a timeout, or holds and waits for its peer); woken by datagrams
      // alone, none does.
      if ((wait_ms >= 0 || p.size() > 1) && !writer.idle(0)) break;
      continue;
    }
    const uint64_t before = writer.datagrams();
    if (!writer.batch()) break;
    took_some = writer.datagrams() - before > 1;
  }
}

int run(const Options& o) {
  install_stop_handlers();
  // The time zone read now, not when the first event's line is made.
  tzset();
  if (o.timeout_ns != 0) arm_timeout(o.timeout_ns);

  std::unique_ptr<CaptureReader> capture;
  Sockets socks;
  uint16_t port = o.port;
  if (!o.read.empty() || o.monitor)
    capture = o.monitor ? CaptureReader::open_monitor(o.port)
                        : CaptureReader::open_file(o.read, o.port);
  else
    socks = open_socket(o, port);

  // The reader runs as soon as the source is open, before anything that
  // may wait (a FIFO for its reader, an output's network): what arrives
  // meanwhile is in the queue, and a signal then ends the run with it
  // counted.
  Queue queue(o.queue);
  Reader reader(queue, socks, capture.get());
  LossReport losses(reader,
                    capture ? std::vector<int>{}
                            : std::vector<int>{socks.any, socks.own},
                    socks.drops_at_take);
  reader.start();
  losses.start();

  // Only now that the source is open: a start that fails leaves an
  // existing capture file as it was. And before saying it listens: a
  // script that waits for that line must not send to a listener that then
  // fails on an output.
  Common common = o.common();
  common.port = port;  // the one bound, for --port 0 and a socket handed over
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<Dispatcher::Target> targets;
  std::vector<const OutputConfig*> opened;
  bool started = true;
  try {
    for (const auto& config : o.outputs) {
      std::unique_ptr<Output> out = config->open(common);
      // A run that ended while a FIFO waited for its reader never started;
      // what came meanwhile still goes to the outputs that did open.
      if (!out) {
        started = false;
        continue;
      }
      outputs.push_back(std::move(out));
      targets.push_back({outputs.back().get(), config->takes_events()});
      opened.push_back(config.get());
    }
  } catch (const ce::receive::Error&) {
    reader.stop();
    losses.stop();
    throw;
  }
  if (started && !run_failed()) {  // not where the reader failed already
    if (o.monitor)
      say("ce-listen: watching 127.0.0.1:" + std::to_string(o.port) +
          " on the loopback interface");
    else if (socks.any >= 0)
      say("ce-listen: listening on 127.0.0.1:" + std::to_string(port));
  }

  Dispatcher writer(queue, o.filter, o.count, targets);

  const Counts counts{o, reader, losses, targets, opened};
  write_until_done(queue, writer, counts);

  losses.ask_stop();
  reader.stop();
  losses.stop();
  // The capture's own count, now that the reader no longer uses it.
  losses.check(true, capture ? capture->lost() : 0);
  // The sockets are let go before the outputs' last wait (a broker's
  // linger): what is sent from now on is refused by the system, not taken
  // into a socket that no one reads and counted nowhere.
  for (const int fd : {socks.any, socks.own})
    if (fd >= 0) close(fd);
  writer.drain();
  writer.finish();
  // The reader has said why it failed, at once.
  const bool source_failed = !reader.error().empty();
  // A stream stopped inside a record: what came of it is in no count.
  if (capture && !source_failed) {
    const std::string left = capture->left();
    if (!left.empty()) say("ce-listen: " + left);
  }

  Summary summary = counts.summary(writer);
  summary.left_unread = reader.left_unread();
  if (!reader.left_unknown().empty()) say("ce-listen: " + reader.left_unknown());
  if (capture && capture->skipped().total() != 0)
    summary.skipped = ce::receive::describe(capture->skipped());
  const bool counted = o.count == 0 || writer.count_reached();
  const bool output_failed = writer.failed();
  // The capture's last bytes are written before the summary says so.
  outputs.clear();
  end_floods();  // what they held back is in the summary's count
  summary.lines_suppressed = lines_suppressed();
  tell(summary.lines());
  if (o.stats_json) tell({summary.json()});
  if (output_failed || source_failed || run_failed()) return 1;
  // --count: a run that timed out or whose source ended succeeds only once
  // N were delivered, by every output. One stopped by a signal was ended
  // by its user, as without --count.
  if (!counted && !(stopping() && !timed_out())) {
    say(std::string("ce-listen: ") +
        (timed_out() ? "timed out" : "ended") + " with " +
        std::to_string(summary.least_delivered()) + " of " +
        std::to_string(o.count) + " events");
    return 1;
  }
  return 0;
}

// What ce-listen was asked to do, once its lines on stderr have their
// thread: 0, 1 for a failure of the run, 2 for one of the start.
int listen(const Options& o) {
  if (o.monitor && !CaptureReader::can_monitor()) {
    say("ce-listen: --monitor: this ce-listen was built without libpcap");
    return 2;
  }
  for (const auto& config : o.outputs) {
    const std::string why = config->unavailable();
    if (why.empty()) continue;
    say("ce-listen: " + why);
    return 2;
  }
  // What an output cannot work with is refused before anything is opened.
  try {
    const Common common = o.common();
    for (const auto& config : o.outputs) config->prepare(common);
  } catch (const ce::cli::UsageError& e) {
    return ce::cli::usage_failure("ce-listen", e);
  } catch (const ce::receive::Error& e) {
    say(std::string("ce-listen: ") + e.what());
    return 2;
  }
  // Every failure of the system's ends the run with a line naming it, and
  // exit 1: one that no thread could catch is the run's too. Where the
  // reader has failed already (said at once), what fails after it for the
  // same want of memory is not said again.
  std::string why;
  try {
    return run(o);
  } catch (const Refusal& e) {
    say(std::string("ce-listen: ") + e.what());
    return 2;
  } catch (const ce::receive::Error& e) {
    why = e.what();
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  } catch (const std::system_error& e) {  // a thread or a lock of the system's
    why = std::string("cannot go on: ") + e.what();
  }
  if (!run_failed()) say("ce-listen: " + why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  Options o;
  try {
    switch (parse(argc, argv, o)) {
      case Parsed::kHelp:
        std::fputs(usage().c_str(), stdout);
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
  if (!start_stderr_lines()) {
    say(std::string("ce-listen: cannot start a thread: ") + std::strerror(errno));
    return 1;
  }
  const int status = listen(o);
  finish_stderr_lines();
  return status;
}
