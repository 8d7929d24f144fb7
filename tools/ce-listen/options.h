// SPDX-License-Identifier: MIT
// ce-listen's command line: what it may be told, and the words of its
// --help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ce_events.h"
#include "filter.h"
#include "log/syslog.h"

namespace ce::listen {

struct Options {
  uint16_t port = CE_CEVENT_PORT;
  bool port_given = false;
  bool json = false;
  bool utc = false;
  std::string pcap;   // the capture to write; "-" standard output
  std::string read;   // the capture to read; "-" standard input
  bool monitor = false;
  uint64_t count = 0;      // 0: no limit
  int64_t timeout_ns = 0;  // 0: none
  int rcvbuf = 4 << 20;
  bool rcvbuf_given = false;  // a socket handed over keeps its own otherwise
  size_t queue = size_t{32} << 20;
  bool verbose = false;
  Filter filter;
  // Where the events go: the lines on standard output, or a log daemon.
  enum class Events { kLines, kSyslog, kJournal, kMqtt };
  Events events = Events::kLines;
  std::string log_socket;  // the daemon's socket
  SyslogPriority priority;  // user.info
  bool priority_given = false;
  // --mqtt: the broker's URL and how to speak to it.
  struct Mqtt {
    std::string url;
    int qos = 1;
    bool qos_given = false;
    std::string id;  // empty: the host name
    std::string cafile, cert, key;
    std::string password_file;  // empty: $CE_MQTT_PASSWORD
    int64_t linger_ns = 5'000'000'000;
    bool linger_given = false;
  } mqtt;
};

extern const char kUsage[];

enum class Parsed { kRun, kHelp, kVersion };

// Reads argv into o. --help and --version answer wherever they stand, even
// beside a mistake; a mistake throws ce::cli::UsageError.
Parsed parse(int argc, char** argv, Options& o);

}  // namespace ce::listen
