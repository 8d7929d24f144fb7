// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <optional>

#include "cli.h"
#include "log/journal.h"
#include "log/log_socket.h"

namespace ce::listen {

using ce::cli::printable;
using ce::cli::UsageError;

const char kUsage[] =
    "usage: ce-listen [OPTION]...\n"
    "Prints one line for each event that arrives on 127.0.0.1:PORT.\n"
    "  -p, --port PORT        UDP port; 0 takes a free one (default 52032)\n"
    "  -j, --json             JSON Lines instead of text\n"
    "      --utc              text lines in UTC, not local time\n"
    "  -w, --pcap FILE        also write every datagram to FILE (pcap,\n"
    "                         Ethernet); - writes it to standard output,\n"
    "                         and then the event lines go nowhere\n"
    "  -r, --read FILE        decode a capture file (pcap or pcapng; - reads\n"
    "                         standard input) instead of listening\n"
    "  -m, --monitor          watch the port on the loopback interface\n"
    "                         without taking its events (needs CAP_NET_RAW)\n"
    "  -c, --count N          exit 0 after N events\n"
    "  -t, --timeout SECONDS  stop after that long; exit 1 if fewer than\n"
    "                         --count events came\n"
    "      --event-type N     only events of this event type\n"
    "      --type N           only cevents of this cevent type\n"
    "      --name NAME        only events of this name\n"
    "      --rcvbuf BYTES     receive buffer to ask for (default 4194304)\n"
    "      --queue BYTES      datagrams held while the output is slow\n"
    "                         (default 33554432)\n"
    "      --syslog[=SOCKET]  each event as a syslog record to the local\n"
    "                         daemon (default /dev/log), not to stdout\n"
    "      --journal[=SOCKET] each event as a journal entry with its fields\n"
    "                         (default /run/systemd/journal/socket)\n"
    "      --log-priority FACILITY.LEVEL\n"
    "                         of those records (default user.info)\n"
    "      --mqtt URL         each event's JSON to an MQTT broker, not to\n"
    "                         stdout: mqtt://[user@]host[:port]/topic or\n"
    "                         mqtts://... (TLS); %h in the topic is the host\n"
    "                         name\n"
    "      --mqtt-qos 0|1|2   (default 1: delivered once acknowledged)\n"
    "      --mqtt-id ID       the client id of the persistent session\n"
    "                         (default the host name)\n"
    "      --mqtt-cafile FILE the CA that signed the broker's certificate\n"
    "                         (default the system's); these need mqtts://\n"
    "      --mqtt-cert FILE, --mqtt-key FILE  a client certificate\n"
    "      --mqtt-password-file FILE  the password, its first line (default\n"
    "                         $CE_MQTT_PASSWORD); never on the command line\n"
    "      --mqtt-linger SECONDS  how long the end waits for the broker's\n"
    "                         acknowledgements (default 5, at most 60)\n"
    "  -v, --verbose          say what the receive buffer is, and which\n"
    "                         MQTT the broker speaks\n"
    "  -h, --help, -V, --version\n"
    "An option given twice takes its last value, but a filter given twice\n"
    "matches either value; different filters must all match.\n"
    "Datagrams that are not events are reported on stderr and skipped.\n"
    "SIGINT, SIGTERM or SIGHUP ends it: what is queued is written out, then\n"
    "a summary on stderr; a second one ends the broker's linger. A socket\n"
    "handed over by the service manager (LISTEN_FDS) is taken in place of\n"
    "binding one; --port may be left out.\n";

namespace {

// The end's wait for the broker's acknowledgements, at most: a service
// manager's stop waits longer than this before it kills.
constexpr int64_t kMaxLingerSeconds = 60;

constexpr char kOneOutput[] =
    "--syslog, --journal and --mqtt are outputs of the events: give one";

enum LongOnly {
  kUtc = 256,
  kRcvbuf,
  kQueue,
  kEventType,
  kType,
  kName,
  kSyslog,
  kJournal,
  kLogPriority,
  kMqtt,
  kMqttQos,
  kMqttId,
  kMqttCafile,
  kMqttCert,
  kMqttKey,
  kMqttPasswordFile,
  kMqttLinger,
};

constexpr option kOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"json", no_argument, nullptr, 'j'},
    {"utc", no_argument, nullptr, kUtc},
    {"pcap", required_argument, nullptr, 'w'},
    {"read", required_argument, nullptr, 'r'},
    {"monitor", no_argument, nullptr, 'm'},
    {"count", required_argument, nullptr, 'c'},
    {"timeout", required_argument, nullptr, 't'},
    {"event-type", required_argument, nullptr, kEventType},
    {"type", required_argument, nullptr, kType},
    {"name", required_argument, nullptr, kName},
    {"rcvbuf", required_argument, nullptr, kRcvbuf},
    {"queue", required_argument, nullptr, kQueue},
    {"syslog", optional_argument, nullptr, kSyslog},
    {"journal", optional_argument, nullptr, kJournal},
    {"log-priority", required_argument, nullptr, kLogPriority},
    {"mqtt", required_argument, nullptr, kMqtt},
    {"mqtt-qos", required_argument, nullptr, kMqttQos},
    {"mqtt-id", required_argument, nullptr, kMqttId},
    {"mqtt-cafile", required_argument, nullptr, kMqttCafile},
    {"mqtt-cert", required_argument, nullptr, kMqttCert},
    {"mqtt-key", required_argument, nullptr, kMqttKey},
    {"mqtt-password-file", required_argument, nullptr, kMqttPasswordFile},
    {"mqtt-linger", required_argument, nullptr, kMqttLinger},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
constexpr char kShort[] = ":p:jw:r:mc:t:vhV";

void apply(Options& o, int c, std::string_view v) {
  const std::string name = ce::cli::long_name(c, kOptions);
  switch (c) {
    case 'p':
      o.port = static_cast<uint16_t>(ce::cli::number(name, v, 0, 65535));
      o.port_given = true;
      break;
    case 'j':
      o.json = true;
      break;
    case kUtc:
      o.utc = true;
      break;
    case 'w':
      if (v.empty()) throw UsageError("--pcap: empty file name");
      o.pcap = std::string(v);
      break;
    case 'r':
      if (v.empty()) throw UsageError("--read: empty file name");
      o.read = std::string(v);
      break;
    case 'm':
      o.monitor = true;
      break;
    case 'c':
      o.count = ce::cli::number(name, v, 1, UINT64_MAX);
      break;
    case 't':
      o.timeout_ns = ce::cli::seconds_ns(name, v);
      break;
    case kEventType:
      o.filter.add_event_type(
          static_cast<uint32_t>(ce::cli::number(name, v, 0, UINT32_MAX)));
      break;
    case kType:
      o.filter.add_type(
          static_cast<uint16_t>(ce::cli::number(name, v, 0, UINT16_MAX)));
      break;
    case kName:
      o.filter.add_name(ce::cli::event_name(name, v));
      break;
    case kRcvbuf:
      o.rcvbuf = static_cast<int>(ce::cli::number(name, v, 1, 1 << 30));
      o.rcvbuf_given = true;
      break;
    case kMqtt:
      if (o.events != Options::Events::kLines &&
          o.events != Options::Events::kMqtt)
        throw UsageError(kOneOutput);
      if (v.empty()) throw UsageError("--mqtt: empty URL");
      o.events = Options::Events::kMqtt;
      o.mqtt.url = std::string(v);
      break;
    case kMqttQos:
      o.mqtt.qos = static_cast<int>(ce::cli::number(name, v, 0, 2));
      o.mqtt.qos_given = true;
      break;
    case kMqttId:
      if (v.empty()) throw UsageError("--mqtt-id: empty client id");
      o.mqtt.id = std::string(v);
      break;
    case kMqttCafile:
    case kMqttCert:
    case kMqttKey:
    case kMqttPasswordFile: {
      if (v.empty()) throw UsageError(name + ": empty file name");
      std::string& file = c == kMqttCafile ? o.mqtt.cafile
                          : c == kMqttCert ? o.mqtt.cert
                          : c == kMqttKey  ? o.mqtt.key
                                           : o.mqtt.password_file;
      file = std::string(v);
      break;
    }
    case kMqttLinger:
      o.mqtt.linger_ns = ce::cli::seconds_ns(name, v);
      if (o.mqtt.linger_ns > kMaxLingerSeconds * 1'000'000'000)
        throw UsageError(name + ": '" + printable(v) + "' is too long; at most " +
                         std::to_string(kMaxLingerSeconds) + " seconds");
      o.mqtt.linger_given = true;
      break;
    case kSyslog:
    case kJournal: {
      const auto events =
          c == kSyslog ? Options::Events::kSyslog : Options::Events::kJournal;
      if (o.events != Options::Events::kLines && o.events != events)
        throw UsageError(kOneOutput);
      if (optarg != nullptr && v.empty())
        throw UsageError(name + ": empty socket name");
      o.events = events;
      o.log_socket = optarg != nullptr ? std::string(v)
                     : c == kSyslog    ? std::string(kSyslogSocket)
                                       : std::string(kJournalSocket);
      if (std::string error; !check_socket_path(o.log_socket, error))
        throw UsageError(name + ": " + error);
      break;
    }
    case kLogPriority:
      o.priority = syslog_priority(name, v);
      o.priority_given = true;
      break;
    case kQueue:
      o.queue = ce::cli::number(name, v, 65536, uint64_t{1} << 34);
      break;
    case 'v':
      o.verbose = true;
      break;
  }
}

}  // namespace

Parsed parse(int argc, char** argv, Options& o) {
  std::optional<UsageError> error;
  Parsed answer = Parsed::kRun;
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, kShort, kOptions, nullptr)) != -1) {
    if (c == 'h' || c == 'V') {
      if (answer == Parsed::kRun)
        answer = c == 'h' ? Parsed::kHelp : Parsed::kVersion;
      continue;
    }
    if (error) continue;
    if (c == '?' || c == ':') {
      error.emplace(ce::cli::option_error(c, argv, kOptions));
    } else {
      try {
        apply(o, c, optarg != nullptr ? optarg : "");
      } catch (const UsageError& e) {
        error.emplace(e.what());
      }
    }
  }
  if (answer != Parsed::kRun) return answer;
  if (!error && optind < argc)
    error.emplace("unexpected argument '" + printable(argv[optind]) + "'");
  if (!error && o.monitor && !o.read.empty())
    error.emplace("--read and --monitor are two sources: give one");
  if (!error && o.monitor && o.port == 0)
    error.emplace("--monitor needs a port other than 0");
  if (!error && o.events != Options::Events::kMqtt &&
      (!o.mqtt.cafile.empty() || !o.mqtt.cert.empty() || !o.mqtt.key.empty() ||
       !o.mqtt.password_file.empty() || !o.mqtt.id.empty() ||
       o.mqtt.qos_given || o.mqtt.linger_given))
    error.emplace("the --mqtt-... options need --mqtt URL");
  if (!error && o.priority_given && o.events != Options::Events::kSyslog &&
      o.events != Options::Events::kJournal)
    error.emplace("--log-priority needs --syslog or --journal");
  if (!error && o.mqtt.cert.empty() != o.mqtt.key.empty())
    error.emplace("--mqtt-cert and --mqtt-key go together: give both");
  if (error) throw *error;
  return Parsed::kRun;
}

}  // namespace ce::listen
