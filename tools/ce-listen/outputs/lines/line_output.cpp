// SPDX-License-Identifier: MIT
#include "outputs/lines/line_output.h"

#include <utility>

namespace ce::listen {

LineOutput::LineOutput(int fd, bool owned, std::string name, bool json,
                       bool utc, size_t bound)
    : json_(json), clock_(utc), stream_(fd, owned, std::move(name), "lines", bound) {}

// Each line written straight into the stream's room, where a std::string's
// would be zero-filled first or the line copied in (some 100-180 ARM
// instructions a line).
void LineOutput::event(const Datagram& d, const decode::Event& e) {
  char* room = stream_.room(json_ ? ce::receive::json_room(e)
                                  : ce::receive::text_room(e));
  if (room == nullptr) return;
  stream_.end_unit(json_ ? ce::receive::write_json(room, e, d)
                         : ce::receive::write_text(room, e, d, clock_));
}

}  // namespace ce::listen
