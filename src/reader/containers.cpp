// Tuples, lists, byte strings and maps. Arrays are created at their final
// length and filled in order; objects are filled in input order.
#include "addon/js.h"
#include "reader/decode.h"
#include "reader/tags.h"
#include "addon/errors.h"

namespace vantrel {
namespace {

// Every element takes at least one byte, so a count beyond the bytes left
// can never complete; the array it asks for is not made at that size.
uint64_t plausibleLength(const Reader& reader, uint64_t count) {
  return count <= reader.remaining() ? count : 0;
}

}  // namespace

Value decodeElements(Reader& reader, uint32_t count) {
  const InstanceData& instance = *reader.instance;
  napi_value array =
      TRY(js::createArrayWithLength(instance, plausibleLength(reader, count)));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element = TRY(decodeTerm(reader));
    CHECK(js::setElement(instance, array, i, element));
  }
  return array;
}

Value decodeSmallTuple(Reader& reader) { return decodeElements(reader, TRY(readU8(reader))); }

Value decodeLargeTuple(Reader& reader) {
  return decodeElements(reader, TRY(readU32(reader)));
}

Value decodeNil(Reader& reader) { return js::createArrayWithLength(*reader.instance, 0); }

// A byte string is a list of small integers, never a JavaScript string.
Value decodeString(Reader& reader) {
  const InstanceData& instance = *reader.instance;
  const uint16_t length = TRY(readU16(reader));
  const uint8_t* bytes = TRY(readBytes(reader, length));
  napi_value array = TRY(js::createArrayWithLength(instance, length));
  for (uint32_t i = 0; i < length; ++i) {
    napi_value number = TRY(js::createInt32(instance, bytes[i]));
    CHECK(js::setElement(instance, array, i, number));
  }
  return array;
}

// Proper lists only: the tail must be NIL_EXT.
Value decodeList(Reader& reader) {
  const uint32_t count = TRY(readU32(reader));
  napi_value array = TRY(decodeElements(reader, count));
  if (TRY(readU8(reader)) != tag::NIL_EXT) {
    return throwFailure(*reader.instance, "Invalid tail");
  }
  return array;
}

// Each pair becomes an own data property, as JSON.parse makes them: a key
// "__proto__" from the wire must not reach the prototype setter. A later
// duplicate key overwrites the earlier value in place.
Value decodeMap(Reader& reader) {
  const InstanceData& instance = *reader.instance;
  napi_value object = TRY(js::createObject(instance));
  const uint32_t arity = TRY(readU32(reader));
  for (uint32_t i = 0; i < arity; ++i) {
    napi_value key = TRY(decodeTerm(reader));
    napi_value value = TRY(decodeTerm(reader));
    if (TRY(js::typeOf(instance, key)) != napi_string) {
      key = TRY(js::coerceToString(instance, key));
    }
    CHECK(js::defineDataProperty(instance, object, key, value));
  }
  return object;
}

}  // namespace vantrel
