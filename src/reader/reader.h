// The decoding cursor and its primitive reads. Bounds are checked as
// "bytes wanted > bytes left" on 64-bit unsigned values, so nothing wraps;
// a failed read leaves the position where it was.
#pragma once

#include <cstdint>
#include <cstring>

#include <node_api.h>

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

// Longest lists and tuples, and largest maps, a decode builds. The host's
// arrays and objects have hard limits (past them it stops the process), and
// these stay well inside them for every kind of element.
constexpr uint32_t kMaxArrayLength = uint32_t{1} << 26;
constexpr uint32_t kMaxMapPairs = uint32_t{1} << 24;

// Deflate emits at most 258 bytes for two bits of input, so a zlib stream
// inflates to at most 1032 times its own length.
constexpr uint64_t kMaxInflateRatio = 1032;

// Every term weighs this much of the heap in the decode's estimate, and
// text and big integers their bytes besides; the heap is looked at after
// every kHeapCheckInterval of it.
constexpr uint64_t kTermWeight = 32;
constexpr uint64_t kHeapCheckInterval = uint64_t{16} << 20;

// The caller's input as the decode first saw it. JavaScript that runs in
// the middle of a decode may detach, shrink or transfer it, so after every
// call that can run user code the input is fetched again (see
// reader/calls.h) and must be where it was.
struct InputView {
  napi_value value = nullptr;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};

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
  InputView input;
  // Handle scopes open around chunks of long lists and maps (reader/calls.h).
  uint32_t scopeDepth = 0;
  // Inflated bytes the call's compressed terms, at every level, may still
  // declare: kMaxInflateRatio times the input's length in all.
  uint64_t inflateBudget = 0;
  // A rough count of the heap bytes the values made so far take, and the
  // count at which the decode next asks whether the heap has room left.
  uint64_t heapWeight = 0;
  uint64_t nextHeapCheck = kHeapCheckInterval;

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
