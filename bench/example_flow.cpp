// SPDX-License-Identifier: MIT
#include "example_flow.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "ce/receive/capture_writer.h"
#include "ce_events.h"
#include "support/example.h"

namespace ce::bench {

// The values here and in example_cevent() are repeated as literals in send_example(), so a change
// to one needs the same change there. Their bytes run from 01 to 18 without a repeat, apart from
// the type.
ce::test::FrameFields example_frame() {
  ce::test::FrameFields f;
  std::copy(std::begin(ce::test::kExampleFrameAddr),
            std::end(ce::test::kExampleFrameAddr), f.frame_addr.begin());
  std::copy(std::begin(ce::test::kExampleEventAddr),
            std::end(ce::test::kExampleEventAddr), f.event_addr.begin());
  f.name = ce::test::name_field(ce::test::kExampleName);
  f.value1 = 0x01020304;
  f.value2 = 0x05060708;
  f.value3 = 0x090A0B0C;
  return f;
}

ce::test::CeventFields example_cevent(int64_t timestamp_ms) {
  ce::test::CeventFields c;
  c.type = 0x5678;
  c.param1 = 0x0D0E0F10;
  c.param2 = 0x11121314;
  c.param3 = 0x15161718;
  c.timestamp_ms = timestamp_ms;
  return c;
}

void write_example_capture(const std::string& path, int events,
                           size_t data_len) {
  ce::receive::CaptureWriter w(path);
  const ce::test::FrameFields f = example_frame();
  std::vector<uint8_t> data(std::begin(ce::test::kExampleData),
                            std::end(ce::test::kExampleData));
  // Only the length decides: a data_len equal to the example's keeps its bytes, and 0 leaves the
  // data empty.
  if (data_len != data.size()) {
    data.resize(data_len);
    for (size_t i = 0; i < data_len; ++i) data[i] = static_cast<uint8_t>(i);
  }
  // The product, 1.7e18, fits in 64 bits but not in an int, hence the widened first factor.
  const int64_t start_ns = int64_t{1'700'000'000} * 1'000'000'000 + 123'456'000;
  for (int i = 0; i < events; ++i) {
    // Widened before multiplying: as an int the product would overflow from i = 21475. Events 0 to
    // 5 fall in millisecond 123 and 6 to 15 in 124, so neighbours share a cevent time stamp while
    // their receive times differ.
    const int64_t ns = start_ns + int64_t{i} * 100'000;
    const std::vector<uint8_t> d = ce::test::cevent_datagram(
        f, example_cevent(ns / 1'000'000), data);
    ce::receive::Datagram g;
    g.time = {static_cast<time_t>(ns / 1'000'000'000),
              static_cast<long>(ns % 1'000'000'000)};
    g.from.sin_family = g.to.sin_family = AF_INET;
    g.from.sin_addr.s_addr = g.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ports 40000 to 40003 in turn: event 5 comes from 40001.
    g.from.sin_port = htons(static_cast<uint16_t>(40000 + i % 4));
    g.to.sin_port = htons(CE_CEVENT_PORT);
    g.len = static_cast<uint32_t>(d.size());
    g.bytes = d;
    w.add(g);
  }
  w.flush();
}

void send_example() {
  // Sixteen letters and no NUL: a string literal would need a 17th byte, which C++ rejects in an
  // array of 16.
  static constexpr char kName[CE_NAME_LEN] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                              'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
  ce_send_cevent(kName, ce::test::kExampleFrameAddr, ce::test::kExampleEventAddr,
                 0x01020304, 0x05060708, 0x090A0B0C, 0x5678, 0x0D0E0F10,
                 0x11121314, 0x15161718, ce::test::kExampleData,
                 sizeof ce::test::kExampleData);
}

}  // namespace ce::bench
