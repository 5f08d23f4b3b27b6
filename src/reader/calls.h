// Calls from a decode into JavaScript. Most cannot run user code: arrayOf
// and the shape builders are made of syntax alone. The others can (a map
// key's String(), and helpers made while globals were tampered with), and
// user code may detach, shrink or transfer the input while it runs; after
// each of those the input is fetched again, and the decode stops with
// "Input changed during decode" unless it is where it was.
#pragma once

#include "host/helpers.h"
#include "host/js.h"
#include "reader/decode.h"

namespace vantrel {

// The input must still have the bytes and length the decode started with.
Failure recheckInput(Reader& reader);

// A helper of the environment, fetched once per call; nullptr when there
// are none.
Result<napi_value> helperFor(Reader& reader, Helper which);

// Calls a helper. `refused` is set, and nothing is pending, when the
// environment has none or entering JavaScript failed (the caller is deep in
// its stack): the caller then builds the value without JavaScript.
// Calls `fn` (a function the module made, running no user code) with
// `argv`; `refused` when the host could not enter it (its stack nearly used
// up), nothing then pending.
Result<napi_value> callFunction(Reader& reader, napi_value fn, size_t argc,
                                const napi_value* argv, bool& refused);
Result<napi_value> callHelper(Reader& reader, Helper which, size_t argc,
                              const napi_value* argv, bool& refused);

// Whether an index store into a fresh array defines the element: true when
// no prototype of an array holds an index key. Asked once per call, and
// again after user code ran; false when it cannot be told.
Result<bool> prototypesClean(Reader& reader);

// Refuses to go on, with "Out of memory", when the host's heap is close to
// its limit (past it the host stops the process); otherwise sets when to
// look next. `moreNative`: bytes of native memory about to be taken, counted
// with what the exact mapping's open terms hold.
Failure checkHeap(Reader& reader, uint64_t moreNative = 0);

// String(value) for a value that is not a string: user code may run.
Result<napi_value> coerceWithUserCode(Reader& reader, napi_value value);

struct KeyEntry;

// The atom cached for a text of the call, or nullptr when none is. One made
// inside a chunk's handle scope is held by a reference (the host references
// objects only, which atoms are), so that the rest of the call can use it.
Result<napi_value> cachedValue(const Reader& reader, const KeyEntry& entry);
Failure cacheValue(Reader& reader, KeyEntry& entry, napi_value value);

// A handle scope around one chunk of a long list or map, so that a decode
// keeps few values alive as handles (the host scans them all at every
// collection) however long its input. While one is open, nothing made is
// kept as a handle for the rest of the call: the helpers and term makers are
// fetched before the first one opens, atoms made inside are kept by
// reference (cacheValue), and map keys made inside are not cached (see
// maps.cpp).
class ChunkScope {
 public:
  ChunkScope() = default;
  ChunkScope(ChunkScope&& other) noexcept
      : reader_(other.reader_), scope_(std::move(other.scope_)) {
    other.reader_ = nullptr;
  }
  ChunkScope(const ChunkScope&) = delete;
  ChunkScope& operator=(const ChunkScope&) = delete;
  ChunkScope& operator=(ChunkScope&&) = delete;
  ~ChunkScope();
  static Result<ChunkScope> open(Reader& reader);
  // Keeps `value` alive past the scope (once per scope).
  Result<napi_value> escape(napi_value value) { return scope_.escape(value); }

 private:
  ChunkScope(Reader& reader, js::HandleScope&& scope)
      : reader_(&reader), scope_(std::move(scope)) {}
  Reader* reader_ = nullptr;
  js::HandleScope scope_;
};

// The same scope for a caller that holds it and closes it itself, in stack
// order with every other (the exact mapping's walk).
Result<napi_escapable_handle_scope> openScope(Reader& reader);
void closeScope(Reader& reader, napi_escapable_handle_scope scope);

}  // namespace vantrel
