// SPDX-License-Identifier: MIT
#include "outputs/mqtt/url.h"

#include <mosquitto.h>
#include <unistd.h>

#include <charconv>

#include "ce/receive/error.h"

#include "outputs/mqtt/device_id.h"

namespace ce::listen::mqtt {

namespace {

// Shared by no other message: the line that refuses a password names where it goes instead, and
// leaves the password itself out.
constexpr std::string_view kPasswordAdvice =
    "put the password in --mqtt-password-file or CE_MQTT_PASSWORD";

// Always false, so that a parser can set the reason and give up in one return statement.
bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// MQTT's strings: UTF-8 without NUL or control characters, at most 65,535
// bytes. what names the string in the line that refuses it.
bool check_string(std::string_view what, std::string_view text,
                  std::string& error) {
  // The size goes first: once it is within kMaxString, the cast to int below cannot change it.
  if (text.size() > kMaxString)
    return fail(error, std::string(what) + " is " + std::to_string(text.size()) +
                           " bytes; MQTT takes at most " +
                           std::to_string(kMaxString));
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) !=
      MOSQ_ERR_SUCCESS)
    return fail(error, std::string(what) +
                           " is not valid UTF-8 or holds a control character");
  return true;
}

// The digit's value, 0 to 15, or -1 for any other character, the sign percent_decode() tests for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL's user name with its %XX escapes decoded.
bool percent_decode(std::string_view text, std::string& out,
                    std::string& error) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside text: "%4" at its end gives -1 here and is refused, not read
    // past.
    const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0)
      return fail(error, "the URL's user name has a % without two hex digits");
    // "%41" gives 4 << 4 | 1 = 65, an 'A'. Any byte can come out of this, a NUL or broken UTF-8
    // included, so the caller checks the decoded name, not the text.
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

bool parse_port(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  // Read into an unsigned, wider than a port, so that 65536 is seen as too large and not wrapped
  // to 0. p must reach the end, or "1883x" would pass as 1883.
  const auto [p, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || p != end || value == 0 ||
      value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The topic with %h and %% replaced; false on any other % or a wildcard,
// which a publisher may not use.
bool expand_topic(std::string_view path, const TopicNames& names,
                  std::string& topic, std::string& error) {
  const std::string_view host_name = names.host;
  topic.clear();
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // This sees only the characters of the path itself; what %h puts in is not scanned again,
    // hence its own check below.
    if (c == '+' || c == '#')
      return fail(error, std::string("the topic may not hold the wildcard ") +
                             c);
    if (c == '\0') return fail(error, "the topic may not hold a NUL byte");
    if (c != '%') {
      topic += c;
      continue;
    }
    // A % at the very end gets a NUL as its next character, which no branch takes, so it ends in
    // the refusal below.
    const char next = i + 1 < path.size() ? path[i + 1] : '\0';
    if (next == 'h') {
      const size_t bad = host_name.find_first_of("/+#");
      if (bad != std::string_view::npos)
        return fail(error, "%h: the host name '" + ce::receive::printable(host_name) +
                               "' holds '" + host_name[bad] +
                               "', which a topic level cannot; give the "
                               "topic without %h");
      topic += host_name;
    } else if (next == 'm') {
      // A device without an id fails only here, where %m is used; other topics work without one.
      if (names.machine.empty())
        return fail(error, "%m: this device has no id (" + names.machine_error +
                               "); give the topic without %m");
      topic += names.machine;
    } else if (next == '%') {
      topic += '%';
    } else {
      return fail(error,
                  "in the topic, %m is the machine's id, %h the host name "
                  "and %% a percent; nothing else may follow a %");
    }
    // Steps over the character after the %, so "%%h" gives "%h" and not a percent with the host
    // name.
    ++i;
  }
  if (topic.empty()) return fail(error, "the URL names no topic");
  // The limit holds for the expanded topic, which %h and %m can make longer than the path.
  return check_string("the topic", topic, error);
}

}  // namespace

bool parse_url(std::string_view text, const TopicNames& names, Url& url,
               std::string& error) {
  // Filled here and moved to url only at the end, so a refused text leaves the caller's url as it
  // was.
  Url u;
  std::string_view rest;
  if (text.starts_with("mqtt://")) {
    rest = text.substr(7);
    u.port = 1883;
  } else if (text.starts_with("mqtts://")) {
    rest = text.substr(8);
    u.tls = true;
    u.port = 8883;
  } else {
    return fail(error,
                "the URL must begin with mqtt:// or mqtts:// "
                "(mqtt://[user@]host[:port]/topic)");
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash, slash + 1 would wrap to 0 and the whole rest would pass for the path.
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  // The last @ ends the user name, so "a@b@host" is the user "a@b" at "host".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    // Looked for before decoding: a bare colon would start a password, while "a%3Ab" is the user
    // name "a:b".
    if (user.find(':') != std::string_view::npos)
      return fail(error, "the URL holds a password: " + std::string(kPasswordAdvice));
    if (user.empty()) return fail(error, "the URL's user name is empty");
    if (!percent_decode(user, u.user, error) ||
        !check_string("the URL's user name", u.user, error))
      return false;
    authority = authority.substr(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  // An IPv6 address has colons of its own, so only the brackets tell where its port begins:
  // "[::1]:8884" is host "::1", port 8884.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return fail(error, "the URL's host has a [ without its ]");
    u.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(error, "the URL has text after its host's ]");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is refused: "::1" leaves
    // the host empty.
    const size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (u.host.empty()) return fail(error, "the URL names no host");
  // has_port, not an empty port_text, decides: "host:" is refused, while "host" keeps the scheme's
  // default port.
  if (has_port && !parse_port(port_text, u.port))
    return fail(error, "the URL's port must be a number from 1 to 65535");
  // "host/" gets past this with an empty path, and expand_topic() refuses it.
  if (slash == std::string_view::npos) return fail(error, "the URL names no topic");
  if (!expand_topic(path, names, u.topic, error)) return false;
  url = std::move(u);
  return true;
}

bool parse_topic(std::string_view text, const TopicNames& names, std::string& topic,
                 std::string& error) {
  return expand_topic(text, names, topic, error);
}

bool check_client_id(std::string_view id, std::string& error) {
  if (id.empty()) return fail(error, "the client id is empty");
  return check_string("the client id", id, error);
}

std::string host_name() {
  char name[256] = {};
  // One byte less than the buffer, so the last stays zero and ends the name even where
  // gethostname() cuts it short without a NUL.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "localhost";
  return name;
}

TopicNames topic_names() {
  const DeviceId& device = device_id();
  return {host_name(), device.id, device.error};
}

std::string default_client_id(const std::string& device_id, uint16_t port) {
  return "ce-listen-" + device_id + "-" + std::to_string(port);
}

}  // namespace ce::listen::mqtt
