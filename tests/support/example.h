// SPDX-License-Identifier: MIT
// The example cevent: its values, and the 109 bytes it makes on a
// little-endian host with the clock at 1,700,000,000 s and 123,456,789 ns.
#pragma once

#include <cstdint>

namespace ce::test {

inline constexpr uint8_t kExampleFrameAddr[6] = {0x11, 0x22, 0x33,
                                                 0x44, 0x55, 0x66};
inline constexpr uint8_t kExampleEventAddr[6] = {0xA1, 0xA2, 0xA3,
                                                 0xA4, 0xA5, 0xA6};
inline constexpr char kExampleName[] = "ABCDEFGHIJKLMNOP";
inline constexpr uint8_t kExampleData[5] = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
inline constexpr long kExampleClockSec = 1700000000;
inline constexpr long kExampleClockNsec = 123456789;

// ce-send's arguments for the example, after the program's name.
inline constexpr const char* kExampleCeSendArgs[] = {
    "cevent",
    "--name",       "ABCDEFGHIJKLMNOP",
    "--frame-addr", "11:22:33:44:55:66",
    "--event-addr", "a1:a2:a3:a4:a5:a6",
    "--value1",     "0x01020304",
    "--value2",     "0x05060708",
    "--value3",     "0x090A0B0C",
    "--type",       "0x5678",
    "--param1",     "0x0D0E0F10",
    "--param2",     "0x11121314",
    "--param3",     "0x15161718",
    "hello"};

inline constexpr char kExample[] =
    "11 22 33 44 55 66 11 22 33 44 55 66 88 6C 80 01"
    "00 38 00 00 10 18 00 00 00 02 18 00 00 00 00 B4"
    "01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 00 25"
    "A1 A2 A3 A4 A5 A6 41 42 43 44 45 46 47 48 49 4A"
    "4B 4C 4D 4E 4F 50 00 00 01 00 25 00 78 56 20 00"
    "10 0F 0E 0D 14 13 12 11 18 17 16 15 00 00 00 00"
    "7B 68 E5 CF 8B 01 00 00 68 65 6C 6C 6F";

}  // namespace ce::test
