#include "core/failure.h"

namespace vantrel {

namespace {

// Indexed by Node-API status; entry 0 (napi_ok) is unused.
constexpr const char* kStatusNames[] = {
    nullptr,
    "invalid_arg",
    "object_expected",
    "string_expected",
    "name_expected",
    "function_expected",
    "number_expected",
    "boolean_expected",
    "array_expected",
    "generic_failure",
    "pending_exception",
    "cancelled",
    "escape_called_twice",
    "handle_scope_mismatch",
    "callback_scope_mismatch",
    "queue_full",
    "closing",
    "bigint_expected",
    "date_expected",
    "arraybuffer_expected",
    "detachable_arraybuffer_expected",
    "would_deadlock",
    "no_external_buffers_allowed",
    "cannot_run_js",
};
constexpr uint16_t kStatusCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);
static_assert(kStatusCount == kStatusFailureCount + 1);

}  // namespace

const char* failureName(Failure f) {
  const auto code = static_cast<uint16_t>(f);
  if (code >= 2 && code <= kStatusCount) return kStatusNames[code - 1];
  switch (f) {
    case Failure::OutOfMemory: return "OutOfMemory";
    case Failure::ExceptionThrown: return "ExceptionThrown";
    case Failure::BufferSizeMismatch: return "BufferSizeMismatch";
    case Failure::WrongFormatVersion: return "WrongFormatVersion";
    case Failure::SignificantBitError: return "SignificantBitError";
    case Failure::WrongTag: return "WrongTag";
    default: return nullptr;
  }
}

}  // namespace vantrel
