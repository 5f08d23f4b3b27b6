// Per-call working memory of a decode: the map-key cache and the stack of
// property descriptors that maps fill and hand to the host in one call.
// Everything here lives for one decode call and dies with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <node_api.h>

#include <cstring>

#include "core/heap.h"
#include "core/result.h"
#include "core/scratch_stack.h"
#include "host/helpers.h"
#include "reader/reader.h"

namespace vantrel {

enum class TextKind : uint8_t { Latin1, Utf8 };

// One distinct map-key text of a call and the property key made for it.
struct KeyEntry {
  static constexpr size_t kMaxLength = 40;
  napi_value key;  // made when first needed: objects built from a shape need none
  // An atom made inside a chunk's handle scope, whose handles die with it:
  // a reference the call deletes as it ends.
  napi_ref kept;
  uint32_t hash;
  uint8_t length;
  TextKind kind;
  uint8_t text[kMaxLength];
};

// Map keys repeat (every record of a list has the same keys), so each
// distinct key text becomes one internalized property key per call. Keys
// are compared by their bytes, copied into the entry: the input they came
// from may be an inflated block that is released before the call ends.
// Entries never move once made, so a map may hold on to them.
class KeyCache {
 public:
  static constexpr size_t kMaxKeyLength = KeyEntry::kMaxLength;

  explicit KeyCache(const HeapAllocator& heap) : heap_(&heap) {}
  KeyEntry* find(const uint8_t* text, size_t length, TextKind kind, uint32_t hash) const;
  // Remembers a key text; nullptr when the cache is full.
  KeyEntry* insert(const uint8_t* text, size_t length, TextKind kind, uint32_t hash);

  static uint32_t hashOf(const uint8_t* text, size_t length);

  // Forgets every key (they belong to a call that has ended); keeps memory.
  void clear();

 private:
  static constexpr size_t kInitialSlots = 64;
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kEntriesPerChunk = 64;

  KeyEntry** slots() const { return reinterpret_cast<KeyEntry**>(slots_.data()); }
  bool grow();
  KeyEntry* newEntry();

  const HeapAllocator* heap_;
  HeapBlock slots_;
  size_t capacity_ = 0;  // slots, a power of two, at least twice the entries
  size_t used_ = 0;
  HeapBlock chunks_[kMaxEntries / kEntriesPerChunk];
};

// A decoded map pair: the key is a cached text (entry) or a ready name.
struct MapPair {
  KeyEntry* entry;
  napi_value name;
  napi_value value;
  bool valueKey = false;  // exact mode: `name` is the key's value, not a property key
};

constexpr uint32_t kShapeCompilesPerCall = 16;

// The block the small binaries of an exact decode share, as Buffers over
// it. Its handle dies with the handle scope it was made in (at `depth`),
// after which a new block is taken.
struct BinaryPool {
  napi_value block = nullptr;
  uint8_t* data = nullptr;
  size_t used = 0;
  size_t size = 0;
  uint32_t depth = 0;
  bool fresh = false;  // not pinned yet (terms.js's pin)
};

// One container term the exact mapping has open (reader/exact_walk.cpp):
// frames stand in for the machine stack, so that terms nest as deep as the
// heap allows. Which fields mean what depends on the kind.
enum class FrameKind : uint8_t { Tuple, LongTuple, List, Map, Fun, Compressed };

// The elements read into one array: the items of a list or a long tuple.
struct RunState {
  napi_value array;     // the array so far (nullptr until made)
  uint32_t length;      // its elements before the current run
  uint32_t chunkStart;  // where the run's open chunk started
};
// A map pair whose key is read and whose value is not yet.
struct PairState {
  KeyEntry* entry;
  napi_value name;
};
struct FunState {
  uint64_t start;  // the position of its Size field
  uint32_t size;
};

struct ExactFrame {
  FrameKind kind;
  uint8_t phase;
  uint8_t flags;
  uint32_t count;  // items of the current run: elements, pairs or free terms
  uint32_t done;   // of them read
  // List: the compressed tails it has gone on into, whose inflated bytes
  // and resume points are the top ones of the scratch.
  uint32_t inflated;
  union {
    RunState run;
    PairState pair;
    FunState fun;
  };
};
static_assert(sizeof(ExactFrame) == 32);

// Whether an index store into a fresh array is a definition: no prototype
// of it holds an index key. Asked once per call, and again after user code.
enum class Prototypes : uint8_t { Unknown, Clean, Tampered };

struct DecodeScratch {
  static constexpr size_t kMaxKeptStack = 256 * 1024;
  void trim() {
    pairs.trim(kMaxKeptStack);
    descriptors.trim(kMaxKeptStack);
    values.trim(kMaxKeptStack);
    numbers.trim(kMaxKeptStack);
    refs.trim(kMaxKeptStack);
    frames.trim(kMaxKeptStack);
    scopes.trim(kMaxKeptStack);
    resumes.trim(kMaxKeptStack);
    inflated.trim(kMaxKeptStack);
  }
  // The native memory of the exact mapping's open terms, which the heap
  // guard counts as if it were heap.
  // Values and pairs waiting for their containers count once their stacks
  // grow past what is kept between calls.
  uint64_t walkBytes() const {
    const auto grown = [](size_t bytes) { return bytes > kMaxKeptStack ? bytes : 0; };
    return frames.bytes() + scopes.bytes() + resumes.bytes() + inflated.bytes() +
           grown(values.bytes()) + grown(pairs.bytes());
  }
  // Deletes the references the call made (DecodeScratch::keep).
  void release(napi_env env) {
    for (size_t i = 0; i < refs.size(); ++i) {
      if (*refs.at(i) != nullptr) napi_delete_reference(env, *refs.at(i));
    }
    refs.popTo(0);
  }
  // Readies the kept scratch for a new call.
  void reset() {
    keys.clear();
    atoms.clear();
    for (napi_value& helper : helpers) helper = nullptr;
    for (napi_value& maker : makers) maker = nullptr;
    binaryPlace = nullptr;
    prototypes = Prototypes::Unknown;
    shapeCompiles = kShapeCompilesPerCall;
    pool = BinaryPool{};
  }

  explicit DecodeScratch(const HeapAllocator& heap)
      : keys(heap), atoms(heap), pairs(heap), descriptors(heap), values(heap), numbers(heap),
        refs(heap), frames(heap), scopes(heap), resumes(heap), inflated(heap) {}
  KeyCache keys;
  // Exact mode: the atoms of the call by their text (an entry's key is the
  // atom), the term makers, and the block small binaries are copied into.
  KeyCache atoms;
  napi_value makers[kTermMakerCount] = {};
  napi_value binaryPlace = nullptr;  // InstanceData::binaryPlaceRef's value
  BinaryPool pool;
  ScratchStack<MapPair> pairs;
  ScratchStack<napi_property_descriptor> descriptors;
  ScratchStack<napi_value> values;
  ScratchStack<double> numbers;  // a run of numeric terms being read
  ScratchStack<napi_ref> refs;   // made by this call, deleted as it ends
  // Exact mode: the open container terms, the handle scopes they opened,
  // and the inflated bytes of the open compressed terms.
  ScratchStack<ExactFrame> frames;
  ScratchStack<napi_escapable_handle_scope> scopes;
  ScratchStack<ResumePoint> resumes;
  BlockStack inflated;
  napi_value helpers[kHelperCount] = {};  // fetched when first needed
  Prototypes prototypes = Prototypes::Unknown;
  // Shape builders this call may still compile (reader/shapes.h).
  uint32_t shapeCompiles = kShapeCompilesPerCall;
};

}  // namespace vantrel
