// Argument parsing shared by ce-listen and ce-send. A bad argument throws
// UsageError with the one line that names it; main() prints it and exits 2.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ce::cli {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole number in decimal or with a 0x prefix, from min to max.
uint64_t number(std::string_view option, std::string_view text, uint64_t min,
                uint64_t max);

// Seconds with an optional fraction ("2", "0.25"), above zero; in ns.
int64_t seconds_ns(std::string_view option, std::string_view text);

// Six hex pairs joined by colons.
std::array<uint8_t, 6> mac(std::string_view option, std::string_view text);

// Hex pairs, nothing between them.
std::vector<uint8_t> hex_bytes(std::string_view option, std::string_view text);

// text as a message may show it: every control byte (below 0x20, 0x7f,
// and 0x80-0x9f) and backslash written as \xNN, so that an argument
// echoed in an error line cannot move the cursor or retitle a terminal.
std::string printable(std::string_view text);

// Walks argv: "--opt VALUE" and "--opt=VALUE" both work; after "--" every
// argument is positional.
class Args {
 public:
  Args(int argc, char** argv, int first)
      : argc_(argc), argv_(argv), i_(first) {}

  bool done();
  // The next argument: an option's name ("--port"), or a positional one.
  std::string_view next();
  // True when the argument next() returned is an option.
  bool is_option() const { return option_; }
  // The current option's value; a missing one is a UsageError.
  std::string_view value();
  // A UsageError when the current option came with "=VALUE".
  void no_value() const;

 private:
  int argc_;
  char** argv_;
  int i_;
  bool options_over_ = false;
  bool option_ = false;
  std::string name_;
  bool has_inline_ = false;
  std::string_view inline_;
};

}  // namespace ce::cli
