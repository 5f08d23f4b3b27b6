// The per-environment record, attached with napi_set_instance_data and
// released by its finaliser when the environment is torn down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <node_api.h>

#include "core/heap.h"

namespace vantrel {

class ShapeCache;
struct DecodeScratch;
struct EncodeSpares;
struct KeptAtomCache;

constexpr size_t kHelperCount = 10;
constexpr size_t kTermMakerCount = 23;

// One of the walk's typed arrays: made by the module, held by the module
// and by the helpers' closure only, so no other code can detach it.
struct TapeArray {
  napi_ref ref = nullptr;
  uint8_t* data = nullptr;
  uint32_t capacity = 0;  // elements
};

// The walk's text, which it hands over in pieces (flushText in
// host/helpers.cpp) so that it never holds one long string, while an encode
// reads through the tape; the pieces are joined here, and the walk's last
// piece after them.
struct WalkText {
  HeapBlock block;  // UTF-16 units
  uint64_t units = 0;
  bool open = false;  // an encode's walk is running
  LargeRun run;       // whether a large block outlives its call
};

// It owns its caches; their types are complete where the record is made and
// destroyed (addon/instance.cpp). The references it holds are deleted by
// the finaliser, which has the environment.
struct InstanceData {
  InstanceData();
  ~InstanceData();
  InstanceData(const InstanceData&) = delete;
  InstanceData& operator=(const InstanceData&) = delete;

  napi_env env = nullptr;
  napi_value nullValue = nullptr;
  // Where every block the environment's calls take comes from (tests put a
  // heap that refuses here).
  const HeapAllocator* heap = &processHeap();
  // The lowest stack address a decode may reach on this environment's
  // thread before it refuses to nest deeper; 0 when the stack is unknown.
  uintptr_t stackFloor = 0;
  // The JavaScript heap's limit in bytes, read at registration; 0 when
  // unknown. The decode's heap guard counts native memory against it.
  double heapLimit = 0;
  // A function reading decode's options in one call (addon/register.cpp);
  // without it they are read property by property.
  napi_ref decodeOptions = nullptr;
  // The JavaScript helpers of this environment (host/helpers.h), how they
  // are used, and the tape they share.
  napi_ref helpers[kHelperCount] = {};
  uint8_t helperMode = 0;  // a HelperMode
  // The term values' makers (host/terms.h) and Tuple.prototype.
  napi_ref termMakers[kTermMakerCount] = {};
  napi_ref tuplePrototype = nullptr;
  // The block that exact decodes copy small binaries into, kept between
  // calls (reader/exact.cpp), and how much of it is taken.
  napi_ref binaryBlock = nullptr;
  size_t binaryBlockUsed = 0;
  size_t binaryBlockSize = 0;
  bool binaryBlockPinned = false;  // readied for Buffers (terms.js's pin)
  // Where the exact decode puts a small binary's place in its block for
  // the maker, which reads it there: a one-element Uint32Array of this
  // module's that no other code is ever given, so it is never detached.
  napi_ref binaryPlaceRef = nullptr;
  uint32_t* binaryPlace = nullptr;
  napi_ref tapeHeaderRef = nullptr;
  uint32_t* tapeHeader = nullptr;
  TapeArray tapeArrays[3] = {};  // codes (u8), numbers (f64), lengths (u32)
  // Set while an encode call reads through the tape, so that an encode
  // started from a getter in the middle of it walks without the tape.
  bool tapeBusy = false;
  LargeRun tapeRun;  // whether the tape a large walk grew outlives it (shrinkTape)
  WalkText walkText;
  // The deepest stack address from which the walk has found its room: a
  // thread's JavaScript stack limit never moves, so a walk called from as
  // high up needs no probe. 0 until a probe passes.
  uintptr_t walkRoomFrom = 0;
  // Builders of objects with repeated key sequences (reader/shapes.h).
  std::unique_ptr<ShapeCache> shapes;
  // Blocks kept between encode calls (writer/encode.h).
  std::unique_ptr<EncodeSpares> spares;
  // The decode scratch kept between calls, and whether a decode is using
  // it (a decode started from JavaScript it runs makes its own).
  std::unique_ptr<DecodeScratch> decodeScratch;
  bool decodeBusy = false;
  // The node's distribution decode: the header references it last read.
  std::unique_ptr<KeptAtomCache> keptAtomCache;
};

}  // namespace vantrel
