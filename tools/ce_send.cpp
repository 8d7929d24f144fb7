// ce-send: sends one cevent, event frame or raw datagram through the event
// library, for shell scripts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ce_events.h"
#include "cli.h"

namespace {

using ce::cli::UsageError;

constexpr char kUsage[] =
    "usage: ce-send cevent [COMMON] [--type N] [--param1 N] [--param2 N]\n"
    "                      [--param3 N] [DATA]\n"
    "       ce-send event --port PORT --event-type N [COMMON] [DATA]\n"
    "       ce-send raw --port PORT [DATA]\n"
    "COMMON: --name NAME --frame-addr MAC --event-addr MAC\n"
    "        --value1 N --value2 N --value3 N\n"
    "DATA:   one argument (its bytes), --data-hex HEX, or --data-file FILE\n"
    "        (- reads stdin)\n"
    "A cevent goes to 127.0.0.1:52032 with the real-time clock's timestamp.\n"
    "Numbers are decimal or 0x hex; MAC is six hex pairs joined by colons;\n"
    "NAME is at most 16 bytes. Options left out are sent as zeros.\n";

// The largest payload of one IPv4 UDP datagram.
constexpr size_t kMaxDatagram = 65507;

// One value for each subcommand word. parse() sets it once, and it decides which options are
// accepted, how much data fits, and which library call send() makes.
enum class Command { kCevent, kEvent, kRaw };

struct Request {
  Command command = Command::kCevent;
  // Port and event type are optional so that parse() can tell "left out" from a given number. It
  // refuses event or raw without a port and event without a type, and send() relies on that when
  // it dereferences them.
  std::optional<uint16_t> port;
  std::optional<uint32_t> event_type;
  // Zero-filled, so a shorter name is padded with zeros. A name of exactly CE_NAME_LEN bytes fills
  // the array and leaves no terminator, so it must not be used as a C string.
  char name[CE_NAME_LEN] = {};
  // An address left out stays empty here and reaches the library as a null pointer.
  std::optional<std::array<uint8_t, 6>> frame_addr, event_addr;
  uint32_t value1 = 0, value2 = 0, value3 = 0;
  uint16_t type = 0;
  uint32_t param1 = 0, param2 = 0, param3 = 0;
  // The payload without any header. parse() keeps its size within max_data() for the command.
  std::vector<uint8_t> data;
};

// The library's headers share the datagram with the data, so they come off the limit: both for a
// cevent, the frame header alone for an event, none for raw.
size_t max_data(Command c) {
  switch (c) {
    case Command::kCevent:
      return kMaxDatagram - CE_FRAME_HEADER_LEN - CE_CEVENT_HEADER_LEN;
    case Command::kEvent:
      return kMaxDatagram - CE_FRAME_HEADER_LEN;
    case Command::kRaw:
      // Raw leaves the switch for the return below it, so the function has a return on every path
      // while the switch still names each enumerator.
      break;
  }
  return kMaxDatagram;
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

// Reads at most limit + 1 bytes: enough to tell that there are too many.
std::vector<uint8_t> read_data_file(std::string_view path, size_t limit) {
  const std::string p(path);
  const bool std_in = p == "-";
  const int fd = std_in ? STDIN_FILENO : open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw UsageError("--data-file: cannot open '" + p +
                     "': " + std::strerror(errno));
  // The one extra byte lets the caller see an oversized file without reading all of it. For raw
  // that means at most 65508 bytes, even from an endless stream.
  std::vector<uint8_t> data(limit + 1);
  size_t got = 0;
  // A pipe or terminal may hand over less than was asked for, so reading goes on until end of file
  // or a full buffer.
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno before the message is built.
      const int err = errno;
      // Standard input was not opened here, so it is left open.
      if (!std_in) close(fd);
      throw UsageError("--data-file: cannot read '" + p +
                       "': " + std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (!std_in) close(fd);
  // Cuts off the zero-filled tail that no read reached.
  data.resize(got);
  return data;
}

// Returns nothing when --help or --version has been answered.
std::optional<Request> parse(int argc, char** argv) {
  if (argc < 2) throw UsageError("missing command: cevent, event or raw");
  // The command has to be the first argument, since it decides which of the later options are
  // known.
  const std::string_view cmd = argv[1];
  if (cmd == "--help") {
    std::fputs(kUsage, stdout);
    return std::nullopt;
  }
  if (cmd == "--version") {
    std::printf("ce-send %s\n", CE_VERSION);
    return std::nullopt;
  }

  Request r;
  if (cmd == "cevent")
    r.command = Command::kCevent;
  else if (cmd == "event")
    r.command = Command::kEvent;
  else if (cmd == "raw")
    r.command = Command::kRaw;
  else
    throw UsageError("unknown command '" + std::string(cmd) +
                     "': cevent, event or raw");

  const bool raw = r.command == Command::kRaw;
  const bool cevent = r.command == Command::kCevent;
  const std::string prefix = std::string(command_name(r.command)) + ": ";
  // The range check in number() runs before the cast, so no value is cut down to 32 bits silently.
  const auto u32 = [](std::string_view opt, std::string_view v) {
    return static_cast<uint32_t>(ce::cli::number(opt, v, 0, UINT32_MAX));
  };

  // Options already handled, to refuse a repeated one. Positional DATA is not entered here;
  // take_data() catches a second one.
  std::set<std::string, std::less<>> seen;
  const char* data_from = nullptr;
  // Only the path is kept while the options are walked. The file is read after the other checks
  // have passed.
  std::optional<std::string_view> data_file;
  // Called by all three data sources before they store anything, so two of them can't be combined.
  // It keeps the pointer, not a copy, so the argument must be a string literal or live as long.
  const auto take_data = [&](const char* from) {
    if (data_from != nullptr)
      throw UsageError(std::string(from) + ": data already given by " +
                       data_from);
    data_from = from;
  };

  // Starts at 2, past the program name and the command.
  ce::cli::Args args(argc, argv, 2);
  while (!args.done()) {
    const std::string_view a = args.next();
    if (!args.is_option()) {
      take_data("DATA");
      r.data.assign(a.begin(), a.end());
      continue;
    }
    if (a == "--help") {
      args.no_value();
      std::fputs(kUsage, stdout);
      return std::nullopt;
    }
    // False for raw, which has no header to put these in, so there they end up in the unknown
    // option branch.
    const bool common =
        !raw && (a == "--name" || a == "--frame-addr" || a == "--event-addr" ||
                 a == "--value1" || a == "--value2" || a == "--value3");
    // A cevent takes no port, so --port after that command is reported as an unknown option.
    if (a == "--port" && !cevent) {
      r.port =
          static_cast<uint16_t>(ce::cli::number(a, args.value(), 1, 65535));
    } else if (a == "--event-type" && r.command == Command::kEvent) {
      r.event_type = u32(a, args.value());
    } else if (a == "--name" && common) {
      const std::string_view v = args.value();
      // Must come before the copy, which trusts this length. The count is in bytes, not
      // characters.
      if (v.size() > CE_NAME_LEN)
        throw UsageError("--name: " + std::to_string(v.size()) +
                         " bytes, at most " + std::to_string(CE_NAME_LEN));
      std::memcpy(r.name, v.data(), v.size());
    } else if (a == "--frame-addr" && common) {
      r.frame_addr = ce::cli::mac(a, args.value());
    } else if (a == "--event-addr" && common) {
      r.event_addr = ce::cli::mac(a, args.value());
    } else if (a == "--value1" && common) {
      r.value1 = u32(a, args.value());
    } else if (a == "--value2" && common) {
      r.value2 = u32(a, args.value());
    } else if (a == "--value3" && common) {
      r.value3 = u32(a, args.value());
    } else if (a == "--type" && cevent) {
      r.type =
          static_cast<uint16_t>(ce::cli::number(a, args.value(), 0, 65535));
    } else if (a == "--param1" && cevent) {
      r.param1 = u32(a, args.value());
    } else if (a == "--param2" && cevent) {
      r.param2 = u32(a, args.value());
    } else if (a == "--param3" && cevent) {
      r.param3 = u32(a, args.value());
    } else if (a == "--data-hex") {
      take_data("--data-hex");
      r.data = ce::cli::hex_bytes(a, args.value());
    } else if (a == "--data-file") {
      take_data("--data-file");
      data_file = args.value();
    } else {
      throw UsageError(prefix + "unknown option " + std::string(a));
    }
    // Runs after the option was handled, so unknown names never get in, and a repeated option with
    // a bad value is reported for the value first. "--value1 1 --value1 2" ends here.
    if (!seen.insert(std::string(a)).second)
      throw UsageError(std::string(a) + ": given twice");
  }
  // Options may come in any order, so a missing one is known only after the walk.
  if (!cevent && !r.port) throw UsageError(prefix + "--port is required");
  if (r.command == Command::kEvent && !r.event_type)
    throw UsageError(prefix + "--event-type is required");

  const size_t limit = max_data(r.command);
  if (data_file) r.data = read_data_file(*data_file, limit);
  // Covers DATA and --data-hex as well as a file. A file's real size is unknown because reading
  // stopped at limit + 1, hence "more than" in its message.
  if (r.data.size() > limit) {
    const std::string amount = data_file ? "more than " + std::to_string(limit)
                                         : std::to_string(r.data.size());
    // data_from can't be null here: data above the limit is not empty, and each source calls
    // take_data() first.
    throw UsageError(std::string(data_from) + ": " + amount +
                     " bytes of data, at most " + std::to_string(limit) +
                     " fit one " + command_name(r.command) + " datagram");
  }
  return r;
}

int send(const Request& r) {
  // Empty data is passed as null with length 0 to the cevent and event calls.
  const void* data = r.data.empty() ? nullptr : r.data.data();
  // Lossless, since parse() has capped the size at 65507 or less.
  const auto len = static_cast<uint32_t>(r.data.size());
  const uint8_t* frame_addr = r.frame_addr ? r.frame_addr->data() : nullptr;
  const uint8_t* event_addr = r.event_addr ? r.event_addr->data() : nullptr;
  switch (r.command) {
    case Command::kCevent:
      ce_send_cevent(r.name, frame_addr, event_addr, r.value1, r.value2,
                     r.value3, r.type, r.param1, r.param2, r.param3, data, len);
      return 0;
    case Command::kEvent:
      ce_send_event_to_port(*r.port, r.name, frame_addr, event_addr, r.value1,
                            r.value2, r.value3, *r.event_type, data, len);
      return 0;
    case Command::kRaw:
      break;
  }
  // A negative result gives exit status 1, which keeps a failed send apart from a usage error,
  // status 2. errno is read before any other call can change it.
  if (ce_send_to_port(*r.port, r.data.data(), r.data.size()) < 0) {
    std::fprintf(stderr, "ce-send: cannot send to 127.0.0.1:%u: %s\n", *r.port,
                 std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Request> r;
  // The parser reports a bad argument or an unreadable data file by throwing, so nothing has been
  // sent when this returns 2.
  try {
    r = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "ce-send: %s\n", e.what());
    return 2;
  }
  // An empty result means --help or --version was answered, which counts as success.
  if (!r) return 0;
  return send(*r);
}
