#include "reader/array_builder.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/tags.h"
#include "reader/calls.h"
#include "reader/scratch.h"

namespace vantrel {
namespace {

// Below this many numbers the typed-array path costs more than it saves.
constexpr uint32_t kMinNumberRun = 16;

// Elements offset.. of `array`, defined by the host without JavaScript, a
// chunk of index keys at a time. Slow: only for environments without
// helpers and for callers deep in their JavaScript stack.
Failure defineElements(Reader& reader, napi_value array, size_t offset,
                       const napi_value* items, size_t count) {
  const InstanceData& instance = *reader.instance;
  ScratchStack<napi_property_descriptor>& stack = reader.scratch->descriptors;
  for (size_t done = 0; done < count; done += kChunk) {
    const StackFrame<napi_property_descriptor> frame(stack);
    const size_t n = count - done < kChunk ? count - done : kChunk;
    for (size_t i = 0; i < n; ++i) {
      char digits[24];
      const int length = std::snprintf(digits, sizeof digits, "%zu", offset + done + i);
      napi_value name = TRY(js::createStringLatin1(
          instance, reinterpret_cast<const uint8_t*>(digits), static_cast<size_t>(length)));
      const napi_property_descriptor descriptor{
          nullptr, name, nullptr, nullptr, nullptr, items[done + i], napi_default_jsproperty,
          nullptr};
      CHECK(stack.push(descriptor));
    }
    CHECK(js::defineProperties(instance, array, n, frame.items()));
  }
  return Failure::None;
}

Value arrayByDefining(Reader& reader, const napi_value* items, size_t count) {
  napi_value array = TRY(js::createArrayWithLength(*reader.instance, count));
  CHECK(defineElements(reader, array, 0, items, count));
  return array;
}

// The values of a typed array's elements, made by the host one by one.
template <class T>
Value arrayOfElements(Reader& reader, const T* elements, size_t count) {
  ScratchStack<napi_value>& stack = reader.scratch->values;
  const StackFrame<napi_value> frame(stack);
  for (size_t i = 0; i < count; ++i) {
    napi_value number = TRY(js::createDouble(*reader.instance, static_cast<double>(elements[i])));
    CHECK(stack.push(number));
  }
  return arrayByDefining(reader, frame.items(), count);
}

// An array of the `count` elements at `elements`, through one typed array of
// `type` that the helper turns into an array. Not inlined, as above.
template <class T>
[[gnu::noinline]] Value arrayFromTyped(Reader& reader, napi_typedarray_type type,
                                       const T* elements, size_t count) {
  const InstanceData& instance = *reader.instance;
  if (TRY(helperFor(reader, Helper::FromTyped)) == nullptr) {
    return arrayOfElements(reader, elements, count);
  }
  void* data = nullptr;
  napi_value buffer;
  CHECK(js::status(napi_create_arraybuffer(instance.env, count * sizeof(T), &data, &buffer)));
  std::memcpy(data, elements, count * sizeof(T));
  napi_value argv[3];
  CHECK(js::status(napi_create_typedarray(instance.env, type, count, buffer, 0, &argv[0])));
  argv[1] = TRY(js::createUint32(instance, static_cast<uint32_t>(count)));
  const bool clean = TRY(prototypesClean(reader));
  argv[2] = TRY(js::getBoolean(instance, clean));
  bool refused = false;
  napi_value array = TRY(callHelper(reader, Helper::FromTyped, 3, argv, refused));
  if (!refused) return array;
  return arrayOfElements(reader, elements, count);
}

// Size of the numeric term whose tag is `tagByte`, 0 for any other term.
uint64_t numberSize(uint8_t tagByte) {
  switch (tagByte) {
    case tag::SMALL_INTEGER_EXT: return 2;
    case tag::INTEGER_EXT: return 5;
    case tag::NEW_FLOAT_EXT: return 9;
    default: return 0;
  }
}

// The number after a tag of numberSize(tagByte) bytes at p.
double numberAt(uint8_t tagByte, const uint8_t* p) {
  switch (tagByte) {
    case tag::SMALL_INTEGER_EXT: return p[0];
    case tag::INTEGER_EXT: return static_cast<int32_t>(loadU32(p));
    default: return std::bit_cast<double>(loadU64(p));
  }
}

}  // namespace

// Stored after the array's elements as definitions (see prototypesClean), a
// chunk per helper call. Not inlined: its argument array must stay out of
// the frames of nesting levels.
[[gnu::noinline]] Failure appendValues(Reader& reader, napi_value array, size_t offset,
                                       const napi_value* items, size_t count) {
  napi_value argv[kChunk + 3];
  argv[0] = array;
  const bool clean = TRY(prototypesClean(reader));
  argv[2] = TRY(js::getBoolean(*reader.instance, clean));
  for (size_t done = 0; done < count; done += kChunk) {
    const size_t n = count - done < kChunk ? count - done : kChunk;
    argv[1] = TRY(js::createUint32(*reader.instance, static_cast<uint32_t>(offset + done)));
    std::memcpy(argv + 3, items + done, n * sizeof(napi_value));
    bool refused = false;
    static_cast<void>(TRY(callHelper(reader, Helper::Fill, n + 3, argv, refused)));
    if (refused) return defineElements(reader, array, offset + done, items + done, count - done);
  }
  return Failure::None;
}

// The first chunk becomes the array, made by rest parameters; later ones
// are appended.
Value arrayOfValues(Reader& reader, const napi_value* items, size_t count) {
  if (count == 0) return js::createArrayWithLength(*reader.instance, 0);
  const size_t first = count < kChunk ? count : kChunk;
  bool refused = false;
  napi_value array = TRY(callHelper(reader, Helper::ArrayOf, first, items, refused));
  if (refused) return arrayByDefining(reader, items, count);
  if (first < count) CHECK(appendValues(reader, array, first, items + first, count - first));
  return array;
}

Value arrayOfBytes(Reader& reader, const uint8_t* bytes, size_t count) {
  if (count == 0) return js::createArrayWithLength(*reader.instance, 0);
  return arrayFromTyped(reader, napi_uint8_array, bytes, count);
}

Value readNumberRun(Reader& reader, uint32_t count, uint32_t& taken, bool prefixAsArray) {
  taken = 0;
  // Every numeric term takes at least two bytes.
  if (count < kMinNumberRun || count > reader.remaining() / 2 || !canNest(reader)) {
    return nullptr;
  }
  ScratchStack<double>& numbers = reader.scratch->numbers;
  const StackFrame<double> frame(numbers);
  double* out = TRY(numbers.extend(count));
  const uint8_t* p = reader.bytes + reader.position;
  uint64_t left = reader.remaining();
  uint32_t read = 0;
  while (read < count && left != 0) {
    const uint8_t tagByte = p[0];
    const uint64_t size = numberSize(tagByte);
    if (size == 0 || size > left) break;
    const double d = numberAt(tagByte, p + 1);
    // Exact mode makes whole floats Floats, which a run of numbers cannot hold.
    if (reader.exact && tagByte == tag::NEW_FLOAT_EXT && std::isfinite(d) && std::trunc(d) == d) break;
    out[read++] = d;
    p += size;
    left -= size;
  }
  reader.position = reader.length - left;
  taken = read;
  if (read == count || (prefixAsArray && read != 0)) {
    return arrayFromTyped(reader, napi_float64_array, out, read);
  }
  ScratchStack<napi_value>& values = reader.scratch->values;
  for (uint32_t i = 0; i < read; ++i) {
    napi_value number = TRY(js::createDouble(*reader.instance, out[i]));
    CHECK(values.push(number));
  }
  return nullptr;
}

}  // namespace vantrel
