// SPDX-License-Identifier: MIT
#include "outputs/log/syslog.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <strings.h>

#include "ce/receive/cursor.h"
#include "cli.h"

namespace ce::listen {

namespace {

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

// Scans the table in order and ignores case. The lengths must match first: text is a view with no
// NUL at its end, and the check keeps "err" from matching "error" by its first three letters. An
// empty text matches nothing, since no name is empty.
template <size_t N>
std::optional<uint8_t> lookup(const std::array<Name, N>& names,
                              std::string_view text) {
  for (const Name& n : names) {
    if (n.name.size() == text.size() &&
        strncasecmp(n.name.data(), text.data(), text.size()) == 0)
      return n.code;
  }
  return std::nullopt;
}

constexpr std::string_view kFacilityList =
    "kern, user, mail, daemon, auth, syslog, lpr, news, uucp, cron, "
    "authpriv, ftp, local0 to local7";
constexpr std::string_view kSeverityList =
    "emerg, alert, crit, err, warning, notice, info, debug";

constexpr std::array<std::string_view, 12> kMonths{
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// For v from 0 to 99: 4 gives " 4" with a space as pad and "04" with '0', while 15 gives "15" with
// either.
void two_digits(std::string& out, int v, char pad) {
  out.push_back(v < 10 ? pad : static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// 20 characters hold the longest int64_t, the minimum with its sign and 19 digits, so to_chars
// always has room.
void decimal(std::string& out, int64_t v) {
  char buf[20];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace

SyslogPriority syslog_priority(std::string_view option, std::string_view text) {
  // Only the first dot splits: "local0.warning" gives facility local0 and severity warning,
  // "notice" gives user and notice, and "user.info.x" fails because "info.x" is no severity.
  const size_t dot = text.find('.');
  const std::string_view facility =
      dot == std::string_view::npos ? "user" : text.substr(0, dot);
  const std::string_view severity =
      dot == std::string_view::npos ? text : text.substr(dot + 1);
  // Builds the error without throwing it, so that both throws below word it alike.
  const auto what = [&](std::string_view part, std::string_view name,
                        std::string_view list) {
    return cli::UsageError(std::string(option) + ": unknown " +
                           std::string(part) + " '" + cli::printable(name) +
                           "' in '" + cli::printable(text) + "' (" +
                           std::string(list) + ")");
  };
  // The facility is looked up first, so a text with both parts unknown is reported for its
  // facility.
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
  // The remainder keeps the index inside the table whatever tm_mon holds; 10 picks "Nov".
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

namespace {

// The record's text before its message, kept while the second and the
// priority stay the same: the local time takes some 500 ARM instructions
// to work out, and events come many to a second. Copied whole, as a copy
// of a fixed size.
struct Prefix {
  // The longest prefix is 44 bytes with a ten-digit PID: 5 for "<191>", 15 for the time, 1 space,
  // 9 for the name, 1 bracket, 10 digits and 3 for "]: ".
  static constexpr size_t kMax = 64;  // "<191>Mmm dd hh:mm:ss ce-listen[PID]: "
  std::time_t second = -1;
  // No priority has a negative code, so the first call in a thread always builds the text.
  int code = -1;
  size_t len = 0;
  char text[kMax];
};

// Each thread keeps its own prefix, so no lock is needed. The reference stays valid for the
// thread's life, but a later call there may rewrite what it refers to: use it before calling
// again.
const Prefix& prefix_now(SyslogPriority priority) {
  thread_local Prefix kept;
  const std::time_t now = std::time(nullptr);
  if (now != kept.second || priority.code() != kept.code) {
    std::tm local{};
    localtime_r(&now, &local);
    std::string text;
    // The empty message makes the text end right after "]: ", where the callers put theirs.
    append_syslog_record(text, priority, local, getpid(), {});
    kept.len = std::min(text.size(), Prefix::kMax);
    std::memcpy(kept.text, text.data(), kept.len);
    kept.second = now;
    kept.code = priority.code();
  }
  return kept;
}

}  // namespace

void append_syslog_record(std::string& out, SyslogPriority priority,
                          std::string_view message) {
  const Prefix& prefix = prefix_now(priority);
  out.reserve(out.size() + prefix.len + message.size());
  out.append(prefix.text, prefix.len);
  out.append(message);
}

void append_syslog_record(std::string& out, SyslogPriority priority,
                          const ce::receive::Datagram& d,
                          const decode::Event& e, bool json,
                          ce::receive::Clock& clock) {
  using ce::receive::fmt::Cursor;
  const Prefix& prefix = prefix_now(priority);
  // The bound has to come from the same form, JSON or text, as the writer chosen below.
  const size_t room = json ? ce::receive::json_room(e) : ce::receive::text_room(e);
  ce::receive::fmt::append_bounded(out, Prefix::kMax + room, [&](Cursor w) {
    // Copies all 64 bytes, then moves on by len only, so the line overwrites what lies past the
    // prefix. The room asked for counts kMax, not len, so the full copy fits even before a short
    // line.
    std::memcpy(w.p, prefix.text, Prefix::kMax);
    w.p += prefix.len;
    w.p = json ? ce::receive::write_json(w.p, e, d)
               : ce::receive::write_text(w.p, e, d, clock);
    --w.p;  // the line's newline: the datagram is the record
    return w;
  });
}

}  // namespace ce::listen
