#pragma once

#include <node_api.h>

#include "core/output.h"

namespace vantrel {

// Levels the top value may open below it: values sit at depths 0..254. In
// the exact mapping the encoders go on past them, keeping the containers
// open there on a path that tells a cycle from a deep value.
constexpr uint16_t kNestingBudget = 256;

struct InstanceData;

// Blocks an environment keeps from one encode call to the next.
struct EncodeSpares {
  static constexpr size_t kMaxKept = 64 * 1024;
  SpareBlock writer;
  LargeRun writerRun;  // larger writer blocks are kept through a run of large terms
};

// The state of one encode call: the output, the environment, and the
// helpers through which runs of values are read (walk is null when the
// call walks value by value).
struct Encoder {
  Encoder(Writer& w, InstanceData& in) : writer(w), instance(in) {}

  Writer& writer;
  InstanceData& instance;
  napi_value walk = nullptr;  // the walk helper
  // The mapping that keeps every term: whole numbers at any magnitude are
  // integers, Buffers binaries, Maps maps, objects' keys atoms.
  bool exact = false;


  // Where in the value the encode stopped, for a failure that has a path
  // (writer/failure_path.h); nullptr when it has none.
  napi_value failurePath = nullptr;

  // Room for `units` UTF-16 units and a terminator, for a string being
  // written, reused within the call. (The walk's own text is the
  // environment's, InstanceData::walkText.)
  Result<char16_t*> unitBuffer(size_t units);

 private:
  HeapBlock units_;
};

// Appends the term for `value`; every element, key and value of a container
// is encoded with budget - 1, and a value whose budget is 1 is refused (in
// the exact mapping, goes on the path).
Failure encodeValue(Encoder& encoder, napi_value value, uint16_t budget);

// The same bytes, the value walked by the walk helper in one call.
Failure encodeByWalk(Encoder& encoder, napi_value value, uint16_t budget);

}  // namespace vantrel
