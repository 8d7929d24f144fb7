// SPDX-License-Identifier: MIT
// -w/--pcap FILE: every datagram received, event or not, into a capture; -
// is standard output. It takes no events: the lines still go to standard
// output unless it is the capture's.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ce/receive/error.h"
#include "cli.h"
#include "outputs/capture/capture_output.h"
#include "outputs/outputs.h"

namespace ce::listen {

namespace {

class CaptureConfig final : public OutputConfig {
 public:
  explicit CaptureConfig(std::string file) : file_(std::move(file)) {}

  bool takes_events() const override { return false; }
  bool takes_stdout() const override { return file_ == "-"; }
  std::string kind() const override { return "pcap"; }
  std::string target() const override {
    return file_ == "-" ? "standard output" : file_;
  }

  // The capture to write must not be the one being read: opening it would
  // empty it first, and a file appended to while it is read never ends.
  // Either may be a standard descriptor ("-"), compared by what it is open
  // on: its device and inode. A terminal or /dev/null on both is no file
  // that either could harm.
  void check(const Common& c) const override {
    if (c.read.empty()) return;
    struct stat r, w;
    const bool read_stdin = c.read == "-", write_stdout = file_ == "-";
    if ((read_stdin ? fstat(STDIN_FILENO, &r) : stat(c.read.c_str(), &r)) !=
            0 ||
        (write_stdout ? fstat(STDOUT_FILENO, &w) : stat(file_.c_str(), &w)) !=
            0)
      return;
    if (r.st_dev != w.st_dev || r.st_ino != w.st_ino || S_ISCHR(r.st_mode))
      return;
    // Appended, not "'" + ...: GCC 12 takes that insert() for a copy that
    // overlaps itself (a false -Wrestrict) in a Release build.
    const auto quoted = [](const std::string& path) {
      std::string q(1, '\'');
      q += ce::cli::printable(path);
      q += '\'';
      return q;
    };
    const std::string read = read_stdin ? "standard input" : quoted(c.read);
    const std::string written =
        write_stdout ? "standard output" : quoted(file_);
    if (read_stdin || write_stdout)
      throw ce::cli::UsageError("--pcap " + written + " and --read " + read +
                                " are the same file: it would be overwritten");
    throw ce::cli::UsageError(
        "--pcap " + written +
        " is the capture that --read reads: it would be overwritten");
  }

  std::unique_ptr<Output> open(const Common&) const override {
    try {
      return CaptureOutput::open(file_);
    } catch (const ce::receive::Error& e) {
      throw ce::receive::Error(std::string("cannot write ") + e.what());
    }
  }

 private:
  std::string file_;
};

constexpr OutputOption kOptions[] = {
    {"pcap", required_argument, 0, true, 'w'},
};

std::unique_ptr<OutputConfig> add(int, const std::string& name,
                                  std::string_view value, bool) {
  if (value.empty()) throw ce::cli::UsageError(name + ": empty file name");
  return std::make_unique<CaptureConfig>(std::string(value));
}

}  // namespace

extern const OutputKind capture_output_kind;
const OutputKind capture_output_kind = {
    kOptions,
    "  -w, --pcap FILE        every datagram to FILE (pcap, raw IPv4, its\n"
    "                         sender kept); - is standard output, and the\n"
    "                         event lines then go there only when asked\n"
    "                         (-o FILE)\n",
    add,
};

}  // namespace ce::listen
