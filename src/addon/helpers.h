// Small JavaScript functions, compiled once per environment, that build an
// array from many values in one call instead of one call per element.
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
  kCount,
};

// Compiles the helpers and keeps them in the record.
Failure installHelpers(napi_env env, InstanceData& instance);

// The helper functions, fetched once per call that needs them.
struct HelperSet {
  napi_value functions[static_cast<size_t>(Helper::kCount)];
  napi_value get(Helper h) const { return functions[static_cast<size_t>(h)]; }
};
Result<HelperSet> fetchHelpers(const InstanceData& instance);

}  // namespace vantrel
