/*
 * Turns a failure code into the text and the error class that JavaScript sees. Codes that mirror a
 * Node-API status are looked up in a table by position, and the rest go through a switch, so the
 * table's order must follow the status numbering while the switch can be in any order. The error
 * class is chosen separately from the text, so a new failure may need an entry in both places.
 * Nothing here allocates or keeps state: the names are string literals that stay valid for the
 * life of the module.
 */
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
// Counts the unused entry 0 too, so it is 24 for 23 real statuses, which is also the highest
// failure code that stands for a status.
constexpr uint16_t kStatusCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);
// Catches a table that grew or shrank without the header's count; it cannot catch two names that
// were swapped.
static_assert(kStatusCount == kStatusFailureCount + 1);

// Every message JavaScript can receive from the module, but the status
// names above.
const char* otherName(Failure f) {
  switch (f) {
    case Failure::None: return nullptr;
    case Failure::OutOfMemory: return "OutOfMemory";
    case Failure::BufferSizeMismatch: return "BufferSizeMismatch";
    case Failure::WrongFormatVersion: return "WrongFormatVersion";
    case Failure::SignificantBitError: return "SignificantBitError";
    case Failure::WrongTag: return "WrongTag";
    case Failure::BufferIsEmpty: return "Buffer is empty";
    case Failure::ItemsLeftover: return "BufferSizeMismatch: Items leftover.";
    case Failure::UnknownTag: return "Unknown tag";
    case Failure::DistributionHeader: return "Distribution header is not supported";
    case Failure::BitBinary: return "Bit binary is not supported";
    case Failure::AtomCacheRef: return "Atom cache ref is not supported";
    case Failure::AtomCacheIndex: return "Atom cache ref past the header's references";
    case Failure::AtomCacheEntry: return "Atom cache entry is not an atom";
    case Failure::InvalidTail: return "Invalid tail";
    case Failure::NestingLimit: return "Reached nesting limit";
    case Failure::NewReferenceLength: return "Invalid length for new_reference id";
    case Failure::NewerReferenceLength: return "Invalid length for newer_reference id";
    case Failure::OldFloat: return "Failed to parse old float";
    case Failure::Uncompress: return "Failed to uncompress";
    case Failure::DecodeOutOfMemory: return "Out of memory";
    case Failure::ListTooLong: return "List or tuple too long";
    case Failure::MapTooLarge: return "Map too large";
    case Failure::InputChanged: return "Input changed during decode";
    case Failure::Symbol: return "Symbols are not supported";
    case Failure::Function: return "Functions are not supported";
    case Failure::External: return "Externals are not supported";
    case Failure::Compress: return "Failed to compress";
    case Failure::TermsUnavailable: return "Term values are not available";
    case Failure::InvalidBitBinary: return "Invalid bit binary";
    case Failure::InvalidFun: return "Invalid fun";
    case Failure::AtomTooLong: return "Atom too long";
    case Failure::TargetExpected: return "encodeInto writes into a Buffer or Uint8Array";
    case Failure::OffsetOutOfRange: return "The offset must be an integer from 0 to the target's length";
    case Failure::TargetTooSmall: return "The target is too small for the term";
    case Failure::FrameTooLarge: return "Term too large for packet";
    case Failure::CompressedRefused: return "Compressed term refused";
    // Status codes and values with no case end here, so an enumerator added without a case
    // compiles but has no message.
    default: return nullptr;
  }
}

}  // namespace

const char* failureName(Failure f) {
  const auto code = static_cast<uint16_t>(f);
  // The code is the status plus one, so BigintExpected, 18, reads entry 17, "bigint_expected". The
  // lower bound keeps None and OutOfMemory, 0 and 1, away from the table; for None the index would
  // wrap.
  if (code >= kFirstStatusFailure && code <= kStatusCount) return kStatusNames[code - 1];
  return otherName(f);
}

ErrorKind failureKind(Failure f) {
  switch (f) {
    case Failure::TargetExpected: return ErrorKind::TypeError;
    case Failure::OffsetOutOfRange:
    case Failure::TargetTooSmall:
    case Failure::FrameTooLarge: return ErrorKind::RangeError;
    // Status failures land here too, so even InvalidArg is a plain Error.
    default: return ErrorKind::Error;
  }
}

}  // namespace vantrel
