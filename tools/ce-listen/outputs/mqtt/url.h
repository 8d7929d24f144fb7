// SPDX-License-Identifier: MIT
// The broker's URL that --mqtt takes:
//   mqtt://[user@]host[:port]/topic     plain TCP, port 1883 by default
//   mqtts://[user@]host[:port]/topic    TLS, port 8883 by default
// The topic is the path without its leading slash; in it %m stands for
// this device's id for ce-listen (device_id.h: unique on every device,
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
  std::string machine_error;  // "/etc/machine-id: No such file or directory; ..."
};

// text parsed into url, %h and %m read from names. False with the one
// line that says what is wrong in error (never echoing a password).
bool parse_url(std::string_view text, const TopicNames& names, Url& url,
               std::string& error);

// A topic as the URL's path gives it (without the leading slash), with %m,
// %h and %% replaced; false with the reason in error.
bool parse_topic(std::string_view text, const TopicNames& names, std::string& topic,
                 std::string& error);

// This device's: host_name() and device_id().
TopicNames topic_names();

// MQTT's longest string, in bytes.
inline constexpr size_t kMaxString = 65535;

// False with the reason in error unless id can be an MQTT client id: not
// empty, an MQTT string.
bool check_client_id(std::string_view id, std::string& error);

// This machine's host name (gethostname), "localhost" where it has none.
std::string host_name();

// The client id when --mqtt-id gives none, unique in a fleet and the same
// on every start: "ce-listen-" + the device's id (device_id.h, 32 hex
// digits) + "-" + the port ce-listen listens on, so that two listeners of
// one device, and devices of one host name, keep a session each.
std::string default_client_id(const std::string& device_id, uint16_t port);

}  // namespace ce::listen::mqtt
