// Reading the per-call options object.
#pragma once

#include <cstddef>

#include "core/optional_bool.h"
#include "core/result.h"
#include "host/instance.h"

namespace vantrel {

// object[name]; a missing property reads as undefined.
Result<napi_value> readProperty(const InstanceData& instance, napi_value object,
                                const char* name, size_t nameLength);

// undefined gives Absent; a boolean its value; anything else boolean_expected.
Result<OptionalBool> readBoolOption(const InstanceData& instance, napi_value value);

// The boolean option `name` of an options argument. An undefined options
// argument gives `whenNoOptions` without reading anything. A value that is
// not a boolean names the option in `refusedOption` (the error's `option`).
Result<OptionalBool> readOption(const InstanceData& instance, napi_value options,
                                const char* name, size_t nameLength,
                                OptionalBool whenNoOptions, const char*& refusedOption);

}  // namespace vantrel
