// Tuples, lists and byte strings. Arrays hold their elements in input
// order, at the length the term declares.
#include "core/tags.h"
#include "host/js.h"
#include "reader/array_builder.h"
#include "reader/calls.h"
#include "reader/decode.h"
#include "reader/scratch.h"
#include "reader/text.h"

namespace vantrel {

namespace {

// Up to kChunk elements: their values collected, then one array.
Value decodeShortElements(Reader& reader, uint32_t count) {
  ScratchStack<napi_value>& stack = reader.scratch->values;
  const StackFrame<napi_value> frame(stack);
  uint32_t taken = 0;
  napi_value numbers = TRY(readNumberRun(reader, count, taken, false));
  if (numbers != nullptr) return numbers;
  for (uint32_t i = taken; i < count; ++i) {
    napi_value element = TRY(decodeTerm(reader));
    CHECK(stack.push(element));
  }
  return arrayOfValues(reader, frame.items(), frame.count());
}

// More: the array grows a chunk at a time, each chunk decoded in its own
// handle scope, so only one chunk's values are held as handles at once.
Value decodeLongElements(Reader& reader, uint32_t count) {
  uint32_t offset = 0;
  napi_value array = TRY(readNumberRun(reader, count, offset, true));
  ScratchStack<napi_value>& stack = reader.scratch->values;
  while (offset < count) {
    const uint32_t n = count - offset < kChunk ? count - offset : static_cast<uint32_t>(kChunk);
    ChunkScope scope = TRY(ChunkScope::open(reader));
    const StackFrame<napi_value> frame(stack);
    for (uint32_t i = 0; i < n; ++i) {
      napi_value element = TRY(decodeTerm(reader));
      CHECK(stack.push(element));
    }
    if (array == nullptr) {
      napi_value first = TRY(arrayOfValues(reader, frame.items(), n));
      array = TRY(scope.escape(first));
    } else {
      CHECK(appendValues(reader, array, offset, frame.items(), n));
    }
    offset += n;
  }
  return array;
}

}  // namespace

// Input that could hold more elements than the host's arrays take is
// refused before any is read; a count the input cannot hold ends in
// BufferSizeMismatch (or an earlier element's error) as any cut-short term.
Value decodeElements(Reader& reader, uint32_t count) {
  if (count > kMaxArrayLength && count <= reader.remaining()) {
    return Failure::ListTooLong;
  }
  if (count <= kChunk) return decodeShortElements(reader, count);
  return decodeLongElements(reader, count);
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
  reader.heapWeight += 8 * uint64_t{length};
  return arrayOfBytes(reader, bytes, length);
}

// Proper lists only: the tail must be NIL_EXT.
Value decodeList(Reader& reader) {
  const uint32_t count = TRY(readU32(reader));
  napi_value array = TRY(decodeElements(reader, count));
  if (TRY(readU8(reader)) != tag::NIL_EXT) {
    return Failure::InvalidTail;
  }
  return array;
}


}  // namespace vantrel
