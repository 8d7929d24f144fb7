// SPDX-License-Identifier: MIT
// ce-listen's units that decide something without a process: which events
// the filters let through, and what is said of the receive buffer.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/decoder.h"
#include "filter.h"
#include "socket.h"
#include "support/frames.h"

namespace {

using ce::listen::Filter;
using ce::test::CeventFields;
using ce::test::FrameFields;
using ce::test::name_field;

struct Filters {
  std::vector<uint32_t> event_types;
  std::vector<uint16_t> types;
  std::vector<std::string> names;
};

Filter make(const Filters& f) {
  Filter filter;
  for (const uint32_t t : f.event_types) filter.add_event_type(t);
  for (const uint16_t t : f.types) filter.add_type(t);
  for (const std::string& n : f.names) filter.add_name(n);
  return filter;
}

TEST(CeListenFilter, AnyValueOfOneFilterAndEveryFilterGiven) {
  // An event of type 7 named "door", and a cevent of type 5 named
  // "window" ("window" with a stray byte after its NUL).
  FrameFields door;
  door.event_type = 7;
  door.name = name_field("door");
  const std::vector<uint8_t> event = ce::test::frame(door);
  FrameFields window;
  window.name = name_field("window");
  window.name[15] = 'x';
  CeventFields five;
  five.type = 5;
  const std::vector<uint8_t> cevent = ce::test::cevent_datagram(window, five);

  struct Case {
    const char* what;
    Filters filters;
    bool event, cevent;  // let through
  };
  const Case kCases[] = {
      {"no filter", {}, true, true},
      {"event type", {{7}, {}, {}}, true, false},
      {"either of two event types", {{180, 7}, {}, {}}, true, true},
      {"a cevent's type passes cevents alone", {{}, {5}, {}}, false, true},
      {"another cevent type", {{}, {6}, {}}, false, false},
      {"name", {{}, {}, {"door"}}, true, false},
      {"the name before its NUL", {{}, {}, {"window"}}, false, true},
      {"a name is not a prefix", {{}, {}, {"doo"}}, false, false},
      {"either of two names", {{}, {}, {"window", "door"}}, true, true},
      {"two filters must both match", {{7}, {}, {"window"}}, false, false},
      {"all three", {{180}, {5}, {"window"}}, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Filter filter = make(c.filters);
    EXPECT_EQ(filter.active(), !c.filters.event_types.empty() ||
                                   !c.filters.types.empty() ||
                                   !c.filters.names.empty());
    const auto e = ce::decode::decode(event);
    const auto ce = ce::decode::decode(cevent);
    ASSERT_TRUE(e.event && ce.event);
    EXPECT_EQ(filter.wanted(*e.event), c.event);
    EXPECT_EQ(filter.wanted(*ce.event), c.cevent);
  }
}

// SO_RCVBUF reads back twice what the kernel granted for data: the note
// compares the granted half with what was asked.
TEST(CeListenSocket, ReceiveBufferNoteComparesWhatWasGrantedWithTheAsk) {
  struct Case {
    const char* what;
    int asked, reported;
    bool verbose;
    const char* note;
  };
  constexpr Case kCases[] = {
      {"granted in full", 4194304, 8388608, false, ""},
      {"granted in full, -v", 4194304, 8388608, true,
       "ce-listen: receive buffer 4194304 bytes (asked for 4194304)"},
      {"capped at rmem_max: half of the ask", 8388608, 8388608, false,
       "ce-listen: receive buffer 4194304 bytes (asked for 8388608); raise "
       "net.core.rmem_max for more"},
      {"one byte short", 4194304, 8388606, false,
       "ce-listen: receive buffer 4194303 bytes (asked for 4194304); raise "
       "net.core.rmem_max for more"},
      {"the kernel's minimum is more than asked", 1, 4608, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ce::listen::receive_buffer_note(c.asked, c.reported, c.verbose),
              c.note);
  }
}

}  // namespace
