// A cursor over term bytes and its primitive reads. Bounds are checked as
// "bytes wanted > bytes left" on 64-bit unsigned values, so nothing wraps;
// a failed read leaves the position where it was.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/byte_order.h"
#include "core/result.h"

namespace vantrel {

struct Cursor {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint64_t position = 0;

  uint64_t remaining() const { return length - position; }
};

inline Result<uint8_t> readU8(Cursor& r) {
  if (r.remaining() < 1) return Failure::BufferSizeMismatch;
  return r.bytes[r.position++];
}

inline Result<uint16_t> readU16(Cursor& r) {
  if (r.remaining() < 2) return Failure::BufferSizeMismatch;
  const uint8_t* p = r.bytes + r.position;
  r.position += 2;
  return loadU16(p);
}

inline Result<uint32_t> readU32(Cursor& r) {
  if (r.remaining() < 4) return Failure::BufferSizeMismatch;
  const uint8_t* p = r.bytes + r.position;
  r.position += 4;
  return loadU32(p);
}

// A view of the next n input bytes; no copy.
inline Result<const uint8_t*> readBytes(Cursor& r, uint64_t n) {
  if (r.remaining() < n) return Failure::BufferSizeMismatch;
  const uint8_t* p = r.bytes + r.position;
  r.position += n;
  return p;
}

// Tag sets for expectTagIn, as their tag characters.
inline constexpr char kAtomTags[] = "dsvwR";
inline constexpr char kSmallIntegerTags[] = "a";

// Checks the next tag byte against `set` without consuming it.
inline Failure expectTagIn(const Cursor& r, const char* set) {
  if (r.remaining() < 1) return Failure::BufferSizeMismatch;
  const char next = static_cast<char>(r.bytes[r.position]);
  if (next == '\0' || std::strchr(set, next) == nullptr) return Failure::WrongTag;
  return Failure::None;
}

}  // namespace vantrel
