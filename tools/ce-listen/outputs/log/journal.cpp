// SPDX-License-Identifier: MIT
#include "outputs/log/journal.h"

#include <cstdint>
#include <cstring>

#include "ce/receive/ascii_words.h"
#include "ce/receive/cursor.h"
#include "ce/receive/utf8.h"
#include "outputs/log/syslog.h"

namespace ce::listen {

namespace {

using ce::receive::fmt::append_bounded;
using ce::receive::fmt::Cursor;

// The most the fields but MESSAGE take beyond the name's and the data's
// bytes: each field's name, the binary form's length word, every number
// at its widest.
constexpr size_t kFieldsMax = 640;

// Where the words of printable ASCII end (ascii_words.h).
size_t printable_prefix(std::string_view v) {
  size_t i = 0;
  while (i + 4 <= v.size() &&
         ce::receive::ascii::all_printable(ce::receive::ascii::word_at(v.data() + i)))
    i += 4;
  return i;
}

// Shown as NAME=value: well-formed UTF-8 without control characters but
// the tab.
bool is_text(std::string_view v) {
  for (size_t i = printable_prefix(v); i < v.size();) {
    const auto b = static_cast<uint8_t>(v[i]);
    if (b < 0x80) {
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

// name_eq is the field's name and its '=', a literal: copied as a copy of
// a size known here, a few word moves, where a copy of a size known only
// at run time is a call of libc's memcpy.
template <size_t N>
[[gnu::always_inline]] inline Cursor field(Cursor w, const char (&name_eq)[N],
                                           std::string_view value) {
  if (is_text(value)) {
    w.put(std::string_view(name_eq, N - 1));
  } else {
    w.put(std::string_view(name_eq, N - 2));
    w.put('\n');
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i, n >>= 8) w.put(static_cast<char>(n & 0xFF));
  }
  w.put(value);
  w.put('\n');
  return w;
}

template <size_t N>
[[gnu::always_inline]] inline Cursor number(Cursor w, const char (&name_eq)[N],
                                            uint32_t v) {
  w.put(std::string_view(name_eq, N - 1));
  w.u32(v);
  w.put('\n');
  return w;
}

template <size_t N>
[[gnu::always_inline]] inline Cursor address(Cursor w, const char (&name_eq)[N],
                                             const decode::Addr& a) {
  w.put(std::string_view(name_eq, N - 1));
  w.addr(a);
  w.put('\n');
  return w;
}

std::string_view bytes(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::span<const uint8_t> data_of(const decode::Event& event) {
  return event.cevent ? event.cevent->data : event.frame.data;
}

size_t fields_bound(const decode::Event& event) {
  return kFieldsMax + event.frame.name.size() + data_of(event).size();
}

// Every field after MESSAGE, in their order.
Cursor fields(Cursor w, const decode::Event& event, SyslogPriority priority) {
  const decode::Frame& f = event.frame;
  w = number(w, "PRIORITY=", priority.severity);
  w = number(w, "SYSLOG_FACILITY=", priority.facility);
  w.put(std::string_view("SYSLOG_IDENTIFIER=ce-listen"));
  static_assert(kLogIdentifier == "ce-listen");
  w.put('\n');
  w = number(w, "CE_EVENT_TYPE=", f.event_type);
  w = number(w, "CE_VALUE1=", f.value1);
  w = number(w, "CE_VALUE2=", f.value2);
  w = number(w, "CE_VALUE3=", f.value3);
  if (const std::string_view name = decode::name_of(f); !name.empty())
    w = field(w, "CE_NAME=", name);
  w = address(w, "CE_ADDR=", f.src);
  w = address(w, "CE_EVENT_ADDR=", f.event_addr);
  if (event.cevent) {
    const decode::Cevent& c = *event.cevent;
    w = number(w, "CE_CEVENT_TYPE=", c.type);
    w = number(w, "CE_PARAM1=", c.param1);
    w = number(w, "CE_PARAM2=", c.param2);
    w = number(w, "CE_PARAM3=", c.param3);
    w.put(std::string_view("CE_TIMESTAMP_MS="));
    w.i(c.timestamp_ms);
    w.put('\n');
  }
  if (const auto data = data_of(event); !data.empty())
    w = field(w, "CE_DATA=", bytes(data));
  return w;
}

}  // namespace

void append_journal_entry(std::string& out, const decode::Event& event,
                          std::string_view message, SyslogPriority priority) {
  append_bounded(out, message.size() + fields_bound(event), [&](Cursor w) {
    return fields(field(w, "MESSAGE=", message), event, priority);
  });
}

void append_journal_entry(std::string& out, const ce::receive::Datagram& d,
                          const decode::Event& event,
                          ce::receive::Clock& clock, SyslogPriority priority) {
  // The text line is printable ASCII throughout (its writer escapes every
  // other byte), so MESSAGE takes the text form, and the line's newline
  // ends the field.
  static constexpr std::string_view kMessage = "MESSAGE=";
  append_bounded(out, kMessage.size() + ce::receive::text_room(event) +
                          fields_bound(event),
                 [&](Cursor w) {
                   w.put(kMessage);
                   w.p = ce::receive::write_text(w.p, event, d, clock);
                   return fields(w, event, priority);
                 });
}

}  // namespace ce::listen
