// MAP_EXT: a plain object with one own data property per pair, in input
// order. Keys that are atoms or binaries are read as text and cached per
// call; objects whose key sequence repeats are built by that sequence's
// shape builder, the others get all their properties in one host call.
#include "addon/errors.h"
#include "addon/js.h"
#include "reader/decode.h"
#include "reader/scratch.h"
#include "reader/shapes.h"
#include "reader/tags.h"
#include "reader/text.h"

namespace vantrel {
namespace {

// A text key goes into the call's cache; a text too long to cache (or a
// full cache) becomes its string at once.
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

Result<PendingKey> decodeMapKey(Reader& reader) {
  if (reader.remaining() < 1) return Failure::BufferSizeMismatch;
  const uint8_t tagByte = reader.bytes[reader.position];
  switch (tagByte) {
    case tag::ATOM_EXT:
    case tag::SMALL_ATOM_EXT:
    case tag::ATOM_UTF8_EXT:
    case tag::SMALL_ATOM_UTF8_EXT: {
      ++reader.position;
      const AtomText atom = TRY(readAtomText(reader, tagByte));
      return PendingKey{TRY(atomKey(reader, atom)), false};
    }
    case tag::BINARY_EXT: {
      ++reader.position;
      const uint32_t length = TRY(readU32(reader));
      const uint8_t* text = TRY(readBytes(reader, length));
      return PendingKey{TRY(textKey(reader, text, length, TextKind::Utf8)), false};
    }
    default:
      return PendingKey{MapPair{nullptr, TRY(decodeTerm(reader)), nullptr}, true};
  }
}

Result<napi_value> convertKey(const InstanceData& instance, napi_value key) {
  if (TRY(js::typeOf(instance, key)) == napi_string) return key;
  return js::coerceToString(instance, key);
}

// The property key of a cached text, made once per call.
Result<napi_value> nameOf(const InstanceData& instance, KeyEntry& entry) {
  if (entry.key == nullptr) {
    entry.key = entry.kind == TextKind::Latin1
                    ? TRY(js::createPropertyKeyLatin1(instance, entry.text, entry.length))
                    : TRY(js::createPropertyKeyUtf8(instance, entry.text, entry.length));
  }
  return entry.key;
}

// The object from its shape's builder; nullptr when there is none, or the
// host could not run it (entering JavaScript fails only when the stack is
// nearly used up), and the caller defines the properties itself.
// Not inlined: its arrays stay out of the frame of every nesting level.
[[gnu::noinline]] Result<napi_value> buildFromShape(const InstanceData& instance, const MapPair* pairs,
                                  size_t count) {
  if (count == 0 || count > ShapeCache::kMaxKeys) return nullptr;
  const KeyEntry* keys[ShapeCache::kMaxKeys];
  napi_value values[ShapeCache::kMaxKeys];
  for (size_t i = 0; i < count; ++i) {
    if (!shapeable(pairs[i].entry)) return nullptr;
    keys[i] = pairs[i].entry;
    values[i] = pairs[i].value;
  }
  napi_value builder = instance.shapes->constructorFor(instance, keys, count);
  if (builder == nullptr) return nullptr;
  napi_value object = nullptr;
  const napi_status status =
      napi_call_function(instance.env, instance.nullValue, builder, count, values, &object);
  if (status != napi_pending_exception) return js::yield(status, object);
  napi_value ignored;
  CHECK(js::status(napi_get_and_clear_last_exception(instance.env, &ignored)));
  return nullptr;
}

[[gnu::noinline]] Result<napi_value> defineAll(Reader& reader, const MapPair* pairs, size_t count) {
  const InstanceData& instance = *reader.instance;
  napi_value object = TRY(js::createObject(instance));
  if (count == 0) return object;
  ScratchStack<napi_property_descriptor>& stack = reader.scratch->descriptors;
  const StackFrame<napi_property_descriptor> frame(stack);
  for (size_t i = 0; i < count; ++i) {
    napi_value name = pairs[i].entry != nullptr ? TRY(nameOf(instance, *pairs[i].entry))
                                                : pairs[i].name;
    const napi_property_descriptor descriptor{
        nullptr, name, nullptr, nullptr, nullptr, pairs[i].value, napi_default_jsproperty,
        nullptr};
    if (failed(stack.push(descriptor))) return throwFailure(instance, "Out of memory");
  }
  CHECK(js::defineProperties(instance, object, count, frame.items()));
  return object;
}

}  // namespace

// Every pair becomes an own data property, as JSON.parse makes them: a key
// "__proto__" from the wire must not reach the prototype setter. A later
// duplicate key overwrites the earlier value in place. The object is not
// visible to any JavaScript until it is returned, so it is made once the
// last pair is read.
Value decodeMap(Reader& reader) {
  const InstanceData& instance = *reader.instance;
  const uint32_t arity = TRY(readU32(reader));
  ScratchStack<MapPair>& stack = reader.scratch->pairs;
  const StackFrame<MapPair> frame(stack);
  for (uint32_t i = 0; i < arity; ++i) {
    PendingKey key = TRY(decodeMapKey(reader));
    key.pair.value = TRY(decodeTerm(reader));
    if (key.needsConversion) key.pair.name = TRY(convertKey(instance, key.pair.name));
    if (failed(stack.push(key.pair))) return throwFailure(instance, "Out of memory");
  }
  if (napi_value built = TRY(buildFromShape(instance, frame.items(), arity))) return built;
  return defineAll(reader, frame.items(), arity);
}

}  // namespace vantrel
