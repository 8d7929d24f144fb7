// SPDX-License-Identifier: MIT
// The broker's URL that --mqtt takes:
//   mqtt://[user@]host[:port]/topic     plain TCP, port 1883 by default
//   mqtts://[user@]host[:port]/topic    TLS, port 8883 by default
// The topic is the path without its leading slash; in it %m stands for
// this machine's id for ce-listen (machine_id.h: unique on every device,
// so that one configuration serves a fleet), %h for its host name (which
// a fleet may share: a factory's default) and %% for a percent; a host
// name that holds '/', '+' or '#' is refused there, not escaped, since it
// would deepen the topic or make it a wildcard. The user name may hold %XX escapes. The topic and the user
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

// What %h and %m stand for in a topic.
struct TopicNames {
  std::string host;
  std::string machine;        // empty: none, for machine_error's reason
  std::string machine_error;  // "/etc/machine-id: No such file or directory"
};

// text parsed into url, %h and %m read from names. False with the one
// line that says what is wrong in error (never echoing a password).
bool parse_url(std::string_view text, const TopicNames& names, Url& url,
               std::string& error);

// This machine's: host_name() and machine_app_id().
TopicNames topic_names();

// MQTT's longest string, in bytes.
inline constexpr size_t kMaxString = 65535;

// False with the reason in error unless id can be an MQTT client id: not
// empty, an MQTT string.
bool check_client_id(std::string_view id, std::string& error);

// This machine's host name (gethostname), "localhost" where it has none.
std::string host_name();

// The client id when --mqtt-id gives none, unique on the host and the same
// on every start: "ce-listen-" + the machine's id for ce-listen (32 hex
// digits) + "-" + the port ce-listen listens on, so that two listeners of
// one device, and devices of one host name, keep a session each. Without a
// machine id (machine_app_id's error): "ce-listen-" + the host name + "-" +
// the port, unique on the host only.
std::string default_client_id(const std::string& machine_id, std::string_view host_name,
                              uint16_t port);

}  // namespace ce::listen::mqtt
