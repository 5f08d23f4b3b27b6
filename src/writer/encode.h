#pragma once

#include <node_api.h>

#include "writer/writer.h"

namespace vantrel {

// Levels the top value may open below it: values sit at depths 0..254.
constexpr uint16_t kNestingBudget = 256;

// Appends the term for `value`; every element, key and value of a container
// is encoded with budget - 1, and a value whose budget is 1 is refused.
Failure encodeValue(Writer& writer, napi_value value, uint16_t budget);

}  // namespace vantrel
