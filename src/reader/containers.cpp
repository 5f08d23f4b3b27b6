// Tuples, lists and byte strings. Arrays hold their elements in input
// order, at the length the term declares.
#include "core/byte_order.h"
#include "core/tags.h"
#include "host/js.h"
#include "reader/array_builder.h"
#include "reader/calls.h"
#include "reader/decode.h"
#include "reader/scratch.h"
#include "reader/shapes.h"
#include "reader/text.h"

namespace vantrel {

namespace {

// The count of the short tuple or proper-list head at the reader's
// position, when it holds 1 to kMaxInner elements; 0 for any other term.
uint32_t innerCount(const Reader& reader) {
  const uint8_t* p = reader.bytes + reader.position;
  const uint64_t left = reader.remaining();
  uint32_t count = 0;
  if (left >= 2 && p[0] == tag::SMALL_TUPLE_EXT) count = p[1];
  else if (left >= 5 && p[0] == tag::LIST_EXT) count = loadU32(p + 1);
  return count <= ArrayPatterns::kMaxInner ? count : 0;
}

// The elements of the inner array at the reader's position pushed onto the
// scratch values, read as decodeTerm and decodeElements would read the
// array: the same nesting, weight and failures.
Failure pushInnerElements(Reader& reader, uint32_t count) {
  if (!canNest(reader)) return Failure::NestingLimit;
  reader.heapWeight += kTermWeight;
  if (reader.heapWeight >= reader.nextHeapCheck) CHECK(checkHeap(reader));
  const bool list = reader.bytes[reader.position] == tag::LIST_EXT;
  reader.position += list ? 5 : 2;
  ScratchStack<napi_value>& stack = reader.scratch->values;
  ++reader.depth;
  for (uint32_t i = 0; i < count; ++i) {
    const Result<napi_value> element = decodeTerm(reader);
    if (failed(element.failure)) {
      --reader.depth;
      return element.failure;
    }
    const Failure pushed = stack.push(element.value);
    if (failed(pushed)) {
      --reader.depth;
      return pushed;
    }
  }
  --reader.depth;
  if (list && TRY(readU8(reader)) != tag::NIL_EXT) return refusedField(reader, 1, Failure::InvalidTail);
  return Failure::None;
}

// The arrays of a pattern made one by one, inner ones first, from the values
// at `base` of the scratch stack.
[[gnu::noinline]] Value arraysOfPattern(Reader& reader, uint64_t signature, uint32_t count, size_t base) {
  ScratchStack<napi_value>& stack = reader.scratch->values;
  const StackFrame<napi_value> outer(stack);
  size_t at = base;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t inner = (signature >> (4 + 4 * i)) & 15;
    if (inner == 0) {
      CHECK(stack.push(*stack.at(at++)));
      continue;
    }
    napi_value array = TRY(arrayOfValues(reader, stack.at(at), inner));
    at += inner;
    CHECK(stack.push(array));
  }
  return arrayOfValues(reader, outer.items(), count);
}

// The arrays of a pattern whose values are on the scratch stack from
// `base`: by the pattern's builder in one call, or one by one. Not inlined:
// its locals must stay out of the frames of nesting levels.
[[gnu::noinline]] Value arraysOf(Reader& reader, uint64_t signature, uint32_t count,
                                 size_t base) {
  ScratchStack<napi_value>& stack = reader.scratch->values;
  const size_t values = stack.size() - base;
  if (signature == count) return arrayOfValues(reader, stack.at(base), values);
  const InstanceData& instance = *reader.instance;
  napi_value builder =
      TRY(instance.shapes->arrayBuilderFor(instance, signature, reader.scratch->shapeCompiles));
  if (builder != nullptr) {
    bool refused = false;
    napi_value array = TRY(callFunction(reader, builder, values, stack.at(base), refused));
    if (!refused) return array;
  }
  return arraysOfPattern(reader, signature, count, base);
}

// Up to kMaxOuter elements, short inner arrays among them read without
// being made: then the whole pattern is made by its builder in one call.
Value decodePatterned(Reader& reader, uint32_t count) {
  ScratchStack<napi_value>& stack = reader.scratch->values;
  const size_t base = stack.size();
  uint64_t signature = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t inner = innerCount(reader);
    if (inner != 0) {
      CHECK(pushInnerElements(reader, inner));
      signature |= uint64_t{inner} << (4 + 4 * i);
    } else {
      CHECK(stack.push(TRY(decodeTerm(reader))));
    }
  }
  return arraysOf(reader, signature, count, base);
}

// Up to kChunk elements: their values collected, then one array.
Value decodeShortElements(Reader& reader, uint32_t count) {
  ScratchStack<napi_value>& stack = reader.scratch->values;
  const StackFrame<napi_value> frame(stack);
  uint32_t taken = 0;
  napi_value numbers = TRY(readNumberRun(reader, count, taken, false));
  if (numbers != nullptr) return numbers;
  if (taken == 0 && count <= ArrayPatterns::kMaxOuter && !reader.exact) {
    return decodePatterned(reader, count);
  }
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

// A count the input cannot hold ends in BufferSizeMismatch (or an earlier
// element's error) as any cut-short term.
Value decodeElements(Reader& reader, uint32_t count) {
  if (count <= kChunk) return decodeShortElements(reader, count);
  return decodeLongElements(reader, count);
}

Value decodeSmallTuple(Reader& reader) {
  return decodeElements(reader, TRY(heads::smallTupleArity(reader)));
}

Value decodeLargeTuple(Reader& reader) {
  return decodeElements(reader, TRY(heads::largeTupleArity(reader)));
}

Value decodeNil(Reader& reader) { return js::createArrayWithLength(*reader.instance, 0); }

// A byte string is a list of small integers, never a JavaScript string.
Value decodeString(Reader& reader) {
  const heads::Bytes text = TRY(heads::byteString(reader));
  reader.heapWeight += 8 * uint64_t{text.length};
  return arrayOfBytes(reader, text.data, text.length);
}

// Proper lists only: the tail must be NIL_EXT.
Value decodeList(Reader& reader) {
  napi_value array = TRY(decodeElements(reader, TRY(heads::listLength(reader))));
  CHECK(heads::properTail(reader));
  return array;
}


}  // namespace vantrel
