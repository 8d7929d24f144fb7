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

constexpr std::string_view kHost = "sensor-7";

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
    // boundaries
    {"port 1", "mqtt://b:1/t", false, "", "b", 1, "t"},
    {"port 65535", "mqtt://b:65535/t", false, "", "b", 65535, "t"},
    {"one-byte topic", "mqtt://b/t", false, "", "b", 1883, "t"},
    {"topic with a trailing slash", "mqtt://b/t/", false, "", "b", 1883, "t/"},
    {"user with @ in it", "mqtt://a@b@broker/t", false, "a@b", "broker", 1883, "t"},
};

TEST(MqttUrl, PartsDefaultsAndTheHostName) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.name);
    Url url;
    std::string error;
    ASSERT_TRUE(parse_url(c.text, kHost, url, error)) << error;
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
     "in the topic, %h is the host name and %% a percent; nothing else may follow a %"},
    {"% at the end", "mqtt://broker/a%",
     "in the topic, %h is the host name and %% a percent; nothing else may follow a %"},
};

TEST(MqttUrl, RefusesWithOneLineAndNeverEchoesThePassword) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    Url url;
    url.host = "untouched";
    std::string error;
    EXPECT_FALSE(parse_url(c.text, kHost, url, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(url.host, "untouched");
    EXPECT_EQ(error.find("s3cret"), std::string::npos);
  }
}

TEST(MqttUrl, NulInTheTopicIsRefused) {
  Url url;
  std::string error;
  EXPECT_FALSE(parse_url(std::string_view("mqtt://b/a\0b", 12), kHost, url, error));
  EXPECT_EQ(error, "the topic may not hold a NUL byte");
}

}  // namespace
