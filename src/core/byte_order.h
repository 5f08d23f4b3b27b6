// The format's multi-byte integers are big-endian; these read and write
// them at any alignment.
#pragma once

#include <cstdint>

namespace vantrel {

inline uint16_t loadU16(const uint8_t* p) {
  return static_cast<uint16_t>((uint32_t{p[0]} << 8) | uint32_t{p[1]});
}

inline uint32_t loadU32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; left as a promoted int, a first byte of 128
  // or more would be shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         uint32_t{p[3]};
}

inline uint64_t loadU64(const uint8_t* p) {
  // The high half is widened first, since shifting a 32-bit value by 32 is undefined.
  return (uint64_t{loadU32(p)} << 32) | loadU32(p + 4);
}

inline void storeU16(uint8_t* p, uint16_t value) {
  // The casts keep the low eight bits: 258 is stored as 1, 2.
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

inline void storeU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

inline void storeU64(uint8_t* p, uint64_t value) {
  storeU32(p, static_cast<uint32_t>(value >> 32));
  storeU32(p + 4, static_cast<uint32_t>(value));
}

}  // namespace vantrel
