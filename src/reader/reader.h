// The decoding cursor and its primitive reads. Bounds are checked as
// "bytes wanted > bytes left" on 64-bit unsigned values, so nothing wraps;
// a failed read leaves the position where it was.
#pragma once

#include <cstdint>
#include <cstring>

#include "addon/optional_bool.h"
#include "addon/result.h"

namespace vantrel {

struct InstanceData;
struct HeapAllocator;
struct DecodeScratch;

// How many terms may be open inside one another. Every depth encode can
// write (255 levels) fits many times over, and 10000 levels take under
// 2 MiB of stack (a worker's default is 4 MiB). Independently, a decode
// refuses to nest below its thread's stack floor, so a call made from deep
// JavaScript recursion cannot run out of stack either.
constexpr uint32_t kMaxDecodeDepth = 10000;

struct Reader {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint64_t position = 0;
  InstanceData* instance = nullptr;
  const HeapAllocator* allocator = nullptr;
  OptionalBool bigintsAsStrings = OptionalBool::Absent;
  uint32_t depth = 0;  // terms open right now
  uintptr_t stackFloor = 0;
  DecodeScratch* scratch = nullptr;  // per-call caches, shared by nested terms

  uint64_t remaining() const { return length - position; }
};

inline Result<uint8_t> readU8(Reader& r) {
  if (r.remaining() < 1) return Failure::BufferSizeMismatch;
  return r.bytes[r.position++];
}

inline Result<uint16_t> readU16(Reader& r) {
  if (r.remaining() < 2) return Failure::BufferSizeMismatch;
  const uint8_t* p = r.bytes + r.position;
  r.position += 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t loadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         uint32_t{p[3]};
}

inline uint64_t loadU64(const uint8_t* p) {
  return (uint64_t{loadU32(p)} << 32) | loadU32(p + 4);
}

inline Result<uint32_t> readU32(Reader& r) {
  if (r.remaining() < 4) return Failure::BufferSizeMismatch;
  const uint8_t* p = r.bytes + r.position;
  r.position += 4;
  return loadU32(p);
}

// A view of the next n input bytes; no copy.
inline Result<const uint8_t*> readBytes(Reader& r, uint64_t n) {
  if (r.remaining() < n) return Failure::BufferSizeMismatch;
  const uint8_t* p = r.bytes + r.position;
  r.position += n;
  return p;
}

// Tag sets for expectTagIn, as their tag characters.
inline constexpr char kAtomTags[] = "dsvwR";
inline constexpr char kSmallIntegerTags[] = "a";

// Checks the next tag byte against `set` without consuming it.
inline Failure expectTagIn(const Reader& r, const char* set) {
  if (r.remaining() < 1) return Failure::BufferSizeMismatch;
  const char next = static_cast<char>(r.bytes[r.position]);
  if (next == '\0' || std::strchr(set, next) == nullptr) return Failure::WrongTag;
  return Failure::None;
}

}  // namespace vantrel
