// SPDX-License-Identifier: MIT
// The example's fields as a decoder must show them: the same values in the
// C++ decoder's event and in the C interface's view, whose members share
// their names.
#pragma once

#include <gtest/gtest.h>

namespace ce::test {

// The frame's numbers: flags, reserved bytes, type, values, data_len.
template <typename Frame>
void expect_example_frame_numbers(const Frame& f) {
  EXPECT_EQ(f.flags, 0x0018);
  EXPECT_EQ(f.reserved1, 0);
  EXPECT_EQ(f.reserved2, 0);
  EXPECT_EQ(f.event_type, 180u);
  EXPECT_EQ(f.value1, 0x01020304u);
  EXPECT_EQ(f.value2, 0x05060708u);
  EXPECT_EQ(f.value3, 0x090A0B0Cu);
  EXPECT_EQ(f.data_len, 37u);
}

// The cevent record's header, every field of it.
template <typename Cevent>
void expect_example_cevent_header(const Cevent& c) {
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.length, 37);
  EXPECT_EQ(c.type, 0x5678);
  EXPECT_EQ(c.data_offset, 32);
  EXPECT_EQ(c.param1, 0x0D0E0F10u);
  EXPECT_EQ(c.param2, 0x11121314u);
  EXPECT_EQ(c.param3, 0x15161718u);
  EXPECT_EQ(c.reserved, 0u);
  EXPECT_EQ(c.timestamp_ms, 1700000000123);
}

}  // namespace ce::test
