// SPDX-License-Identifier: MIT
// The machine's id for ce-listen, the MQTT link's default client id: our
// SHA-256 and HMAC against the published vectors, at each length where the
// padding changes; the id derived from a machine id, against systemd's own
// tool on this machine and, where the build has libsystemd, against
// libsystemd's function; and what a machine-id file may hold.

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "outputs/mqtt/machine_id.h"
#include "outputs/mqtt/sha256.h"
#include "outputs/mqtt/url.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace ce::listen::mqtt;

template <size_t N>
std::string hex_of(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) (text += kDigits[b >> 4]) += kDigits[b & 0xf];
  return text;
}

const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(Sha256, PublishedVectorsAndEveryPaddingBoundary) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      // FIPS 180-4's examples
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55 bytes: the length fits the block; 56: it takes another
      {"55 bytes", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 bytes", std::string(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 bytes", std::string(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"1000 bytes", std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_of(sha256(bytes(c.message), c.message.size())), c.digest);
  }
}

TEST(HmacSha256, PublishedVectorsAndTheKeysLengths) {
  struct Case {
    const char* name;
    std::string key, message;
    const char* mac;
  };
  const Case cases[] = {
      // RFC 4231's cases 1, 2 and 6
      {"rfc 4231 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc 4231 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc 4231 6", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // a key of one block is used as it is; one byte more, hashed first
      {"key of 64 bytes", std::string(64, '\x01'), "key of one block",
       "e5f14703e9f7b94233b35157c15c42e02b5f7edbb4e19ce5bff0c2d6ee408942"},
      {"key of 65 bytes", std::string(65, '\x01'), "key of one block",
       "0fce59ad4dd46822accd1623f2d11838277ae1f3682f822f502bb20f6da85a05"},
      {"empty key", "", "no key",
       "361d4a2a0ab0e4000a7b58984bff4b5c2f863bd6af493de112b2510370a360a8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_of(hmac_sha256(bytes(c.key), c.key.size(), bytes(c.message),
                                 c.message.size())),
              c.mac);
  }
}

// systemd's derivation of ce-listen's id from a machine id, worked out
// independently (Python's hmac) for a few machine ids.
TEST(MachineAppId, DerivedAsSystemdDerivesAnApplicationsId) {
  struct Case {
    const char* machine;
    const char* id;
  };
  constexpr Case cases[] = {
      {"0123456789abcdef0123456789abcdef", "20257170adb74eab9f2fe8d01b706d30"},
      {"ffffffffffffffffffffffffffffffff", "761f643505174bb2b8ba30082e8a650b"},
      {"00000000000000000000000000000001", "cb7e63beae564d1aa0eb387beef0c9da"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    Id128 base;
    ASSERT_TRUE(parse_id128(c.machine, base));
    EXPECT_EQ(hex(app_specific(base, kApplicationId)), c.id);
  }
}

// The id ce-listen sends, by both ways of this build, against what
// systemd-id128 says of this machine for ce-listen's application id.
TEST(MachineAppId, TheSameAsSystemdsToolOnThisMachine) {
  const MachineAppId ours = machine_app_id_from(kMachineIdFile);
  const MachineAppId built = machine_app_id();
  EXPECT_EQ(built.id, ours.id) << (kMachineIdByLibsystemd ? "libsystemd" : "ours");
  EXPECT_EQ(built.error, ours.error);
  if (!ours.error.empty()) GTEST_SKIP() << "this machine has no machine id: " << ours.error;
  EXPECT_EQ(ours.id.size(), 32u);
  if (std::string_view(CE_SYSTEMD_ID128).empty()) GTEST_SKIP() << "no systemd-id128 here";
  ce::test::SpawnOptions options;
  options.host_program = true;
  ce::test::Process tool(
      {CE_SYSTEMD_ID128, "machine-id", "--app-specific=" + hex(kApplicationId)}, options);
  ASSERT_EQ(tool.wait(), 0) << tool.err();
  EXPECT_EQ(tool.out(), ours.id + "\n");
  EXPECT_EQ(default_client_id(ours.id, 52032),
            "ce-listen-" + ours.id + "-52032");
}

// What a machine-id file may hold: 32 hex digits, with or without the
// newline; anything else is no machine id, and said so.
TEST(MachineAppId, WhatTheFileHolds) {
  ce::test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;  // "-": no file
    std::string id;       // empty: refused
    std::string reason;   // after "PATH: "
  };
  const Case cases[] = {
      {"ordinary", "0123456789abcdef0123456789abcdef\n", "20257170adb74eab9f2fe8d01b706d30", ""},
      {"no newline", "0123456789abcdef0123456789abcdef", "20257170adb74eab9f2fe8d01b706d30", ""},
      {"capitals", "0123456789ABCDEF0123456789ABCDEF\n", "20257170adb74eab9f2fe8d01b706d30", ""},
      {"missing", "-", "", "No such file or directory"},
      {"empty", "", "", "empty, or not yet initialized"},
      {"a newline alone", "\n", "", "empty, or not yet initialized"},
      {"uninitialized", "uninitialized\n", "", "empty, or not yet initialized"},
      {"all zero", std::string(32, '0') + "\n", "", "not a machine id (32 hex digits)"},
      {"31 digits", std::string(31, 'a') + "\n", "", "not a machine id (32 hex digits)"},
      {"33 digits", std::string(33, 'a') + "\n", "", "not a machine id (32 hex digits)"},
      {"not hex", std::string(31, 'a') + "g\n", "", "not a machine id (32 hex digits)"},
      {"a UUID's dashes", "01234567-89ab-cdef-0123-456789abcdef\n", "",
       "not a machine id (32 hex digits)"},
      {"two newlines", "0123456789abcdef0123456789abcdef\n\n", "",
       "not a machine id (32 hex digits)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("machine-id-" + std::to_string(n++));
    if (c.content != "-") std::ofstream(path, std::ios::binary) << c.content;
    const MachineAppId got = machine_app_id_from(path);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(got.error, c.reason.empty() ? "" : path + ": " + c.reason);
  }
}

}  // namespace
