// The reader: the cursor over the input, and what a decode call carries
// along with it.
#pragma once

#include <cstdint>

#include <node_api.h>

#include "core/cursor.h"
#include "core/heap.h"
#include "core/optional_bool.h"
#include "core/result.h"

namespace vantrel {

struct InstanceData;
struct HeapAllocator;
struct DecodeScratch;

// How many terms the default mapping lets open inside one another. Every
// depth encode can write (255 levels) fits many times over, and 10000
// levels take under 2 MiB of stack (a worker's default is 4 MiB).
// Independently, a decode refuses to nest below its thread's stack floor,
// so a call made from deep JavaScript recursion cannot run out of stack
// either. The exact mapping keeps its open terms on the heap (reader/exact_walk.cpp)
// and has no such limit: the heap guard bounds it.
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

// Where reading goes on once the inflated bytes of a compressed term are
// read (reader/compressed.cpp).
struct ResumePoint {
  const uint8_t* bytes;
  uint64_t length;
  uint64_t position;
  uint32_t size;  // the inflated bytes, all of which the term must take
  // The compressed term's tag in those bytes: a fault anywhere inside the
  // term is reported there (Error.offset).
  uint64_t tag;
};

// The atoms a distribution message's header references, in its order
// (addon/dist_entry.cpp): what ATOM_CACHE_REF's index picks. Their text is
// checked UTF-8 of at most 255 characters, in memory no JavaScript reaches.
struct AtomCacheRefs {
  static constexpr uint32_t kMaxRefs = 256;  // an index is one byte
  const uint8_t* text[kMaxRefs];
  uint16_t length[kMaxRefs];
  uint32_t count = 0;
};

// The last references a distribution decode unpacked, with a copy of their
// packed bytes (addon/dist_entry.cpp): a packet's control term and its
// message carry the same ones, and OTP sends one header again and again.
// `busy` while a call reads through them.
struct KeptAtomCache {
  HeapBlock packed;
  uint64_t length = 0;
  AtomCacheRefs refs;
  bool busy = false;
};

struct Reader : Cursor {
  InstanceData* instance = nullptr;
  const HeapAllocator* allocator = nullptr;
  OptionalBool bigintsAsStrings = OptionalBool::Absent;
  bool exact = false;  // the mapping that keeps every term (reader/exact.h)
  bool refuseCompressed = false;  // compressed: false
  // Without them (any decode but the node's), ATOM_CACHE_REF is refused.
  const AtomCacheRefs* atomCache = nullptr;
  uint32_t depth = 0;  // terms open right now
  uintptr_t stackFloor = 0;
  DecodeScratch* scratch = nullptr;  // per-call caches, shared by nested terms
  // Started from JavaScript that another decode ran: the binary block that
  // decode fills is not this one's to take (reader/exact.cpp).
  bool nested = false;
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
};

// A field found wrong after it was read: reading goes back to its first
// byte, where the failure is reported (Error.offset).
inline Failure refusedField(Reader& reader, uint64_t fieldLength, Failure failure) {
  reader.position -= fieldLength;
  return failure;
}

}  // namespace vantrel
