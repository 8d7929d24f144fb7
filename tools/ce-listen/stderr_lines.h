// SPDX-License-Identifier: MIT
// ce-listen's own lines on standard error, which never hold it back: a
// line is put in a bounded buffer and written by a thread of its own, so
// that a reader of stderr that stops (a FIFO's, the journal's stream)
// costs lines, counted, and never events. Every line is shown with its
// control bytes escaped (ce::receive::without_controls), and under a flood each kind of line goes out at
// most once a second (after a first few), with "... and N more like it"
// once the flood ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ce::listen {

// Starts the writer thread. Until then, and where it cannot start (false,
// errno set), a line is written at once if stderr can take it, else lost.
bool start_stderr_lines();

// One line, the newline added; of its kind (the text with its numbers
// taken out) a few go out at once, then one a second at the most.
void say(const std::string& line);
// Lines that were asked for (the summary, the running counts): each
// written, as long as the buffer has room.
void tell(const std::vector<std::string>& lines);

// The lines not written so far: held back by a flood, or with no room
// left or no stderr to take them.
uint64_t lines_suppressed();

// Says "... and N more like it" for each flood still held back, as if it
// had ended now: before the summary.
void end_floods();

// The end: says the floods still held back and waits for the lines to be
// written, at most for what is left of the grace (stop.h).
void finish_stderr_lines();

}  // namespace ce::listen
