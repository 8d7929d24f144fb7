// SPDX-License-Identifier: MIT
// The one way the receive library reports what it cannot do: an Error
// whose what() is one line for a person, naming the file or device and the
// reason ("events.pcap: truncated dump file"). Nothing in the library
// exits or prints; the program that called it decides.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ce::receive {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "what: strerror(errno)", for a failed system call.
Error system_error(const std::string& what, int errnum);

// text as a message may show it: well-formed UTF-8 as it is, but C0
// controls, DEL, C1 controls (U+0080-U+009F), bytes that are not UTF-8 and
// backslash written as \xNN, byte by byte, so that a path or argument
// echoed in an error line cannot move the cursor or retitle a terminal,
// and the bytes can be told from the text.
std::string printable(std::string_view text);
// printable(text) but for backslash, left as it is: for a line that may
// hold text made printable already, which it leaves as it was.
std::string without_controls(std::string_view text);

}  // namespace ce::receive
