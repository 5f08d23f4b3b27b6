// Building JavaScript arrays from decoded elements with as few host calls as
// possible: one helper call for a run of values, one typed array for a run
// of numbers or bytes. Every element is defined on the array, as an array
// literal defines it: no setter of Array.prototype or Object.prototype runs.
#pragma once

#include "reader/decode.h"

namespace vantrel {

// Values per helper call (enough to make the call cheap per element, few
// enough to keep the host's argument copy small on the stack), and per
// handle scope of a long list or map.
constexpr size_t kChunk = 1024;

// An array of the `count` values at `items`, in order.
Value arrayOfValues(Reader& reader, const napi_value* items, size_t count);
// Appends the `count` values at `items` to `array`, which has `offset`
// elements.
Failure appendValues(Reader& reader, napi_value array, size_t offset, const napi_value* items,
                     size_t count);
// An array of numbers, one per byte.
Value arrayOfBytes(Reader& reader, const uint8_t* bytes, size_t count);

// Reads the run of fixed-size numeric terms (SMALL_INTEGER_EXT,
// INTEGER_EXT, NEW_FLOAT_EXT) at the reader's position, up to `count` of
// them, each input byte once, and sets `taken` to how many it read. When
// all `count` terms are numbers, yields their array. Otherwise the caller
// decodes the rest: with `prefixAsArray` the numbers read (if any) are
// yielded as an array to append to, else they are pushed onto the scratch
// values as they would decode one by one and nullptr is yielded.
Value readNumberRun(Reader& reader, uint32_t count, uint32_t& taken, bool prefixAsArray);

}  // namespace vantrel
