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
#include <sys/stat.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_output.h"
#include "ce/receive/capture_reader.h"
#include "ce/receive/error.h"
#include "cli.h"
#include "line_output.h"
#include "log_output.h"
#if CE_HAVE_MQTT
#include "mqtt/url.h"
#include "mqtt_output.h"
#endif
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
    // The event output's peer is away: the datagrams wait in the queue.
    if (writer.holding()) {
      if (!writer.idle(50)) break;
      continue;
    }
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
      poll(&p, 1, 50);
      queue.wait_end();
      if (!writer.idle(0)) break;
      continue;
    }
    took_some = true;
    if (!writer.batch()) break;
  }
}

// The capture to write must not be the one being read: opening it would
// empty it first.
void refuse_reading_what_is_written(const Options& o) {
  if (o.read.empty() || o.read == "-" || o.pcap.empty() || o.pcap == "-")
    return;
  struct stat r, w;
  if (stat(o.read.c_str(), &r) != 0 || stat(o.pcap.c_str(), &w) != 0) return;
  if (r.st_dev == w.st_dev && r.st_ino == w.st_ino)
    throw ce::cli::UsageError(
        "--pcap '" + ce::cli::printable(o.pcap) +
        "' is the capture that --read reads: it would be overwritten");
}

#if CE_HAVE_MQTT
// The link's configuration, every part of it checked before anything is
// opened: the URL, the client id, the password from its file or the
// environment (never the command line), the TLS files. A mistake throws a
// UsageError, or a ConfigError for a file that cannot be used.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

mqtt::Config mqtt_config(const Options::Mqtt& m, bool verbose) {
  mqtt::Url url;
  std::string error;
  if (!mqtt::parse_url(m.url, mqtt::host_name(), url, error))
    throw ce::cli::UsageError("--mqtt: " + error);
  if (!m.id.empty() && !mqtt::check_client_id(m.id, error))
    throw ce::cli::UsageError("--mqtt-id: " + error);
  // TLS is never turned on behind the URL's back: mqtt:// with a TLS file
  // would send the password in the clear.
  if (!url.tls)
    for (const auto& [option, file] :
         {std::pair{"--mqtt-cafile", &m.cafile}, {"--mqtt-cert", &m.cert},
          {"--mqtt-key", &m.key}})
      if (!file->empty())
        throw ce::cli::UsageError(std::string(option) + " needs mqtts://");
  mqtt::Config c;
  c.host = url.host;
  c.port = url.port;
  c.tls = url.tls;
  c.user = url.user;
  c.topic = url.topic;
  if (!mqtt::read_password(m.password_file, c.password, error))
    throw ConfigError(error);
  if (!c.password.empty() && c.user.empty())
    throw ce::cli::UsageError(
        std::string(m.password_file.empty() ? "CE_MQTT_PASSWORD"
                                            : "--mqtt-password-file") +
        " gives a password, but the URL names no user (mqtt://user@host/...)");
  for (const auto& [option, file] :
       {std::pair{"--mqtt-cafile", &m.cafile}, {"--mqtt-cert", &m.cert},
        {"--mqtt-key", &m.key}})
    if (!file->empty() && !mqtt::check_readable(option, *file, error))
      throw ConfigError(error);
  c.qos = m.qos;
  c.client_id = m.id;
  c.cafile = m.cafile;
  c.certfile = m.cert;
  c.keyfile = m.key;
  c.linger = std::chrono::milliseconds(m.linger_ns / 1'000'000);
  c.report = [](std::string_view line) {
    say("ce-listen: " + std::string(line));
  };
  c.cut_short = stopped_again;
  c.verbose = verbose;
  return c;
}
#endif

#if !CE_HAVE_MQTT
namespace mqtt {
struct Config {};
}  // namespace mqtt
#endif

int run(const Options& o, [[maybe_unused]] std::optional<mqtt::Config> mqtt) {
  install_stop_handlers();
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
  Reader reader(queue, socks, capture.get(), !o.read.empty());
  LossReport losses(reader, capture ? std::vector<int>{}
                                    : std::vector<int>{socks.any, socks.own});
  reader.start();
  losses.start();

  // Only now that the source is open: a start that fails leaves an
  // existing capture file as it was. And before saying it listens: a
  // script that waits for that line must not send to a listener that then
  // fails on its capture.
  std::unique_ptr<CaptureOutput> capture_out;
  if (!o.pcap.empty()) {
    try {
      capture_out = CaptureOutput::open(o.pcap);
    } catch (const ce::receive::Error& e) {
      reader.stop();
      losses.stop();
      throw ce::receive::Error(std::string("cannot write ") + e.what());
    }
  }
  // A run that ended while a FIFO waited for its reader never started.
  if (o.pcap.empty() || capture_out) {
    if (o.monitor)
      say("ce-listen: watching 127.0.0.1:" + std::to_string(o.port) +
          " on the loopback interface");
    else if (socks.any >= 0)
      say("ce-listen: listening on 127.0.0.1:" + std::to_string(port));
  }
  std::unique_ptr<Output> events;
  switch (o.events) {
    case Options::Events::kLines:
      if (o.pcap != "-")
        events = std::make_unique<LineOutput>(STDOUT_FILENO, o.json, o.utc);
      break;
    case Options::Events::kSyslog:
      events = std::make_unique<LogOutput>(LogOutput::Kind::kSyslog,
                                           o.log_socket, o.priority, o.json,
                                           o.utc);
      break;
    case Options::Events::kJournal:
      events = std::make_unique<LogOutput>(LogOutput::Kind::kJournal,
                                           o.log_socket, o.priority, o.json,
                                           o.utc);
      break;
    case Options::Events::kMqtt:
#if CE_HAVE_MQTT
      events = std::make_unique<MqttOutput>(std::move(*mqtt));
#endif
      break;
  }

  Writer writer(queue, o.filter, o.count, capture_out.get(), events.get());

  write_until_done(queue, writer);

  reader.stop();
  writer.drain();
  writer.finish();
  losses.stop();
  // The capture's own count, now that the reader no longer uses it.
  losses.check(true, capture ? capture->lost() : 0);
  // The reader has said why it failed, at once.
  const bool source_failed = !reader.error().empty();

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
  if (capture && capture->skipped().total() != 0)
    summary += ", " + ce::receive::describe(capture->skipped());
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
  std::optional<mqtt::Config> mqtt;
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
    refuse_reading_what_is_written(o);
#if CE_HAVE_MQTT
    if (o.events == Options::Events::kMqtt) mqtt = mqtt_config(o.mqtt, o.verbose);
  } catch (const ConfigError& e) {
    say(std::string("ce-listen: ") + e.what());
    return 2;
#endif
  } catch (const ce::cli::UsageError& e) {
    return ce::cli::usage_failure("ce-listen", e);
  }
  if (o.monitor && !CaptureReader::can_monitor()) {
    say("ce-listen: --monitor: this ce-listen was built without libpcap");
    return 2;
  }
  if (o.events == Options::Events::kMqtt && !CE_HAVE_MQTT) {
    say("ce-listen: --mqtt: this ce-listen was built without libmosquitto");
    return 2;
  }
  try {
    return run(o, std::move(mqtt));
  } catch (const ce::receive::Error& e) {
    say(std::string("ce-listen: ") + e.what());
    return 1;
  }
}
