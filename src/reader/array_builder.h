// Building JavaScript arrays from decoded elements with as few host calls as
// possible: one helper call for a run of values, one typed array for a run
// of numbers or bytes.
#pragma once

#include "reader/decode.h"

namespace vantrel {

// An array of the `count` values at `items`, in order.
Value arrayOfValues(Reader& reader, const napi_value* items, size_t count);
// An array of numbers, one per byte.
Value arrayOfBytes(Reader& reader, const uint8_t* bytes, size_t count);

// When the next `count` terms are all fixed-size numbers (SMALL_INTEGER_EXT,
// INTEGER_EXT, NEW_FLOAT_EXT), decodes them into one array and returns true
// in `done`; otherwise reads nothing and leaves `done` false.
Value tryArrayOfNumbers(Reader& reader, uint32_t count, bool& done);

}  // namespace vantrel
