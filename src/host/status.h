// Node-API statuses as failures.
#pragma once

#include <js_native_api_types.h>

#include "core/failure.h"

namespace vantrel {

// napi_ok gives None; statuses 1..23 give status + 1. Statuses newer than
// that table are reported as generic_failure.
inline Failure failureFromStatus(napi_status status) {
  const auto code = static_cast<uint32_t>(status);
  if (code == 0) return Failure::None;
  if (code <= kStatusFailureCount) return static_cast<Failure>(code + 1);
  return Failure::GenericFailure;
}

}  // namespace vantrel
