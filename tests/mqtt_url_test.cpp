// SPDX-License-Identifier: MIT
// The URL that --mqtt takes: what each part becomes, the defaults, %h in
// the topic, and the one line that refuses anything else, a password in
// the URL never echoed.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "outputs/mqtt/url.h"

namespace {

using ce::listen::mqtt::parse_url;
using ce::listen::mqtt::Url;

using ce::listen::mqtt::TopicNames;

// A machine's names: its host name, its id for ce-listen.
const TopicNames kNames = {"sensor-7", "0bf810ebd8424bdc93ff020d72a74463", ""};

struct UrlCase {
  const char* name;
  const char* text;
  bool tls;
  const char* user;
  const char* host;
  uint16_t port;
  const char* topic;
};

constexpr UrlCase kAccepted[] = {
    // ordinary
    {"plain", "mqtt://broker/events", false, "", "broker", 1883, "events"},
    {"tls", "mqtts://broker/events", true, "", "broker", 8883, "events"},
    {"user", "mqtt://dev@broker/events", false, "dev", "broker", 1883, "events"},
    {"port", "mqtt://10.0.0.2:1884/a/b", false, "", "10.0.0.2", 1884, "a/b"},
    {"tls user port", "mqtts://dev@broker:9000/ce", true, "dev", "broker", 9000, "ce"},
    {"ipv6", "mqtt://[fd00::1]:1999/t", false, "", "fd00::1", 1999, "t"},
    {"ipv6 default port", "mqtts://[::1]/t", true, "", "::1", 8883, "t"},
    // the host name in the topic
    {"fleet layout", "mqtt://broker/fleet/%h/events", false, "", "broker", 1883,
     "fleet/sensor-7/events"},
    {"two %h", "mqtt://broker/%h/%h", false, "", "broker", 1883, "sensor-7/sensor-7"},
    {"percent", "mqtt://broker/100%%/x", false, "", "broker", 1883, "100%/x"},
    {"percent then h", "mqtt://broker/%%h", false, "", "broker", 1883, "%h"},
    // the machine's id in the topic, beside the host name
    {"machine", "mqtt://broker/fleet/%m/events", false, "", "broker", 1883,
     "fleet/0bf810ebd8424bdc93ff020d72a74463/events"},
    {"machine and host", "mqtt://broker/%m/%h", false, "", "broker", 1883,
     "0bf810ebd8424bdc93ff020d72a74463/sensor-7"},
    {"percent then m", "mqtt://broker/%%m", false, "", "broker", 1883, "%m"},
    // boundaries
    {"port 1", "mqtt://b:1/t", false, "", "b", 1, "t"},
    {"port 65535", "mqtt://b:65535/t", false, "", "b", 65535, "t"},
    {"one-byte topic", "mqtt://b/t", false, "", "b", 1883, "t"},
    {"topic with a trailing slash", "mqtt://b/t/", false, "", "b", 1883, "t/"},
    {"user with @ in it", "mqtt://a@b@broker/t", false, "a@b", "broker", 1883, "t"},
    // the user name's escapes
    {"escaped user", "mqtt://d%40v%3Ax@broker/t", false, "d@v:x", "broker", 1883, "t"},
    {"escaped utf-8 user", "mqtt://%C3%A9t%c3%a9@b/t", false, "\xc3\xa9t\xc3\xa9", "b",
     1883, "t"},
    {"utf-8 topic", "mqtt://b/caf\xc3\xa9", false, "", "b", 1883, "caf\xc3\xa9"},
};

TEST(MqttUrl, PartsDefaultsAndTheHostName) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.name);
    Url url;
    std::string error;
    ASSERT_TRUE(parse_url(c.text, kNames, url, error)) << error;
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.topic, c.topic);
  }
}

struct RefusedCase {
  const char* name;
  const char* text;
  const char* error;  // the whole line
};

constexpr RefusedCase kRefused[] = {
    {"no scheme", "broker/events",
     "the URL must begin with mqtt:// or mqtts:// (mqtt://[user@]host[:port]/topic)"},
    {"other scheme", "tcp://broker/events",
     "the URL must begin with mqtt:// or mqtts:// (mqtt://[user@]host[:port]/topic)"},
    {"scheme in capitals", "MQTT://broker/events",
     "the URL must begin with mqtt:// or mqtts:// (mqtt://[user@]host[:port]/topic)"},
    {"password", "mqtt://dev:s3cret-pw@broker/events",
     "the URL holds a password: put the password in --mqtt-password-file or "
     "CE_MQTT_PASSWORD"},
    {"empty password", "mqtts://dev:@broker/events",
     "the URL holds a password: put the password in --mqtt-password-file or "
     "CE_MQTT_PASSWORD"},
    {"empty user", "mqtt://@broker/events", "the URL's user name is empty"},
    {"no host", "mqtt:///events", "the URL names no host"},
    {"no host, a port", "mqtt://:1883/events", "the URL names no host"},
    {"unclosed bracket", "mqtt://[::1/t", "the URL's host has a [ without its ]"},
    {"after the bracket", "mqtt://[::1]x/t", "the URL has text after its host's ]"},
    // the port's boundaries beside the accepted ones
    {"port 0", "mqtt://b:0/t", "the URL's port must be a number from 1 to 65535"},
    {"port 65536", "mqtt://b:65536/t", "the URL's port must be a number from 1 to 65535"},
    {"empty port", "mqtt://b:/t", "the URL's port must be a number from 1 to 65535"},
    {"port with a sign", "mqtt://b:+80/t", "the URL's port must be a number from 1 to 65535"},
    {"port with letters", "mqtt://b:80x/t", "the URL's port must be a number from 1 to 65535"},
    // the topic
    {"no path", "mqtt://broker", "the URL names no topic"},
    {"empty topic", "mqtt://broker/", "the URL names no topic"},
    {"wildcard +", "mqtt://broker/a/+/b", "the topic may not hold the wildcard +"},
    {"wildcard #", "mqtt://broker/a/#", "the topic may not hold the wildcard #"},
    {"unknown %", "mqtt://broker/%d",
     "in the topic, %m is the machine's id, %h the host name and %% a percent; nothing else may follow a %"},
    {"% at the end", "mqtt://broker/a%",
     "in the topic, %m is the machine's id, %h the host name and %% a percent; nothing else may follow a %"},
};

TEST(MqttUrl, RefusesWithOneLineAndNeverEchoesThePassword) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    Url url;
    url.host = "untouched";
    std::string error;
    EXPECT_FALSE(parse_url(c.text, kNames, url, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(url.host, "untouched");
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
  }
}

// What the host name and MQTT's strings allow: a host name that would
// deepen the topic or make it a wildcard is refused, not escaped; the
// topic and the user name are UTF-8 within 65,535 bytes.
TEST(MqttUrl, TheHostNameAndMqttsStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::string host_name;
    std::string error;  // empty: accepted
  };
  const std::string longest(65535 - 2, 't');
  const Case cases[] = {
      {"host name with /", "mqtt://b/fleet/%h", "a/b",
       "%h: the host name 'a/b' holds '/', which a topic level cannot; give "
       "the topic without %h"},
      {"host name with +", "mqtt://b/fleet/%h", "a+b",
       "%h: the host name 'a+b' holds '+', which a topic level cannot; give "
       "the topic without %h"},
      {"host name with #", "mqtt://b/%h/x", "#",
       "%h: the host name '#' holds '#', which a topic level cannot; give "
       "the topic without %h"},
      {"such a host name unused", "mqtt://b/fleet", "a/b", ""},
      {"%m without a machine id", "mqtt://b/fleet/%m", "h",
       "%m: this device has no id (/etc/machine-id: No such file or "
       "directory); give the topic without %m"},
      {"no machine id, %m unused", "mqtt://b/fleet/%h", "h", ""},
      {"topic of 65,535 bytes", "mqtt://b/a/" + longest, "h", ""},
      {"topic of 65,536 bytes", "mqtt://b/a/" + longest + "t", "h",
       "the topic is 65536 bytes; MQTT takes at most 65535"},
      {"topic grown past it by %h", "mqtt://b/%h" + longest, "abc",
       "the topic is 65536 bytes; MQTT takes at most 65535"},
      {"topic not UTF-8", "mqtt://b/a\xff", "h",
       "the topic is not valid UTF-8 or holds a control character"},
      {"topic cut inside a character", "mqtt://b/caf\xc3", "h",
       "the topic is not valid UTF-8 or holds a control character"},
      {"topic with a control character", "mqtt://b/a\x01", "h",
       "the topic is not valid UTF-8 or holds a control character"},
      {"user not UTF-8", "mqtt://%ff@b/t", "h",
       "the URL's user name is not valid UTF-8 or holds a control character"},
      {"user with a NUL", "mqtt://a%00@b/t", "h",
       "the URL's user name is not valid UTF-8 or holds a control character"},
      {"user with a bad escape", "mqtt://a%4@b/t", "h",
       "the URL's user name has a % without two hex digits"},
      {"user with a % at the end", "mqtt://a%@b/t", "h",
       "the URL's user name has a % without two hex digits"},
      {"user with a non-hex escape", "mqtt://a%zz@b/t", "h",
       "the URL's user name has a % without two hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Url url;
    std::string error;
    const TopicNames names = {c.host_name, "", "/etc/machine-id: No such file or directory"};
    EXPECT_EQ(parse_url(c.text, names, url, error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(MqttUrl, ClientIds) {
  struct Case {
    const char* name;
    std::string id;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"ordinary", "gateway-1", ""},
      {"utf-8", "g\xc3\xa4te", ""},
      {"65,535 bytes", std::string(65535, 'i'), ""},
      {"empty", "", "the client id is empty"},
      {"65,536 bytes", std::string(65536, 'i'),
       "the client id is 65536 bytes; MQTT takes at most 65535"},
      {"70,000 bytes", std::string(70000, 'i'),
       "the client id is 70000 bytes; MQTT takes at most 65535"},
      {"not UTF-8", "id\xfe", "the client id is not valid UTF-8 or holds a control character"},
      {"a control character", "id\n", "the client id is not valid UTF-8 or holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(ce::listen::mqtt::check_client_id(c.id, error), c.error.empty());
    EXPECT_EQ(error, c.error);
  }
}

TEST(MqttUrl, NulInTheTopicIsRefused) {
  Url url;
  std::string error;
  EXPECT_FALSE(parse_url(std::string_view("mqtt://b/a\0b", 12), kNames, url, error));
  EXPECT_EQ(error, "the topic may not hold a NUL byte");
}

}  // namespace
