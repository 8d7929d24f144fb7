// SPDX-License-Identifier: MIT
// Argument parsing shared by ce-listen and ce-send. A bad argument throws
// UsageError with the one line that names it; main() prints it with
// usage_failure() and exits 2.
#pragma once

#include <getopt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ce/receive/error.h"
#include "ce_events.h"

namespace ce::cli {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole number in decimal or with a 0x prefix, from min to max.
uint64_t number(std::string_view option, std::string_view text, uint64_t min,
                uint64_t max);

// Seconds with an optional fraction ("2", "0.25"), above zero; in ns.
int64_t seconds_ns(std::string_view option, std::string_view text);

// Six bytes in hex joined by colons, one or two digits each, either case
// ("2:0:0:0:0:1", "02:00:00:00:00:01"), as ether_aton reads them; nothing
// before or after.
std::array<uint8_t, 6> mac(std::string_view option, std::string_view text);

// Hex pairs, nothing between them.
std::vector<uint8_t> hex_bytes(std::string_view option, std::string_view text);

// An event's name: at most kNameBytes bytes (the frame's name field),
// refused otherwise.
inline constexpr size_t kNameBytes = CE_NAME_LEN;
std::string_view event_name(std::string_view option, std::string_view text);

// The name an option is known by in messages, "--port" for -p too.
std::string long_name(int val, const option* longopts);

// text as a message may show it (ce/receive/error.h): C0 and C1 controls,
// DEL, bytes that are not UTF-8 and backslash as \xNN.
using ce::receive::printable;

// The error that getopt_long reported by returning c, ':' or '?', for the
// argument it was reading: a missing value, an unknown or ambiguous option,
// a value given to an option that takes none. getopt_long must have been
// called with opterr = 0 and an optstring that begins with ':' (or "+:").
UsageError option_error(int c, char* const* argv, const option* longopts);

// Prints "TOOL: WHAT" and "Try 'TOOL --help' for more information." on
// stderr; returns 2, the exit code of a usage error.
int usage_failure(std::string_view tool, const UsageError& e);

}  // namespace ce::cli
