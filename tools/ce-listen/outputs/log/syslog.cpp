// SPDX-License-Identifier: MIT
#include "outputs/log/syslog.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <strings.h>

#include "cli.h"

namespace ce::listen {

namespace {

// Turns a priority's text into its two codes and writes syslog records into a string the caller
// owns. One lookup serves both name tables: syslog_priority runs it for the facility, then for the
// severity, and throws at the first that is unknown. The longer append_syslog_record builds the
// record piece by piece from its arguments alone; the shorter one reads the clock and the process
// id and hands them to it. Both append, so what out already holds stays in front of the record.
struct Name {
  std::string_view name;
  uint8_t code;
};

// The names of <syslog.h>'s facilitynames and prioritynames, which
// logger(1) takes; the first of each code is the one an error line lists.
constexpr std::array<Name, 21> kFacilities{{
    {"kern", 0},   {"user", 1},     {"mail", 2},      {"daemon", 3},
    {"auth", 4},   {"security", 4}, {"syslog", 5},    {"lpr", 6},
    {"news", 7},   {"uucp", 8},     {"cron", 9},      {"authpriv", 10},
    {"ftp", 11},   {"local0", 16},  {"local1", 17},   {"local2", 18},
    {"local3", 19}, {"local4", 20}, {"local5", 21},   {"local6", 22},
    {"local7", 23},
}};
constexpr std::array<Name, 11> kSeverities{{
    {"emerg", 0}, {"panic", 0},   {"alert", 1},  {"crit", 2},
    {"err", 3},   {"error", 3},   {"warning", 4}, {"warn", 4},
    {"notice", 5}, {"info", 6},   {"debug", 7},
}};

template <size_t N>
std::optional<uint8_t> lookup(const std::array<Name, N>& names,
                              std::string_view text) {
  for (const Name& n : names) {
    // The sizes must agree first: strncasecmp looks at text.size() characters only, so "err" would
    // otherwise match "error" too. It also keeps the comparison inside both views, which need not
    // end in a NUL.
    if (n.name.size() == text.size() &&
        strncasecmp(n.name.data(), text.data(), text.size()) == 0)
      return n.code;
  }
  return std::nullopt;
}

// Written out by hand, not built from kFacilities: a name added to the table is accepted at once
// but listed in errors only when added here too.
constexpr std::string_view kFacilityList =
    "kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
    "authpriv, ftp, local0 to local7";
constexpr std::string_view kSeverityList =
    "emerg, alert, crit, err, warning, notice, info, debug";

constexpr std::array<std::string_view, 12> kMonths{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// With v 4, a space as pad gives " 4" and a zero gives "04".
void two_digits(std::string& out, int v, char pad) {
  out.push_back(v < 10 ? pad : static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void decimal(std::string& out, int64_t v) {
  // Twenty characters hold the longest int64_t, the minimum with its sign, so to_chars cannot run
  // out of room.
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

SyslogPriority syslog_priority(std::string_view option, std::string_view text) {
  // The first dot splits: "local0.warning" gives codes 16 and 4, so PRI 132. "a.b.c" would leave
  // "b.c" as the severity, and ".info" an empty facility; neither is in the tables, so both throw.
  const size_t dot = text.find('.');
  const std::string_view facility =
      dot == std::string_view::npos ? "user" : text.substr(0, dot);
  const std::string_view severity =
      dot == std::string_view::npos ? text : text.substr(dot + 1);
  const auto what = [&](std::string_view part, std::string_view name,
                        std::string_view list) {
    return cli::UsageError(std::string(option) + ": unknown " +
                           std::string(part) + " '" + cli::printable(name) +
                           "' in '" + cli::printable(text) + "' (" +
                           std::string(list) + ")");
  };
  const std::optional<uint8_t> f = lookup(kFacilities, facility);
  if (!f) throw what("facility", facility, kFacilityList);
  const std::optional<uint8_t> s = lookup(kSeverities, severity);
  if (!s) throw what("severity", severity, kSeverityList);
  return {*f, *s};
}

void append_syslog_record(std::string& out, SyslogPriority priority,
                          const std::tm& local_time, pid_t pid,
                          std::string_view message) {
  out.push_back('<');
  decimal(out, priority.code());
  out.push_back('>');
  // The remainder keeps the index inside the table whatever tm_mon holds.
  out.append(kMonths[static_cast<size_t>(local_time.tm_mon) % 12]);
  out.push_back(' ');
  two_digits(out, local_time.tm_mday, ' ');
  out.push_back(' ');
  two_digits(out, local_time.tm_hour, '0');
  out.push_back(':');
  two_digits(out, local_time.tm_min, '0');
  out.push_back(':');
  two_digits(out, local_time.tm_sec, '0');
  out.push_back(' ');
  out.append(kLogIdentifier);
  out.push_back('[');
  decimal(out, pid);
  out.append("]: ");
  out.append(message);
}

void append_syslog_record(std::string& out, SyslogPriority priority,
                          std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  append_syslog_record(out, priority, local, getpid(), message);
}

}  // namespace ce::listen
