// SPDX-License-Identifier: MIT
// ce-listen's units that decide something without a process: which events
// the filters let through, what is said of the receive buffer, what
// the kernel's table of UDP sockets says of a socket, and what a line on
// stderr shows of the bytes in it.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/decoder.h"
#include "ce/receive/error.h"
#include "filter.h"
#include "receive_api/sockets.h"
#include "receive_api/udp_table.h"
#include "socket.h"
#include "support/frames.h"
#include "support/temp_dir.h"
#include "udp_table.h"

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
    int handed;  // read back before ce-listen raised it; 0: its own socket
    const char* note;
  };
  constexpr Case kCases[] = {
      {"granted in full", 4194304, 8388608, false, 0, ""},
      {"granted in full, -v", 4194304, 8388608, true, 0,
       "ce-listen: receive buffer 4194304 bytes (asked for 4194304)"},
      {"capped at rmem_max: half of the ask", 8388608, 8388608, false, 0,
       "ce-listen: receive buffer 4194304 bytes (asked for 8388608); raise "
       "net.core.rmem_max for more"},
      {"one byte short", 4194304, 8388606, false, 0,
       "ce-listen: receive buffer 4194303 bytes (asked for 4194304); raise "
       "net.core.rmem_max for more"},
      {"the kernel's minimum is more than asked", 1, 4608, false, 0, ""},
      // The kernel's own limit, whatever rmem_max allows: 2^30 asked, as
      // root, reads back INT_MAX - 1.
      {"the largest the kernel grants", 1073741823, 2147483646, false, 0, ""},
      {"one byte more than the kernel grants", 1073741824, 2147483646, false,
       0,
       "ce-listen: receive buffer 1073741823 bytes (asked for 1073741824); "
       "the kernel grants at most 1073741823 (INT_MAX / 2)"},
      // A socket handed over: raised when it had less than asked, kept
      // when it had as much or more.
      {"handed over with less, raised, -v", 4194304, 8388608, true, 425984,
       "ce-listen: receive buffer 4194304 bytes, raised from the 212992 "
       "handed over (asked for 4194304)"},
      {"handed over with less, raised", 4194304, 8388608, false, 425984, ""},
      {"handed over with less, raised short", 4194304, 425984, false, 212992,
       "ce-listen: receive buffer 212992 bytes, raised from the 106496 "
       "handed over (asked for 4194304); raise net.core.rmem_max for more"},
      {"handed over with as much, -v", 4194304, 8388608, true, 8388608,
       "ce-listen: receive buffer 4194304 bytes, as handed over (asked for "
       "4194304)"},
      {"handed over with more, kept", 4194304, 16777216, false, 16777216, ""},
      {"handed over with more, kept, -v", 4194304, 16777216, true, 16777216,
       "ce-listen: receive buffer 8388608 bytes, as handed over (asked for "
       "4194304)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ce::listen::receive_buffer_note(c.asked, c.reported, c.verbose,
                                              c.handed),
              c.note);
  }
}

// A socket that the kernel drops datagrams on, for want of room: its line
// of the real /proc/net/udp says how many, exactly what was sent and not
// received, and what SO_MEMINFO says where the kernel answers it.
TEST(CeListenUdpTable, TheSocketsLineGivesTheKernelsDropCount) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  const int one = 1, small = 1;  // the kernel's least receive buffer
  setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  constexpr int kSent = 300;
  const std::vector<uint8_t> bytes(200, 0xA5);
  for (int i = 0; i < kSent; ++i)
    ASSERT_EQ(sendto(tx, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<sockaddr*>(&at), sizeof at),
              static_cast<ssize_t>(bytes.size()));
  int received = 0;
  uint8_t buf[256];
  while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) ++received;
  ASSERT_LT(received, kSent) << "nothing dropped: the test needs drops";

  struct stat st;
  ASSERT_EQ(fstat(rx, &st), 0);
  const std::optional<uint64_t> table =
      ce::listen::table_drops(static_cast<unsigned long>(st.st_ino));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, static_cast<uint64_t>(kSent - received));
  EXPECT_EQ(ce::listen::kernel_drops(rx), table);
  // Both at once, as the loss report reads them: the sender's socket, bound
  // by its send, dropped nothing.
  const int both[2] = {tx, rx};
  uint64_t sum = 0;
  EXPECT_EQ(ce::receive_api::kernel_drops(both, 2, &sum), 0);
  EXPECT_EQ(sum, *table);
  uint32_t mem[SK_MEMINFO_VARS] = {};
  len = sizeof mem;
  // qemu-user does not answer SO_MEMINFO: it succeeds with nothing.
  if (getsockopt(rx, SOL_SOCKET, SO_MEMINFO, mem, &len) == 0 &&
      len > SK_MEMINFO_DROPS * sizeof mem[0]) {
    EXPECT_EQ(mem[SK_MEMINFO_DROPS], *table);
  }

  bool listed = false;
  for (const ce::listen::UdpEntry& e : ce::listen::udp_sockets())
    if (e.inode == st.st_ino) {
      listed = true;
      EXPECT_EQ(e.addr, htonl(INADDR_LOOPBACK));
      EXPECT_EQ(e.port, ntohs(at.sin_port));
      EXPECT_EQ(e.uid, getuid());
      EXPECT_EQ(e.drops, *table);
    }
  EXPECT_TRUE(listed);
  EXPECT_EQ(ce::listen::table_drops(0), std::nullopt);  // no socket's inode
  close(tx);
  close(rx);
}

// The table is read a piece at a time: lines that cross the pieces' edges
// are read whole, a line longer than a piece is passed over, and what
// follows it still counts.
TEST(CeListenUdpTable, ATableLongerThanOnePiece) {
  ce::test::TempDir dir;
  const std::string path = dir / "udp";
  std::vector<ce::listen::UdpEntry> written;
  {
    std::ofstream out(path);
    out << "   sl  local_address rem_address   st tx_queue rx_queue tr "
           "tm->when retrnsmt   uid  timeout inode ref pointer drops\n";
    char line[256];
    for (unsigned i = 0; i < 400; ++i) {
      // Its tail would read as a socket's line of its own.
      if (i == 200)
        out << std::string(9000, 'x')
            << " 0100007F:1234 00000000:0000 07 00000000:00000000 "
               "00:00000000 00000000     0        0 99 2 00000000a7abad7f 5\n";
      ce::listen::UdpEntry e;
      e.addr = 0x0100007F + (i << 24);
      e.port = static_cast<uint16_t>(52032 + i);
      e.uid = 1000 + i;
      e.inode = 3'000'000'000UL + i;
      e.drops = i == 399 ? 4'000'000'000ULL : i * 3;
      std::snprintf(line, sizeof line,
                    "%5u: %08X:%04X 00000000:0000 07 00000000:00000000 "
                    "00:00000000 00000000 %5u        0 %lu 2 "
                    "00000000a7abad7f %llu\n",
                    i, e.addr, e.port, e.uid, e.inode,
                    static_cast<unsigned long long>(e.drops));
      out << line;
      written.push_back(e);
    }
  }
  const std::vector<ce::listen::UdpEntry> read =
      ce::listen::udp_sockets(path.c_str());
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].addr, written[i].addr);
    EXPECT_EQ(read[i].port, written[i].port);
    EXPECT_EQ(read[i].uid, written[i].uid);
    EXPECT_EQ(read[i].inode, written[i].inode);
    EXPECT_EQ(read[i].drops, written[i].drops);
  }
  EXPECT_EQ(ce::listen::table_drops(3'000'000'399UL, path.c_str()),
            4'000'000'000ULL);
  EXPECT_EQ(ce::listen::table_drops(3'000'000'201UL, path.c_str()), 603u);
  EXPECT_EQ(ce::listen::table_drops(3'000'000'400UL, path.c_str()),
            std::nullopt);
  EXPECT_EQ(ce::listen::table_drops(1, (dir / "none").c_str()), std::nullopt);

  // Several sockets in one read: summed; one missing fails with ENOENT and
  // leaves the others' sum.
  const unsigned long found[] = {3'000'000'399UL, 3'000'000'201UL,
                                 3'000'000'000UL};
  uint64_t sum = 0;
  EXPECT_EQ(ce::receive_api::table_drops(found, nullptr, 3, &sum, path.c_str()), 0);
  EXPECT_EQ(sum, 4'000'000'000ULL + 603u);
  const unsigned long one_missing[] = {3'000'000'201UL, 3'000'000'400UL};
  sum = 0;
  errno = 0;
  EXPECT_EQ(ce::receive_api::table_drops(one_missing, nullptr, 2, &sum,
                                         path.c_str()),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sum, 603u);
  // With their ports, the lines of other ports are passed over unparsed:
  // the same sums; an inode under another port than the one given is not
  // looked for.
  const uint16_t found_ports[] = {52032 + 399, 52032 + 201, 52032};
  sum = 0;
  EXPECT_EQ(ce::receive_api::table_drops(found, found_ports, 3, &sum,
                                         path.c_str()),
            0);
  EXPECT_EQ(sum, 4'000'000'000ULL + 603u);
  const uint16_t wrong_port[] = {52032 + 201, 52032 + 398};
  const unsigned long two[] = {3'000'000'201UL, 3'000'000'399UL};
  sum = 0;
  EXPECT_EQ(ce::receive_api::table_drops(two, wrong_port, 2, &sum,
                                         path.c_str()),
            -1);
  EXPECT_EQ(sum, 603u);
}

struct EscapeCase {
  const char* name;
  std::string line;
  std::string shown;
};

// Each byte that would act on a terminal as \xHH; the rest, backslash
// included, as it is, so that a line already made printable stays as it
// was.
TEST(CeListenStderrLines, ControlBytesAreEscapedAndTextIsLeftAlone) {
  const EscapeCase kCases[] = {
      // Left as they are.
      {"printable ASCII", "host a.b-c_d:1883 ~", "host a.b-c_d:1883 ~"},
      {"a backslash", "a\\b \\x1b", "a\\b \\x1b"},
      {"UTF-8 of two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"U+00A0, the first after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
      // Escaped.
      {"a title set by OSC", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"CR, LF, TAB, NUL", std::string("a\rb\nc\td\0e", 9), "a\\x0db\\x0ac\\x09d\\x00e"},
      {"DEL", "\x7f", "\\x7f"},
      {"C1: CSI as U+009B", "\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
      {"not UTF-8: a lone byte, a cut sequence", "\xff \xe2\x82", "\\xff \\xe2\\x82"},
      {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
  };
  for (const EscapeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ce::receive::without_controls(c.line), c.shown);
    // Once made printable, nothing more to escape.
    const std::string printable = ce::receive::printable(c.line);
    EXPECT_EQ(ce::receive::without_controls(printable), printable);
    EXPECT_EQ(ce::receive::without_controls(c.shown), c.shown);
  }
}

}  // namespace
