// Process identifiers, ports, references and exported functions, each a
// plain object whose properties are defined in the order the fields are
// read.
#include "host/js.h"
#include "reader/array_builder.h"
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

// The fields of one identifier, collected as they are read and defined on
// a fresh object at the end, in that order: own data properties, so no
// setter of Object.prototype sees them.
class Fields {
 public:
  explicit Fields(Reader& reader) : reader_(reader) {}

  void add(const char* name, napi_value value) {
    descriptors_[count_++] = napi_property_descriptor{
        name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  }
  Failure addUint32(const char* name, uint32_t value) {
    add(name, TRY(js::createUint32(*reader_.instance, value)));
    return Failure::None;
  }
  Value object() const {
    napi_value object = TRY(js::createObject(*reader_.instance));
    CHECK(js::defineProperties(*reader_.instance, object, count_, descriptors_));
    return object;
  }

 private:
  Reader& reader_;
  napi_property_descriptor descriptors_[4];
  size_t count_ = 0;
};

// A name field must be an atom; ATOM_CACHE_REF passes here and is refused
// with its own message by decodeTerm.
Failure nameStep(Reader& reader, Fields& fields, const char* name) {
  CHECK(expectTagIn(reader, kAtomTags));
  fields.add(name, TRY(decodeTerm(reader)));
  return Failure::None;
}

Failure wordStep(Reader& reader, Fields& fields, const char* name, uint32_t limit) {
  const uint32_t word = TRY(readU32(reader));
  if (limit != kNoLimit && word >= limit) return refusedField(reader, 4, Failure::SignificantBitError);
  return fields.addUint32(name, word);
}

Failure byteCreationStep(Reader& reader, Fields& fields) {
  const uint8_t creation = TRY(readU8(reader));
  if (creation >= kByteCreationLimit) return refusedField(reader, 1, Failure::SignificantBitError);
  return fields.addUint32("creation", creation);
}

Failure wordCreationStep(Reader& reader, Fields& fields) {
  return wordStep(reader, fields, "creation", kNoLimit);
}

// The ID words of a reference as an array; only the first may be limited.
Failure idWordsStep(Reader& reader, Fields& fields, uint16_t count, uint32_t firstLimit) {
  const InstanceData& instance = *reader.instance;
  napi_value words[kMaxReferenceWords];
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t word = TRY(readU32(reader));
    if (i == 0 && firstLimit != kNoLimit && word >= firstLimit) {
      return refusedField(reader, 4, Failure::SignificantBitError);
    }
    words[i] = TRY(js::createUint32(instance, word));
  }
  fields.add("id", TRY(arrayOfValues(reader, words, count)));
  return Failure::None;
}

template <bool wordCreation>
Value decodePidWith(Reader& reader) {
  Fields fields(reader);
  CHECK(nameStep(reader, fields, "node"));
  CHECK(wordStep(reader, fields, "id", kPidIdLimit));
  CHECK(wordStep(reader, fields, "serial", kSerialLimit));
  CHECK(wordCreation ? wordCreationStep(reader, fields) : byteCreationStep(reader, fields));
  return fields.object();
}

template <bool wordCreation>
Value decodePortWith(Reader& reader) {
  Fields fields(reader);
  CHECK(nameStep(reader, fields, "node"));
  CHECK(wordStep(reader, fields, "id", kPortIdLimit));
  CHECK(wordCreation ? wordCreationStep(reader, fields) : byteCreationStep(reader, fields));
  return fields.object();
}

// NEW_REFERENCE_EXT and NEWER_REFERENCE_EXT: count, node, creation, words.
template <bool newer>
Value decodeNewReferenceWith(Reader& reader) {
  const uint16_t count = TRY(readU16(reader));
  if (count > kMaxReferenceWords) {
    return refusedField(reader, 2, newer ? Failure::NewerReferenceLength : Failure::NewReferenceLength);
  }
  Fields fields(reader);
  CHECK(nameStep(reader, fields, "node"));
  CHECK(newer ? wordCreationStep(reader, fields) : byteCreationStep(reader, fields));
  CHECK(idWordsStep(reader, fields, count, newer ? kNoLimit : kFirstRefWordLimit));
  return fields.object();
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
  Fields fields(reader);
  CHECK(nameStep(reader, fields, "node"));
  CHECK(idWordsStep(reader, fields, 1, kFirstRefWordLimit));
  CHECK(byteCreationStep(reader, fields));
  return fields.object();
}

Value decodeExport(Reader& reader) {
  Fields fields(reader);
  CHECK(nameStep(reader, fields, "mod"));
  CHECK(nameStep(reader, fields, "fun"));
  CHECK(expectTagIn(reader, kSmallIntegerTags));
  fields.add("arity", TRY(decodeTerm(reader)));
  return fields.object();
}

}  // namespace vantrel
