// SPDX-License-Identifier: MIT
// The broker's URL that --mqtt takes:
//   mqtt://[user@]host[:port]/topic     plain TCP, port 1883 by default
//   mqtts://[user@]host[:port]/topic    TLS, port 8883 by default
// The topic is the path without its leading slash; in it %h stands for
// this machine's host name (so that one configuration serves a fleet) and
// %% for a percent. A password never goes in the URL, where ps and the
// shell's history would show it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ce::listen::mqtt {

struct Url {
  bool tls = false;
  std::string user;  // empty: none
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;
  std::string topic;
};

// text parsed into url, %h read as host_name. False with the one line
// that says what is wrong in error (never echoing a password).
bool parse_url(std::string_view text, std::string_view host_name, Url& url,
               std::string& error);

// This machine's host name (gethostname), "localhost" where it has none.
std::string host_name();

}  // namespace ce::listen::mqtt
