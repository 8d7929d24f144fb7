// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ce/receive/decoder.h"
#include "support/bytes.h"
#include "support/example.h"
#include "support/example_fields.h"
#include "support/frames.h"

namespace {

using ce::decode::Addr;
using ce::decode::decode;
using ce::decode::Fault;
using ce::test::hex;

using Bytes = std::vector<uint8_t>;

// An event frame as the library lays it out, with no addresses or name.
Bytes frame(uint32_t event_type, const Bytes& data) {
  return ce::test::frame({.event_type = event_type}, data);
}

// A cevent record in host order with data_len bytes of data.
Bytes record(size_t data_len) {
  return ce::test::cevent_record({}, Bytes(data_len, 0xEE));
}

// Overwrites bytes of a copy, so the caller's vector stays as it was and calls can be nested. The
// length does not change, and the patch must lie within b from at onwards, which is not checked.
Bytes with(Bytes b, size_t at, const char* hex_bytes) {
  const Bytes patch = hex(hex_bytes);
  std::copy(patch.begin(), patch.end(), b.begin() + static_cast<long>(at));
  return b;
}

Bytes example() { return hex(ce::test::kExample); }
// One buffer for the whole run, so its address can be kept, unlike example(), which returns a new
// vector each time.
const Bytes& example_bytes() {
  static const Bytes b = example();
  return b;
}

TEST(Decoder, DecodesEveryFieldOfTheExample) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the example's cevent header is little-endian";
  // Named so that it outlives the event: the decoded data points into the datagram, as the check
  // against byte 72 below shows, and is not a copy.
  const Bytes bytes = example();
  const auto r = decode(bytes);
  ASSERT_TRUE(r.event) << r.reason;
  EXPECT_EQ(r.fault, Fault::kNone);
  const auto& f = r.event->frame;
  EXPECT_EQ(f.dst, (Addr{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(f.src, f.dst);
  ce::test::expect_example_frame_numbers(f);
  EXPECT_EQ(f.event_addr, (Addr{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
  // All 16 bytes are letters, so no NUL ends the name and the field's size does.
  EXPECT_EQ(ce::decode::name_of(f), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(f.data.data(), bytes.data() + 72);
  EXPECT_EQ(f.data.size(), 37u);

  ASSERT_TRUE(r.event->cevent);
  const auto& c = *r.event->cevent;
  ce::test::expect_example_cevent_header(c);
  EXPECT_EQ(Bytes(c.data.begin(), c.data.end()), hex("68 65 6C 6C 6F"));
}

TEST(Decoder, AcceptsWhatTheLibraryCouldSend) {
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t event_type;
    size_t data_len;  // the frame's
    bool cevent;
    size_t cevent_data;  // bytes after the cevent header
  };
  // The whole 32-bit type must be 180: 0x100000B4 has 180 in its low byte and still comes out as
  // an ordinary frame. In the longest record 65,536 + 32 = 65,568 bytes leave 32 in the 16-bit
  // cevent length, while the 32-bit data_len holds the real size, and the amount of data decoded
  // follows that.
  const Case cases[] = {
      // frames of other types: the data is reported, not looked into
      {"bare 72-byte frame", frame(7, {}), 7, 0, false, 0},
      {"frame with data", frame(7, hex("00 01 02")), 7, 3, false, 0},
      {"type 180 in a higher byte is not a cevent", frame(0x100000B4, {}),
       0x100000B4, 0, false, 0},
      {"type 181 with a cevent-like record", frame(181, record(0)), 181, 32,
       false, 0},
      // cevents
      {"cevent without data: 104 bytes", frame(180, record(0)), 180, 32, true,
       0},
      {"cevent with one data byte", frame(180, record(1)), 180, 33, true, 1},
      {"record over 65,535 bytes: length keeps the low 16 bits",
       frame(180, record(65536)), 180, 65568, true, 65536},
      {"the example", example(), 180, 37, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decode(c.bytes);
    ASSERT_TRUE(r.event) << r.reason;
    EXPECT_EQ(r.event->frame.event_type, c.event_type);
    EXPECT_EQ(r.event->frame.data_len, c.data_len);
    EXPECT_EQ(r.event->frame.data.size(), c.data_len);
    ASSERT_EQ(r.event->cevent.has_value(), c.cevent);
    if (c.cevent) {
      EXPECT_EQ(r.event->cevent->length, static_cast<uint16_t>(c.data_len));
      EXPECT_EQ(r.event->cevent->data.size(), c.cevent_data);
    }
  }
}

// A receiver decodes one datagram after another into the same event: each
// comes out as it would into a fresh one, whatever came before it (a
// cevent after a frame of another type and the reverse, a refusal between
// them), so that nothing of the last one shows through.
TEST(Decoder, DecodesIntoTheSameEventAsIntoAFreshOne) {
  using ce::test::CeventFields;
  using ce::test::FrameFields;
  // a and b differ in addresses, name, values, cevent header and amount of data, so a field left
  // over from one would show in the other.
  const Bytes a = ce::test::frame(
      {{1, 2, 3, 4, 5, 6}, 180, 11, 12, 13, {7, 7, 7, 7, 7, 7},
       ce::test::name_field("first")},
      ce::test::cevent_record({21, 22, 23, 24, 1'700'000'000'000},
                              hex("AA BB")));
  const Bytes b = ce::test::frame(
      {{9, 9, 9, 9, 9, 9}, 180, 31, 32, 33, {8, 8, 8, 8, 8, 8},
       ce::test::name_field("second")},
      ce::test::cevent_record({41, 42, 43, 44, 5}, {}));
  const Bytes other = frame(7, hex("01 02 03"));
  const Bytes refused = with(example(), 12, "00 00");
  // The order puts a cevent after a cevent, a cevent after another type and the reverse, and a
  // refusal between a and b. At the end the example's 16-letter name is followed by the shorter
  // "first", where a name not fully replaced would keep its tail. Pointers keep both decodings on
  // the same buffer, which the data() comparisons below depend on.
  const Bytes* const order[] = {&a, &b, &other, &a, &refused, &b, &other,
                                &other, &example_bytes(), &a};
  ce::decode::Event into;
  int i = 0;
  for (const Bytes* bytes : order) {
    SCOPED_TRACE("datagram " + std::to_string(i++));
    const auto fresh = decode(*bytes);
    // This form returns the fault alone, and the text comes from reason(), given the same bytes.
    // After a refusal nothing in into is compared; the next accepted datagram has to replace
    // whatever it holds.
    const Fault fault = decode(*bytes, into);
    EXPECT_EQ(fault, fresh.fault);
    if (!fresh.event) {
      EXPECT_EQ(ce::decode::reason(fault, *bytes), fresh.reason);
      continue;
    }
    const auto& f = fresh.event->frame;
    const auto& g = into.frame;
    EXPECT_EQ(g.dst, f.dst);
    EXPECT_EQ(g.src, f.src);
    EXPECT_EQ(g.flags, f.flags);
    EXPECT_EQ(g.event_type, f.event_type);
    EXPECT_EQ(g.value1, f.value1);
    EXPECT_EQ(g.value2, f.value2);
    EXPECT_EQ(g.value3, f.value3);
    EXPECT_EQ(g.data_len, f.data_len);
    EXPECT_EQ(g.event_addr, f.event_addr);
    EXPECT_EQ(g.name, f.name);
    EXPECT_EQ(g.reserved1, f.reserved1);
    EXPECT_EQ(g.reserved2, f.reserved2);
    EXPECT_EQ(g.data.data(), f.data.data());
    EXPECT_EQ(g.data.size(), f.data.size());
    ASSERT_EQ(into.cevent.has_value(), fresh.event->cevent.has_value());
    if (!into.cevent) continue;
    const auto& c = *fresh.event->cevent;
    const auto& e = *into.cevent;
    EXPECT_EQ(e.version, c.version);
    EXPECT_EQ(e.length, c.length);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.data_offset, c.data_offset);
    EXPECT_EQ(e.param1, c.param1);
    EXPECT_EQ(e.param2, c.param2);
    EXPECT_EQ(e.param3, c.param3);
    EXPECT_EQ(e.reserved, c.reserved);
    EXPECT_EQ(e.timestamp_ms, c.timestamp_ms);
    EXPECT_EQ(e.data.data(), c.data.data());
    EXPECT_EQ(e.data.size(), c.data.size());
  }
}

TEST(Decoder, ReportsFlagsAndReservedBytesAsTheyCame) {
  // Flags are read low byte first, so 12 34 is 0x3412, just as the library's 18 00 is 0x0018; the
  // frame's data_len has its high byte first.
  Bytes b = with(example(), 26, "12 34");
  // Bytes 70 and 71 follow the 16-byte name at 54. The library sends them as zero, but other
  // values are reported, not refused.
  b[70] = 0x01;
  b[71] = 0xFF;
  std::memset(b.data() + 72 + 20, 0xAB, 4);
  const auto r = decode(b);
  ASSERT_TRUE(r.event) << r.reason;
  EXPECT_EQ(r.event->frame.flags, 0x3412);
  EXPECT_EQ(r.event->frame.reserved1, 0x01);
  EXPECT_EQ(r.event->frame.reserved2, 0xFF);
  ASSERT_TRUE(r.event->cevent);
  EXPECT_EQ(r.event->cevent->reserved, 0xABABABABu);
}

TEST(Decoder, NameEndsAtTheFirstNul) {
  Bytes b = frame(7, {});
  // Nine bytes: door, the NUL and junk, without the literal's own terminator. The bytes after the
  // NUL are left out of the name but do not make decode refuse the frame.
  std::memcpy(b.data() + 54, "door\0junk", 9);
  auto r = decode(b);
  ASSERT_TRUE(r.event);
  EXPECT_EQ(ce::decode::name_of(r.event->frame), "door");
  std::memset(b.data() + 54, 0, 16);
  r = decode(b);
  ASSERT_TRUE(r.event);
  EXPECT_EQ(ce::decode::name_of(r.event->frame), "");
}

// The name's end and its stray bytes are found a word at a time: the NUL
// at each of the 17 places (none at all too), behind bytes whose high bit
// is set or that are one (the values a word's zero test can mistake), and
// a stray byte at each place after it, at the edges of each word.
TEST(Decoder, NameEndAndStrayBytesAtEveryPlace) {
  const uint8_t fills[] = {'a', 0x01, 0x80, 0xFF};
  for (const uint8_t fill : fills) {
    // With the NUL at 14 the inner loop takes 15 and then 16, which stands for no stray byte. With
    // nul 16 there is no NUL and stray starts at 17, past the loop's bound; the loop's second
    // condition still gives that case its one pass.
    for (size_t nul = 0; nul <= 16; ++nul) {
      // stray 16: none.
      for (size_t stray = nul + 1; stray <= 16 || stray == nul + 1; ++stray) {
        SCOPED_TRACE("fill " + std::to_string(fill) + ", NUL at " +
                     std::to_string(nul) + ", stray at " +
                     std::to_string(stray));
        ce::decode::Frame f;
        f.name.fill(0);
        for (size_t i = 0; i < nul && i < 16; ++i) f.name[i] = fill;
        if (stray < 16) f.name[stray] = 0x01;
        EXPECT_EQ(ce::decode::name_of(f).size(), nul);
        // The name is a view into the frame, not a copy, so the frame must outlive it.
        EXPECT_EQ(ce::decode::name_of(f).data(),
                  reinterpret_cast<const char*>(f.name.data()));
        EXPECT_EQ(ce::decode::name_has_stray_bytes(f), stray < 16);
        // One call must give the same answers as name_of and name_has_stray_bytes do apart.
        const ce::decode::NameParts parts = ce::decode::name_parts(f);
        EXPECT_EQ(parts.name, ce::decode::name_of(f));
        EXPECT_EQ(parts.stray, stray < 16);
        if (stray >= 16) break;
      }
    }
  }
}

// The record is resized after its header was built, so its own length field still says 32, while
// the frame is made around the resized bytes and its data_len agrees with the datagram. The
// decoder thus gets past the frame's checks to the record's size.
Bytes cevent_of_length(size_t record_len) {
  Bytes r = record(0);
  r.resize(record_len);
  return frame(180, r);
}

TEST(Decoder, RefusesWhatTheLibraryCouldNotSend) {
  if (!ce::test::is_little_endian())
    GTEST_SKIP() << "the cases patch a little-endian cevent header";
  struct Case {
    const char* what;
    Bytes bytes;
    Fault fault;
    const char* reason;
  };
  // Kept in one vector because the shortened copies below take begin() and end() from it; two
  // calls of example() would pair iterators of different vectors.
  const Bytes ex = example();
  // The numbers in the reasons follow from the example's 109 bytes: 37 come after the 72-byte
  // header, and the header length of 93 is 56 + 37. Two cases turn on byte order: data_len 25 00
  // 00 00, read high byte first, is 0x25000000 = 620,756,992, and cevent version 00 01, read low
  // byte first, is 256.
  const Case cases[] = {
      // length of the datagram
      {"empty datagram",
       {},
       Fault::kTooShort,
       "shorter than the 72-byte header"},
      {"71 bytes", Bytes(ex.begin(), ex.begin() + 71), Fault::kTooShort,
       "shorter than the 72-byte header"},
      // fixed header values, in the order they are checked
      {"IPv4 ether type", with(ex, 12, "08 00"), Fault::kEtherType,
       "ether type 0x0800, not 0x886c"},
      {"ether type bytes swapped", with(ex, 12, "6C 88"), Fault::kEtherType,
       "ether type 0x6c88, not 0x886c"},
      {"subtype", with(ex, 14, "80 02"), Fault::kSubtype,
       "subtype 0x8002, not 0x8001"},
      {"header length 57", with(ex, 16, "00 39"), Fault::kLength,
       "header length 57, not 56"},
      {"header length of the whole frame", with(ex, 16, "00 5D"),
       Fault::kLength, "header length 93, not 56"},
      {"OUI header version", with(ex, 18, "01"), Fault::kOuiVersion,
       "OUI header version 1, not 0"},
      {"OUI", with(ex, 19, "00 10 19"), Fault::kOui,
       "OUI 00:10:19, not 00:10:18"},
      {"user subtype", with(ex, 22, "00 01"), Fault::kUserSubtype,
       "user subtype 0x0001, not 0x0000"},
      {"event message version 1", with(ex, 24, "00 01"), Fault::kMsgVersion,
       "event message version 1, not 2"},
      {"event message version 3", with(ex, 24, "00 03"), Fault::kMsgVersion,
       "event message version 3, not 2"},
      {"the first fault is named", with(with(ex, 12, "08 00"), 24, "00 03"),
       Fault::kEtherType, "ether type 0x0800, not 0x886c"},
      // data_len against the datagram's length
      {"data_len one short", with(ex, 44, "00 00 00 24"), Fault::kDataLen,
       "data_len 36, but 37 data bytes follow the header"},
      {"data_len one over", with(ex, 44, "00 00 00 26"), Fault::kDataLen,
       "data_len 38, but 37 data bytes follow the header"},
      {"data_len little-endian", with(ex, 44, "25 00 00 00"), Fault::kDataLen,
       "data_len 620756992, but 37 data bytes follow the header"},
      {"datagram one byte short", Bytes(ex.begin(), ex.end() - 1),
       Fault::kDataLen, "data_len 37, but 36 data bytes follow the header"},
      // the cevent record
      {"type 180 without a record", frame(180, {}), Fault::kCeventTooShort,
       "cevent of 0 bytes, shorter than its 32-byte header"},
      {"record of 31 bytes", cevent_of_length(31), Fault::kCeventTooShort,
       "cevent of 31 bytes, shorter than its 32-byte header"},
      {"cevent version 0", with(ex, 72, "00 00"), Fault::kCeventVersion,
       "cevent version 0, not 1"},
      {"cevent version 1 big-endian", with(ex, 72, "00 01"),
       Fault::kCeventVersion, "cevent version 256, not 1"},
      {"data_offset 31", with(ex, 78, "1F 00"), Fault::kCeventDataOffset,
       "cevent data_offset 31, not 32"},
      {"data_offset 33", with(ex, 78, "21 00"), Fault::kCeventDataOffset,
       "cevent data_offset 33, not 32"},
      {"cevent length one short", with(ex, 74, "24 00"), Fault::kCeventLength,
       "cevent length 36, not 37 for a record of 37 bytes"},
      {"cevent length one over", with(ex, 74, "26 00"), Fault::kCeventLength,
       "cevent length 38, not 37 for a record of 37 bytes"},
      {"cevent length of the data alone", with(ex, 74, "05 00"),
       Fault::kCeventLength,
       "cevent length 5, not 37 for a record of 37 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decode(c.bytes);
    EXPECT_FALSE(r.event);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Every cut of a valid datagram is refused, and nothing is read past the
// cut: the copy ends there.
TEST(Decoder, RefusesEveryTruncationOfTheExample) {
  const Bytes ex = example();
  for (size_t n = 0; n < ex.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(ex.begin(), ex.begin() + static_cast<long>(n));
    const auto r = decode(cut);
    EXPECT_FALSE(r.event);
    // From 72 bytes on the header is whole and data_len still says 37, but only n - 72 bytes
    // follow, 28 for n = 100. From 72 to 103 the cevent header is cut as well, so the expected
    // fault also fixes that data_len is checked before the record. The record's fields are not
    // reached, and the test needs no little-endian skip.
    EXPECT_EQ(r.fault, n < 72 ? Fault::kTooShort : Fault::kDataLen);
  }
}

}  // namespace
