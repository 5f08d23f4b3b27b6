// The per-environment record, attached with napi_set_instance_data and
// released by its finaliser when the environment is torn down.
#pragma once

#include <cstddef>
#include <cstdint>

#include <node_api.h>

namespace vantrel {

class ShapeCache;
struct DecodeScratch;
struct EncodeSpares;

constexpr size_t kHelperCount = 8;

// One of the walk's typed arrays: made by the module, held by the module
// and by the helpers' closure only, so no other code can detach it.
struct TapeArray {
  napi_ref ref = nullptr;
  uint8_t* data = nullptr;
  uint32_t capacity = 0;  // elements
};

struct InstanceData {
  napi_env env;
  napi_value nullValue;
  // The lowest stack address a decode may reach on this environment's
  // thread before it refuses to nest deeper; 0 when the stack is unknown.
  uintptr_t stackFloor;
  // The JavaScript helpers of this environment (addon/helpers.h) and the
  // tape they share; released by the finaliser.
  napi_ref helpers[kHelperCount];
  napi_ref tapeHeaderRef;
  uint32_t* tapeHeader;
  TapeArray tapeArrays[3];  // codes (u8), numbers (f64), lengths (u32)
  // Set while an encode call reads through the tape, so that an encode
  // started from a getter in the middle of it walks without the tape.
  bool tapeBusy;
  // Builders of objects with repeated key sequences (reader/shapes.h).
  ShapeCache* shapes;
  // Blocks kept between encode calls (writer/encode.h).
  EncodeSpares* spares;
  // The decode scratch kept between calls, and whether a decode is using
  // it (a decode started from JavaScript it runs makes its own).
  DecodeScratch* decodeScratch;
  bool decodeBusy;
};

}  // namespace vantrel
