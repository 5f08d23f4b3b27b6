// JavaScript value -> term bytes, value by value: every element, key and
// property read through its own host call. The writer produces a small
// fixed subset of the format: atoms for undefined/null/booleans, integers,
// floats and big integers for numbers, binaries for strings, proper lists
// for arrays and maps for every other object.
#include "host/js.h"
#include "writer/encode.h"
#include "writer/terms.h"

namespace vantrel {
namespace {

Failure encodeArray(Encoder& encoder, napi_value array, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  const uint32_t count = TRY(js::getArrayLength(instance, array));
  CHECK(appendU8(encoder.writer, tag::LIST_EXT));
  CHECK(appendU32(encoder.writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element = TRY(js::getElement(instance, array, i));
    CHECK(encodeValue(encoder, element, childBudget));
  }
  return appendU8(encoder.writer, tag::NIL_EXT);
}

// Own string-keyed properties, enumerable or not; integer-like keys come
// back as numbers and are written as numbers.
Failure encodeObject(Encoder& encoder, napi_value object, uint16_t childBudget) {
  const InstanceData& instance = encoder.instance;
  napi_value keys = TRY(js::getAllPropertyNames(instance, object, napi_key_own_only,
                                                napi_key_skip_symbols, napi_key_keep_numbers));
  const uint32_t count = TRY(js::getArrayLength(instance, keys));
  CHECK(appendU8(encoder.writer, tag::MAP_EXT));
  CHECK(appendU32(encoder.writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = TRY(js::getElement(instance, keys, i));
    CHECK(encodeValue(encoder, key, childBudget));
    napi_value value = TRY(js::getProperty(instance, object, key));
    CHECK(encodeValue(encoder, value, childBudget));
  }
  return Failure::None;
}

}  // namespace

Failure encodeValue(Encoder& encoder, napi_value value, uint16_t budget) {
  Writer& writer = encoder.writer;
  const InstanceData& instance = encoder.instance;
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
      return encodeNumber(writer, TRY(js::getValueDouble(instance, value)));
    case napi_string:
      return encodeString(encoder, value);
    case napi_bigint:
      return encodeBigint(encoder, value);
    case napi_object:
      if (TRY(js::isArray(instance, value))) return encodeArray(encoder, value, childBudget);
      return encodeObject(encoder, value, childBudget);
    case napi_symbol:
      return Failure::Symbol;
    case napi_function:
      return Failure::Function;
    case napi_external:
      return Failure::External;
  }
  return Failure::GenericFailure;
}

}  // namespace vantrel
