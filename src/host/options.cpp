/*
 * Reads a boolean option in steps: readOption looks at the options argument, readProperty fetches
 * the value, readBoolOption turns it into three states.
 */
#include "host/options.h"

#include "host/js.h"

namespace vantrel {

Result<napi_value> readProperty(const InstanceData& instance, napi_value object,
                                const char* name, size_t nameLength) {
  napi_value key = TRY(js::createPropertyKeyUtf8(instance, name, nameLength));
  return js::getProperty(instance, object, key);
}

Result<OptionalBool> readBoolOption(const InstanceData& instance, napi_value value) {
  if (TRY(js::typeOf(instance, value)) == napi_undefined) return OptionalBool::Absent;
  return TRY(js::getValueBool(instance, value)) ? OptionalBool::True : OptionalBool::False;
}

Result<OptionalBool> readOption(const InstanceData& instance, napi_value options,
                                const char* name, size_t nameLength,
                                OptionalBool whenNoOptions, const char*& refusedOption) {
  // Only undefined counts as no options; null goes on to the property read.
  if (TRY(js::typeOf(instance, options)) == napi_undefined) return whenNoOptions;
  napi_value value = TRY(readProperty(instance, options, name, nameLength));
  // Kept as a Result, not unwrapped with TRY, so the failure can be inspected before it is
  // returned.
  const Result<OptionalBool> read = readBoolOption(instance, value);
  // Stores the pointer, not a copy, so `name` must outlive the caller's report.
  if (read.failure == Failure::BooleanExpected) refusedOption = name;
  return read;
}

}  // namespace vantrel
