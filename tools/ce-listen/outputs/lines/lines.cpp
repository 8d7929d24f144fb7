// SPDX-License-Identifier: MIT
// -o/--lines FILE and --json-lines FILE: the event lines to a file, or to
// standard output (-). Without any output that takes the events, the lines
// go to standard output, as --json says.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ce/receive/error.h"
#include "cli.h"
#include "outputs/lines/line_output.h"
#include "outputs/outputs.h"

namespace ce::listen {

namespace {

// Makes the event lines available as an output kind. add() turns an option and its value into a
// LinesConfig, which only remembers the file name and the format; nothing is created or emptied
// until its open() builds the LineOutput. Both options share add() and differ by id alone, while
// fallback() supplies standard output without any option.
enum Id { kLines, kJsonLines };

class LinesConfig final : public OutputConfig {
 public:
  // json: always JSON, whatever --json says.
  LinesConfig(std::string file, bool json) : file_(std::move(file)), json_(json) {}

  bool takes_stdout() const override { return file_ == "-"; }
  std::string file() const override { return file_; }
  // Tells which option was used, not the final format: -o with --json still reports "lines"
  // although open() writes JSON.
  std::string kind() const override { return json_ ? "json-lines" : "lines"; }
  std::string target() const override {
    return file_ == "-" ? "standard output" : file_;
  }
  std::unique_ptr<Output> open(const Common& c) const override {
    // Either one is enough: --json turns -o into JSON, and --json-lines needs no --json.
    const bool json = json_ || c.json;
    // Not owned, so standard output stays open when the output is destroyed.
    if (file_ == "-")
      return std::make_unique<LineOutput>(STDOUT_FILENO, false,
                                          "standard output", json, c.utc,
                                          c.queue);
    // O_TRUNC empties an existing file at once, so any check of the path has to come before this
    // call.
    const int fd =
        ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
      throw ce::receive::Error("cannot write " + ce::receive::printable(file_) +
                               ": " +
                               std::strerror(errno));
    return std::make_unique<LineOutput>(fd, true, file_, json, c.utc,
                                        c.queue);
  }

 private:
  std::string file_;
  bool json_;
};

constexpr OutputOption kOptions[] = {
    {"lines", required_argument, kLines, true, 'o'},
    {"json-lines", required_argument, kJsonLines, true},
};

std::unique_ptr<OutputConfig> add(int id, const std::string& name,
                                  std::string_view value, bool) {
  if (value.empty()) throw ce::cli::UsageError(name + ": empty file name");
  return std::make_unique<LinesConfig>(std::string(value), id == kJsonLines);
}

std::unique_ptr<OutputConfig> fallback() {
  // false leaves the format to --json.
  return std::make_unique<LinesConfig>("-", false);
}

}  // namespace

// A const at namespace scope has internal linkage by default; this declaration makes the
// definition below visible to other source files.
extern const OutputKind lines_output_kind;
const OutputKind lines_output_kind = {
    kOptions,
    "  -o, --lines FILE       the event lines (text, or JSON with --json) to\n"
    "                         FILE; - is standard output\n"
    "      --json-lines FILE  JSON Lines to FILE, whatever --json says\n",
    add,
    nullptr,
    fallback,
};

}  // namespace ce::listen
