// Small JavaScript functions, compiled once per environment, that let one
// host call do the work of many: build an array from many values, or walk a
// whole value and describe it on a tape that the encoder turns into bytes.
//
// Nothing they hand back is trusted: the module checks every count, index
// and type it reads from them. The tape's typed arrays are made and grown
// by the module itself and are reachable only from the helpers' closure,
// so their memory stays where the module last saw it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "host/instance.h"

namespace vantrel {

enum class Helper : uint32_t {
  ArrayOf,          // (...items) => items
  Fill,             // (target, offset, clean, ...items): target[offset + i] = items[i]
  FromTyped,        // (typed, count, clean) => an array of typed[0 .. count)
  PrototypesClean,  // () => Array.prototype and Object.prototype hold no index keys
  HeapUse,          // () => the part of the JavaScript heap in use, 0 to 1
  Walk,             // (value, budget, exact) => the text of its strings; fills the tape
  Bigints,          // the walk's big integers, in tape order (a null-prototype object)
  Strings,          // the walk's long strings, in tape order (a null-prototype object)
  Buffers,          // the walk's byte arrays, in tape order (a null-prototype object)
  FailurePath,      // where a walk that failed stopped, leaf first (a null-prototype object)
  kCount,
};
static_assert(static_cast<size_t>(Helper::kCount) == kHelperCount);

// The tape Walk fills: one code per step of the value in output order, with
// its numbers, counts and string lengths (UTF-16 units of the returned
// text) in their own arrays, each read in order. helpers.js names these
// numbers as TAPE.<Name>, which cmake/numbers.cmake reads from here: keep
// each as `Name = number`.
namespace tape {
enum Code : uint8_t {
  End = 0,
  Nil = 1,        // undefined or null
  True = 2,
  False = 3,
  Number = 4,     // the next number
  String = 5,     // the next length
  BigInt = 6,     // the next big integer
  List = 7,       // the next length is the element count; elements follow
  ListEnd = 8,
  Map = 9,        // the next length is the pair count; key, value, ... follow
  // The walk stopped at a value that cannot be written; nothing follows.
  NestingLimit = 10,
  Symbol = 11,
  Function = 12,
  External = 13,
  LongString = 14,  // the next of the strings handed over one by one
  Atom = 15,        // the next length: its name's units in the text
  Tuple = 16,       // the next length is the element count; elements follow
  Binary = 17,      // the next of the byte arrays
  Float = 18,       // the next number, written as a float
  Words = 21,       // the next length is a count k; the next k numbers as 32-bit words
  Byte = 23,        // the next length as a byte
  BitString = 26,   // the next byte array, then the next number (its bits)
  FunStart = 27,    // NEW_FUN_EXT and its size, which FunEnd sets
  Uniq = 28,        // the next byte array, a fun's 16-byte uniq, its bytes alone
  FunEnd = 29,
  // The next length is a count k; the next k numbers are k elements in a
  // row, each written as Number writes it.
  NumberRun = 30,
  // The walk stopped: its frames took three quarters of the heap.
  OutOfMemory = 31,
  // The walk stopped at a term value whose fields are not what its
  // constructor allows.
  InvalidTerm = 32,
  // The identifiers and the export fun, each written whole by the module
  // (writer/terms.h). A name is the next length: its units in the text.
  Pid = 33,        // the node's name; the next three numbers: ID, Serial, Creation
  Port = 34,       // the node's name; the next numbers: ID (to 2^53 - 1), Creation
  BigPort = 35,    // the same, its ID the next big integer
  Reference = 36,  // the node's name; the next length: k words; the next numbers: Creation, the words
  ExportFun = 37,  // the module's and the function's names; the next number: Arity
};

// The most UTF-16 units of text one walk joins; longer runs of strings are
// handed over one by one (LongString).
constexpr uint64_t kMaxWalkText = uint64_t{1} << 27;

// Words of the header, a Uint32Array the module shares with the walk.
enum HeaderWord : uint32_t {
  Codes = 0,      // codes written by the last walk
  TextUnits = 1,  // UTF-16 units of the text the last walk returned
  Started = 2,    // set by the walk as it starts
  // Capacities, in elements, of the three tape arrays; set by the module.
  CodesCapacity = 3,
  NumbersCapacity = 4,
  LengthsCapacity = 5,
  PathSteps = 6,  // the steps of FailurePath the last walk left
  // Set by the module when it replaced tape arrays since the last walk
  // (shrinkTape): the walk fetches them again before it starts.
  Replaced = 7,
  kHeaderWords = 8,
};

// The three arrays, as the header's capacity words and the grow function
// number them (grow(kArrays + i) gives array i as it is, grown or not).
enum Array : uint32_t { CodesArray = 0, NumbersArray = 1, LengthsArray = 2, kArrays = 3 };
}  // namespace tape

// How an environment uses the helpers, from VANTREL_HELPERS at
// registration: normally (a helper or shape builder that does not compile
// only costs speed: everything has a way without them), "strict" (one that
// does not compile, for any reason but a full stack, fails loudly: the
// tests run so, lest a broken helper hide behind its fallback) or "off"
// (none at all: every value is built without JavaScript).
enum class HelperMode : uint8_t { Normal, Strict, Off };
HelperMode helperModeFromEnvironment();

// Whether a failed compile or call failed for want of stack, from the
// exception it left (which stays pending). A host that will not hand the
// exception over is a failure of its own.
Result<bool> pendingStackOverflow(napi_env env);

// Compiles the helpers and keeps them, and the tape, in the record.
Failure installHelpers(napi_env env, InstanceData& instance);

// After a walk that used `used` elements of each tape array: lets go of
// arrays grown far past their first size, each made again at that size for
// the next walk to fetch, unless this walk and the one before both needed
// them so (a run of large encodes keeps its arrays until the run ends).
Failure shrinkTape(InstanceData& instance, const uint32_t (&used)[tape::kArrays]);

// Appends a piece of the walk's text (a string of `units` units) to
// InstanceData::walkText.
Failure appendWalkText(InstanceData& instance, napi_value piece, size_t units);
void releaseHelpers(napi_env env, InstanceData& instance);

// A helper, fetched once per call that needs it; nullptr when the
// environment has none.
Result<napi_value> fetchHelper(const InstanceData& instance, Helper which);

}  // namespace vantrel
