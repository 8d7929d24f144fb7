// SPDX-License-Identifier: MIT
// The parser of capture files (pcap and pcapng) behind --read, on any bytes,
// handed over as a stream hands them: a little more each time it asks. The
// input is a whole file:
//
//   +--------------------------+---------------------------------+
//   | file header (or a block) | records or blocks, any bytes ... |
//   +--------------------------+---------------------------------+
//
// Besides what the sanitizers catch: each unit taken lies inside what was
// handed over, a packet's bytes inside its unit and no longer than its
// length on the wire, and what is refused is refused with a line that
// names the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "capture_records.h"
#include "ce/receive/error.h"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_capture_file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ce::receive::CaptureRecords records("fuzz.pcap");
  const std::span<const uint8_t> all(data, size);
  size_t at = 0;
  size_t have = size < 24 ? size : 24;  // what the stream has handed over
  try {
    for (int units = 0; units < 100000; ++units) {
      const std::span<const uint8_t> in = all.subspan(at, have - at);
      ce::receive::CapturedPacket packet;
      size_t used = 0;
      const auto step = records.parse(in, packet, used);
      if (step == ce::receive::CaptureRecords::Step::kMore) {
        require(used == 0, "nothing used while more is needed");
        require(records.need() > in.size(), "more than what is there");
        if (have == size) {
          if (in.size() != 0) records.ended_inside(in.size());
          break;
        }
        have = at + records.need() <= size ? at + records.need() : size;
        continue;
      }
      require(used > 0 && used <= in.size(), "a unit inside what was handed");
      if (step == ce::receive::CaptureRecords::Step::kPacket) {
        require(packet.bytes.data >= in.data() &&
                    packet.bytes.data + packet.bytes.size <=
                        in.data() + used,
                "a packet's bytes inside its unit");
        require(packet.bytes.size <= packet.len,
                "no more bytes than on the wire");
        require(packet.time.tv_nsec >= 0 && packet.time.tv_nsec < 1000000000,
                "nanoseconds below a second");
      }
      at += used;
      if (have < at) have = at;
    }
  } catch (const ce::receive::Error& e) {
    require(std::string(e.what()).starts_with("fuzz.pcap"),
            "a refusal names the file");
  }
  return 0;
}
