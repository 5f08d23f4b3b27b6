/*
 * Carries a decode's calls into JavaScript and guards what must hold across them. callHelper finds
 * its function through helperFor, enters it through callFunction and then rechecks the input;
 * prototypesClean and checkHeap are built on it. ChunkScope raises reader.scopeDepth, and
 * helperFor and cacheValue keep plain handles for the rest of the call only while that depth is 0.
 */
#include "reader/calls.h"

#include "host/js.h"
#include "reader/exact.h"
#include "reader/scratch.h"

namespace vantrel {

Failure recheckInput(Reader& reader) {
  const InputView& input = reader.input;
  if (input.value == nullptr) return Failure::None;  // a copy of the input
  const js::BufferView now = TRY(js::getBufferInfo(*reader.instance, input.value));
  if (now.data != input.data || now.length != input.length) {
    return Failure::InputChanged;
  }
  return Failure::None;
}

// A helper fetched inside a chunk scope is returned but not stored, because its handle dies with
// that scope. A null result leaves the slot empty, so the next call asks again.
Result<napi_value> helperFor(Reader& reader, Helper which) {
  napi_value& slot = reader.scratch->helpers[static_cast<size_t>(which)];
  if (slot != nullptr) return slot;
  napi_value helper = TRY(fetchHelper(*reader.instance, which));
  if (reader.scopeDepth == 0) slot = helper;
  return helper;
}

Result<napi_value> cachedValue(const Reader& reader, const KeyEntry& entry) {
  if (entry.key != nullptr) return entry.key;
  if (entry.kept == nullptr) return static_cast<napi_value>(nullptr);
  return js::referenceValue(*reader.instance, entry.kept);
}

Failure cacheValue(Reader& reader, KeyEntry& entry, napi_value value) {
  if (reader.scopeDepth == 0) {
    entry.key = value;
    return Failure::None;
  }
  ScratchStack<napi_ref>& refs = reader.scratch->refs;
  CHECK(refs.push(nullptr));
  // (pushed first: a reference is never made that the call cannot delete)
  const napi_ref ref = TRY(js::createReference(*reader.instance, value));
  *refs.at(refs.size() - 1) = ref;
  // Set last, so a failure above leaves the entry uncached and a harmless null on the stack.
  entry.kept = ref;
  return Failure::None;
}

// Handles made inside die here: the binary pool's block among them.
ChunkScope::~ChunkScope() {
  // A moved-from scope has no reader and must not lower the depth a second time.
  if (reader_ == nullptr) return;
  BinaryPool& pool = reader_->scratch->pool;
  // Compared before the depth drops: closing the scope at depth 1 forgets a block recorded at
  // depth 1 but keeps one from depth 0.
  if (pool.block != nullptr && pool.depth >= reader_->scopeDepth) pool = BinaryPool{};
  --reader_->scopeDepth;
}

Result<ChunkScope> ChunkScope::open(Reader& reader) {
  // Only the outermost scope needs this, since helperFor fills its slots at depth 0 and nested
  // scopes find them filled.
  if (reader.scopeDepth == 0) {
    for (const Helper which : {Helper::ArrayOf, Helper::Fill, Helper::FromTyped,
                               Helper::PrototypesClean}) {
      static_cast<void>(TRY(helperFor(reader, which)));
    }
    if (reader.exact) CHECK(fetchTermMakers(reader));
  }
  js::HandleScope scope = TRY(js::HandleScope::open(*reader.instance));
  // Raised only once the handle scope is open, so a failed open leaves the depth as it was.
  ++reader.scopeDepth;
  return ChunkScope(reader, std::move(scope));
}

Result<napi_value> callFunction(Reader& reader, napi_value fn, size_t argc,
                                const napi_value* argv, bool& refused) {
  const InstanceData& instance = *reader.instance;
  napi_value result = nullptr;
  const napi_status status =
      napi_call_function(instance.env, instance.nullValue, fn, argc, argv, &result);
  // The exception is cleared so that later host calls can work, and the result stays null.
  // `refused` is only ever set to true here, so callers must start it at false.
  if (status == napi_pending_exception) {
    napi_value ignored;
    CHECK(js::status(napi_get_and_clear_last_exception(instance.env, &ignored)));
    refused = true;
  } else {
    CHECK(js::status(status));
  }
  return result;
}

Result<napi_value> callHelper(Reader& reader, Helper which, size_t argc,
                              const napi_value* argv, bool& refused) {
  napi_value fn = TRY(helperFor(reader, which));
  if (fn == nullptr) {
    refused = true;
    return static_cast<napi_value>(nullptr);
  }
  napi_value result = TRY(callFunction(reader, fn, argc, argv, refused));
  // Also runs when the call was refused, as code may have run before the exception.
  if (which != Helper::ArrayOf) CHECK(recheckInput(reader));
  return result;
}

Result<bool> prototypesClean(Reader& reader) {
  Prototypes& known = reader.scratch->prototypes;
  if (known == Prototypes::Unknown) {
    bool refused = false;
    napi_value answer = TRY(callHelper(reader, Helper::PrototypesClean, 0, nullptr, refused));
    bool clean = false;
    if (!refused && TRY(js::typeOf(*reader.instance, answer)) == napi_boolean) {
      clean = TRY(js::getValueBool(*reader.instance, answer));
    }
    // A refused call or an answer that is not a boolean counts as Tampered, and this is remembered
    // until coerceWithUserCode resets it.
    known = clean ? Prototypes::Clean : Prototypes::Tampered;
  }
  return known == Prototypes::Clean;
}

// A decode stops while a quarter of the heap is still free, and looks more
// often once half of it is used.
Failure checkHeap(Reader& reader) {
  bool refused = false;
  napi_value use = TRY(callHelper(reader, Helper::HeapUse, 0, nullptr, refused));
  // Stays 0 when the use cannot be told, so the decode goes on and looks again after a full
  // interval. A part of 0.6 shortens the wait to an eighth, and 0.8 stops the decode.
  double part = 0;
  if (!refused && TRY(js::typeOf(*reader.instance, use)) == napi_number) {
    part = TRY(js::getValueDouble(*reader.instance, use));
  }
  if (part > 0.75) return Failure::OutOfMemory;
  reader.nextHeapCheck = reader.heapWeight + (part > 0.5 ? kHeapCheckInterval / 8 : kHeapCheckInterval);
  return Failure::None;
}

Result<napi_value> coerceWithUserCode(Reader& reader, napi_value value) {
  napi_value text = TRY(js::coerceToString(*reader.instance, value));
  // The user code may have changed a prototype, so the next prototypesClean must ask again.
  reader.scratch->prototypes = Prototypes::Unknown;
  CHECK(recheckInput(reader));
  return text;
}

}  // namespace vantrel
