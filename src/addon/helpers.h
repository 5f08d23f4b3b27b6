// Small JavaScript functions, compiled once per environment, that let one
// host call do the work of many: build an array from many values, or walk a
// whole value and describe it on a tape that the encoder turns into bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "addon/instance.h"
#include "addon/result.h"

namespace vantrel {

enum class Helper : uint32_t {
  ArrayOf,         // (...items) => items
  ExtendArray,     // (target, offset, ...items): target[offset + i] = items[i]
  ArrayFromTyped,  // (typed) => an array of its elements
  Walk,            // (value) => the text of its strings; fills the tape
  Tape,            // [codes, numbers, lengths, bigints, strings]: the tape's arrays
  kCount,
};
static_assert(static_cast<size_t>(Helper::kCount) == kHelperCount);

// The tape Walk fills: one code per step of the value in output order, with
// its numbers, counts and string lengths (UTF-16 units of the returned
// text) in their own arrays, each read in order.
namespace tape {
enum Code : uint8_t {
  End = 0,
  Nil = 1,        // undefined or null
  True = 2,
  False = 3,
  Number = 4,     // the next number
  String = 5,     // the next length
  BigInt = 6,     // the next big integer
  List = 7,       // the next length is the element count; elements follow
  ListEnd = 8,
  Map = 9,        // the next length is the pair count; key, value, ... follow
  // The walk stopped at a value that cannot be written; nothing follows.
  NestingLimit = 10,
  Symbol = 11,
  Function = 12,
  External = 13,
  LongString = 14,  // the next of the strings handed over one by one
};

// Words of the header, an array the walk shares with the module for the
// life of the environment.
enum HeaderWord : uint32_t {
  Generation = 0,  // changes whenever the walk replaced its arrays
  Codes = 1,       // codes written by the last walk
  TextUnits = 2,   // UTF-16 units of the text the last walk returned
  Started = 3,     // set by the walk as it starts
  kHeaderWords = 4,
};
}  // namespace tape

// Compiles the helpers and keeps them, and the tape header, in the record.
// Every use has a way without them, so a failure here only costs speed.
Failure installHelpers(napi_env env, InstanceData& instance);
void releaseHelpers(napi_env env, InstanceData& instance);

// A helper, fetched once per call that needs it; nullptr when the
// environment has none.
Result<napi_value> fetchHelper(const InstanceData& instance, Helper which);

}  // namespace vantrel
