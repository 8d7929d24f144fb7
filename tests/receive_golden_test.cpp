// SPDX-License-Identifier: MIT
// The golden fixtures through the C interface and through the receive
// library that ce-listen decodes with: each datagram of tests/golden/
// decoded/<case>.json (tests/golden/datagrams/<case>.hex) decodes to the
// form kept there, written here as tests/golden/regenerate-decoded.py
// writes it, and each of tests/golden/refused/<case>.hex is refused for the
// reason in <case>.reason. Another codec proves itself on the same files.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/decoder.h"
#include "ce_receive.h"
#include "support/bytes.h"

namespace {

namespace fs = std::filesystem;

const fs::path kGolden = CE_GOLDEN_DIR;

// Binary mode keeps the text byte for byte for the comparison with render. A file that can't be
// opened gives "", so callers must check where that matters.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hex pairs; whitespace is ignored, a line that begins with # is a comment.
std::vector<uint8_t> read_hex(const fs::path& p) {
  std::istringstream in(read_text(p));
  std::string digits;
  for (std::string line; std::getline(in, line);) {
    // Only a # in the first column makes a comment; one further along would be taken for a digit.
    if (!line.empty() && line[0] == '#') continue;
    // Digits are gathered across lines before they are converted, so a pair may be split by a
    // space or a line break. The cast is needed because isspace is undefined for a negative char.
    for (const char c : line)
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  return ce::test::hex(digits.c_str());
}

// Two digits for each byte, with leading zeros: 0x0a gives "0a". With n 0 the result is "" and p
// is not read.
std::string hex_of(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Six pairs, five colons and the closing zero make exactly 18 characters.
std::string addr_of(const uint8_t* a) {
  char b[18];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2],
                a[3], a[4], a[5]);
  return b;
}

// The decoded form, as json.dumps(..., indent=2) lays it out.
std::string render(size_t len, const ce_event_view& e) {
  // The result is compared as text, so the order of the keys, the indentation and the last newline
  // are all part of the expected form. A new field must be added here and in the kept files alike.
  std::ostringstream o;
  // Nothing is escaped, which is enough because only hex digits and colons are passed in. The name
  // goes through hex_of too, since its bytes needn't be printable.
  const auto str = [](const std::string& s) { return "\"" + s + "\""; };
  // The fields wrapped in unsigned{} would be printed as characters if they are byte-sized.
  // name_field shows the whole field, with the bytes past name_len.
  o << "{\n"
    << "  \"len\": " << len << ",\n"
    << "  \"dst_addr\": " << str(addr_of(e.dst_addr)) << ",\n"
    << "  \"src_addr\": " << str(addr_of(e.src_addr)) << ",\n"
    << "  \"flags\": " << e.flags << ",\n"
    << "  \"event_type\": " << e.event_type << ",\n"
    << "  \"value1\": " << e.value1 << ",\n"
    << "  \"value2\": " << e.value2 << ",\n"
    << "  \"value3\": " << e.value3 << ",\n"
    << "  \"data_len\": " << e.data_len << ",\n"
    << "  \"event_addr\": " << str(addr_of(e.event_addr)) << ",\n"
    << "  \"name_field\": " << str(hex_of(e.name, CE_NAME_LEN)) << ",\n"
    << "  \"name_len\": " << unsigned{e.name_len} << ",\n"
    << "  \"reserved1\": " << unsigned{e.reserved1} << ",\n"
    << "  \"reserved2\": " << unsigned{e.reserved2} << ",\n"
    << "  \"data\": " << str(hex_of(e.data, e.data_len)) << ",\n";
  // The key is written as null for a plain event, and the cevent fields are not read.
  if (!e.is_cevent) {
    o << "  \"cevent\": null\n}\n";
    return o.str();
  }
  const ce_cevent_view& c = e.cevent;
  o << "  \"cevent\": {\n"
    << "    \"version\": " << c.version << ",\n"
    << "    \"length\": " << c.length << ",\n"
    << "    \"type\": " << c.type << ",\n"
    << "    \"data_offset\": " << c.data_offset << ",\n"
    << "    \"param1\": " << c.param1 << ",\n"
    << "    \"param2\": " << c.param2 << ",\n"
    << "    \"param3\": " << c.param3 << ",\n"
    << "    \"reserved\": " << c.reserved << ",\n"
    << "    \"timestamp_ms\": " << c.timestamp_ms << ",\n"
    << "    \"data\": " << str(hex_of(c.data, c.data_len)) << "\n"
    << "  }\n}\n";
  return o.str();
}

// Sorted because directory iteration has no defined order; this makes the cases run, and fail, in
// the same order each time.
std::vector<fs::path> files(const fs::path& dir, const char* ext) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ext) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReceiveGolden, EachDatagramDecodesToItsKeptForm) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the cevent fixtures are little-endian";
  // The .json files lead: each must have a datagram, while a datagram without a decoded form is
  // not visited here.
  const auto kept = files(kGolden / "decoded", ".json");
  ASSERT_FALSE(kept.empty()) << kGolden;
  for (const fs::path& json : kept) {
    SCOPED_TRACE(json.filename().string());
    // Paired by stem: decoded/a.json belongs to datagrams/a.hex.
    const fs::path hex = kGolden / "datagrams" / (json.stem().string() + ".hex");
    ASSERT_TRUE(fs::exists(hex)) << hex;
    const std::vector<uint8_t> bytes = read_hex(hex);
    ce_event_view e;
    const int fault = ce_decode(bytes.data(), bytes.size(), &e);
    // Stops here on a fault, so render never reads fields of a view that wasn't decoded.
    ASSERT_EQ(fault, CE_FAULT_NONE) << ce_fault_name(fault);
    EXPECT_EQ(render(bytes.size(), e), read_text(json));
    // ce-listen's decoder takes it too, with the same fields.
    const auto r = ce::decode::decode(bytes);
    // r.event is dereferenced below, so a refusal has to end the test first, with its reason
    // shown.
    ASSERT_TRUE(r.event) << r.reason;
    EXPECT_EQ(r.event->frame.event_type, e.event_type);
    EXPECT_EQ(r.event->frame.data.size(), e.data_len);
    EXPECT_EQ(r.event->cevent.has_value(), e.is_cevent == 1);
  }
}

TEST(ReceiveGolden, EachRefusalIsForItsKeptReason) {
  const auto refused = files(kGolden / "refused", ".hex");
  ASSERT_FALSE(refused.empty()) << kGolden;
  for (const fs::path& hex : refused) {
    SCOPED_TRACE(hex.filename().string());
    // A copy, since replace_extension changes the path in place.
    fs::path reason_file = hex;
    reason_file.replace_extension(".reason");
    std::string reason = read_text(reason_file);
    // Catches a missing or empty .reason file, and must come before back(), which is undefined on
    // an empty string.
    ASSERT_FALSE(reason.empty()) << reason_file;
    // Takes off one newline only, so any further blank line would count as part of the reason.
    if (reason.back() == '\n') reason.pop_back();
    const std::vector<uint8_t> bytes = read_hex(hex);
    ce_event_view e;
    const int fault = ce_decode(bytes.data(), bytes.size(), &e);
    EXPECT_EQ(ce_fault_name(fault), reason);
    const auto r = ce::decode::decode(bytes);
    EXPECT_FALSE(r.event);
    // The two decoders number their faults alike, and this comparison relies on it: a fault added
    // to one needs the same value in the other.
    EXPECT_EQ(static_cast<int>(r.fault), fault);
  }
}

}  // namespace
