// SPDX-License-Identifier: MIT
// A capture program of this machine (tcpdump, dumpcap) recording into a file
// while a test sends. Such a program may say it captures a little before it
// does: the recording sends probe datagrams until the file holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ce/receive/capture_reader.h"
#include "support/loopback.h"
#include "support/process.h"

namespace ce::test {

// Every datagram to port that the file holds so far; nothing while the file
// is not yet a whole capture.
std::vector<std::vector<uint8_t>> datagrams_in(const std::string& file,
                                               uint16_t port);

class Recording {
 public:
  // Runs argv(probe port) and waits for ready on its stderr; its filter must
  // let the probe port through.
  template <typename Argv>
  Recording(const Argv& argv, const std::string& ready, std::string file)
      : probe_(),  // named first: process_ is built from its port
        file_(std::move(file)),
        process_(argv(probe_.port()), host()) {
    start(ready);
  }

  // Why it does not record ("" when it does): a test skips then.
  const std::string& unavailable() const { return unavailable_; }
  uint16_t probe_port() const { return probe_.port(); }
  // Probe datagrams in the file.
  size_t probes() const { return datagrams_in(file_, probe_.port()).size(); }
  // Waits until the file holds at least datagrams to port, then stops the
  // program; its exit status.
  int stop_when(uint16_t port, size_t datagrams);
  std::string err() const { return process_.err(); }

 private:
  static SpawnOptions host() {
    SpawnOptions o;
    o.host_program = true;
    return o;
  }
  void start(const std::string& ready);

  Receiver probe_;
  std::string file_;
  Process process_;
  std::string unavailable_;
};

}  // namespace ce::test
