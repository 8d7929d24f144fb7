// SPDX-License-Identifier: MIT
// --mqtt URL: each event's JSON to a broker; --mqtt-... say how. Given
// more than once, --mqtt names one output each, with a session and a
// numbering of its own; --mqtt-broker adds a broker to fail over to. An
// --mqtt-... option sets the --mqtt before it, or, before any, every one
// after it.
#include <getopt.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ce/receive/error.h"
#include "cli.h"
#include "outputs/outputs.h"
#include "stop.h"
#include "write_out.h"
#if CE_HAVE_MQTT
#include "outputs/mqtt/certificate.h"
#include "outputs/mqtt/device_id.h"
#include "outputs/mqtt/mqtt_output.h"
#include "outputs/mqtt/url.h"
#endif

namespace ce::listen {

namespace {

using ce::cli::UsageError;

// The end's wait for the broker's acknowledgements, at most: a service
// manager's stop waits longer than this before it kills.
constexpr int64_t kMaxLingerSeconds = 60;

enum Id {
  kMqtt,
  kQos,
  kId,
  kCafile,
  kCert,
  kKey,
  kPasswordFile,
  kLinger,
  kVersion,
  kBroker,
  kStatusTopic,
};

#if CE_HAVE_MQTT
// "HOST:PORT", "[ADDRESS]:PORT" or a HOST alone (the URL's port), as
// --mqtt-broker takes it; false with the reason in error.
bool parse_broker(std::string_view text, uint16_t default_port, mqtt::Endpoint& broker,
                  std::string& error) {
  mqtt::Url url;
  // Appended, not "..." + ...: GCC 12 takes that insert() for a copy that
  // overlaps itself (a false -Wrestrict) in a Release build.
  std::string as_url = "mqtt://";
  as_url.append(text);
  as_url += "/-";
  if (!mqtt::parse_url(as_url, mqtt::TopicNames{}, url, error) || !url.user.empty()) {
    std::string why(1, '\'');
    why += ce::cli::printable(text);
    why += "' is no HOST:PORT";
    error = std::move(why);
    return false;
  }
  const bool has_port = text.ends_with("]") ? false
                        : text.starts_with("[")
                            ? text.find("]:") != std::string_view::npos
                            : text.find(':') != std::string_view::npos;
  broker = {url.host, has_port ? url.port : default_port};
  return true;
}

// This run's id, the same for every output of it.
const std::string& run_id() {
  static const std::string id = mqtt::random_id();
  return id;
}
#endif

class MqttConfig final : public OutputConfig {
 public:
  explicit MqttConfig(std::string url) : url_(std::move(url)) {}

  void set(int id, const std::string& name, std::string_view v) override {
    switch (id) {
      case kQos:
        qos_ = static_cast<int>(ce::cli::number(name, v, 0, 2));
        break;
      case kId:
        if (v.empty()) throw UsageError("--mqtt-id: empty client id");
        id_ = std::string(v);
        break;
      case kCafile:
      case kCert:
      case kKey:
      case kPasswordFile: {
        if (v.empty()) throw UsageError(name + ": empty file name");
        std::string& file = id == kCafile ? cafile_
                            : id == kCert ? cert_
                            : id == kKey  ? key_
                                          : password_file_;
        file = std::string(v);
        break;
      }
      case kVersion:
        if (v == "5") {
          version_ = 5;
        } else if (v == "3.1.1") {
          version_ = 4;
        } else {
          throw UsageError(name + ": '" + ce::cli::printable(v) + "': give 5 or 3.1.1");
        }
        break;
      case kBroker:
        if (v.empty()) throw UsageError(name + ": empty broker");
        brokers_.emplace_back(v);
        break;
      case kStatusTopic:
        if (v.empty()) throw UsageError(name + ": empty topic");
        status_topic_ = std::string(v);
        break;
      case kLinger:
        linger_ns_ = ce::cli::seconds_ns(name, v);
        if (linger_ns_ > kMaxLingerSeconds * 1'000'000'000)
          throw UsageError(name + ": '" + ce::cli::printable(v) +
                           "' is too long; at most " +
                           std::to_string(kMaxLingerSeconds) + " seconds");
        break;
    }
  }

  void check(const Common&) const override {
    if (cert_.empty() != key_.empty())
      throw UsageError("--mqtt-cert and --mqtt-key go together: give both");
#if CE_HAVE_MQTT
    mqtt::Url url;
    std::string error;
    if (!mqtt::parse_url(url_, mqtt::topic_names(), url, error))
      throw UsageError("--mqtt: " + error);
    if (!id_.empty() && !mqtt::check_client_id(id_, error))
      throw UsageError("--mqtt-id: " + error);
    for (const std::string& b : brokers_) {
      mqtt::Endpoint broker;
      if (!parse_broker(b, url.port, broker, error)) throw UsageError("--mqtt-broker: " + error);
    }
    std::string topic;
    if (!status_topic_.empty() && status_topic_ != "-" &&
        !mqtt::parse_topic(status_topic_, mqtt::topic_names(), topic, error))
      throw UsageError("--mqtt-status-topic: " + error);
    // TLS is never turned on behind the URL's back: mqtt:// with a TLS file
    // would send the password in the clear.
    if (!url.tls)
      for (const auto& [option, file] : tls_files())
        if (!file->empty())
          throw UsageError(std::string(option) + " needs mqtts://");
#endif
  }

  void prepare(const Common& c) override {
#if CE_HAVE_MQTT
    config_ = config(c.verbose);
#else
    (void)c;
#endif
  }

  std::string unavailable() const override {
    return CE_HAVE_MQTT ? ""
                        : "--mqtt: this ce-listen was built without "
                          "libmosquitto";
  }
  std::string kind() const override { return "mqtt"; }
  std::string target() const override { return url_; }

  std::unique_ptr<Output> open(const Common& c) const override {
#if CE_HAVE_MQTT
    mqtt::Config config = config_;
    if (config.client_id.empty()) {
      config.client_id = mqtt::default_client_id(config.device, c.port);
      // A second --mqtt of the run has a session of its own too, the same
      // on every start with the same command line: "-2" after the first's.
      static std::atomic<unsigned> defaults{0};
      if (const unsigned nth = ++defaults; nth > 1)
        config.client_id.append(1, '-').append(std::to_string(nth));
    }
    return std::make_unique<MqttOutput>(std::move(config), c.queue);
#else
    (void)c;
    throw ce::receive::Error(unavailable());
#endif
  }

 private:
  std::array<std::pair<const char*, const std::string*>, 3> tls_files() const {
    return {{{"--mqtt-cafile", &cafile_},
             {"--mqtt-cert", &cert_},
             {"--mqtt-key", &key_}}};
  }

#if CE_HAVE_MQTT
  // The link's configuration, read before anything is opened: the URL was
  // checked with the options; the password comes from its file, the service
  // manager's credential or the environment, never the command line; the
  // TLS files must be readable.
  mqtt::Config config(bool verbose) const {
    mqtt::Url url;
    std::string error;
    mqtt::parse_url(url_, mqtt::topic_names(), url, error);
    mqtt::Config c;
    c.host = url.host;
    c.port = url.port;
    for (const std::string& b : brokers_) {
      mqtt::Endpoint broker;
      parse_broker(b, url.port, broker, error);
      c.failover.push_back(broker);
    }
    c.version = version_ == 5   ? mqtt::Version::k5
                : version_ == 4 ? mqtt::Version::k311
                                : mqtt::Version::kAuto;
    c.tls = url.tls;
    c.user = url.user;
    c.topic = url.topic;
    if (status_topic_.empty())
      c.status_topic = url.topic + "/status";
    else if (status_topic_ != "-")
      mqtt::parse_topic(status_topic_, mqtt::topic_names(), c.status_topic, error);
    // The device's id, for the default client id and each payload: a
    // device without one (no machine id, a state directory it cannot
    // write) is refused here, before the run, unless --mqtt-id names it.
    const mqtt::DeviceId& device = mqtt::device_id();
    if (device.id.empty() && id_.empty())
      throw ce::receive::Error("--mqtt: this device has no id (" + device.error +
                               "): give --mqtt-id, or a state directory ce-listen may write "
                               "($STATE_DIRECTORY)");
    c.device = device.id.empty() ? id_ : device.id;
    c.run = run_id();
    c.client_id = id_;  // empty: open()'s, once the port is known
    const std::string from = password_file();
    if (!mqtt::read_password(from, c.password, error))
      throw ce::receive::Error(error);
    if (!c.password.empty() && c.user.empty())
      throw UsageError((!password_file_.empty() ? "--mqtt-password-file"
                        : from.empty()          ? std::string("CE_MQTT_PASSWORD")
                                                : "the credential " + from) +
                       " gives a password, but the URL names no user "
                       "(mqtt://user@host/...)");
    for (const auto& [option, file] : tls_files())
      if (!file->empty() && !mqtt::check_readable(option, *file, error))
        throw ce::receive::Error(error);
    // Loaded as the connection will load them: a key that is no key, or
    // not the certificate's, is said now, not after "listening on".
    if (const std::string problem = mqtt::tls_files_problem({cafile_, cert_, key_});
        !problem.empty())
      throw ce::receive::Error(problem);
    // The broker decides whether it takes a certificate out of its dates;
    // the user hears of it before the broker refuses.
    if (const std::string warning = mqtt::validity_warning("--mqtt-cert", cert_);
        !cert_.empty() && !warning.empty())
      say("ce-listen: warning: " + warning + "; the broker may refuse it");
    c.qos = qos_;
    c.cafile = cafile_;
    c.certfile = cert_;
    c.keyfile = key_;
    c.linger = std::chrono::milliseconds(linger_ns_ / 1'000'000);
    c.report = [](std::string_view line) {
      say("ce-listen: " + std::string(line));
    };
    c.cut_short = stopped_again;
    c.verbose = verbose;
    return c;
  }

  mqtt::Config config_;  // prepare()'s
#endif

  // The password that the service manager hands over as a credential
  // (systemd's LoadCredential=ce-listen.service's mqtt-password), when no
  // --mqtt-password-file names one: $CREDENTIALS_DIRECTORY/mqtt-password,
  // where it is there. It outranks $CE_MQTT_PASSWORD, which the environment
  // of a unit would show to anyone who may read the unit's properties.
  // Empty: $CE_MQTT_PASSWORD.
  std::string password_file() const {
    if (!password_file_.empty()) return password_file_;
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') return {};
    std::string file = std::string(dir) + "/mqtt-password";
    return access(file.c_str(), F_OK) == 0 ? file : std::string();
  }

  std::string url_;
  int qos_ = 1;
  std::string id_;  // empty: mqtt::default_client_id()
  std::string cafile_, cert_, key_;
  std::string password_file_;  // empty: the credential, or $CE_MQTT_PASSWORD
  int64_t linger_ns_ = 5'000'000'000;
  int version_ = 0;  // 5, 4 (3.1.1) or 0: 5, falling back
  std::vector<std::string> brokers_;  // --mqtt-broker's, in order
  std::string status_topic_;  // empty: the topic's /status; "-": none
};

constexpr OutputOption kOptions[] = {
    {"mqtt", required_argument, kMqtt, true},
    {"mqtt-qos", required_argument, kQos, false},
    {"mqtt-id", required_argument, kId, false},
    {"mqtt-cafile", required_argument, kCafile, false},
    {"mqtt-cert", required_argument, kCert, false},
    {"mqtt-key", required_argument, kKey, false},
    {"mqtt-password-file", required_argument, kPasswordFile, false},
    {"mqtt-linger", required_argument, kLinger, false},
    {"mqtt-version", required_argument, kVersion, false},
    {"mqtt-broker", required_argument, kBroker, false},
    {"mqtt-status-topic", required_argument, kStatusTopic, false},
};

std::unique_ptr<OutputConfig> add(int, const std::string&,
                                  std::string_view v, bool) {
  if (v.empty()) throw UsageError("--mqtt: empty URL");
  return std::make_unique<MqttConfig>(std::string(v));
}

void check_early(int id, const std::string& name, std::string_view v) {
  MqttConfig({}).set(id, name, v);
}

}  // namespace

extern const OutputKind mqtt_output_kind;
const OutputKind mqtt_output_kind = {
    kOptions,
    "      --mqtt URL         each event's JSON to an MQTT broker:\n"
    "                         mqtt://[user@]host[:port]/topic or\n"
    "                         mqtts://... (TLS); in the topic %m is the\n"
    "                         device's id for ce-listen, %h its host name;\n"
    "                         once for each output\n"
    "      --mqtt-qos 0|1|2   (default 1: delivered once acknowledged)\n"
    "      --mqtt-id ID       the client id of the persistent session\n"
    "                         (default ce-listen-DEVICE-PORT)\n"
    "      --mqtt-cafile FILE the CA that signed the broker's certificate\n"
    "                         (default the system's); these need mqtts://\n"
    "      --mqtt-cert FILE, --mqtt-key FILE  a client certificate\n"
    "      --mqtt-password-file FILE  the password, its first line (default\n"
    "                         $CREDENTIALS_DIRECTORY/mqtt-password, else\n"
    "                         $CE_MQTT_PASSWORD); never on the command line\n"
    "      --mqtt-linger SECONDS  how long the end waits for the broker's\n"
    "                         acknowledgements (default 5, at most 60)\n"
    "      --mqtt-version 5|3.1.1  (default 5, falling back to 3.1.1 where\n"
    "                         the broker does not speak 5)\n"
    "      --mqtt-broker HOST[:PORT]  a broker to fail over to, after the\n"
    "                         URL's; repeatable, tried in order\n"
    "      --mqtt-status-topic TOPIC  the retained \"online\"/\"offline\"\n"
    "                         (default the topic's /status; - for none)\n"
    "      (an --mqtt-... option sets the --mqtt before it, or, given before\n"
    "      any, every --mqtt)\n",
    add,
    "the --mqtt-... options need --mqtt URL",
    nullptr,
    check_early,
};

}  // namespace ce::listen
