// Small JavaScript functions, compiled once per environment, that let one
// host call do the work of many: build an array from many values, or read
// a run of primitive values out of an array or object.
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
  Collect,         // see the tape below
  Box,             // the one-slot array through which Collect hands over its text
  kCount,
};

static_assert(static_cast<size_t>(Helper::kCount) == kHelperCount);

// The tape that Collect fills: for each item of an array, or each key and
// value of an object, one code, with numbers and string lengths beside.
namespace tape {
constexpr uint32_t kItems = 2048;  // items per Collect call at most
constexpr uint32_t kSlots = 2 * kItems + 1;
constexpr size_t kCodesOffset = 0;
constexpr size_t kNumbersOffset = (kSlots + 7) / 8 * 8;
constexpr size_t kLengthsOffset = kNumbersOffset + 8 * size_t{kSlots};
// Three words: the first item and the end, written by the caller; the
// units of the run's text, written by Collect.
constexpr size_t kHeaderOffset = kLengthsOffset + 4 * size_t{kSlots};
constexpr size_t kBytes = kHeaderOffset + 4 * 3;

enum Code : uint8_t {
  End = 0,      // every item up to the end was read
  More = 1,     // the tape is full; go on from the next item
  Stop = 2,     // a value that is not a primitive: Collect returns it (the
                // run's text is then in the box)
  Nil = 3,      // undefined or null
  True = 4,
  False = 5,
  Number = 6,   // the next number
  String = 7,   // the next length, of UTF-16 units of the returned text
  KeyNumber = 8,
  KeyString = 9,
};
}  // namespace tape

// Compiles the helpers and keeps them, and the tape, in the record.
Failure installHelpers(napi_env env, InstanceData& instance);
void releaseHelpers(napi_env env, InstanceData& instance);

// A helper, fetched once per call that needs it.
Result<napi_value> fetchHelper(const InstanceData& instance, Helper which);

}  // namespace vantrel
