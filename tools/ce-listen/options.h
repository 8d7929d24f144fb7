// SPDX-License-Identifier: MIT
// ce-listen's command line: what it may be told, and the words of its
// --help. The outputs' own options come from their kinds (outputs/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ce_events.h"
#include "filter.h"
#include "outputs/outputs.h"

namespace ce::listen {

struct Options {
  uint16_t port = CE_CEVENT_PORT;
  bool port_given = false;
  bool json = false;
  bool utc = false;
  std::string read;   // the capture to read; "-" standard input
  bool monitor = false;
  uint64_t count = 0;      // 0: no limit
  int64_t timeout_ns = 0;  // 0: none
  int rcvbuf = 4 << 20;
  bool rcvbuf_given = false;  // a socket handed over keeps its own otherwise
  size_t queue = size_t{32} << 20;
  bool verbose = false;
  bool stats_json = false;  // the summary as a JSON line too
  Filter filter;
  // Every output, in the order given; the lines on standard output when
  // none takes the events and standard output is free.
  std::vector<std::unique_ptr<OutputConfig>> outputs;

  Common common() const { return {json, utc, read, queue, verbose, port}; }
};

// The words of --help.
std::string usage();

enum class Parsed { kRun, kHelp, kVersion };

// Reads argv into o. --help and --version answer wherever they stand, even
// beside a mistake; a mistake throws ce::cli::UsageError.
Parsed parse(int argc, char** argv, Options& o);

}  // namespace ce::listen
