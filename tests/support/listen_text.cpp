// SPDX-License-Identifier: MIT
#include "support/listen_text.h"

#include <regex>

namespace ce::test {

// The pattern is compiled once and kept, since a starting listener's stderr is searched again and
// again as it grows.
uint16_t listening_port(const std::string& err) {
  static const std::regex bound("listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  if (!std::regex_search(err, m, bound)) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

Summary summary_of(const std::string& err) {
  // The match needs the closing newline, so a summary line still being written leaves all counts
  // at -1.
  static const std::regex line(
      "ce-listen: ([0-9]+) events, ([0-9]+) dropped, ([0-9]+) lost in the "
      "kernel, ([0-9]+) lost in ce-listen([^\n]*)\n");
  Summary s;
  std::smatch m;
  if (std::regex_search(err, m, line)) {
    s.events = std::stol(m[1]);
    s.dropped = std::stol(m[2]);
    s.kernel = std::stol(m[3]);
    s.listener = std::stol(m[4]);
    s.rest = m[5];
  }
  return s;
}

}  // namespace ce::test
