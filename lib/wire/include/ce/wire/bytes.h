// SPDX-License-Identifier: MIT
// Byte stores and loads at fixed offsets, independent of the host's byte
// order. Big-endian and little-endian forms are written with shifts; host
// order goes through memcpy.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace ce::wire {

inline void put_u8(uint8_t* p, uint8_t v) { p[0] = v; }

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

template <typename T>
inline void put_host(uint8_t* p, T v) {
  memcpy(p, &v, sizeof v);
}

inline void put_bytes(uint8_t* p, const void* src, size_t n) {
  memcpy(p, src, n);
}

inline uint16_t get_be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint16_t get_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[1] << 8 | p[0]);
}

inline uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

template <typename T>
inline T get_host(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// True when n + extra bytes can be counted in a size_t.
constexpr bool size_fits(size_t n, size_t extra) {
  return n <= SIZE_MAX - extra;
}

}  // namespace ce::wire
