// SPDX-License-Identifier: MIT
#include "capture_records.h"

#if CE_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif

#include "ce/receive/error.h"

namespace ce::receive {

namespace {

// libpcap's name for a link type where the build has libpcap; else the
// message shows its number.
const char* link_name(int link) {
#if CE_HAVE_LIBPCAP
  // Null for a link type libpcap does not know, the same answer a build without libpcap gives for
  // every type.
  return pcap_datalink_val_to_name(link);
#else
  (void)link;
  return nullptr;
#endif
}

}  // namespace

// A refusal has no Step here: kFault alone leaves the switch and ends in the throw. The packet's
// bytes point into in, so they last only as long as that buffer.
CaptureRecords::Step CaptureRecords::parse(std::span<const uint8_t> in,
                                           CapturedPacket& out, size_t& used) {
  switch (parser_.parse({in.data(), in.size()}, out, used)) {
    case CaptureParser::Step::kMore: return Step::kMore;
    case CaptureParser::Step::kPacket: return Step::kPacket;
    case CaptureParser::Step::kOther: return Step::kOther;
    case CaptureParser::Step::kFault: break;
  }
  fail();
}

void CaptureRecords::ended_inside(size_t left) {
  parser_.ended_inside(left);
  // Must follow the parser's call, which records the fault that fail() puts into words.
  fail();
}

void CaptureRecords::fail() const {
  // A longer message is cut to 255 characters and the NUL.
  char why[256];
  CaptureParser::message(parser_.fault(), why, sizeof why, link_name);
  throw Error(name_ + ": " + why);
}

std::string CaptureRecords::stopped_inside(size_t left) const {
  char where = 0;
  uint64_t unit = 0, byte = 0;
  parser_.stopped_inside(left, where, unit, byte);
  if (where == 0)
    return name_ + ": stopped inside the capture header, " +
           std::to_string(left) + " of its bytes come";
  // With 'r', unit 3, byte 120 and left 10: "stopped inside record 3 (byte 120), 10 of its bytes
  // come and the rest not read".
  return name_ + ": stopped inside " + (where == 'r' ? "record " : "block ") +
         std::to_string(unit) + " (byte " + std::to_string(byte) + "), " +
         std::to_string(left) + " of its bytes come and the rest not read";
}

}  // namespace ce::receive
