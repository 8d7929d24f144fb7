// SPDX-License-Identifier: MIT
// Writes that must not hold the end of a run back: once it is ending and
// the grace has passed (stop.h), a write that blocks gives up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ce::listen {

enum class Wrote { kAll, kGaveUp, kFailed };

// Writes s to fd; written says how much went. Gives up once the run is
// ending and the grace has passed; kFailed leaves errno set.
Wrote write_out(int fd, std::string_view s, size_t& written);

// One line on stderr, the newline added.
void say(const std::string& line);

}  // namespace ce::listen
