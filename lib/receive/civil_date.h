// SPDX-License-Identifier: MIT
// Dates of the proleptic Gregorian calendar from counts of days and
// seconds, for any int64 of either: the years before 1 and after 9999 too.
#pragma once

#include <cstdint>

#include "ce/receive/cursor.h"

namespace ce::receive::fmt {

// Floor division and its remainder, right for negative counts too.
template <class T>
void split(T v, T unit, T& whole, T& rest) {
  whole = v / unit - (v % unit < 0 ? 1 : 0);
  rest = v % unit + (v % unit < 0 ? unit : 0);
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// "YYYY-MM-DDTHH:MM:SS", the year at least four digits (as %04 would give
// it, the sign counted in the width).
Cursor date_time(Cursor w, int64_t days, int64_t second_of_day);

}  // namespace ce::receive::fmt
