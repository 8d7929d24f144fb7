// SPDX-License-Identifier: MIT
// -w/--pcap FILE: every datagram received, event or not, into a capture; -
// is standard output. It takes no events: the lines still go to standard
// output unless it is the capture's.
#include <getopt.h>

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

  // The capture that --read reads is refused as the file to write, by
  // what it is (file_identity.h): opening it would empty it first, and a
  // file appended to while it is read never ends.
  std::string file() const override { return file_; }

  std::unique_ptr<Output> open(const Common& c) const override {
    try {
      return CaptureOutput::open(file_, c.queue);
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
