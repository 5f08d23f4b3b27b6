// Failure kinds. Every operation returns its result or one of these; the
// first failure ends the whole call, and the entry point throws it as an
// Error whose message is the failure's name (see failureName), unless
// JavaScript the call ran threw first: then that exception stands.
#pragma once

#include <cstdint>

namespace vantrel {

enum class [[nodiscard]] Failure : uint16_t {
  None = 0,
  OutOfMemory = 1,  // a heap block taken while encoding was refused
  // 2..24: a Node-API status other than napi_ok, code = status + 1.
  InvalidArg = 2,
  ObjectExpected = 3,
  StringExpected = 4,
  NameExpected = 5,
  FunctionExpected = 6,
  NumberExpected = 7,
  BooleanExpected = 8,  // {bigintsAsStrings: 1}
  ArrayExpected = 9,
  GenericFailure = 10,
  PendingException = 11,  // a getter threw
  Cancelled = 12,
  EscapeCalledTwice = 13,
  HandleScopeMismatch = 14,
  CallbackScopeMismatch = 15,
  QueueFull = 16,
  Closing = 17,
  BigintExpected = 18,
  DateExpected = 19,
  ArraybufferExpected = 20,
  DetachableArraybufferExpected = 21,
  WouldDeadlock = 22,
  NoExternalBuffersAllowed = 23,
  CannotRunJs = 24,
  BufferSizeMismatch = 32,   // 131, 97: the input ends inside a term
  WrongFormatVersion = 33,   // 130, 97, 1: first byte is not 131
  SignificantBitError = 34,  // a pid whose id is 32768
  WrongTag = 35,             // a pid whose node is an integer
  // Failures reported with a message of their own.
  BufferIsEmpty = 48,
  ItemsLeftover,
  UnknownTag,
  DistributionHeader,
  BitBinary,
  AtomCacheRef,
  InvalidTail,
  NestingLimit,              // decode and encode
  NewReferenceLength,
  NewerReferenceLength,
  OldFloat,
  Uncompress,
  DecodeOutOfMemory,         // decode's OutOfMemory (see decode_entry.cpp)
  ListTooLong,
  MapTooLarge,
  InputChanged,
  Symbol,
  Function,
  External,
  Compress,
  TermsUnavailable,
  InvalidBitBinary,
  InvalidFun,
  AtomTooLong,               // exact encode: an object key of 256 characters or more
  // encodeInto's arguments: a TypeError, then RangeErrors (see failureKind).
  TargetExpected,
  OffsetOutOfRange,
  TargetTooSmall,            // its message names sizes (addon/encode_entry.cpp)
  FrameTooLarge,             // vantrel/port: a term longer than its header can say
  CompressedRefused,         // decode with compressed: false: 131, 80, ...
  // The node's distribution message decode (addon/dist_entry.cpp).
  AtomCacheIndex,            // 82, 3 where the header gave three references
  AtomCacheEntry,            // a reference that is not UTF-8 of at most 255 characters
};

enum class ErrorKind : uint8_t { Error, TypeError, RangeError };

inline bool failed(Failure f) { return f != Failure::None; }

// The name a failure is reported under; nullptr for None.
const char* failureName(Failure f);
// The class of the error it is thrown as.
ErrorKind failureKind(Failure f);

// Node-API statuses 1..23 map to these codes, status + 1 (host/status.h).
constexpr uint16_t kFirstStatusFailure = 2;
constexpr uint16_t kStatusFailureCount = 23;

}  // namespace vantrel
