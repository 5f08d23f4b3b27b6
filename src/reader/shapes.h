// Objects whose keys repeat in the same order (the records of a list, the
// messages of a stream) are built by a function made once per environment
// for that key sequence: an object literal, which the host creates far
// faster than it defines properties one by one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "addon/instance.h"
#include "addon/result.h"
#include "reader/scratch.h"
#include "writer/heap.h"

namespace vantrel {

class ShapeCache {
 public:
  static constexpr size_t kMaxKeys = 32;

  explicit ShapeCache(const HeapAllocator& heap) : heap_(&heap) {}
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  // The function that builds an object with these keys, in this order,
  // from its values; nullptr while the sequence is new or cannot be built
  // that way (then the caller defines the properties itself).
  napi_value constructorFor(const InstanceData& instance, const KeyEntry* const* keys,
                            size_t count);

  // Drops the functions; called when the environment is torn down.
  void release(napi_env env);

 private:
  struct Shape {
    uint64_t hash;
    napi_ref constructor;  // nullptr until made
    HeapBlock keys;        // the key sequence, serialised
    uint32_t seen;
    bool unusable;
  };
  static constexpr size_t kSlots = 1024;  // a power of two
  static constexpr size_t kMaxShapes = kSlots / 2;
  static constexpr uint32_t kSightingsBeforeBuild = 2;

  Shape* slots() const { return reinterpret_cast<Shape*>(table_.data()); }
  Shape* findOrAdd(uint64_t hash, const KeyEntry* const* keys, size_t count);

  const HeapAllocator* heap_;
  HeapBlock table_;
  size_t used_ = 0;
};

// Whether a key may stand in a shape: Latin-1 text (ASCII included), which
// the generated source spells exactly with escapes.
inline bool shapeable(const KeyEntry* key) {
  return key != nullptr && key->kind == TextKind::Latin1;
}

}  // namespace vantrel
