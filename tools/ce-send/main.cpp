// SPDX-License-Identifier: MIT
// ce-send: sends one cevent, event frame or raw datagram, for shell scripts.
// It builds the datagram with the library's own encoders and sends it
// through ce_send_to_port, so that it can say when nothing went out.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ce_events.h"
#include "cli.h"
#include "ce/encode.h"
#include "ce/wire/udp_limit.h"

namespace {

using ce::cli::printable;
using ce::cli::UsageError;

// Builds one datagram from the command line and sends it to a port of 127.0.0.1. parse() finds the
// command, reads its options into a Request by way of kOptionTable and refuses what does not fit
// together; send() then reads the data file if one was named, has datagram() encode the fields and
// passes the bytes to ce_send_to_port. Bad arguments travel as UsageError and later failures as
// Failure, and main() turns both into the exit status. A new option needs an Id, a table row and,
// unless it fills a uint32_t field, a case in parse().
constexpr char kUsage[] =
    "usage: ce-send cevent [-p PORT] [--type N] [--param1 N] [--param2 N]\n"
    "                      [--param3 N] [COMMON] [DATA]\n"
    "       ce-send event -p PORT --event-type N [COMMON] [DATA]\n"
    "       ce-send raw -p PORT [DATA]\n"
    "Sends one datagram to 127.0.0.1:PORT.\n"
    "  -p, --port PORT        UDP port, 1 to 65535 (cevent: default 52032)\n"
    "      --type N           cevent: the cevent's type, 0 to 65535\n"
    "      --event-type N     event: the frame's event type\n"
    "  --param1 N, --param2 N, --param3 N\n"
    "                         cevent: the cevent's params\n"
    "  -h, --help, -V, --version\n"
    "COMMON, for cevent and event:\n"
    "  -n, --name NAME        at most 16 bytes\n"
    "  --frame-addr MAC       the frame's destination and source address\n"
    "  --event-addr MAC\n"
    "  --value1 N, --value2 N, --value3 N\n"
    "DATA, one of:\n"
    "  an argument            its bytes\n"
    "  -x, --data-hex HEX     hex pairs, nothing between them\n"
    "  -f, --data-file FILE   the file's bytes; - reads stdin\n"
    "A cevent carries the real-time clock's milliseconds. Numbers are\n"
    "decimal or 0x hex; a MAC is six hex bytes joined by colons\n"
    "(2:0:0:0:0:1 or 02:00:00:00:00:01). Options left out are sent as\n"
    "zeros. Options and DATA follow the command in any order; an option\n"
    "given twice takes its last value; -- ends the options, --opt=VALUE\n"
    "works too.\n"
    "Exit: 0 sent, 1 not sent (the reason on stderr), 2 bad arguments.\n";

enum class Command { kCevent, kEvent, kRaw };

// Which commands take an option.
constexpr unsigned kCevent = 1, kEvent = 2, kRaw = 4;
// Each command is one bit, so a mask can name several: kFramed is 3 and kAny is 7.
constexpr unsigned kFramed = kCevent | kEvent, kAny = kFramed | kRaw;

unsigned bit(Command c) {
  switch (c) {
    case Command::kCevent:
      return kCevent;
    case Command::kEvent:
      return kEvent;
    case Command::kRaw:
      break;
  }
  return kRaw;
}

const char* command_name(Command c) {
  switch (c) {
    case Command::kCevent:
      return "cevent";
    case Command::kEvent:
      return "event";
    case Command::kRaw:
      break;
  }
  return "raw";
}

// Option ids: a short option's letter, or a number above every letter.
enum Id : int {
  kPort = 'p',
  kName = 'n',
  kDataHex = 'x',
  kDataFile = 'f',
  kHelp = 'h',
  kVersion = 'V',
  // The ids without a letter count up from here. find_command() recognizes them by optopt >=
  // kType, so this one must stay the lowest.
  kType = 256,
  kEventType,
  kFrameAddr,
  kEventAddr,
  kValue1,
  kValue2,
  kValue3,
  kParam1,
  kParam2,
  kParam3,
};

// The leading colon makes getopt return ':' for a missing value, where an unknown option gives
// '?'. A colon after a letter means that the option takes a value.
constexpr char kShortOptions[] = ":p:n:x:f:hV";

struct Request {
  Command command = Command::kCevent;
  // Empty when not given: send() then takes CE_CEVENT_PORT, which parse() lets happen for a cevent
  // alone.
  std::optional<uint16_t> port;
  uint32_t event_type = 0;
  // Padded with zeros. A name that fills the array leaves no terminator, so this is not to be read
  // as a C string.
  char name[CE_NAME_LEN] = {};
  // Empty when not given, which datagram() passes to the encoder as a null pointer.
  std::optional<std::array<uint8_t, 6>> frame_addr, event_addr;
  uint32_t value1 = 0, value2 = 0, value3 = 0;
  uint16_t type = 0;
  uint32_t param1 = 0, param2 = 0, param3 = 0;
  std::optional<std::string> data_file;
  std::vector<uint8_t> data;
};

struct OptionRow {
  const char* name;
  int has_arg;
  Id id;
  unsigned commands;
  // Where this is set, parse() stores the number through it and needs no case for the option.
  uint32_t Request::*u32 = nullptr;  // a field that takes any uint32_t
};

constexpr OptionRow kOptionTable[] = {
    {"port", required_argument, kPort, kAny},
    {"type", required_argument, kType, kCevent},
    {"event-type", required_argument, kEventType, kEvent, &Request::event_type},
    {"param1", required_argument, kParam1, kCevent, &Request::param1},
    {"param2", required_argument, kParam2, kCevent, &Request::param2},
    {"param3", required_argument, kParam3, kCevent, &Request::param3},
    {"name", required_argument, kName, kFramed},
    {"frame-addr", required_argument, kFrameAddr, kFramed},
    {"event-addr", required_argument, kEventAddr, kFramed},
    {"value1", required_argument, kValue1, kFramed, &Request::value1},
    {"value2", required_argument, kValue2, kFramed, &Request::value2},
    {"value3", required_argument, kValue3, kFramed, &Request::value3},
    {"data-hex", required_argument, kDataHex, kAny},
    {"data-file", required_argument, kDataFile, kAny},
    {"help", no_argument, kHelp, kAny},
    {"version", no_argument, kVersion, kAny},
};

const option* long_options() {
  static const auto options = [] {
    // One element more than the table: it stays all zeros, which is how getopt_long knows the end
    // of the list.
    std::array<option, std::size(kOptionTable) + 1> o{};
    for (size_t i = 0; i < std::size(kOptionTable); ++i)
      o[i] = {kOptionTable[i].name, kOptionTable[i].has_arg, nullptr,
              kOptionTable[i].id};
    return o;
  }();
  return options.data();
}

const OptionRow& row(int id) {
  for (const OptionRow& s : kOptionTable)
    if (s.id == id) return s;
  // A letter in kShortOptions without a row in the table would end here, as a mistake in the
  // program and not in its arguments.
  throw std::logic_error("no option " + std::to_string(id));
}

std::string flag_name(int id) { return std::string("--") + row(id).name; }

// "cevent and event", for the commands an option belongs to.
std::string commands_in(unsigned commands) {
  std::string out;
  // Goes through the commands in a fixed order, so kFramed reads "cevent and event" and a single
  // bit gives one name alone.
  for (const Command c : {Command::kCevent, Command::kEvent, Command::kRaw}) {
    if ((commands & bit(c)) == 0) continue;
    if (!out.empty()) out += " and ";
    out += command_name(c);
  }
  return out;
}

// What went wrong after the arguments were read: exit 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail_errno(const std::string& what) {
  throw Failure(what + ": " + std::strerror(errno));
}

// What is left of a UDP payload after the headers. A cevent pays for two, its own record's and
// that of the frame around it, an event for the frame's, and raw data for none.
size_t max_data(Command c) {
  switch (c) {
    case Command::kCevent:
      return ce::kMaxUdpPayload - CE_FRAME_HEADER_LEN - CE_CEVENT_HEADER_LEN;
    case Command::kEvent:
      return ce::kMaxUdpPayload - CE_FRAME_HEADER_LEN;
    case Command::kRaw:
      break;
  }
  return ce::kMaxUdpPayload;
}

std::string too_much(const std::string& from, const std::string& amount,
                     Command c) {
  const size_t limit = max_data(c);
  return from + ": " + amount + " bytes of data, at most " +
         std::to_string(limit) + " fit one " + command_name(c) + " datagram";
}

// Reads at most one byte more than fits: enough to tell that there are too
// many.
std::vector<uint8_t> read_data_file(const std::string& path, Command c) {
  const size_t limit = max_data(c);
  const bool std_in = path == "-";
  const std::string shown = "'" + printable(path) + "'";
  const int fd =
      std_in ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno("--data-file: cannot open " + shown);
  std::vector<uint8_t> data(limit + 1);
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    // A signal came before any byte was read: nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, which fail_errno() reads for its message, so the error of read()
      // is kept across it.
      const int err = errno;
      if (!std_in) close(fd);
      errno = err;
      fail_errno("--data-file: cannot read " + shown);
    }
    // Only 0 is the end of the input. A pipe may hand over its bytes in several short reads, so a
    // read that brings less than was asked for goes round again.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Standard input was not opened here and is left open.
  if (!std_in) close(fd);
  // The reading stopped at the first byte too many, so the true size is unknown and the message
  // can only say "more than".
  if (got > limit)
    throw Failure(
        too_much("--data-file", "more than " + std::to_string(limit), c));
  data.resize(got);
  return data;
}

// Prints the help or the version when c asks for it.
bool answered(int c) {
  if (c == kHelp) std::fputs(kUsage, stdout);
  if (c == kVersion) std::printf("ce-send %s\n", CE_VERSION);
  return c == kHelp || c == kVersion;
}

// Help and version, and refusals of every option but those, before the
// command. Returns the command's index in argv, or nothing when help or
// version has been answered.
std::optional<int> find_command(int argc, char** argv) {
  // Keeps getopt from printing messages of its own, here and in parse(): the refusals are thrown
  // as UsageError.
  opterr = 0;
  int c;
  // The plus sign stops getopt at the first argument that is not an option, the command, so that
  // the options after it are left for parse().
  while ((c = getopt_long(argc, argv, "+:hV", long_options(), nullptr)) != -1) {
    if (answered(c)) return std::nullopt;
    // Outside the command getopt knows -h and -V alone: it reports another
    // of ce-send's short options as unknown, and any option's missing value.
    const bool known = optopt >= kType ||
                       (optopt != 0 && std::strchr(kShortOptions + 1, optopt));
    // Puts the option's own id in place of the error, so that the message tells where it belongs:
    // for "ce-send -p 5 raw" getopt returns '?' with optopt 'p', c becomes 'p', and --port is said
    // to follow the command.
    if ((c == '?' || c == ':') && known && optopt != kHelp &&
        optopt != kVersion)
      c = optopt;
    if (c == ':' || c == '?')
      throw ce::cli::option_error(c, argv, long_options());
    const std::string name = flag_name(c);
    throw UsageError(name +
                     ": options follow the command: cevent, event or raw");
  }
  if (optind >= argc) throw UsageError("missing command: cevent, event or raw");
  return optind;
}

// Returns nothing when --help or --version has been answered.
std::optional<Request> parse(int argc, char** argv) {
  const std::optional<int> at = find_command(argc, argv);
  if (!at) return std::nullopt;

  Request r;
  const std::string_view cmd = argv[*at];
  if (cmd == "cevent")
    r.command = Command::kCevent;
  else if (cmd == "event")
    r.command = Command::kEvent;
  else if (cmd == "raw")
    r.command = Command::kRaw;
  else
    throw UsageError("unknown command '" + printable(cmd) +
                     "': cevent, event or raw");
  const std::string prefix = std::string(command_name(r.command)) + ": ";

  // The command stands where getopt expects the program's name.
  argc -= *at;
  argv += *at;
  optind = 0;  // starts getopt afresh on these arguments
  // An event type of 0 may be asked for, so the field cannot show whether --event-type was given;
  // this set can.
  std::set<int> seen;
  std::vector<std::string> data_from;  // the options that gave data
  // Notes each source once: the same option given twice keeps its last value, while two different
  // sources are refused after the loop.
  const auto given_data = [&](const std::string& from) {
    if (std::find(data_from.begin(), data_from.end(), from) == data_from.end())
      data_from.push_back(from);
  };
  int c;
  // Without a plus sign GNU getopt moves other arguments behind the options, so DATA may stand
  // before them and is found at optind once the loop ends.
  while ((c = getopt_long(argc, argv, kShortOptions, long_options(),
                          nullptr)) != -1) {
    if (c == ':' || c == '?')
      throw ce::cli::option_error(c, argv, long_options());
    if (answered(c)) return std::nullopt;
    const OptionRow& s = row(c);
    // Tested before the value is read, so an option of another command is refused as such even
    // when its value is malformed too.
    if ((s.commands & bit(r.command)) == 0)
      throw UsageError(flag_name(c) + " is not an option of " +
                       command_name(r.command) + " (only of " +
                       commands_in(s.commands) + ")");
    seen.insert(c);

    if (s.u32 != nullptr) {
      r.*s.u32 = static_cast<uint32_t>(
          ce::cli::number(flag_name(c), optarg, 0, UINT32_MAX));
      continue;
    }
    switch (static_cast<Id>(c)) {
      case kPort:
        r.port = static_cast<uint16_t>(
            ce::cli::number(flag_name(c), optarg, 1, 65535));
        break;
      case kType:
        r.type = static_cast<uint16_t>(
            ce::cli::number(flag_name(c), optarg, 0, 65535));
        break;
      case kName: {
        const std::string_view v = ce::cli::event_name(flag_name(c), optarg);
        // An earlier --name may have been longer: without clearing, "abcdef" followed by "xy"
        // would leave "xycdef".
        std::memset(r.name, 0, sizeof r.name);
        std::memcpy(r.name, v.data(), v.size());
        break;
      }
      case kFrameAddr:
        r.frame_addr = ce::cli::mac(flag_name(c), optarg);
        break;
      case kEventAddr:
        r.event_addr = ce::cli::mac(flag_name(c), optarg);
        break;
      case kDataHex:
        given_data(flag_name(c));
        r.data = ce::cli::hex_bytes(flag_name(c), optarg);
        break;
      case kDataFile:
        given_data(flag_name(c));
        // Only the path is kept. send() reads the file once all arguments have been accepted, so
        // one that cannot be read is a Failure and not a UsageError.
        r.data_file = optarg;
        break;
      default:  // answered above, or a uint32_t field
        break;
    }
  }
  if (optind < argc) {
    // Noted even when the argument is empty: an empty DATA beside --data-hex is still refused as a
    // second source.
    data_from.push_back("DATA");
    const std::string_view v = argv[optind++];
    r.data.assign(v.begin(), v.end());
  }
  if (optind < argc)
    throw UsageError("unexpected argument '" + printable(argv[optind]) +
                     "': DATA is one argument");
  if (data_from.size() > 1)
    throw UsageError(data_from[0] + " and " + data_from[1] +
                     " both give the data; give one");

  if (r.command != Command::kCevent && !r.port)
    throw UsageError(prefix + "--port is required");
  if (r.command == Command::kEvent && !seen.contains(kEventType))
    throw UsageError(prefix + "--event-type is required");
  // data_from[0] exists here, since data that is not empty came from a source noted above. A
  // file's bytes are not read yet; read_data_file() holds them to the same limit.
  if (r.data.size() > max_data(r.command))
    throw UsageError(
        too_much(data_from[0], std::to_string(r.data.size()), r.command));
  return r;
}

// The datagram the library sends for the same values, built as the
// library builds it: the cevent record first, then the frame around it.
std::vector<uint8_t> datagram(const Request& r) {
  if (r.command == Command::kRaw) return r.data;
  std::vector<uint8_t> data = r.data;
  uint32_t event_type = r.event_type;
  if (r.command == Command::kCevent) {
    int64_t ms;
    if (!ce::encode::clock_ms(&ms))
      fail_errno("cannot read the real-time clock");
    std::vector<uint8_t> record(CE_CEVENT_HEADER_LEN + r.data.size());
    ce::encode::cevent_record(record.data(), r.type, r.param1, r.param2,
                              r.param3, ms, r.data.data(),
                              static_cast<uint32_t>(r.data.size()));
    // The finished record becomes the frame's data, and the frame's type is the one that marks a
    // cevent, whatever event_type the request holds.
    data = std::move(record);
    event_type = CE_EVENT_TYPE_CEVENT;
  }
  // Sized after the step above, so that for a cevent it has room for the record's header as well
  // as the data.
  std::vector<uint8_t> frame(CE_FRAME_HEADER_LEN + data.size());
  ce::encode::event_frame(
      frame.data(), r.name, r.frame_addr ? r.frame_addr->data() : nullptr,
      r.event_addr ? r.event_addr->data() : nullptr, r.value1, r.value2,
      r.value3, event_type, data.empty() ? nullptr : data.data(),
      static_cast<uint32_t>(data.size()));
  return frame;
}

void send(Request& r) {
  // Comes first, since datagram() takes the data from the request. This is also why r is not
  // const.
  if (r.data_file) r.data = read_data_file(*r.data_file, r.command);
  const uint16_t port = r.port.value_or(CE_CEVENT_PORT);
  const std::vector<uint8_t> d = datagram(r);
  if (ce_send_to_port(port, d.data(), d.size()) < 0)
    fail_errno("cannot send to 127.0.0.1:" + std::to_string(port));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::optional<Request> r = parse(argc, argv);
    // An empty result means that the help or the version was printed: nothing is sent and the exit
    // status is 0.
    if (r) send(*r);
  } catch (const UsageError& e) {
    return ce::cli::usage_failure("ce-send", e);
  } catch (const Failure& e) {
    std::fprintf(stderr, "ce-send: %s\n", e.what());
    return 1;
  }
  return 0;
}
