// SPDX-License-Identifier: MIT
// The lines ce-listen prints for a decoded event: text for people, or one
// JSON object per line. Both are written straight into the caller's
// buffer, without the printf family: ce-listen formats every event it
// receives, and this is where its time goes.
#pragma once

#include <netinet/in.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "ce/receive/datagram.h"
#include "ce/receive/decoder.h"

namespace ce::receive {

// The receive time of a text line: local time as TZ gives it, or UTC.
// Holds the zone offset of the quarter hour last shown, so that a flood
// asks the C library once per quarter hour, not once per line.
class Clock {
 public:
  explicit Clock(bool utc) : utc_(utc) {}
  // "2026-12-22T18:34:16.472081344+01:00", or with --utc "...344Z".
  void append(std::string& out, const timespec& t);

 private:
  friend void append_text(std::string& out, const decode::Event& e,
                          const Datagram& r, Clock& clock);
  friend char* write_text(char* room, const decode::Event& e,
                          const Datagram& r, Clock& clock);
  // The zone's offset at t, seconds east of UTC (0 in UTC).
  int32_t offset_at(const timespec& t);

  bool utc_;
  bool slot_known_ = false;
  int64_t slot_start_ = 0;  // the first second of the quarter hour offset_
                            // holds for
  int32_t offset_ = 0;        // seconds east of UTC
};

// Appends one line, newline included. A text line begins with the
// receive time; a cevent's own time stamp is shown in UTC.
void append_text(std::string& out, const decode::Event& e, const Datagram& r,
                 Clock& clock);
// "time" is the receive time in UTC, RFC 3339 with nanoseconds.
void append_json(std::string& out, const decode::Event& e, const Datagram& r);

// The same lines written at room, into a buffer of the caller's, for one
// that keeps its lines in memory it manages itself (a std::string's room
// is filled with zeros before it is written, or the line is copied in):
// room holds text_room(e) or json_room(e) bytes at least, some of them
// scratch past the line's end. Returns the line's end.
size_t text_room(const decode::Event& e);
size_t json_room(const decode::Event& e);
char* write_text(char* room, const decode::Event& e, const Datagram& r,
                 Clock& clock);
char* write_json(char* room, const decode::Event& e, const Datagram& r);

// "2023-11-14T22:13:20.123Z" for milliseconds since the epoch; any int64.
std::string utc_time_ms(int64_t ms);

// "127.0.0.1:52032"
std::string address(const sockaddr_in& sa);

// True when the bytes are well-formed UTF-8 throughout.
bool valid_utf8(std::string_view s);

}  // namespace ce::receive
