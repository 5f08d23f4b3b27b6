#include "reader/array_builder.h"

#include <bit>
#include <cstring>

#include "addon/errors.h"
#include "addon/helpers.h"
#include "reader/scratch.h"
#include "reader/tags.h"

namespace vantrel {
namespace {

// Arguments per helper call: enough to make the call cheap per element,
// few enough to keep the host's argument copy small on the stack.
constexpr size_t kChunk = 1024;
// Below this many numbers the typed-array path costs more than it saves.
constexpr uint32_t kMinNumberRun = 16;

Result<napi_value> helper(Reader& reader, Helper which) {
  napi_value& slot = reader.scratch->helpers[static_cast<size_t>(which)];
  if (slot == nullptr) slot = TRY(fetchHelper(*reader.instance, which));
  return slot;
}

// A helper call. The helpers cannot throw, except that entering JavaScript
// fails when the caller is already deep in its stack; the caller then
// builds the array element by element instead, as it does when the
// environment has no helpers.
Result<napi_value> callHelper(const InstanceData& instance, napi_value fn, size_t argc,
                              const napi_value* argv, bool& refused) {
  napi_value result = nullptr;
  if (fn == nullptr) {  // the environment has no helpers
    refused = true;
    return result;
  }
  const napi_status status =
      napi_call_function(instance.env, instance.nullValue, fn, argc, argv, &result);
  if (status == napi_pending_exception) {
    napi_value ignored;
    CHECK(js::status(napi_get_and_clear_last_exception(instance.env, &ignored)));
    refused = true;
    return result;
  }
  CHECK(js::status(status));
  return result;
}

Value arrayElementByElement(const InstanceData& instance, const napi_value* items,
                            size_t count) {
  napi_value array = TRY(js::createArrayWithLength(instance, count));
  for (size_t i = 0; i < count; ++i) {
    CHECK(js::setElement(instance, array, static_cast<uint32_t>(i), items[i]));
  }
  return array;
}

// The first chunk makes the array, later chunks extend it in place. Not
// inlined: its argument array must stay out of the frames of nesting levels.
[[gnu::noinline]] Value arrayInChunks(Reader& reader, const napi_value* items, size_t count, bool& refused) {
  const InstanceData& instance = *reader.instance;
  const size_t first = count < kChunk ? count : kChunk;
  napi_value arrayOf = TRY(helper(reader, Helper::ArrayOf));
  napi_value array = TRY(callHelper(instance, arrayOf, first, items, refused));
  napi_value argv[kChunk + 2];
  argv[0] = array;
  for (size_t offset = first; offset < count && !refused; offset += kChunk) {
    const size_t n = count - offset < kChunk ? count - offset : kChunk;
    argv[1] = TRY(js::createUint32(instance, static_cast<uint32_t>(offset)));
    std::memcpy(argv + 2, items + offset, n * sizeof(napi_value));
    napi_value extend = TRY(helper(reader, Helper::ExtendArray));
    static_cast<void>(TRY(callHelper(instance, extend, n + 2, argv, refused)));
  }
  return array;
}

// An array from a typed array of `count` elements of `type`, whose bytes
// `fill` writes.
template <class Fill>
[[gnu::noinline]] Value arrayFromTyped(Reader& reader, napi_typedarray_type type, size_t elementSize,
                     size_t count, Fill fill) {
  const InstanceData& instance = *reader.instance;
  napi_value fromTyped = TRY(helper(reader, Helper::ArrayFromTyped));
  void* data = nullptr;
  napi_value buffer;
  CHECK(js::status(napi_create_arraybuffer(instance.env, count * elementSize, &data, &buffer)));
  fill(static_cast<uint8_t*>(data));
  napi_value typed;
  CHECK(js::status(napi_create_typedarray(instance.env, type, count, buffer, 0, &typed)));
  bool refused = false;
  napi_value array =
      TRY(callHelper(instance, fromTyped, 1, &typed, refused));
  if (!refused) return array;
  array = TRY(js::createArrayWithLength(instance, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element = TRY(js::getElement(instance, typed, i));
    CHECK(js::setElement(instance, array, i, element));
  }
  return array;
}

// Byte length of the run of numeric terms starting at the reader's
// position, or 0 when some term of the run is not one.
uint64_t numberRunLength(const Reader& reader, uint32_t count) {
  const uint8_t* p = reader.bytes + reader.position;
  const uint64_t available = reader.remaining();
  uint64_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset >= available) return 0;
    uint64_t size;
    switch (p[offset]) {
      case tag::SMALL_INTEGER_EXT: size = 2; break;
      case tag::INTEGER_EXT: size = 5; break;
      case tag::NEW_FLOAT_EXT: size = 9; break;
      default: return 0;
    }
    if (size > available - offset) return 0;
    offset += size;
  }
  return offset;
}

double numberAt(const uint8_t*& p) {
  switch (*p++) {
    case tag::SMALL_INTEGER_EXT: return *p++;
    case tag::INTEGER_EXT: {
      const auto v = static_cast<int32_t>(loadU32(p));
      p += 4;
      return v;
    }
    default: {
      const double d = std::bit_cast<double>(loadU64(p));
      p += 8;
      return d;
    }
  }
}

}  // namespace

Value arrayOfValues(Reader& reader, const napi_value* items, size_t count) {
  const InstanceData& instance = *reader.instance;
  if (count < 2) return arrayElementByElement(instance, items, count);
  bool refused = false;
  napi_value array = TRY(arrayInChunks(reader, items, count, refused));
  if (!refused) return array;
  return arrayElementByElement(instance, items, count);
}

Value arrayOfBytes(Reader& reader, const uint8_t* bytes, size_t count) {
  if (count == 0) return js::createArrayWithLength(*reader.instance, 0);
  return arrayFromTyped(reader, napi_uint8_array, 1, count,
                        [&](uint8_t* out) { std::memcpy(out, bytes, count); });
}

Value tryArrayOfNumbers(Reader& reader, uint32_t count, bool& done) {
  done = false;
  if (count < kMinNumberRun || !canNest(reader)) return nullptr;
  const uint64_t runLength = numberRunLength(reader, count);
  if (runLength == 0) return nullptr;
  const uint8_t* p = reader.bytes + reader.position;
  napi_value array = TRY(arrayFromTyped(reader, napi_float64_array, 8, count, [&](uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
      const double d = numberAt(p);
      std::memcpy(out + 8 * i, &d, 8);
    }
  }));
  reader.position += runLength;
  done = true;
  return array;
}

}  // namespace vantrel
