// SPDX-License-Identifier: MIT
#include "summary.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "ce/receive/error.h"
#include "ce/receive/utf8.h"

namespace ce::listen {

namespace {

// Null means either no output that takes events or more than one; a caller that must tell these
// apart uses event_outputs(). The pointer leads into outs and holds only while that vector is left
// unchanged.
const Summary::Out* only_event_output(const std::vector<Summary::Out>& outs) {
  const Summary::Out* only = nullptr;
  for (const Summary::Out& o : outs) {
    if (!o.events) continue;
    if (only != nullptr) return nullptr;
    only = &o;
  }
  return only;
}

size_t event_outputs(const std::vector<Summary::Out>& outs) {
  size_t n = 0;
  for (const Summary::Out& o : outs) n += o.events ? 1 : 0;
  return n;
}

// A JSON string of v's bytes: well-formed UTF-8 as it is, each byte that
// is not as the text \xHH (as the lines show it), so that the object stays
// UTF-8 whatever a path holds.
void add_json_string(std::string& s, const std::string& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  s += '"';
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    // The branches below take n as 0 for a byte that starts no well-formed sequence, 1 for a plain
    // single byte, and more for a sequence to copy whole.
    const size_t n = ce::utf8::sequence_length(std::string_view(v).substr(i));
    // The C1 controls (U+0080 to U+009F) escaped as the C0 ones: the line
    // goes out with any raw control as \xHH, which is no JSON escape.
    const bool c1 =
        n == 2 && c == 0xC2 && static_cast<unsigned char>(v[i + 1]) < 0xA0;
    if (n > 1 && !c1) {
      s.append(v, i, n);
      i += n;
      continue;
    }
    if (c1) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x",
                    static_cast<unsigned char>(v[i + 1]));
      s += esc;
      i += 2;
      continue;
    }
    ++i;
    if (n == 0) {
      // Two backslashes reach the output, so that the JSON stays valid: the byte 0xff is written
      // as \\xff, which a parser reads back as the four characters \xff.
      s += "\\\\x";
      s += kDigits[c >> 4];
      s += kDigits[c & 15];
    } else if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      s += esc;
    } else {
      s += static_cast<char>(c);
    }
  }
  s += '"';
}

// The comma is decided by the last character written: none straight after an opening brace, one
// after any earlier member. So s must never be empty here, and key goes out unescaped, which suits
// only plain names.
void add_member(std::string& s, const char* key, uint64_t v) {
  if (s.back() != '{') s += ',';
  s += '"';
  s += key;
  s += "\":";
  s += std::to_string(v);
}

}  // namespace

// Outputs must already be filled in, in the dispatcher's own order, since index i pairs the two.
// Counters are assigned, not added, so it can be called again for running counts. The kernel,
// queue, left_unread, lines_suppressed, skipped and filter_active members are not touched here.
void Summary::take(const Dispatcher& d) {
  events = d.events();
  dropped = d.dropped();
  filtered = d.filtered();
  after_count = d.after_count();
  for (size_t i = 0; i < outputs.size(); ++i) {
    outputs[i].count = d.count(i);
    outputs[i].datagrams = d.datagrams();
  }
}

// With no event output, or with several, no single delivered count speaks for the run, so the
// events that passed the filters are given instead.
uint64_t Summary::delivered() const {
  const Out* only = only_event_output(outputs);
  return only != nullptr ? only->count.delivered : events;
}

uint64_t Summary::least_delivered() const {
  bool any = false;
  uint64_t least = 0;
  for (const Out& o : outputs) {
    if (!o.events) continue;
    // The first event output sets the minimum; compared with the initial 0 it would stay 0.
    // Outputs that delivered 10 and 7 give 7.
    least = any ? std::min(least, o.count.delivered) : o.count.delivered;
    any = true;
  }
  return any ? least : events;
}

namespace {

// The lost of l by why, each reason that has any: "A why, B why".
std::string lost_reasons(uint64_t queue_full, const Lost& l) {
  std::string why;
  const auto reason = [&](uint64_t n, const std::string& what) {
    if (n == 0) return;
    why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  reason(queue_full, "queue full");
  uint64_t said = 0;
  for (const auto& [text, n] : l.refused_by) {
    reason(n, text);
    said += n;
  }
  // What refused_by does not name. With 5 refused and 3 of them named, the text gives those 3 by
  // their reason and then "2 refused or not taken by its peer". The named counts must never add up
  // to more than refused, or this unsigned subtraction wraps.
  reason(l.refused - said, "refused or not taken by its peer");
  reason(l.bound, "behind by more than --queue");
  reason(l.failed, "output failed");
  reason(l.ended, "still held at the end");
  return why;
}

}  // namespace

std::vector<std::string> Summary::lines(bool running) const {
  const Out* only = only_event_output(outputs);
  const Lost none;
  // Without exactly one event output, the empty none stands in, and the first line then shows only
  // the queue's losses; each output's own losses are left to the lines below.
  const Lost& out_lost = only != nullptr ? only->count.lost : none;
  const uint64_t lost = queue + out_lost.total();
  const std::string head =
      running ? "ce-listen: running counts: " : "ce-listen: ";
  std::string first = head + std::to_string(delivered()) + " events, ";
  if (only != nullptr && only->count.held != 0)
    first += std::to_string(only->count.held) + " held, ";
  first += std::to_string(dropped) + " dropped, " +
                      std::to_string(kernel) + " lost in the kernel, " +
                      std::to_string(lost) + " lost in ce-listen";
  // A queue of 2 and a bound of 3 read "5 lost in ce-listen (2 queue full, 3 behind by more than
  // --queue)". The outputs' own lines pass 0 for the queue, whose losses belong to no single
  // output.
  if (lost != 0) first += " (" + lost_reasons(queue, out_lost) + ")";
  if (filter_active)
    first += ", " + std::to_string(filtered) + " filtered out";
  if (after_count != 0)
    first += ", " + std::to_string(after_count) + " received after the count";
  if (left_unread != 0)
    first += ", " + std::to_string(left_unread) + " left unread at the end";
  if (!skipped.empty()) first += ", " + skipped;
  if (lines_suppressed != 0)
    first += ", " + std::to_string(lines_suppressed) +
             " of its lines on stderr suppressed";
  std::vector<std::string> lines = {first};
  // With one output that takes the events, the first line is its own: a
  // line of its own only for a capture that did not write every datagram.
  const bool each = event_outputs(outputs) >= 2;
  for (const Out& o : outputs) {
    const Lost& l = o.count.lost;
    if (!each && (o.events || (l.total() == 0 && o.count.held == 0)))
      continue;
    std::string line = head + o.kind + " " + ce::receive::printable(o.target) + ": ";
    if (!o.events) {
      line += std::to_string(o.count.delivered) + " datagrams";
      if (o.count.held != 0)
        line += ", " + std::to_string(o.count.held) + " held";
      if (l.total() != 0)
        line += ", " + std::to_string(l.total()) + " lost (" +
                lost_reasons(0, l) + ")";
      lines.push_back(line);
      continue;
    }
    line += std::to_string(o.count.delivered) + " delivered, ";
    if (o.count.held != 0) line += std::to_string(o.count.held) + " held, ";
    line += std::to_string(l.total()) + " lost";
    if (l.total() != 0) line += " (" + lost_reasons(0, l) + ")";
    if (o.count.after_count != 0)
      line += ", " + std::to_string(o.count.after_count) + " after the count";
    if (filter_active) line += ", " + std::to_string(filtered) + " filtered out";
    lines.push_back(line);
  }
  // A loop of its own, so that failures follow all the counts and are also told for an output the
  // loop above skipped.
  for (const Out& o : outputs)
    if (!o.count.failure.empty())
      lines.push_back(head + o.kind + " " + ce::receive::printable(o.target) +
                      " failed: " + o.count.failure);
  return lines;
}

std::string Summary::json() const {
  std::string s = "{";
  // The events member holds only what passed the filters, so filtered is added back here and in
  // the next line. With 10 passed, 3 filtered, 2 dropped and 1 after the count, datagrams is 16
  // and events 13. Kernel losses, queue losses and unread datagrams stay out of both sums.
  add_member(s, "datagrams", events + filtered + dropped + after_count);
  add_member(s, "events", events + filtered);
  add_member(s, "filtered", filtered);
  add_member(s, "dropped", dropped);
  add_member(s, "after_count", after_count);
  add_member(s, "lost_in_kernel", kernel);
  add_member(s, "lost_in_queue", queue);
  add_member(s, "left_unread", left_unread);
  add_member(s, "lines_suppressed", lines_suppressed);
  s += ",\"outputs\":[";
  bool first = true;
  for (const Out& o : outputs) {
    if (!first) s += ',';
    first = false;
    s += "{\"output\":";
    add_json_string(s, o.kind);
    s += ",\"to\":";
    add_json_string(s, o.target);
    const Lost& l = o.count.lost;
    // The failure key appears only when there is one, as lost_refused_by does further down, so a
    // script must treat both as optional.
    if (!o.count.failure.empty()) {
      s += ",\"failure\":";
      add_json_string(s, o.count.failure);
    }
    if (!o.events) {
      add_member(s, "datagrams", o.count.delivered);
      add_member(s, "lost", l.total());
      add_member(s, "lost_refused", l.refused);
      add_member(s, "lost_behind", l.bound);
      add_member(s, "lost_failed", l.failed);
      add_member(s, "lost_at_end", l.ended);
    } else {
      add_member(s, "delivered", o.count.delivered);
      add_member(s, "lost", l.total());
      add_member(s, "lost_refused", l.refused);
      // These may add up to less than lost_refused: unlike the text lines, no entry is written for
      // refusals without a named reason.
      if (!l.refused_by.empty()) {
        s += ",\"lost_refused_by\":{";
        bool first_reason = true;
        for (const auto& [why, n] : l.refused_by) {
          if (!first_reason) s += ',';
          first_reason = false;
          add_json_string(s, why);
          s += ':' + std::to_string(n);
        }
        s += '}';
      }
      add_member(s, "lost_behind", l.bound);
      add_member(s, "lost_failed", l.failed);
      add_member(s, "lost_at_end", l.ended);
      add_member(s, "after_count", o.count.after_count);
      add_member(s, "filtered", filtered);
    }
    s += '}';
  }
  s += "]}";
  return s;
}

}  // namespace ce::listen
