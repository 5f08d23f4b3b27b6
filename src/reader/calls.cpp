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

namespace {

// The first scope of a call: every helper and term maker is fetched before
// it opens, so that the rest of the call can keep them.
Failure prepareScope(Reader& reader) {
  if (reader.scopeDepth != 0) return Failure::None;
  for (const Helper which : {Helper::ArrayOf, Helper::Fill, Helper::FromTyped,
                             Helper::PrototypesClean}) {
    static_cast<void>(TRY(helperFor(reader, which)));
  }
  if (reader.exact) CHECK(fetchTermMakers(reader));
  return Failure::None;
}

// Handles made inside a scope die with it: the binary pool's block among
// them.
void leaveScope(Reader& reader) {
  BinaryPool& pool = reader.scratch->pool;
  if (pool.block != nullptr && pool.depth >= reader.scopeDepth) pool = BinaryPool{};
  --reader.scopeDepth;
}

}  // namespace

ChunkScope::~ChunkScope() {
  if (reader_ == nullptr) return;
  leaveScope(*reader_);
}

Result<ChunkScope> ChunkScope::open(Reader& reader) {
  CHECK(prepareScope(reader));
  js::HandleScope scope = TRY(js::HandleScope::open(*reader.instance));
  ++reader.scopeDepth;
  return ChunkScope(reader, std::move(scope));
}

Result<napi_escapable_handle_scope> openScope(Reader& reader) {
  CHECK(prepareScope(reader));
  napi_escapable_handle_scope scope = nullptr;
  CHECK(js::status(napi_open_escapable_handle_scope(reader.instance->env, &scope)));
  ++reader.scopeDepth;
  return scope;
}

void closeScope(Reader& reader, napi_escapable_handle_scope scope) {
  leaveScope(reader);
  napi_close_escapable_handle_scope(reader.instance->env, scope);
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
// often once half of it is used. The native memory of the exact mapping's
// open terms counts as heap: a term nested past what the heap could hold
// stops while descending, before it has made any value. (Where the host's
// limit is unknown, it is taken to be Node's default on 64-bit machines.)
Failure checkHeap(Reader& reader, uint64_t moreNative) {
  bool refused = false;
  napi_value use = TRY(callHelper(reader, Helper::HeapUse, 0, nullptr, refused));
  double part = 0;
  if (!refused && TRY(js::typeOf(*reader.instance, use)) == napi_number) {
    part = TRY(js::getValueDouble(*reader.instance, use));
  }
  if (reader.exact) {
    constexpr double kAssumedHeapLimit = 4.0 * (uint64_t{1} << 30);
    const double known = reader.instance->heapLimit;
    const double limit = known > 0 ? known : kAssumedHeapLimit;
    part += static_cast<double>(reader.scratch->walkBytes() + moreNative) / limit;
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
