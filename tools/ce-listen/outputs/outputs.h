// SPDX-License-Identifier: MIT
// The outputs that ce-listen can be given, any number of them in one run:
// each kind in a folder of its own here, with its options, its lines of
// --help, the configuration that its options fill in and the Output that
// the configuration opens. The kinds are listed once, in
// outputs/CMakeLists.txt; the command line knows them only through this.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "output.h"

namespace ce::listen {

// What the run's own options say that an output may need.
struct Common {
  bool json = false;       // --json
  bool utc = false;        // --utc
  std::string read;        // --read's capture, if any
  size_t queue = 0;        // --queue: the bound of an output's own backlog
  bool verbose = false;    // -v
  uint16_t port = 0;       // the port listened on (--port, or the socket's)
};

// One output, as the command line named it.
class OutputConfig {
 public:
  virtual ~OutputConfig() = default;

  // One of its kind's own options (an id of its OutputOption), for this
  // output. Throws ce::cli::UsageError.
  virtual void set(int /*id*/, const std::string& /*name*/,
                   std::string_view /*value*/) {}
  // The whole command line has been read. Throws ce::cli::UsageError.
  virtual void check(const Common&) const {}
  // Reads what it needs of the system before anything is opened (a
  // password, the files it will use), once the command line is checked, so
  // that what cannot work is refused before the run starts. Throws
  // ce::cli::UsageError, or ce::receive::Error for a file it cannot use
  // (both exit 2).
  virtual void prepare(const Common&) {}
  // It takes the events: with none of these, the lines go to standard
  // output. False for the capture, which takes every datagram.
  virtual bool takes_events() const { return true; }
  // The file it writes ("-": standard output), for ce-listen to refuse
  // one file given twice; empty for an output that writes none.
  virtual std::string file() const { return {}; }
  virtual bool takes_stdout() const { return false; }
  // Why this build cannot run it (ce-listen exits 2), or empty.
  virtual std::string unavailable() const { return {}; }
  // How the summary names it: a word, and where it delivers.
  virtual std::string kind() const = 0;
  virtual std::string target() const = 0;
  // Opens it once the source is open. Throws ce::receive::Error; null when
  // the run ended while it waited (for a FIFO's reader).
  virtual std::unique_ptr<Output> open(const Common&) const = 0;
};

struct OutputOption {
  const char* name;  // the long option
  int has_arg;       // no_argument, required_argument or optional_argument
  int id;            // the kind's own number for it
  bool adds;         // it names a new output of the kind, with its value
  char short_name = 0;
};

struct OutputKind {
  std::span<const OutputOption> options;
  const char* usage;  // its lines of --help
  // A new output, from an option that adds one; has_value: an optional
  // value was given. Throws ce::cli::UsageError.
  std::unique_ptr<OutputConfig> (*add)(int id, const std::string& name,
                                       std::string_view value, bool has_value);
  // Said when the kind's own options come without an output of the kind;
  // null: they are let be.
  const char* without_output = nullptr;
  // The output to add when no output takes the events and standard output
  // is free (the lines); null for the others.
  std::unique_ptr<OutputConfig> (*fallback)() = nullptr;
  // Checks the value of one of its options given before any output of the
  // kind, where it is given, as set() would. Throws ce::cli::UsageError.
  void (*check_early)(int id, const std::string& name,
                      std::string_view value) = nullptr;
};

// Every kind, in the order of --help.
std::span<const OutputKind* const> output_kinds();

}  // namespace ce::listen
