// SPDX-License-Identifier: MIT
// What ce-listen says on stderr, read back: the port it listens on, and the
// counts of its summary line. For the tests and the benchmarks alike.
#pragma once

#include <cstdint>
#include <string>

namespace ce::test {

// The port of "ce-listen: listening on 127.0.0.1:PORT"; 0 while there is
// no such line.
uint16_t listening_port(const std::string& err);

// The counts of ce-listen's summary line, or all -1 when there is none.
struct Summary {
  long events = -1, dropped = -1, kernel = -1, listener = -1;
  std::string rest;  // what follows "lost in ce-listen"
};
Summary summary_of(const std::string& err);

}  // namespace ce::test
