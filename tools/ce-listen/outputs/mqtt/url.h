// SPDX-License-Identifier: MIT
// The broker's URL that --mqtt takes:
//   mqtt://[user@]host[:port]/topic     plain TCP, port 1883 by default
//   mqtts://[user@]host[:port]/topic    TLS, port 8883 by default
// The topic is the path without its leading slash; in it %h stands for
// this machine's host name (so that one configuration serves a fleet) and
// %% for a percent; a host name that holds '/', '+' or '#' is refused
// there, not escaped, since it would deepen the topic or make it a
// wildcard. The user name may hold %XX escapes. The topic and the user
// name are MQTT strings: valid UTF-8, no control characters, at most
// 65,535 bytes. A password never goes in the URL, where ps and the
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

// MQTT's longest string, in bytes.
inline constexpr size_t kMaxString = 65535;

// False with the reason in error unless id can be an MQTT client id: not
// empty, an MQTT string.
bool check_client_id(std::string_view id, std::string& error);

// This machine's host name (gethostname), "localhost" where it has none.
std::string host_name();

}  // namespace ce::listen::mqtt
