// SPDX-License-Identifier: MIT
#include "time_text.h"

#include <arpa/inet.h>

#include <charconv>

#include "civil_date.h"

namespace ce::receive::fmt {

namespace {

// The date and time of day of the second last shown, kept while the
// seconds that follow it are the same: a flood of events shows the same
// second thousands of times, and working out its date takes 64-bit
// divisions. One for the receive times and one for the cevents' own
// times, for each thread that formats.
struct SecondText {
  bool valid = false;
  int64_t key = 0;  // the second; for milliseconds, the first of the second
  uint8_t len = 0;
  char text[40] = {};  // "YYYY-MM-DDTHH:MM:SS", any int64 of either
  // For milliseconds: the second since the epoch in decimal, when >= 1.
  uint8_t seconds_len = 0;
  char seconds[Cursor::kShortCopy] = {};
};

thread_local SecondText g_receive_second;
thread_local SecondText g_event_second;

// The second holding ms (ms above INT64_MIN + 999, whose second starts
// within int64), its date and its count of seconds.
const SecondText& event_second(int64_t ms) {
  SecondText& c = g_event_second;
  if (c.valid && ms >= c.key &&
      static_cast<uint64_t>(ms) - static_cast<uint64_t>(c.key) < 1000)
    return c;
  // Split without a product that could overflow at either end of int64.
  int64_t days, in_day;
  split<int64_t>(ms, 86'400'000, days, in_day);
  Cursor w{c.text};
  w = date_time(w, days, in_day / 1000);
  c.len = static_cast<uint8_t>(w.p - c.text);
  c.key = ms - in_day % 1000;
  c.seconds_len = 0;
  if (c.key >= 1000)
    c.seconds_len = static_cast<uint8_t>(
        std::to_chars(c.seconds, c.seconds + sizeof c.seconds, c.key / 1000)
            .ptr -
        c.seconds);
  c.valid = true;
  return c;
}

}  // namespace

Cursor utc_ms(Cursor w, int64_t ms) {
  if (ms < INT64_MIN + 1000) {
    int64_t days, in_day;
    split<int64_t>(ms, 86'400'000, days, in_day);
    w = date_time(w, days, in_day / 1000);
    w.put('.');
    w.fixed(static_cast<uint32_t>(in_day % 1000), 3);
    w.put('Z');
    return w;
  }
  const SecondText& c = event_second(ms);
  w.put_short(c.text, c.len);
  w.put('.');
  w.fixed(static_cast<uint32_t>(static_cast<uint64_t>(ms) -
                                static_cast<uint64_t>(c.key)),
          3);
  w.put('Z');
  return w;
}

Cursor ms_number(Cursor w, int64_t ms) {
  if (ms < 1000) {
    w.i(ms);
    return w;
  }
  const SecondText& c = event_second(ms);
  w.put_short(c.seconds, c.seconds_len);
  w.fixed(static_cast<uint32_t>(ms - c.key), 3);
  return w;
}

Cursor time_ns(Cursor w, const timespec& t, int32_t offset, bool utc) {
  const int64_t local = static_cast<int64_t>(t.tv_sec) + offset;
  SecondText& c = g_receive_second;
  if (!c.valid || c.key != local) {
    int64_t days, in_day;
    split<int64_t>(local, 86'400, days, in_day);
    Cursor cw{c.text};
    cw = date_time(cw, days, in_day);
    c.len = static_cast<uint8_t>(cw.p - c.text);
    c.key = local;
    c.valid = true;
  }
  w.put_short(c.text, c.len);
  w.put('.');
  if (t.tv_nsec >= 0 && t.tv_nsec < 1'000'000'000)
    w.fixed(static_cast<uint32_t>(t.tv_nsec), 9);
  else
    w.fixed(static_cast<uint32_t>(static_cast<uint64_t>(t.tv_nsec) %
                                  1'000'000'000),
            9);
  if (utc) {
    w.put('Z');
    return w;
  }
  const int32_t a = offset < 0 ? -offset : offset;
  w.put(offset < 0 ? '-' : '+');
  w.fixed(static_cast<uint32_t>(a / 3600), 2);
  w.put(':');
  w.fixed(static_cast<uint32_t>(a / 60 % 60), 2);
  return w;
}

Cursor address(Cursor w, const sockaddr_in& sa) {
  const uint32_t ip = ntohl(sa.sin_addr.s_addr);
  for (int shift = 24; shift >= 0; shift -= 8) {
    w.u32((ip >> shift) & 0xFF);
    if (shift != 0) w.put('.');
  }
  w.put(':');
  w.u32(ntohs(sa.sin_port));
  return w;
}

namespace {

// The sender last shown, kept: most datagrams come from the one address.
struct AddressText {
  bool valid = false;
  uint32_t addr = 0;
  uint16_t port = 0;
  uint8_t len = 0;
  char text[Cursor::kShortCopy] = {};  // "255.255.255.255:65535" at most
};

thread_local AddressText g_sender;

}  // namespace

Cursor sender(Cursor w, const sockaddr_in& sa) {
  AddressText& c = g_sender;
  if (!c.valid || c.addr != sa.sin_addr.s_addr || c.port != sa.sin_port) {
    Cursor cw{c.text};
    cw = address(cw, sa);
    c.len = static_cast<uint8_t>(cw.p - c.text);
    c.addr = sa.sin_addr.s_addr;
    c.port = sa.sin_port;
    c.valid = true;
  }
  w.put_short(c.text, c.len);
  return w;
}

}  // namespace ce::receive::fmt
