// SPDX-License-Identifier: MIT
#include "civil_date.h"

namespace ce::receive::fmt {

// Counts from 0000-03-01, so that a leap day ends its year, in eras of 400 years (146097 days).
// Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306 from March, mp 10, so
// 1970-01-01.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year begun in March, so they belong to the next civil year.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

Cursor date_time(Cursor w, int64_t days, int64_t second_of_day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0) {
    w.put('-');
    const uint64_t a = static_cast<uint64_t>(-y);
    // The sign takes one of the four places: year -5 is "-005".
    if (a < 1000) w.fixed(static_cast<uint32_t>(a), 3); else w.u(a);
  } else if (y < 10000) {
    w.fixed(static_cast<uint32_t>(y), 4);
  } else {
    w.u(static_cast<uint64_t>(y));
  }
  const auto sod = static_cast<uint32_t>(second_of_day);
  w.put('-');
  w.fixed(m, 2);
  w.put('-');
  w.fixed(d, 2);
  w.put('T');
  w.fixed(sod / 3600, 2);
  w.put(':');
  w.fixed(sod / 60 % 60, 2);
  w.put(':');
  w.fixed(sod % 60, 2);
  return w;
}

}  // namespace ce::receive::fmt
