// SPDX-License-Identifier: MIT
// --syslog[=SOCKET] and --journal[=SOCKET]: each event to the local log
// daemon; --log-priority sets what they are logged as.
#include <getopt.h>

#include "cli.h"
#include "outputs/log/journal.h"
#include "outputs/log/log_output.h"
#include "outputs/log/log_socket.h"
#include "outputs/log/syslog.h"
#include "outputs/outputs.h"

namespace ce::listen {

namespace {

// Builds the log outputs from the command line. add() picks the socket path, checks it and returns
// a LogConfig with the default priority; set() can then change the priority, and open() passes it
// all to a LogOutput, whose socket makes its first attempt to connect as it is constructed.
enum Id { kSyslog, kJournal, kLogPriority };

class LogConfig final : public OutputConfig {
 public:
  LogConfig(LogOutput::Kind kind, std::string socket)
      : kind_(kind), socket_(std::move(socket)) {}

  void set(int id, const std::string& name, std::string_view v) override {
    // Other ids are ignored; without this call the default priority stands.
    if (id == kLogPriority) priority_ = syslog_priority(name, v);
  }
  std::string kind() const override {
    return kind_ == LogOutput::Kind::kSyslog ? "syslog" : "journal";
  }
  std::string target() const override { return socket_; }
  std::unique_ptr<Output> open(const Common& c) const override {
    return std::make_unique<LogOutput>(kind_, socket_, priority_, c.json,
                                       c.utc, c.queue);
  }

 private:
  LogOutput::Kind kind_;
  std::string socket_;
  SyslogPriority priority_;  // user.info
};

constexpr OutputOption kOptions[] = {
    {"syslog", optional_argument, kSyslog, true},
    {"journal", optional_argument, kJournal, true},
    {"log-priority", required_argument, kLogPriority, false},
};

std::unique_ptr<OutputConfig> add(int id, const std::string& name,
                                  std::string_view v, bool has_value) {
  // The argument is optional: when absent, the default path is used below, but one that is given
  // and empty is refused.
  if (has_value && v.empty())
    throw ce::cli::UsageError(name + ": empty socket name");
  const bool syslog = id == kSyslog;
  std::string socket = has_value ? std::string(v)
                       : syslog  ? std::string(kSyslogSocket)
                                 : std::string(kJournalSocket);
  // A path that does not exist yet passes, so a daemon may start later; one that is too long, or
  // names something other than a socket, stops here.
  if (std::string error; !check_socket_path(socket, error))
    throw ce::cli::UsageError(name + ": " + error);
  return std::make_unique<LogConfig>(
      syslog ? LogOutput::Kind::kSyslog : LogOutput::Kind::kJournal,
      std::move(socket));
}

// Parses the value on a throwaway config and drops the result, so only an error from
// syslog_priority() has an effect. The kind and the empty path play no part: set() reads neither,
// and the constructor opens nothing.
void check_early(int id, const std::string& name, std::string_view v) {
  LogConfig(LogOutput::Kind::kSyslog, {}).set(id, name, v);
}

}  // namespace

extern const OutputKind log_output_kind;
// The null after the message stands where lines_output_kind has its fallback: this kind offers no
// output when none was asked for.
const OutputKind log_output_kind = {
    kOptions,
    "      --syslog[=SOCKET]  each event as a syslog record to the local\n"
    "                         daemon (default /dev/log)\n"
    "      --journal[=SOCKET] each event as a journal entry with its fields\n"
    "                         (default /run/systemd/journal/socket)\n"
    "      --log-priority FACILITY.LEVEL\n"
    "                         of those records (default user.info)\n",
    add,
    "--log-priority needs --syslog or --journal",
    nullptr,
    check_early,
};

}  // namespace ce::listen
