// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <iterator>
#include <optional>
#include <vector>

#include "cli.h"
#include "file_identity.h"

namespace ce::listen {

using ce::cli::printable;
using ce::cli::UsageError;

namespace {

// The text ends on the Outputs heading because usage() appends the output kinds' own lines
// straight after it. The defaults are written out by hand, so a changed default has to be changed
// here too.
constexpr char kUsageHead[] =
    "usage: ce-listen [OPTION]...\n"
    "Takes each event that arrives on 127.0.0.1:PORT to its outputs: the\n"
    "lines on standard output when no other output takes the events.\n"
    "  -p, --port PORT        UDP port; 0 takes a free one (default 52032)\n"
    "  -j, --json             JSON Lines instead of text\n"
    "      --utc              text lines in UTC, not local time\n"
    "  -r, --read FILE        decode a capture file (pcap or pcapng; - reads\n"
    "                         standard input) instead of listening\n"
    "  -m, --monitor          watch the port on the loopback interface\n"
    "                         without taking its events (needs CAP_NET_RAW)\n"
    "  -c, --count N          exit 0 once every output delivered N events\n"
    "  -t, --timeout SECONDS  stop after that long; exit 1 if fewer than\n"
    "                         --count events were delivered\n"
    "      --event-type N     only events of this event type\n"
    "      --type N           only cevents of this cevent type\n"
    "      --name NAME        only events of this name\n"
    "      --rcvbuf BYTES     receive buffer to ask for (default 4194304)\n"
    "      --queue BYTES      datagrams held while the outputs are slow, and\n"
    "                         the most that each output holds of its own\n"
    "                         while its peer is away (default 33554432)\n"
    "      --stats-json       the summary also as one JSON object, the last\n"
    "                         line on stderr\n"
    "  -v, --verbose          say what the receive buffer is, and which\n"
    "                         MQTT each broker speaks\n"
    "  -h, --help, -V, --version\n"
    "Outputs, any number of them, each as often as wanted:\n";

constexpr char kUsageTail[] =
    "An option given twice takes its last value, but a filter given twice\n"
    "matches either value; different filters must all match. Each output\n"
    "takes the events at its own pace: one whose peer is away holds them,\n"
    "and the others go on.\n"
    "Datagrams that are not events are reported on stderr and skipped.\n"
    "SIGINT, SIGTERM or SIGHUP ends it: what is queued is written out, then\n"
    "a summary on stderr, with a line for each output when there are more\n"
    "than one; a second one ends the brokers' linger. SIGUSR1 writes the\n"
    "running counts to stderr, and the run goes on. A socket handed over\n"
    "by the service manager (LISTEN_FDS) is taken in place of binding one;\n"
    "--port may be left out.\n";

}  // namespace

// The kinds appear in the order of output_kinds(). Nothing is put between the pieces, so a kind's
// text has to bring its own final newline or the next piece runs on from it.
std::string usage() {
  std::string u = kUsageHead;
  for (const OutputKind* k : output_kinds()) u += k->usage;
  return u + kUsageTail;
}

namespace {

// Values for options without a short letter start at 256, above any character code, so the number
// getopt_long returns cannot be mistaken for a letter.
enum LongOnly {
  kUtc = 256,
  kRcvbuf,
  kQueue,
  kEventType,
  kType,
  kName,
  kStatsJson,
  // An output's option: kOutputOption + 64 * its kind + its place there.
  kOutputOption = 1024,
};

// There is no terminating entry here, since Table appends the output options first. A new entry
// needs its case in apply(), whose switch silently ignores a value it does not list; h and V are
// dealt with in parse().
constexpr option kCommon[] = {
    {"port", required_argument, nullptr, 'p'},
    {"json", no_argument, nullptr, 'j'},
    {"utc", no_argument, nullptr, kUtc},
    {"read", required_argument, nullptr, 'r'},
    {"monitor", no_argument, nullptr, 'm'},
    {"count", required_argument, nullptr, 'c'},
    {"timeout", required_argument, nullptr, 't'},
    {"event-type", required_argument, nullptr, kEventType},
    {"type", required_argument, nullptr, kType},
    {"name", required_argument, nullptr, kName},
    {"rcvbuf", required_argument, nullptr, kRcvbuf},
    {"queue", required_argument, nullptr, kQueue},
    {"stats-json", no_argument, nullptr, kStatsJson},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
};
// The leading colon makes getopt_long return ':' for a missing argument, which keeps it apart from
// '?' for an unknown option.
constexpr char kCommonShort[] = ":p:jr:mc:t:vhV";

// The whole command line that getopt_long reads: the run's own options,
// then each output kind's.
struct Table {
  // The entries borrow their name pointers from the output kinds, so those names must live as long
  // as this table, which is until the program ends.
  std::vector<option> options;
  std::string short_options = kCommonShort;
  Table() {
    options.assign(std::begin(kCommon), std::end(kCommon));
    const auto kinds = output_kinds();
    for (size_t k = 0; k < kinds.size(); ++k) {
      for (size_t i = 0; i < kinds[k]->options.size(); ++i) {
        const OutputOption& oo = kinds[k]->options[i];
        // Option 2 of kind 1 becomes 1024 + 64 + 2 = 1090, and output_option() gets back 66 / 64 =
        // 1 and 66 % 64 = 2. A kind with more than 64 options would run into the numbers of the
        // next kind.
        const int val = oo.short_name != 0
                            ? oo.short_name
                            : kOutputOption + static_cast<int>(64 * k + i);
        options.push_back({oo.name, oo.has_arg, nullptr, val});
        if (oo.short_name != 0) {
          short_options += oo.short_name;
          if (oo.has_arg == required_argument) short_options += ':';
          if (oo.has_arg == optional_argument) short_options += "::";
        }
      }
    }
    // getopt_long stops at an all-zero entry, so this must stay the last one pushed.
    options.push_back({nullptr, 0, nullptr, 0});
  }
};

const Table& table() {
  static const Table t;
  return t;
}

// The output kind and option that getopt_long's c stands for.
bool output_option(int c, size_t& kind, size_t& index) {
  const auto kinds = output_kinds();
  if (c >= kOutputOption) {
    kind = static_cast<size_t>(c - kOutputOption) / 64;
    index = static_cast<size_t>(c - kOutputOption) % 64;
    return kind < kinds.size() && index < kinds[kind]->options.size();
  }
  // Short letters carry no kind, so they are searched for, and the first kind that has the letter
  // gets it. As apply() asks here before its own switch, an output's letter would also hide the
  // same letter among the run's own options.
  for (kind = 0; kind < kinds.size(); ++kind)
    for (index = 0; index < kinds[kind]->options.size(); ++index)
      if (kinds[kind]->options[index].short_name == c) return true;
  return false;
}

// The state of the outputs while the command line is read: each kind's
// outputs so far, and the options of a kind given before any of its
// outputs, which every one of them takes.
struct Building {
  // The pointer does not own the output: Options::outputs does. It stays good when that vector
  // grows, because only the owning pointers move.
  struct Named {
    size_t kind;
    OutputConfig* config;
  };
  std::vector<Named> named;
  struct Early {
    size_t kind;
    int id;
    std::string name, value;
  };
  // Entries stay after use, so that outputs added later receive them too and settle_outputs() can
  // see which kinds were given options.
  std::vector<Early> early;
};

// Given X, add A, Y, add B, Z, all of one kind, A is set X and Y while B is set X and Z: X came
// before any output and goes to both, the others go to the latest output.
void apply_output(Options& o, Building& b, size_t k, size_t i,
                  const std::string& name, std::string_view v) {
  const OutputKind& kind = *output_kinds()[k];
  const OutputOption& oo = kind.options[i];
  if (oo.adds) {
    // v is empty both for no value and for an empty one; getopt's optarg still tells them apart,
    // so this has to run before the next getopt_long call.
    auto config = kind.add(oo.id, name, v, optarg != nullptr);
    for (const Building::Early& e : b.early)
      if (e.kind == k) config->set(e.id, e.name, e.value);
    // The raw pointer is taken before the move on the next line, which leaves config empty.
    b.named.push_back({k, config.get()});
    o.outputs.push_back(std::move(config));
    return;
  }
  for (auto it = b.named.rbegin(); it != b.named.rend(); ++it) {
    if (it->kind == k) {
      it->config->set(oo.id, name, v);
      return;
    }
  }
  if (kind.check_early != nullptr) kind.check_early(oo.id, name, v);
  b.early.push_back({k, oo.id, name, std::string(v)});
}

void apply(Options& o, Building& b, int c, std::string_view v) {
  const std::string name = ce::cli::long_name(c, table().options.data());
  size_t kind, index;
  if (output_option(c, kind, index)) {
    apply_output(o, b, kind, index, name, v);
    return;
  }
  switch (c) {
    case 'p':
      // The bounds are those of uint16_t, so the cast loses nothing.
      o.port = static_cast<uint16_t>(ce::cli::number(name, v, 0, 65535));
      o.port_given = true;
      break;
    case 'j':
      o.json = true;
      break;
    case kUtc:
      o.utc = true;
      break;
    case 'r':
      // An empty read means that no capture file was asked for, so an empty name would otherwise
      // pass for listening.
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
    case kQueue:
      // From 64 KiB to 16 GiB; the shift is done in 64 bits because 1 << 34 does not fit an int.
      o.queue = ce::cli::number(name, v, 65536, uint64_t{1} << 34);
      break;
    case kStatsJson:
      o.stats_json = true;
      break;
    case 'v':
      o.verbose = true;
      break;
  }
}

// The outputs, once the whole command line is read: the lines on standard
// output when nothing else takes the events, one output at most on
// standard output, each output's own checks.
void settle_outputs(Options& o, const Building& b) {
  const auto kinds = output_kinds();
  // Options whose kind got no output are an error only if that kind supplies a message for it;
  // otherwise they have no effect.
  for (const Building::Early& e : b.early) {
    const char* why = kinds[e.kind]->without_output;
    bool named = false;
    for (const Building::Named& n : b.named) named |= n.kind == e.kind;
    if (why != nullptr && !named) throw UsageError(why);
  }
  const OutputConfig* on_stdout = nullptr;
  bool events = false;
  for (const auto& c : o.outputs) {
    events |= c->takes_events();
    if (!c->takes_stdout()) continue;
    if (on_stdout != nullptr)
      throw UsageError("standard output takes one output: " +
                       on_stdout->kind() + " and " + c->kind() +
                       " were both given -");
    on_stdout = c.get();
  }
  // An output that uses standard output blocks the fallback even if it takes no events, as the two
  // would share the stream.
  if (!events && on_stdout == nullptr) {
    for (const OutputKind* k : kinds)
      if (k->fallback != nullptr) {
        // The fallback joins before the checks below, so it is checked like the others, but it
        // receives no early options.
        o.outputs.insert(o.outputs.begin(), k->fallback());
        break;
      }
  }
  const Common common = o.common();
  for (const auto& c : o.outputs) c->check(common);
  refuse_shared_files(o.read, o.outputs);
}

}  // namespace

// The line is read to its end even after an error, so "--port x --help" still answers with help.
// Only the first error is thrown, and o may by then be partly filled.
Parsed parse(int argc, char** argv, Options& o) {
  std::optional<UsageError> error;
  Parsed answer = Parsed::kRun;
  Building building;
  const Table& t = table();
  opterr = 0;
  // 0, not 1: getopt starts afresh, forgetting where it was inside the
  // arguments of an earlier parse (which may be gone).
  optind = 0;
  int c;
  while ((c = getopt_long(argc, argv, t.short_options.c_str(),
                          t.options.data(), nullptr)) != -1) {
    if (c == 'h' || c == 'V') {
      if (answer == Parsed::kRun)
        answer = c == 'h' ? Parsed::kHelp : Parsed::kVersion;
      continue;
    }
    if (error) continue;
    if (c == '?' || c == ':') {
      error.emplace(ce::cli::option_error(c, argv, t.options.data()));
    } else {
      try {
        // optarg is null for an option without a value, and a string_view must not be built from
        // null.
        apply(o, building, c, optarg != nullptr ? optarg : "");
      } catch (const UsageError& e) {
        error.emplace(e.what());
      }
    }
  }
  if (answer != Parsed::kRun) return answer;
  // getopt_long moves plain arguments behind the options, so once it is done optind is at the
  // first of them.
  if (!error && optind < argc)
    error.emplace("unexpected argument '" + printable(argv[optind]) + "'");
  if (!error && o.monitor && !o.read.empty())
    error.emplace("--read and --monitor are two sources: give one");
  // Tested after the loop, so the order of --port and --monitor does not matter.
  if (!error && o.monitor && o.port == 0)
    error.emplace("--monitor needs a port other than 0");
  if (!error) {
    try {
      settle_outputs(o, building);
    } catch (const UsageError& e) {
      error.emplace(e.what());
    }
  }
  if (error) throw *error;
  return Parsed::kRun;
}

}  // namespace ce::listen
