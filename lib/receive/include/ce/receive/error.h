// SPDX-License-Identifier: MIT
// The one way the receive library reports what it cannot do: an Error
// whose what() is one line for a person, naming the file or device and the
// reason ("events.pcap: truncated dump file"). Nothing in the library
// exits or prints; the program that called it decides.
#pragma once

#include <stdexcept>
#include <string>

namespace ce::receive {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "what: strerror(errno)", for a failed system call.
Error system_error(const std::string& what, int errnum);

}  // namespace ce::receive
