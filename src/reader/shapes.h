// Objects whose keys repeat in the same order (the records of a list, the
// messages of a stream) are built by a function made once per environment
// for that key sequence: an object literal, which the host creates far
// faster than it defines properties one by one.
//
// The cache is bounded and shared by every decode of the environment, so
// no input may take it over. A sequence is counted from its first sighting
// and admitted from its second (in one call or across calls), into a free
// way of its set or in place of the set's least used entry if it has been
// seen more often than that one was used; every count is halved after a
// while, so the cache follows what the traffic holds now. A call compiles
// at most a few builders. Sequences that keep coming back keep their
// builders, and a flood of sequences seen once or twice displaces none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/heap.h"
#include "core/result.h"
#include "host/instance.h"
#include "reader/scratch.h"

namespace vantrel {

// Short arrays whose elements include short arrays (the records of a list,
// {user, Id, {address, ...}, {stats, ...}}) are built by one function per
// nesting pattern, an array literal holding array literals: one call in
// place of one per array. A pattern is a signature: 4 bits of the outer
// count, then 4 bits per element, 0 for a value and k for an inner array of
// k values. One slot per signature hash: a signature is counted from its
// first sighting and compiled at its second; it takes a slot whose builder
// it misses more often than that builder is used.
class ArrayPatterns {
 public:
  static constexpr uint32_t kMaxOuter = 8;
  static constexpr uint32_t kMaxInner = 8;
  static constexpr size_t kSlots = 256;  // a power of two

  explicit ArrayPatterns(const HeapAllocator& heap) : heap_(&heap) {}
  ArrayPatterns(const ArrayPatterns&) = delete;
  ArrayPatterns& operator=(const ArrayPatterns&) = delete;

  // The builder of this pattern; nullptr while it is new or cannot be
  // built that way (then the caller makes each array itself).
  Result<napi_value> builderFor(const InstanceData& instance, uint64_t signature, uint64_t call,
                                uint32_t& compiles);
  void release(napi_env env);

 private:
  struct Slot {
    uint64_t signature;  // 0: free
    napi_ref builder;    // nullptr until made
    uint32_t uses;
    uint32_t failures;   // compiles that failed, in a row
    uint64_t retryCall;
  };
  bool ready();

  const HeapAllocator* heap_;
  HeapBlock slots_;
};

class ShapeCache {
 public:
  static constexpr size_t kMaxKeys = 32;
  static constexpr size_t kWays = 4;
  static constexpr size_t kSets = 128;  // a power of two
  static constexpr size_t kCandidates = 1024;  // a power of two
  // Sightings after which every count is halved.
  static constexpr uint32_t kDecayPeriod = 16 * kSets * kWays;

  explicit ShapeCache(const HeapAllocator& heap) : heap_(&heap), arrays_(heap) {}
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  // The function that builds an object with these keys, in this order,
  // from its values; nullptr while the sequence is new or cannot be built
  // that way (then the caller defines the properties itself). A compile
  // takes one of the call's `compiles`; a failure only with strict helpers.
  Result<napi_value> constructorFor(const InstanceData& instance, const KeyEntry* const* keys,
                                    size_t count, uint32_t& compiles);

  // Counts a decode call: a compile that failed is tried again in a later one.
  void startCall() { ++calls_; }

  // The builder of a nesting pattern of short arrays (ArrayPatterns).
  Result<napi_value> arrayBuilderFor(const InstanceData& instance, uint64_t signature,
                                     uint32_t& compiles) {
    return arrays_.builderFor(instance, signature, calls_, compiles);
  }

  // Drops the functions; called when the environment is torn down.
  void release(napi_env env);

 private:
  struct Shape {
    uint64_t hash;
    napi_ref constructor;  // nullptr until made
    HeapBlock keys;        // the key sequence, serialised; empty: a free way
    uint32_t uses;
    uint32_t failures;     // compiles that failed, in a row
    uint64_t retryCall;    // after a failed compile: the call to try again in
  };

  // A sequence seen but not (yet) admitted: its hash and how often.
  struct Candidate {
    uint64_t hash;
    uint32_t seen;
  };

  Shape* set(uint64_t hash) const {
    return reinterpret_cast<Shape*>(table_.data()) + (hash & (kSets - 1)) * kWays;
  }
  Candidate& candidate(uint64_t hash) const {
    return reinterpret_cast<Candidate*>(candidates_.data())[(hash >> 32) & (kCandidates - 1)];
  }
  bool ready();
  void decay();
  Shape* find(uint64_t hash, const KeyEntry* const* keys, size_t count) const;
  Shape* admit(napi_env env, uint64_t hash, uint32_t seen, const KeyEntry* const* keys,
               size_t count);
  Result<napi_value> builderOf(const InstanceData& instance, Shape& shape,
                               const KeyEntry* const* keys, size_t count, uint32_t& compiles);

  const HeapAllocator* heap_;
  HeapBlock table_;       // kSets * kWays shapes
  HeapBlock candidates_;  // kCandidates sequences seen, not admitted
  uint32_t sightings_ = 0;  // since the last decay
  uint64_t calls_ = 0;
  ArrayPatterns arrays_;
};

// Whether a key may stand in a shape: Latin-1 text (ASCII included), which
// the generated source spells exactly with escapes.
inline bool shapeable(const KeyEntry* key) {
  return key != nullptr && key->kind == TextKind::Latin1;
}

}  // namespace vantrel
