// JavaScript value -> term bytes, value by value: every element, key and
// property read through its own host call. The writer produces a small
// fixed subset of the format: atoms for undefined/null/booleans, integers,
// floats and big integers for numbers, binaries for strings, proper lists
// for arrays and maps for every other object.
#include <cmath>

#include "core/byte_order.h"
#include "host/js.h"
#include "host/terms.h"
#include "writer/encode.h"
#include "writer/terms.h"

namespace vantrel {
namespace {

// Turns one JavaScript value into term bytes by recursion: encodeValue picks a writer by host
// type, and the container writers call it again for what they hold, with a budget one smaller. An
// object is first offered to describe; if that yields a field list, encodeTerm writes the term
// from it, otherwise the object is written as an array, a binary or a map. All bytes go in order
// to the encoder's one writer, so tags and counts precede contents. Nothing here takes back bytes
// already appended when a later step fails.
Failure encodeArray(Encoder& encoder, napi_value array, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  // The length is read once, since it goes into the header before the elements. Reading an element
  // can run script that shortens the array; the loop still writes the announced number, and a
  // missing element reads as undefined.
  const uint32_t count = TRY(js::getArrayLength(instance, array));
  CHECK(appendU8(encoder.writer, tag::LIST_EXT));
  CHECK(appendU32(encoder.writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element = TRY(js::getElement(instance, array, i));
    CHECK(encodeValue(encoder, element, childBudget));
  }
  // A proper list ends with an explicit nil tail after its elements, and the count excludes it:
  // [7, 8] has count 2, two elements, then this byte.
  return appendU8(encoder.writer, tag::NIL_EXT);
}

// Own string-keyed properties, enumerable or not; integer-like keys come
// back as numbers and are written as numbers.
Failure encodeObject(Encoder& encoder, napi_value object, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  napi_value keys = TRY(js::getAllPropertyNames(instance, object, napi_key_own_only,
                                                napi_key_skip_symbols, napi_key_keep_numbers));
  // The key list is a snapshot, so the pair count stays true even if a getter adds or deletes
  // properties during the loop; a deleted one reads as undefined.
  const uint32_t count = TRY(js::getArrayLength(instance, keys));
  CHECK(appendU8(encoder.writer, tag::MAP_EXT));
  CHECK(appendU32(encoder.writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = TRY(js::getElement(instance, keys, i));
    // Keys spend budget as values do: at a childBudget of 1 an empty object still passes, while
    // one with any key is refused here.
    CHECK(encodeValue(encoder, key, childBudget));
    napi_value value = TRY(js::getProperty(instance, object, key));
    CHECK(encodeValue(encoder, value, childBudget));
  }
  return Failure::None;
}

// Exact mode: own string-keyed properties, each key an atom.
Failure encodeAtomKeyed(Encoder& encoder, napi_value object, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  // Integer-like keys are asked for as strings because encodeAtomName takes the key as a name: {1:
  // x} gets an atom key spelled "1", where encodeObject writes a number.
  napi_value keys = TRY(js::getAllPropertyNames(instance, object, napi_key_own_only,
                                                napi_key_skip_symbols, napi_key_numbers_to_strings));
  const uint32_t count = TRY(js::getArrayLength(instance, keys));
  CHECK(appendU8(encoder.writer, tag::MAP_EXT));
  CHECK(appendU32(encoder.writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = TRY(js::getElement(instance, keys, i));
    CHECK(encodeAtomName(encoder, key));
    napi_value value = TRY(js::getProperty(instance, object, key));
    CHECK(encodeValue(encoder, value, childBudget));
  }
  return Failure::None;
}

// The description of a term value (terms.js's describe): [kind, ...fields],
// or nullptr for a value of no kind of its own, or when the environment
// has no term values.
Result<napi_value> describe(Encoder& encoder, napi_value value) {
  const InstanceData& instance = encoder.instance;
  const Result<napi_value> maker = fetchTermMaker(instance, TermMaker::Describe);
  // This one failure means that there are no term values to recognise, so it is tested before
  // TRY(maker) below, which would end the encode with it. Other failures do pass through that TRY.
  if (maker.failure == Failure::TermsUnavailable) return static_cast<napi_value>(nullptr);
  napi_value argv[2] = {value, TRY(js::getBoolean(instance, encoder.exact))};
  napi_value out;
  CHECK(js::status(napi_call_function(instance.env, instance.nullValue, TRY(maker), 2, argv, &out)));
  if (TRY(js::typeOf(instance, out)) != napi_object) return static_cast<napi_value>(nullptr);
  return out;
}

// Field i of a description, as a 32-bit word.
Result<uint32_t> wordAt(const InstanceData& instance, napi_value fields, uint32_t i) {
  const double d = TRY(js::getValueDouble(instance, TRY(js::getElement(instance, fields, i))));
  // Written as a negated range test so that NaN is refused too, and placed before the cast, which
  // is undefined for a double out of range. The round trip then refuses fractions: 2.5 becomes 2,
  // which differs.
  if (!(d >= 0 && d <= 4294967295.0) || static_cast<double>(static_cast<uint32_t>(d)) != d) {
    return Failure::InvalidArg;
  }
  return static_cast<uint32_t>(d);
}

// Writes fields from `from` up to but not including `to` as raw big-endian words without tags; 2,
// 5 writes fields 2, 3 and 4.
Failure appendWords(Encoder& encoder, napi_value fields, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    CHECK(appendU32(encoder.writer, TRY(wordAt(encoder.instance, fields, i))));
  }
  return Failure::None;
}

// Fields from..to of a description, as terms.
Failure encodeFields(Encoder& encoder, napi_value fields, uint32_t from, uint32_t to,
                     uint16_t childBudget) {
  for (uint32_t i = from; i < to; ++i) {
    CHECK(encodeValue(encoder, TRY(js::getElement(encoder.instance, fields, i)), childBudget));
  }
  return Failure::None;
}

// Relies on encodeTerm having checked for four fields: the atom at 1, the id at 2, a word at 3.
// The id is read first because its size decides the tag, which has to precede the atom.
Failure encodePort(Encoder& encoder, napi_value fields) {
  const InstanceData& instance = encoder.instance;
  napi_value id = TRY(js::getElement(instance, fields, 2));
  uint64_t wide = 0;
  if (TRY(js::typeOf(instance, id)) == napi_bigint) {
    bool lossless = false;
    CHECK(js::status(napi_get_value_bigint_uint64(instance.env, id, &wide, &lossless)));
    // Not lossless means that the bigint is negative or needs more than 64 bits, so `wide` would
    // hold a different id.
    if (!lossless) return Failure::InvalidArg;
  } else {
    const double d = TRY(js::getValueDouble(instance, id));
    // An id given as a number must be whole and at most 2^53 - 1; above that, neighbouring
    // integers share one double and the id could be wrong. Larger ids have to come as bigints.
    if (!(d >= 0 && d <= 9007199254740991.0) || std::trunc(d) != d) return Failure::InvalidArg;
    wide = static_cast<uint64_t>(d);
  }
  // The narrow form is kept while the id fits 32 bits: 4294967295 takes four bytes, 4294967296
  // switches to the tag with an eight-byte id.
  const bool v4 = wide > UINT32_MAX;
  CHECK(appendU8(encoder.writer, v4 ? tag::V4_PORT_EXT : tag::NEW_PORT_EXT));
  CHECK(encodeAtomName(encoder, TRY(js::getElement(instance, fields, 1))));
  if (v4) {
    uint8_t bytes[8];
    storeU64(bytes, wide);
    CHECK(appendBytes(encoder.writer, bytes, 8));
  } else {
    CHECK(appendU32(encoder.writer, static_cast<uint32_t>(wide)));
  }
  return appendWords(encoder, fields, 3, 4);
}

// Needs count to be at least 8, which encodeTerm checks: `count - 8` below would wrap otherwise.
// The fields are written in the order the format wants, not in their own, so the atom at 1 comes
// after the free-term count.
Failure encodeLocalFun(Encoder& encoder, napi_value fields, uint32_t count, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  Writer& writer = encoder.writer;
  CHECK(appendU8(writer, tag::NEW_FUN_EXT));
  // An offset rather than a pointer, because appending may move the writer's buffer. The zero
  // written next holds the place until the size is known.
  const uint64_t sizeField = writer.length;
  CHECK(appendU32(writer, 0));
  const uint32_t arity = TRY(wordAt(instance, fields, 2));
  if (arity > 255) return Failure::InvalidArg;
  CHECK(appendU8(writer, static_cast<uint8_t>(arity)));
  CHECK(appendBytesOf(encoder, TRY(js::getElement(instance, fields, 3))));  // uniq
  CHECK(appendWords(encoder, fields, 4, 5));                               // index
  // Fields 0 to 7 are the kind and the fixed parts, so what remains is free terms: a description
  // of 10 fields announces 2.
  CHECK(appendU32(writer, count - 8));                                     // free terms
  CHECK(encodeAtomName(encoder, TRY(js::getElement(instance, fields, 1))));
  CHECK(encodeFields(encoder, fields, 5, count, childBudget));  // oldIndex, oldUniq, pid, free
  // The size counts its own four bytes but not the tag before them, as the format defines it.
  const uint64_t size = writer.length - sizeField;
  if (size > UINT32_MAX) return Failure::InvalidArg;
  storeU32(writer.bytes() + sizeField, static_cast<uint32_t>(size));
  return Failure::None;
}

// Expects three fields, checked by encodeTerm: the data at 1 and the bit count at 2.
Failure encodeBitString(Encoder& encoder, napi_value fields) {
  const InstanceData& instance = encoder.instance;
  napi_value data = TRY(js::getElement(instance, fields, 1));
  const double bits = TRY(js::getValueDouble(instance, TRY(js::getElement(instance, fields, 2))));
  return encodeBitBinary(encoder, data, bits);
}

// Reads the elements from the tuple value itself, not from its description. Up to 255 elements the
// count fits the small form's single byte; 256 takes the large form with a four-byte count.
Failure encodeTuple(Encoder& encoder, napi_value tuple, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  const uint32_t count = TRY(js::getArrayLength(instance, tuple));
  if (count <= 255) {
    const uint8_t head[2] = {tag::SMALL_TUPLE_EXT, static_cast<uint8_t>(count)};
    CHECK(appendBytes(encoder.writer, head, 2));
  } else {
    CHECK(appendU8(encoder.writer, tag::LARGE_TUPLE_EXT));
    CHECK(appendU32(encoder.writer, count));
  }
  for (uint32_t i = 0; i < count; ++i) {
    CHECK(encodeValue(encoder, TRY(js::getElement(instance, tuple, i)), childBudget));
  }
  return Failure::None;
}

// A term value as its term, from its description.
Failure encodeTerm(Encoder& encoder, napi_value value, napi_value fields, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  Writer& writer = encoder.writer;
  const uint32_t count = TRY(js::getArrayLength(instance, fields));
  if (count == 0) return Failure::InvalidArg;
  const uint32_t kind = TRY(wordAt(instance, fields, 0));
  // Checks the index itself, so that the Atom case needs no count test: a description holding only
  // its kind is refused here.
  auto atomField = [&](uint32_t i) -> Failure {
    if (i >= count) return Failure::InvalidArg;
    return encodeAtomName(encoder, TRY(js::getElement(instance, fields, i)));
  };
  switch (static_cast<TermKind>(kind)) {
    case TermKind::Atom: return atomField(1);
    case TermKind::Pid:
      if (count != 5) return Failure::InvalidArg;
      CHECK(appendU8(writer, tag::NEW_PID_EXT));
      CHECK(atomField(1));
      return appendWords(encoder, fields, 2, 5);
    case TermKind::Port:
      if (count != 4) return Failure::InvalidArg;
      return encodePort(encoder, fields);
    case TermKind::Reference: {
      // Kind, atom and creation are always there, which leaves 0 to 5 id words; with count 5, the
      // length written below is 2.
      if (count < 3 || count > 8) return Failure::InvalidArg;
      CHECK(appendU8(writer, tag::NEWER_REFERENCE_EXT));
      uint8_t words[2];
      storeU16(words, static_cast<uint16_t>(count - 3));
      CHECK(appendBytes(writer, words, 2));
      CHECK(atomField(1));
      return appendWords(encoder, fields, 2, count);  // creation, then the ids
    }
    case TermKind::ExportFun: {
      if (count != 4) return Failure::InvalidArg;
      CHECK(appendU8(writer, tag::EXPORT_EXT));
      CHECK(atomField(1));
      CHECK(atomField(2));
      const uint32_t arity = TRY(wordAt(instance, fields, 3));
      if (arity > 255) return Failure::InvalidArg;
      // The arity is a complete integer term here, tag and value, whereas encodeLocalFun writes it
      // as a bare byte.
      const uint8_t small[2] = {tag::SMALL_INTEGER_EXT, static_cast<uint8_t>(arity)};
      return appendBytes(writer, small, 2);
    }
    case TermKind::LocalFun:
      if (count < 8) return Failure::InvalidArg;
      return encodeLocalFun(encoder, fields, count, childBudget);
    case TermKind::BitString:
      if (count != 3) return Failure::InvalidArg;
      return encodeBitString(encoder, fields);
    case TermKind::ImproperList: {
      // The tail sits at field 1 and the elements from field 2, so at least one element is
      // required. The tail is written last and left out of the count: 4 fields give a count of 2.
      if (count < 3) return Failure::InvalidArg;
      CHECK(appendU8(writer, tag::LIST_EXT));
      CHECK(appendU32(writer, count - 2));
      CHECK(encodeFields(encoder, fields, 2, count, childBudget));
      return encodeFields(encoder, fields, 1, 2, childBudget);  // the tail
    }
    case TermKind::Float: {
      if (count != 2) return Failure::InvalidArg;
      const double d = TRY(js::getValueDouble(instance, TRY(js::getElement(instance, fields, 1))));
      // putFloat writes straight into the buffer, so room must be reserved first. It returns the
      // end of what it wrote, and the distance from the old end advances the length. Going past
      // encodeNumber keeps a whole value such as 1 a float.
      CHECK(reserve(writer, kMaxNumberBytes));
      writer.length += static_cast<uint64_t>(putFloat(writer.bytes() + writer.length, d) -
                                             (writer.bytes() + writer.length));
      return Failure::None;
    }
    case TermKind::Tuple: return encodeTuple(encoder, value, childBudget);
    case TermKind::Map: {
      // The kind plus key and value pairs makes an odd count: 5 fields are 2 pairs, and 1 field is
      // an empty map.
      if (count % 2 != 1) return Failure::InvalidArg;
      CHECK(appendU8(writer, tag::MAP_EXT));
      CHECK(appendU32(writer, (count - 1) / 2));
      return encodeFields(encoder, fields, 1, count, childBudget);
    }
    case TermKind::None: break;
  }
  return Failure::InvalidArg;
}

}  // namespace

Failure encodeValue(Encoder& encoder, napi_value value, uint16_t budget) {
  Writer& writer = encoder.writer;
  const InstanceData& instance = encoder.instance;
  // Applies to scalars as well as containers, and comes before the subtraction so that a budget of
  // 0 cannot wrap. Starting from 256, depth 254 has budget 2 and passes, depth 255 has 1 and is
  // refused; this also ends the walk of an object that contains itself.
  if (budget <= 1) return Failure::NestingLimit;
  const uint16_t childBudget = static_cast<uint16_t>(budget - 1);
  switch (TRY(js::typeOf(instance, value))) {
    case napi_undefined:
    case napi_null:
      return appendBytes(writer, kNilAtom, sizeof kNilAtom);
    case napi_boolean:
      if (TRY(js::getValueBool(instance, value))) {
        return appendBytes(writer, kTrueAtom, sizeof kTrueAtom);
      }
      return appendBytes(writer, kFalseAtom, sizeof kFalseAtom);
    case napi_number:
      return encodeNumber(encoder, TRY(js::getValueDouble(instance, value)));
    case napi_string:
      return encodeString(encoder, value);
    case napi_bigint:
      return encodeBigint(encoder, value);
    case napi_object: {
      // Term values first: they are new values, so both mappings write them.
      napi_value fields = TRY(describe(encoder, value));
      if (fields != nullptr) return encodeTerm(encoder, value, fields, childBudget);
      if (TRY(js::isArray(instance, value))) return encodeArray(encoder, value, childBudget);
      if (!encoder.exact) return encodeObject(encoder, value, childBudget);
      // Asked only in exact mode; in the default mapping a Uint8Array without a description has
      // already gone to encodeObject. It must come before encodeAtomKeyed, which would write each
      // index as an atom key.
      if (TRY(isUint8Array(instance, value))) return encodeBinary(encoder, value);
      return encodeAtomKeyed(encoder, value, childBudget);
    }
    case napi_symbol:
      // A symbol as a value fails the encode, while symbol keys are just skipped by the property
      // listing.
      return Failure::Symbol;
    case napi_function:
      return Failure::Function;
    case napi_external:
      return Failure::External;
  }
  return Failure::GenericFailure;
}

}  // namespace vantrel
