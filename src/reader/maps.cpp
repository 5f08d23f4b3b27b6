// MAP_EXT: a plain object with one own data property per pair, defined in
// input order (JavaScript lists array-index keys first all the same). Keys
// that are atoms or binaries are read as text and cached per call; objects
// whose key sequence repeats are built by that sequence's shape builder,
// the others get all their properties in one host call.
#include "core/tags.h"
#include "host/js.h"
#include "reader/array_builder.h"
#include "reader/calls.h"
#include "reader/decode.h"
#include "reader/maps.h"
#include "reader/scratch.h"
#include "reader/shapes.h"
#include "reader/text.h"

namespace vantrel {

Result<MapPair> textKey(Reader& reader, const uint8_t* text, uint64_t length, TextKind kind) {
  if (kind == TextKind::Utf8 && isAscii(text, length)) kind = TextKind::Latin1;
  if (length <= KeyCache::kMaxKeyLength) {
    KeyCache& cache = reader.scratch->keys;
    const uint32_t hash = KeyCache::hashOf(text, length);
    KeyEntry* entry = cache.find(text, length, kind, hash);
    if (entry == nullptr) entry = cache.insert(text, length, kind, hash);
    if (entry != nullptr) return MapPair{entry, nullptr, nullptr};
  }
  return MapPair{nullptr, TRY(createText(*reader.instance, text, length, kind)), nullptr};
}

namespace {

// The reserved atoms stand for true, false and null, whose property keys
// are the texts String() gives them.
Result<MapPair> atomKey(Reader& reader, const AtomText& atom) {
  static constexpr uint8_t kTrue[] = {'t', 'r', 'u', 'e'};
  static constexpr uint8_t kFalse[] = {'f', 'a', 'l', 's', 'e'};
  static constexpr uint8_t kNull[] = {'n', 'u', 'l', 'l'};
  switch (reservedWord(atom.text, atom.length)) {
    case ReservedWord::True: return textKey(reader, kTrue, 4, TextKind::Latin1);
    case ReservedWord::False: return textKey(reader, kFalse, 5, TextKind::Latin1);
    case ReservedWord::Null: return textKey(reader, kNull, 4, TextKind::Latin1);
    case ReservedWord::None: break;
  }
  return textKey(reader, atom.text, atom.length, atom.kind);
}

// Any other key term is decoded as usual; it is converted to a property
// key once its value has been read, when an assignment would convert it.
struct PendingKey {
  MapPair pair;
  bool needsConversion;
};

[[gnu::noinline]] Result<MapPair> atomKeyAt(Reader& reader, uint8_t tagByte) {
  const AtomText atom = TRY(readAtomText(reader, tagByte));
  return atomKey(reader, atom);
}

[[gnu::noinline]] Result<MapPair> binaryKeyAt(Reader& reader) {
  const uint32_t length = TRY(readU32(reader));
  const uint8_t* text = TRY(readBytes(reader, length));
  reader.heapWeight += 2 * uint64_t{length};
  return textKey(reader, text, length, TextKind::Utf8);
}

Result<PendingKey> decodeMapKey(Reader& reader) {
  if (reader.remaining() < 1) return Failure::BufferSizeMismatch;
  const uint8_t tagByte = reader.bytes[reader.position];
  switch (tagByte) {
    case tag::ATOM_EXT:
    case tag::SMALL_ATOM_EXT:
    case tag::ATOM_UTF8_EXT:
    case tag::SMALL_ATOM_UTF8_EXT:
      ++reader.position;
      return PendingKey{TRY(atomKeyAt(reader, tagByte)), false};
    case tag::BINARY_EXT:
      ++reader.position;
      return PendingKey{TRY(binaryKeyAt(reader)), false};
    default:
      return PendingKey{MapPair{nullptr, TRY(decodeTerm(reader)), nullptr}, true};
  }
}

Result<napi_value> convertKey(Reader& reader, napi_value key) {
  if (TRY(js::typeOf(*reader.instance, key)) == napi_string) return key;
  return coerceWithUserCode(reader, key);
}

// The property key of a cached text, made once per call; one made inside a
// chunk's handle scope is released with the chunk, so it is not kept.
Result<napi_value> nameOf(const Reader& reader, KeyEntry& entry) {
  if (entry.key != nullptr) return entry.key;
  const InstanceData& instance = *reader.instance;
  napi_value key = entry.kind == TextKind::Latin1
                       ? TRY(js::createPropertyKeyLatin1(instance, entry.text, entry.length))
                       : TRY(js::createPropertyKeyUtf8(instance, entry.text, entry.length));
  if (reader.scopeDepth == 0) entry.key = key;
  return key;
}

// The object from its shape's builder; nullptr when there is none, or the
// host could not run it (entering JavaScript fails only when the stack is
// nearly used up), and the caller defines the properties itself.
// Not inlined: its arrays stay out of the frame of every nesting level.
[[gnu::noinline]] Result<napi_value> buildFromShape(Reader& reader, const MapPair* pairs,
                                                    size_t count) {
  const InstanceData& instance = *reader.instance;
  if (count == 0 || count > ShapeCache::kMaxKeys) return nullptr;
  const KeyEntry* keys[ShapeCache::kMaxKeys];
  napi_value values[ShapeCache::kMaxKeys];
  for (size_t i = 0; i < count; ++i) {
    if (!shapeable(pairs[i].entry)) return nullptr;
    keys[i] = pairs[i].entry;
    values[i] = pairs[i].value;
  }
  napi_value builder =
      TRY(instance.shapes->constructorFor(instance, keys, count, reader.scratch->shapeCompiles));
  if (builder == nullptr) return nullptr;
  napi_value object = nullptr;
  const napi_status status =
      napi_call_function(instance.env, instance.nullValue, builder, count, values, &object);
  if (status != napi_pending_exception) return js::yield(status, object);
  napi_value ignored;
  CHECK(js::status(napi_get_and_clear_last_exception(instance.env, &ignored)));
  return nullptr;
}

// Every pair an own data property of `object`, in one host call.
[[gnu::noinline]] Failure definePairs(Reader& reader, napi_value object, const MapPair* pairs,
                                      size_t count) {
  const InstanceData& instance = *reader.instance;
  if (count == 0) return Failure::None;
  ScratchStack<napi_property_descriptor>& stack = reader.scratch->descriptors;
  const StackFrame<napi_property_descriptor> frame(stack);
  for (size_t i = 0; i < count; ++i) {
    napi_value name = pairs[i].entry != nullptr ? TRY(nameOf(reader, *pairs[i].entry))
                                                : pairs[i].name;
    const napi_property_descriptor descriptor{
        nullptr, name, nullptr, nullptr, nullptr, pairs[i].value, napi_default_jsproperty,
        nullptr};
    CHECK(stack.push(descriptor));
  }
  return js::defineProperties(instance, object, count, frame.items());
}

// Reads `count` pairs onto the scratch pairs.
Failure readPairs(Reader& reader, uint32_t count) {
  ScratchStack<MapPair>& stack = reader.scratch->pairs;
  for (uint32_t i = 0; i < count; ++i) {
    PendingKey key = TRY(decodeMapKey(reader));
    key.pair.value = TRY(decodeTerm(reader));
    if (key.needsConversion) key.pair.name = TRY(convertKey(reader, key.pair.name));
    CHECK(stack.push(key.pair));
  }
  return Failure::None;
}

}  // namespace

Value objectFromPairs(Reader& reader, const MapPair* pairs, size_t count) {
  if (napi_value built = TRY(buildFromShape(reader, pairs, count))) return built;
  napi_value object = TRY(js::createObject(*reader.instance));
  CHECK(definePairs(reader, object, pairs, count));
  return object;
}

namespace {

// Up to kChunk pairs: read, then built from their shape or defined at once.
Value decodeShortMap(Reader& reader, uint32_t arity) {
  const StackFrame<MapPair> frame(reader.scratch->pairs);
  CHECK(readPairs(reader, arity));
  return objectFromPairs(reader, frame.items(), arity);
}

// More: defined a chunk at a time, each chunk read in its own handle scope.
// (Not inlined, as the text keys below: their frames stay out of every
// nesting level.)
[[gnu::noinline]] Value decodeLongMap(Reader& reader, uint32_t arity) {
  napi_value object = TRY(js::createObject(*reader.instance));
  for (uint32_t done = 0; done < arity; done += kChunk) {
    const uint32_t n = arity - done < kChunk ? arity - done : static_cast<uint32_t>(kChunk);
    const ChunkScope scope = TRY(ChunkScope::open(reader));
    const StackFrame<MapPair> frame(reader.scratch->pairs);
    CHECK(readPairs(reader, n));
    CHECK(definePairs(reader, object, frame.items(), n));
  }
  return object;
}

}  // namespace

// Every pair becomes an own data property, as JSON.parse makes them: a key
// "__proto__" from the wire must not reach the prototype setter. A later
// duplicate key overwrites the earlier value in place. The object is not
// visible to any JavaScript until it is returned, so it is made once the
// last pair is read (a long map's before its first, then filled a chunk at
// a time).
Value decodeMap(Reader& reader) {
  const uint32_t arity = TRY(heads::mapArity(reader));
  if (arity <= kChunk) return decodeShortMap(reader, arity);
  return decodeLongMap(reader, arity);
}

}  // namespace vantrel
