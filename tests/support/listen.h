// SPDX-License-Identifier: MIT
// ce-listen started as a process for a test, ready once it has bound its
// port; and the helpers for reading what it printed. The test executable
// defines CE_LISTEN, the path of the program.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/listen_text.h"
#include "support/process.h"
#include "support/threads.h"

namespace ce::test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A JSON line without its receive time, which no test can know; the time
// must be RFC 3339 in UTC with nine decimals.
inline std::string without_time(const std::string& line) {
  static const std::regex time(
      R"(^\{"time": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{9}Z", )");
  if (!std::regex_search(line, time)) return "no receive time in: " + line;
  return std::regex_replace(line, time, "{");
}

// A text line without the receive time it begins with: RFC 3339 with nine
// decimals, in UTC or with the local zone's offset.
inline std::string without_text_time(const std::string& line) {
  static const std::regex time(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{9}(Z|[+-][0-9]{2}:[0-9]{2}) )");
  if (!std::regex_search(line, time)) return "no receive time in: " + line;
  return std::regex_replace(line, time, "");
}

// Sender and sequence number from a load event's text line: its value1
// and value2 ("... values SENDER SEQ ...").
inline bool sender_and_seq(std::string_view line, uint32_t& sender,
                           uint32_t& seq) {
  const size_t at = line.find(" values ");
  if (at == std::string_view::npos) return false;
  const char* p = line.data() + at + 8;
  const char* end = line.data() + line.size();
  auto r = std::from_chars(p, end, sender);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return false;
  return std::from_chars(r.ptr + 1, end, seq).ec == std::errc();
}

// The complete lines of a growing output, read as they come: each call of
// next() reads only what was written since the last.
class LineReader {
 public:
  // read(from) returns the output from byte offset from on, as
  // Process::out or Process::err do.
  explicit LineReader(std::function<std::string(size_t)> read)
      : read_(std::move(read)) {}

  // The lines completed since the last call, without their newlines.
  std::vector<std::string> next() {
    const std::string fresh = read_(offset_);
    offset_ += fresh.size();
    partial_ += fresh;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos;
         start = nl + 1)
      lines.push_back(partial_.substr(start, nl - start));
    partial_.erase(0, start);
    return lines;
  }

 private:
  std::function<std::string(size_t)> read_;
  size_t offset_ = 0;
  std::string partial_;
};

class Listen {
 public:
  // With "--port 0" in args, port() is the one the system chose.
  explicit Listen(std::vector<std::string> args, SpawnOptions options = {})
      : process_(with_program(std::move(args)), std::move(options)) {
    EXPECT_TRUE(process_.wait_for_err("ce-listen: listening on "))
        << process_.err();
    port_ = listening_port(process_.err());
  }

  uint16_t port() const { return port_; }
  Process& process() { return process_; }
  std::vector<std::string> out_lines() const {
    return lines_of(process_.out());
  }
  std::vector<std::string> err_lines() const {
    return lines_of(process_.err());
  }

 private:
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), CE_LISTEN);
    return args;
  }

  Process process_;
  uint16_t port_ = 0;
};

}  // namespace ce::test
