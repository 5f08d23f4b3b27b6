// Where in the value an encode stopped, the error's `path`: `[i]` for an
// index of an array, a Tuple or an ImproperList's items, `.key` for an
// object key that is an identifier (ASCII letters, digits, `_`, `$`, not
// starting with a digit), `["key"]` for any other key, its `"` and `\`
// after a backslash. Both encoders give the same path: the walk hands its
// steps over as it unwinds (host/helpers.js), the value-by-value encoder
// reads them from its frames; neither keeps anything while it succeeds.
#pragma once

#include <node_api.h>

#include "core/scratch_stack.h"
#include "host/instance.h"

namespace vantrel {

// The failures found at one value of the walk, which get a path.
bool hasValuePath(Failure failure);

// Longer paths are not given (a value nested 2^24 levels deep would make
// one of tens of megabytes).
constexpr size_t kMaxPathSteps = size_t{1} << 16;

// The path's text, root first, a step at a time.
class PathText {
 public:
  explicit PathText(const InstanceData& instance)
      : instance_(instance), units_(*instance.heap), key_(*instance.heap) {}

  Failure index(uint32_t i);
  Failure key(napi_value key);  // a string
  Result<napi_value> text() const;

 private:
  Failure counted();
  Failure append(const char* ascii);

  const InstanceData& instance_;
  ScratchStack<char16_t> units_;
  ScratchStack<char16_t> key_;
  size_t steps_ = 0;
};

}  // namespace vantrel
