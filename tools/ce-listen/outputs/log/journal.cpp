// SPDX-License-Identifier: MIT
#include "outputs/log/journal.h"

#include <charconv>
#include <cstdint>

#include "outputs/log/syslog.h"
#include "ce/receive/utf8.h"

namespace ce::listen {

namespace {

// Serializes one decoded event into the journal's field format by appending to a caller's string.
// append_journal_entry() sets the order of the fields; number() and address() format into a stack
// buffer and hand the text to field(), which asks is_text() which of the two forms the value
// needs. Nothing is sent here, and what the string already holds stays in front.
bool is_text(std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<uint8_t>(v[i]);
    if (b < 0x80) {
      // A newline fails here too: in the NAME=value form it would end the field early.
      if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t n = utf8::sequence_length(v.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (is_text(value)) {
    out.push_back('=');
  } else {
    out.push_back('\n');
    uint64_t n = value.size();
    // Low byte first whatever the host's order: a length of 300 becomes 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i, n >>= 8) out.push_back(static_cast<char>(n & 0xFF));
  }
  out.append(value);
  out.push_back('\n');
}

void number(std::string& out, std::string_view name, int64_t v) {
  // Fits the longest int64_t exactly, a minus sign and 19 digits; to_chars adds no NUL.
  char buf[20];
  field(out, name, std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr));
}

void address(std::string& out, std::string_view name, const decode::Addr& a) {
  static constexpr char digits[] = "0123456789abcdef";
  // Six bytes give 12 digits and 5 colons, exactly 17; field() is given the whole buffer, so the
  // address must fill it.
  char buf[17];
  char* p = buf;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i != 0) *p++ = ':';
    *p++ = digits[a[i] >> 4];
    *p++ = digits[a[i] & 15];
  }
  field(out, name, std::string_view(buf, sizeof buf));
}

std::string_view bytes(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

void append_journal_entry(std::string& out, const decode::Event& event,
                          std::string_view message, SyslogPriority priority) {
  const decode::Frame& f = event.frame;
  field(out, "MESSAGE", message);
  number(out, "PRIORITY", priority.severity);
  number(out, "SYSLOG_FACILITY", priority.facility);
  field(out, "SYSLOG_IDENTIFIER", kLogIdentifier);
  number(out, "CE_EVENT_TYPE", f.event_type);
  number(out, "CE_VALUE1", f.value1);
  number(out, "CE_VALUE2", f.value2);
  number(out, "CE_VALUE3", f.value3);
  if (const std::string_view name = decode::name_of(f); !name.empty())
    field(out, "CE_NAME", name);
  address(out, "CE_ADDR", f.src);
  address(out, "CE_EVENT_ADDR", f.event_addr);
  std::span<const uint8_t> data = f.data;
  if (event.cevent) {
    const decode::Cevent& c = *event.cevent;
    number(out, "CE_CEVENT_TYPE", c.type);
    number(out, "CE_PARAM1", c.param1);
    number(out, "CE_PARAM2", c.param2);
    number(out, "CE_PARAM3", c.param3);
    number(out, "CE_TIMESTAMP_MS", c.timestamp_ms);
    // Replaces the frame's data, so that CE_DATA is written at most once.
    data = c.data;
  }
  if (!data.empty()) field(out, "CE_DATA", bytes(data));
}

}  // namespace ce::listen
