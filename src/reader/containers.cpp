// Tuples, lists and byte strings. Arrays hold their elements in input
// order, at the length the term declares.
#include "addon/js.h"
#include "reader/array_builder.h"
#include "reader/decode.h"
#include "addon/errors.h"
#include "reader/scratch.h"
#include "reader/tags.h"
#include "reader/text.h"

namespace vantrel {

Value decodeElements(Reader& reader, uint32_t count) {
  bool done = false;
  napi_value numbers = TRY(tryArrayOfNumbers(reader, count, done));
  if (done) return numbers;
  ScratchStack<napi_value>& stack = reader.scratch->values;
  const StackFrame<napi_value> frame(stack);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element = TRY(decodeTerm(reader));
    if (failed(stack.push(element))) return throwFailure(*reader.instance, "Out of memory");
  }
  return arrayOfValues(reader, frame.items(), frame.count());
}

Value decodeSmallTuple(Reader& reader) { return decodeElements(reader, TRY(readU8(reader))); }

Value decodeLargeTuple(Reader& reader) {
  return decodeElements(reader, TRY(readU32(reader)));
}

Value decodeNil(Reader& reader) { return js::createArrayWithLength(*reader.instance, 0); }

// A byte string is a list of small integers, never a JavaScript string.
Value decodeString(Reader& reader) {
  const uint16_t length = TRY(readU16(reader));
  const uint8_t* bytes = TRY(readBytes(reader, length));
  return arrayOfBytes(reader, bytes, length);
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


}  // namespace vantrel
