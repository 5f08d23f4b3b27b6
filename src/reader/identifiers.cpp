// Process identifiers, ports, references and exported functions, each a
// plain object whose properties are set in the order the fields are read.
#include "addon/errors.h"
#include "addon/js.h"
#include "reader/decode.h"

namespace vantrel {
namespace {

constexpr uint32_t kNoLimit = 0;
constexpr uint32_t kPidIdLimit = 0x8000;        // 15 bits
constexpr uint32_t kSerialLimit = 0x2000;       // 13 bits
constexpr uint32_t kPortIdLimit = 0x10000000;   // 28 bits
constexpr uint32_t kFirstRefWordLimit = 0x40000;  // 18 bits
constexpr uint32_t kByteCreationLimit = 4;      // 2 bits
constexpr uint16_t kMaxReferenceWords = 3;

Failure setUint32(const Reader& reader, napi_value object, const char* name,
                  uint32_t value) {
  napi_value number = TRY(js::createUint32(*reader.instance, value));
  return js::setNamedProperty(*reader.instance, object, name, number);
}

// A name field must be an atom; ATOM_CACHE_REF passes here and is refused
// with its own message by decodeTerm.
Failure nameStep(Reader& reader, napi_value object, const char* name) {
  CHECK(expectTagIn(reader, kAtomTags));
  napi_value atom = TRY(decodeTerm(reader));
  return js::setNamedProperty(*reader.instance, object, name, atom);
}

Failure wordStep(Reader& reader, napi_value object, const char* name, uint32_t limit) {
  const uint32_t word = TRY(readU32(reader));
  if (limit != kNoLimit && word >= limit) return Failure::SignificantBitError;
  return setUint32(reader, object, name, word);
}

Failure byteCreationStep(Reader& reader, napi_value object) {
  const uint8_t creation = TRY(readU8(reader));
  if (creation >= kByteCreationLimit) return Failure::SignificantBitError;
  return setUint32(reader, object, "creation", creation);
}

Failure wordCreationStep(Reader& reader, napi_value object) {
  return wordStep(reader, object, "creation", kNoLimit);
}

// The ID words of a reference as an array; only the first may be limited.
Failure idWordsStep(Reader& reader, napi_value object, uint16_t count,
                    uint32_t firstLimit) {
  const InstanceData& instance = *reader.instance;
  napi_value words = TRY(js::createArrayWithLength(instance, count));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t word = TRY(readU32(reader));
    if (i == 0 && firstLimit != kNoLimit && word >= firstLimit) {
      return Failure::SignificantBitError;
    }
    napi_value number = TRY(js::createUint32(instance, word));
    CHECK(js::setElement(instance, words, i, number));
  }
  return js::setNamedProperty(instance, object, "id", words);
}

template <bool wordCreation>
Value decodePidWith(Reader& reader) {
  napi_value object = TRY(js::createObject(*reader.instance));
  CHECK(nameStep(reader, object, "node"));
  CHECK(wordStep(reader, object, "id", kPidIdLimit));
  CHECK(wordStep(reader, object, "serial", kSerialLimit));
  CHECK(wordCreation ? wordCreationStep(reader, object) : byteCreationStep(reader, object));
  return object;
}

template <bool wordCreation>
Value decodePortWith(Reader& reader) {
  napi_value object = TRY(js::createObject(*reader.instance));
  CHECK(nameStep(reader, object, "node"));
  CHECK(wordStep(reader, object, "id", kPortIdLimit));
  CHECK(wordCreation ? wordCreationStep(reader, object) : byteCreationStep(reader, object));
  return object;
}

// NEW_REFERENCE_EXT and NEWER_REFERENCE_EXT: count, node, creation, words.
template <bool newer>
Value decodeNewReferenceWith(Reader& reader) {
  const uint16_t count = TRY(readU16(reader));
  if (count > kMaxReferenceWords) {
    return throwFailure(*reader.instance, newer ? "Invalid length for newer_reference id"
                                                : "Invalid length for new_reference id");
  }
  napi_value object = TRY(js::createObject(*reader.instance));
  CHECK(nameStep(reader, object, "node"));
  CHECK(newer ? wordCreationStep(reader, object) : byteCreationStep(reader, object));
  CHECK(idWordsStep(reader, object, count, newer ? kNoLimit : kFirstRefWordLimit));
  return object;
}

}  // namespace

Value decodePid(Reader& r) { return decodePidWith<false>(r); }
Value decodeNewPid(Reader& r) { return decodePidWith<true>(r); }
Value decodePort(Reader& r) { return decodePortWith<false>(r); }
Value decodeNewPort(Reader& r) { return decodePortWith<true>(r); }
Value decodeNewReference(Reader& r) { return decodeNewReferenceWith<false>(r); }
Value decodeNewerReference(Reader& r) { return decodeNewReferenceWith<true>(r); }

// The old form: node, one ID word, a one-byte creation.
Value decodeReference(Reader& reader) {
  napi_value object = TRY(js::createObject(*reader.instance));
  CHECK(nameStep(reader, object, "node"));
  CHECK(idWordsStep(reader, object, 1, kFirstRefWordLimit));
  CHECK(byteCreationStep(reader, object));
  return object;
}

Value decodeExport(Reader& reader) {
  napi_value object = TRY(js::createObject(*reader.instance));
  CHECK(nameStep(reader, object, "mod"));
  CHECK(nameStep(reader, object, "fun"));
  CHECK(expectTagIn(reader, kSmallIntegerTags));
  napi_value arity = TRY(decodeTerm(reader));
  CHECK(js::setNamedProperty(*reader.instance, object, "arity", arity));
  return object;
}

}  // namespace vantrel
