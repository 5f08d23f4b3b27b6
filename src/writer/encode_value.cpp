// JavaScript value -> term bytes. The writer produces a small fixed subset of
// the format: atoms for undefined/null/booleans, integers, floats and big
// integers for numbers, binaries for strings, proper lists for arrays and
// maps for every other object.
#include <bit>
#include <cmath>

#include "addon/errors.h"
#include "addon/js.h"
#include "reader/tags.h"
#include "writer/encode.h"

namespace vantrel {
namespace {

constexpr uint8_t kNilAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 3, 'n', 'i', 'l'};
constexpr uint8_t kTrueAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 4, 't', 'r', 'u', 'e'};
constexpr uint8_t kFalseAtom[] = {tag::SMALL_ATOM_UTF8_EXT, 5, 'f', 'a', 'l', 's', 'e'};

const InstanceData& instanceOf(const Writer& writer) { return *writer.instance; }

Failure encodeFloat(Writer& writer, double d) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  uint8_t bytes[9] = {tag::NEW_FLOAT_EXT};
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return appendBytes(writer, bytes, sizeof bytes);
}

// Whole numbers from -2^31 to 2^32 - 1 are integers (2^31 and up as a
// four-byte big integer); everything else, NaN and infinities included, is
// a float. -0 passes as the integer 0.
Failure encodeNumber(Writer& writer, double d) {
  if (d < -2147483648.0 || d > 4294967295.0 || std::ceil(d) != d || std::isnan(d)) {
    return encodeFloat(writer, d);
  }
  if (d <= 2147483647.0) {
    const auto i = static_cast<int32_t>(d);
    if (i >= 0 && i <= 255) {
      const uint8_t bytes[2] = {tag::SMALL_INTEGER_EXT, static_cast<uint8_t>(i)};
      return appendBytes(writer, bytes, 2);
    }
    CHECK(appendU8(writer, tag::INTEGER_EXT));
    return appendU32(writer, static_cast<uint32_t>(i));
  }
  const auto u = static_cast<uint32_t>(d);
  const uint8_t bytes[7] = {tag::SMALL_BIG_EXT,           4, 0, static_cast<uint8_t>(u),
                            static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                            static_cast<uint8_t>(u >> 24)};
  return appendBytes(writer, bytes, sizeof bytes);
}

// The UTF-8 text goes straight into the output: a UTF-16 unit never takes
// more than 3 bytes, so room for 3 bytes a unit (and the host's terminator)
// is reserved, the host writes the text, and the length is filled in after.
Failure encodeString(Writer& writer, napi_value value) {
  const InstanceData& instance = instanceOf(writer);
  size_t units = 0;
  CHECK(js::status(napi_get_value_string_utf16(instance.env, value, nullptr, 0, &units)));
  const uint64_t room = 3 * uint64_t{units} + 1;
  CHECK(reserve(writer, 5 + room));
  uint8_t* header = writer.bytes() + writer.length;
  const size_t length = TRY(js::getValueStringUtf8(
      instance, value, reinterpret_cast<char*>(header + 5), static_cast<size_t>(room)));
  if (length > UINT32_MAX) return Failure::OutOfMemory;
  header[0] = tag::BINARY_EXT;
  storeU32(header + 1, static_cast<uint32_t>(length));
  writer.length += 5 + length;
  return Failure::None;
}

// The magnitude's bytes up to its most significant non-zero one.
uint64_t significantBytes(const uint8_t* magnitude, uint64_t size) {
  while (size > 0 && magnitude[size - 1] == 0) --size;
  return size;
}

Failure encodeBigint(Writer& writer, napi_value value) {
  const InstanceData& instance = instanceOf(writer);
  size_t wordCount = 0;
  CHECK(js::status(
      napi_get_value_bigint_words(instance.env, value, nullptr, &wordCount, nullptr)));
  // Zero has no words, and the second call refuses a null word array.
  if (wordCount == 0) {
    const uint8_t zero[3] = {tag::SMALL_BIG_EXT, 0, 0};
    return appendBytes(writer, zero, sizeof zero);
  }
  HeapBlock words = TRY(allocWordBlock(*writer.allocator, 8 * wordCount));
  // The host wants somewhere to write even when 0n has no words.
  uint64_t noWords = 0;
  uint64_t* wordData = wordCount == 0 ? &noWords : reinterpret_cast<uint64_t*>(words.data());
  int signBit = 0;
  CHECK(js::status(
      napi_get_value_bigint_words(instance.env, value, &signBit, &wordCount, wordData)));
  const auto* magnitude = reinterpret_cast<const uint8_t*>(wordData);
  const uint64_t k = significantBytes(magnitude, 8 * wordCount);
  if (k > UINT32_MAX) return Failure::OutOfMemory;
  if (k <= 255) {
    const uint8_t head[2] = {tag::SMALL_BIG_EXT, static_cast<uint8_t>(k)};
    CHECK(appendBytes(writer, head, 2));
  } else {
    CHECK(appendU8(writer, tag::LARGE_BIG_EXT));
    CHECK(appendU32(writer, static_cast<uint32_t>(k)));
  }
  CHECK(appendU8(writer, signBit != 0 ? 1 : 0));
  return appendBytes(writer, magnitude, k);
}

Failure encodeArray(Writer& writer, napi_value array, uint16_t childBudget) {
  const InstanceData& instance = instanceOf(writer);
  const uint32_t count = TRY(js::getArrayLength(instance, array));
  CHECK(appendU8(writer, tag::LIST_EXT));
  CHECK(appendU32(writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value element = TRY(js::getElement(instance, array, i));
    CHECK(encodeValue(writer, element, childBudget));
  }
  return appendU8(writer, tag::NIL_EXT);
}

// Own string-keyed properties, enumerable or not; integer-like keys come
// back as numbers and are written as numbers.
Failure encodeObject(Writer& writer, napi_value object, uint16_t childBudget) {
  const InstanceData& instance = instanceOf(writer);
  napi_value keys = TRY(js::getAllPropertyNames(instance, object, napi_key_own_only,
                                                napi_key_skip_symbols, napi_key_keep_numbers));
  const uint32_t count = TRY(js::getArrayLength(instance, keys));
  CHECK(appendU8(writer, tag::MAP_EXT));
  CHECK(appendU32(writer, count));
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = TRY(js::getElement(instance, keys, i));
    CHECK(encodeValue(writer, key, childBudget));
    napi_value value = TRY(js::getProperty(instance, object, key));
    CHECK(encodeValue(writer, value, childBudget));
  }
  return Failure::None;
}

}  // namespace

Failure encodeValue(Writer& writer, napi_value value, uint16_t budget) {
  const InstanceData& instance = instanceOf(writer);
  if (budget <= 1) return throwFailure(instance, "Reached nesting limit");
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
      return encodeString(writer, value);
    case napi_bigint:
      return encodeBigint(writer, value);
    case napi_object:
      if (TRY(js::isArray(instance, value))) return encodeArray(writer, value, childBudget);
      return encodeObject(writer, value, childBudget);
    case napi_symbol:
      return throwFailure(instance, "Symbols are not supported");
    case napi_function:
      return throwFailure(instance, "Functions are not supported");
    case napi_external:
      return throwFailure(instance, "Externals are not supported");
  }
  return Failure::GenericFailure;
}

}  // namespace vantrel
