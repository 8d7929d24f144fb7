// SPDX-License-Identifier: MIT
// The tools past 2038-01-19T03:14:07Z, where a 32-bit time_t ends: with the
// real-time clock of both tools held at 2040-01-01T00:00:00.123456789Z,
// ce-send stamps its cevent with that time and ce-listen prints both dates.
// On armhf this runs as ARM code, whose time_t is 64 bits by the build.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clock_preload.h"
#include "support/listen.h"
#include "support/listen_text.h"
#include "support/process.h"

namespace {

using ce::test::Process;

constexpr int64_t kSec = 2208988800;  // 2040-01-01T00:00:00Z
constexpr long kNsec = 123456789;

struct Case {
  const char* what;
  std::vector<std::string> listen_args;
  const char* line;  // PORT stands for the port
};

TEST(PastYear2038, CeSendStampsAndCeListenPrintsTheDatesOf2040) {
  const Case cases[] = {
      {"text, UTC",
       {"--utc"},
       "2040-01-01T00:00:00.123456789Z cevent type 7 at "
       "2040-01-01T00:00:00.123Z params 0 0 0 values 0 0 0 addr "
       "00:00:00:00:00:00 event-addr 00:00:00:00:00:00 name \"\" data 2 bytes "
       "6869 \"hi\""},
      {"JSON",
       {"--json"},
       R"({"time": "2040-01-01T00:00:00.123456789Z", "src": "127.0.0.1:PORT", "len": 106, "frame": {"dst": "00:00:00:00:00:00", "src": "00:00:00:00:00:00", "event_type": 180, "value1": 0, "value2": 0, "value3": 0, "data_len": 34, "event_addr": "00:00:00:00:00:00", "name": "", "flags": 24, "reserved1": 0, "reserved2": 0}, "cevent": {"version": 1, "length": 34, "type": 7, "data_offset": 32, "param1": 0, "param2": 0, "param3": 0, "reserved": 0, "timestamp_ms": 2208988800123, "data": "6869"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {CE_LISTEN, "--port", "0", "--count", "1"};
    argv.insert(argv.end(), c.listen_args.begin(), c.listen_args.end());
    Process listen(argv, ce::test::clock_preload_held(kSec, kNsec));
    ASSERT_TRUE(listen.wait_for_err("ce-listen: listening on "))
        << listen.err();
    const std::string port =
        std::to_string(ce::test::listening_port(listen.err()));

    const ce::test::Exit sent =
        ce::test::run({CE_SEND, "cevent", "-p", port, "--type", "7", "hi"},
                      ce::test::clock_preload_held(kSec, kNsec));
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_EQ(listen.wait(), 0) << listen.err();
    std::string want = c.line;
    if (const size_t at = want.find("PORT"); at != std::string::npos)
      want.replace(at, 4, port);
    EXPECT_EQ(ce::test::lines_of(listen.out()), std::vector<std::string>{want});
  }
}

}  // namespace
